// The engine's counters as a host sees them through Transport::statistics:
// exchanges by outcome, what is active and paused right now, socket watches,
// the name cache and the resolver threads, bytes both ways.
#include "common/exchange_fixture.hpp"
#include "common/fake_dns.hpp"
#include "common/transport_access.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ot = orv::transport;
using namespace std::chrono_literals;
using orv_test::request;
using orv_test::servers;

namespace {

std::uint64_t completed(const ot::Statistics& s, ot::Status status) {
  return s.completed[static_cast<std::size_t>(status)];
}

// Runs on the strand after every handler posted before it: the exchanges
// started so far have been taken up.
void settle(ot::Transport& t) {
  orv_test::on_strand(t, [](ot::TransportCore&) {});
}

TEST(Statistics, EveryEndingCountedOnceByStatus) {
  const auto& s = servers();
  ot::Transport t;
  const ot::Statistics fresh = t.statistics();
  EXPECT_EQ(fresh.exchanges_started, 0u);
  EXPECT_EQ(fresh.exchanges_active, 0u);
  for (const std::uint64_t n : fresh.completed) EXPECT_EQ(n, 0u);
  EXPECT_EQ(fresh.bytes_received, 0u);
  EXPECT_EQ(fresh.bytes_sent, 0u);

  auto post = request(s.scripted("/sink"), "POST");
  post.body = std::string(1234, 'x');
  auto late = request(s.scripted("/slow?head_delay_ms=5000"));
  late.deadline = std::chrono::steady_clock::now() + 100ms;
  const struct {
    ot::HttpRequest req;
    ot::Status status;
  } cases[] = {
      {request(s.http1("/1m.bin")), ot::Status::ok},
      {request(s.http1("/missing")), ot::Status::ok},  // a 404 is a normal end
      {std::move(post), ot::Status::ok},
      {request(s.scripted("/drop/before")), ot::Status::failed},
      {request("no scheme here"), ot::Status::failed},
      {std::move(late), ot::Status::deadline_exceeded},
  };
  for (const auto& c : cases) {
    const auto out = orv_test::run(t, c.req);
    EXPECT_EQ(out.result.status, c.status) << c.req.url << ": " << out.result.message;
  }
  {
    // Cancelled while its head is still on the way.
    ot::Operation op = t.start(request(s.scripted("/slow?head_delay_ms=5000")));
    op.cancel();
    EXPECT_EQ(op.join().status, ot::Status::cancelled);
  }

  const ot::Statistics after = t.statistics();
  EXPECT_EQ(after.exchanges_started, 7u);
  EXPECT_EQ(after.exchanges_active, 0u);
  EXPECT_EQ(after.exchanges_paused, 0u);
  EXPECT_EQ(completed(after, ot::Status::ok), 3u);
  EXPECT_EQ(completed(after, ot::Status::failed), 2u);
  EXPECT_EQ(completed(after, ot::Status::deadline_exceeded), 1u);
  EXPECT_EQ(completed(after, ot::Status::cancelled), 1u);
  // At least the bodies (and some head) both ways.
  EXPECT_GT(after.bytes_received, std::uint64_t{1} << 20);
  EXPECT_GT(after.bytes_sent, 1234u);
  // Addresses only: the name machinery was never used.
  EXPECT_EQ(after.name_cache_misses + after.name_cache_hits + after.name_lookups_joined, 0u);
}

TEST(Statistics, ActivePausedAndWatchedWhileAnExchangeRuns) {
  const auto& s = servers();
  ot::Transport t;
  std::mutex m;
  std::condition_variable cv;
  bool paused = false;
  ot::Statistics during_head;
  ot::Callbacks cbs;
  // Inside a callback too: the head came through a watched socket, which
  // stays watched while the body is read.
  cbs.on_head = [&](const ot::ResponseHead&) { during_head = t.statistics(); };
  cbs.on_body = [&](std::string_view) {
    std::lock_guard<std::mutex> lock(m);
    if (paused) return true;
    paused = true;
    cv.notify_all();
    return false;
  };
  ot::Operation op = t.start(
      request(s.scripted("/slow?len=300&chunk=100&delay_ms=20&head_delay_ms=50")), std::move(cbs));
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return paused; }));
  }
  EXPECT_EQ(during_head.exchanges_active, 1u);
  EXPECT_GE(during_head.socket_watches, 1u);
  EXPECT_EQ(during_head.exchanges_paused, 0u);

  // on_body has returned false by now or soon: the engine counts the pause
  // once libcurl has taken that answer, after the callback.
  ot::Statistics held = t.statistics();
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       held.exchanges_paused == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
    held = t.statistics();
  }
  EXPECT_EQ(held.exchanges_active, 1u);
  EXPECT_EQ(held.exchanges_paused, 1u);

  op.resume();
  EXPECT_EQ(op.join().status, ot::Status::ok);
  const ot::Statistics after = t.statistics();
  EXPECT_EQ(after.exchanges_active, 0u);
  EXPECT_EQ(after.exchanges_paused, 0u);
  EXPECT_EQ(completed(after, ot::Status::ok), 1u);
}

TEST(Statistics, NameCacheAndResolverThreads) {
  const auto& s = servers();
  orv_test::FakeDns dns(true);
  ot::TransportOptions o;
  o.resolver = dns.resolver();
  o.resolver_threads = 1;
  o.dns_ttl_seconds = 60;
  ot::Transport t(std::move(o));

  ot::Operation a = t.start(request(s.http1("/small.txt", "backend.test")));
  ot::Operation b = t.start(request(s.http1("/small.txt", "other.test")));
  ot::Operation joined = t.start(request(s.http1("/small.txt", "Backend.TEST")));
  ASSERT_TRUE(dns.wait_calls(1));
  settle(t);  // all three taken up: one resolution runs, one waits for the thread

  const ot::Statistics waiting = t.statistics();
  EXPECT_EQ(waiting.name_cache_misses, 2u);
  EXPECT_EQ(waiting.name_lookups_joined, 1u);
  EXPECT_EQ(waiting.name_cache_hits, 0u);
  EXPECT_EQ(waiting.name_cache_entries, 0u);
  EXPECT_EQ(waiting.resolver_jobs_running, 1u);
  EXPECT_EQ(waiting.resolver_jobs_queued, 1u);
  EXPECT_EQ(waiting.exchanges_active, 3u);

  dns.release();
  for (ot::Operation* op : {&a, &b, &joined}) EXPECT_EQ(op->join().status, ot::Status::ok);
  const auto hit = orv_test::run(t, request(s.http1("/small.txt", "backend.test")));
  EXPECT_EQ(hit.result.status, ot::Status::ok);

  const ot::Statistics after = t.statistics();
  EXPECT_EQ(after.name_cache_entries, 2u);
  EXPECT_EQ(after.name_cache_hits, 1u);
  EXPECT_EQ(after.name_cache_misses, 2u);
  EXPECT_EQ(after.resolver_jobs_queued, 0u);
  EXPECT_EQ(after.exchanges_active, 0u);
  EXPECT_EQ(completed(after, ot::Status::ok), 4u);
}

}  // namespace
