// A steady load keeps its connections: each exchange that ends hands its
// connection to the one started in its place.
#include "common/exchange_fixture.hpp"

#include <condition_variable>
#include <mutex>

namespace ot = orv::transport;
using orv_test::request;
using orv_test::servers;

namespace {

struct LoadOutcome {
  int ok = 0;
  int new_connections = 0;
};

// Keeps `concurrency` exchanges in flight until `total` have ended; each
// successor is started from its predecessor's on_complete, as a load
// generator would.
LoadOutcome steady_load(ot::Transport& t, const std::string& url, int concurrency, int total) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable all_done;
    int started = 0;
    int ended = 0;
    LoadOutcome outcome;
  } shared;

  std::function<void()> start_one = [&] {
    ot::Callbacks cbs;
    cbs.on_complete = [&](const ot::Result& r) {
      bool again = false;
      {
        std::lock_guard<std::mutex> lock(shared.mutex);
        ++shared.ended;
        if (r.status == ot::Status::ok) ++shared.outcome.ok;
        if (!r.attempt.reused_connection) ++shared.outcome.new_connections;
        again = shared.started < total;
        if (again) ++shared.started;
        if (shared.ended == total) shared.all_done.notify_all();
      }
      if (again) start_one();
    };
    t.start(request(url), std::move(cbs)).detach();
  };

  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.started = concurrency;
  }
  for (int i = 0; i < concurrency; ++i) start_one();
  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.all_done.wait(lock, [&] { return shared.ended == total; });
  return shared.outcome;
}

}  // namespace

TEST(ConnectionReuse, SteadyHttp1LoadOpensOneConnectionPerSlot) {
  constexpr int concurrency = 16;
  constexpr int total = 1500;
  // 0 sizes the cache from the peak in flight.
  for (const std::uint32_t cache_size : {0u, 64u}) {
    SCOPED_TRACE(cache_size);
    ot::TransportOptions opts;
    opts.connection_cache_size = cache_size;
    ot::Transport t(std::move(opts));
    const LoadOutcome o = steady_load(t, servers().http1("/small.txt"), concurrency, total);
    EXPECT_EQ(total, o.ok);
    EXPECT_LE(o.new_connections, concurrency);
  }
}

TEST(ConnectionReuse, ACacheBelowTheConnectionsInUseClosesTheRest) {
  // What keeps the connections above is the cache's size. 16 slow exchanges
  // hold 16 connections at once, then 16 more do so once all have ended: a
  // cache of 2 has closed all but 2 of the first 16 as they came back, a
  // cache of 64 kept them all. (A steady load cannot show this reliably: an
  // exchange that ends and is replaced at once leaves no idle connection for
  // the cache to close.)
  constexpr int wave = 16;
  struct Case {
    std::uint32_t cache_size;
    int new_in_second_wave;
  };
  for (const Case c : {Case{2, wave - 2}, Case{64, 0}}) {
    SCOPED_TRACE(c.cache_size);
    ot::TransportOptions opts;
    opts.connection_cache_size = c.cache_size;
    ot::Transport t(std::move(opts));
    const auto run_wave = [&](const std::string& url) {
      std::vector<ot::Operation> ops;
      for (int i = 0; i < wave; ++i) ops.push_back(t.start(request(url), {}));
      int fresh = 0;
      for (ot::Operation& op : ops) {
        const ot::Result r = op.join();
        EXPECT_EQ(r.status, ot::Status::ok) << r.message;
        if (!r.attempt.reused_connection) ++fresh;
      }
      return fresh;
    };
    // Each head waits long enough that all 16 are open together.
    const std::string slow = servers().http1("/proxy/slow?len=100&chunk=100&head_delay_ms=500");
    EXPECT_EQ(wave, run_wave(slow));
    EXPECT_EQ(c.new_in_second_wave, run_wave(slow));
  }
}
