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
  struct Case {
    std::uint32_t cache_size;
    bool reuses_all;
  };
  // 0 sizes the cache from the peak in flight; a cache far below the load
  // must show the connections it drops, or the case proves nothing.
  for (const Case c : {Case{0, true}, Case{64, true}, Case{2, false}}) {
    SCOPED_TRACE(c.cache_size);
    ot::TransportOptions opts;
    opts.connection_cache_size = c.cache_size;
    ot::Transport t(std::move(opts));
    const LoadOutcome o = steady_load(t, servers().http1("/small.txt"), concurrency, total);
    EXPECT_EQ(total, o.ok);
    if (c.reuses_all) {
      EXPECT_LE(o.new_connections, concurrency);
    } else {
      EXPECT_GT(o.new_connections, 4 * concurrency);
    }
  }
}
