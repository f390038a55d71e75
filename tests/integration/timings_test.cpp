// When each exchange reached each stage: in order, on the exchange's own
// origin, 0 for what it never reached or did not do (a reused connection
// connects nothing), with the host's pauses and a slow resolver showing
// where they happened.
#include "common/exchange_fixture.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ot = orv::transport;
using namespace std::chrono_literals;
using orv_test::request;
using orv_test::servers;

namespace {

using ns = std::chrono::nanoseconds;

// Every stage reached is at least the one before it; `done` ends by the
// time the result is recorded.
void expect_in_order(const ot::Result& r) {
  const ot::Timings& t = r.timings;
  const std::pair<const char*, ns> stages[] = {
      {"queued", t.queued},
      {"resolved", t.resolved},
      {"connected", t.connected},
      {"tls_done", t.tls_done},
      {"request_sent", t.request_sent},
      {"first_byte", t.first_byte},
      {"head", t.head},
      {"done", t.done},
  };
  const char* last_name = "start";
  ns last{0};
  for (const auto& [name, at] : stages) {
    EXPECT_GE(at.count(), 0) << name;
    if (at.count() == 0) continue;
    EXPECT_GE(at, last) << name << " before " << last_name;
    last = at;
    last_name = name;
  }
  EXPECT_GT(t.done.count(), 0);
  EXPECT_LE(t.done, r.elapsed);
  EXPECT_LE(t.paused, r.elapsed);
}

ot::TransportOptions loopback_names(std::chrono::milliseconds delay = 0ms) {
  ot::TransportOptions o;
  o.resolver = [delay](const std::string&) {
    std::this_thread::sleep_for(delay);  // the injected resolver delay
    return std::vector<std::string>{"127.0.0.1"};
  };
  return o;
}

TEST(Timings, EachStageInOrderOnANewConnection) {
  const auto& s = servers();
  struct Case {
    const char* name;
    std::string url;
    ot::VersionPolicy version;
    bool tls;
    bool named;
  };
  const Case cases[] = {
      {"http/1.1 to an address", s.http1("/small.txt"), ot::VersionPolicy::http1_1, false, false},
      {"h2c to a name", s.h2c("/small.txt", "backend.test"),
       ot::VersionPolicy::http2_prior_knowledge, false, true},
      // TLS to a name its certificate holds (see kTlsHost); the address case
      // is the plain one above.
      {"https http/1.1 to a name", s.https("/small.txt", orv_test::kTlsHost),
       ot::VersionPolicy::http1_1, true, true},
      {"https h2 to a name", s.https("/1m.bin", "backend.test"), ot::VersionPolicy::automatic, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ot::Transport t(loopback_names());  // a fresh engine: a new connection
    auto req = request(c.url);
    req.http_version = c.version;
    req.ca_file = s.ca_file;
    const auto out = orv_test::run(t, std::move(req));
    ASSERT_EQ(out.result.status, ot::Status::ok) << out.result.message;
    ASSERT_FALSE(out.result.attempt.reused_connection);
    const ot::Timings& tm = out.result.timings;
    expect_in_order(out.result);
    EXPECT_GT(tm.queued.count(), 0);
    EXPECT_EQ(tm.resolved.count() > 0, c.named);
    EXPECT_GT(tm.connected.count(), 0);
    EXPECT_EQ(tm.tls_done.count() > 0, c.tls);
    EXPECT_GT(tm.request_sent.count(), 0);
    EXPECT_GT(tm.first_byte.count(), 0);
    EXPECT_GT(tm.head.count(), 0);
    EXPECT_EQ(tm.paused.count(), 0);
    // libcurl's stages count from the engine's hand-over, which for a name
    // comes after its resolution: connecting took time of its own.
    EXPECT_GT(tm.connected, c.named ? tm.resolved : tm.queued);
  }
}

TEST(Timings, ReusedConnectionConnectsNothing) {
  const auto& s = servers();
  for (const auto version : {ot::VersionPolicy::http1_1, ot::VersionPolicy::automatic}) {
    SCOPED_TRACE(version == ot::VersionPolicy::http1_1 ? "http/1.1" : "h2");
    ot::Transport t;
    std::vector<ot::Result> results;
    for (int i = 0; i < 2; ++i) {
      auto req = request(s.https("/small.txt", orv_test::kTlsHost));
      req.http_version = version;
      req.ca_file = s.ca_file;
      results.push_back(orv_test::run(t, std::move(req)).result);
      ASSERT_EQ(results.back().status, ot::Status::ok) << results.back().message;
    }
    EXPECT_GT(results[0].timings.connected.count(), 0);
    EXPECT_GT(results[0].timings.tls_done.count(), 0);
    const ot::Result& reused = results[1];
    ASSERT_TRUE(reused.attempt.reused_connection);
    expect_in_order(reused);
    EXPECT_EQ(reused.timings.connected.count(), 0);
    EXPECT_EQ(reused.timings.tls_done.count(), 0);
    EXPECT_GT(reused.timings.request_sent.count(), 0);
    EXPECT_GT(reused.timings.first_byte.count(), 0);
    EXPECT_GT(reused.timings.head.count(), 0);
  }
}

// A host that refuses the first body chunk and tells the test.
struct PausingHost {
  std::mutex m;
  std::condition_variable cv;
  bool paused = false;
  bool refused_once = false;

  ot::Callbacks callbacks() {
    ot::Callbacks cbs;
    cbs.on_body = [this](std::string_view) {
      std::lock_guard<std::mutex> lock(m);
      if (refused_once) return true;
      refused_once = true;
      paused = true;
      cv.notify_all();
      return false;
    };
    return cbs;
  }
  void wait_paused() {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [this] { return paused; }));
  }
};

TEST(Timings, PausedCountsTheTimeTheHostHeldTheBody) {
  const auto& s = servers();
  constexpr auto hold = 150ms;
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resumed" : "cancelled while paused");
    ot::Transport t;
    PausingHost host;
    ot::Operation op = t.start(request(s.http1("/1m.bin")), host.callbacks());
    host.wait_paused();
    std::this_thread::sleep_for(hold);  // the pause being measured, not a wait for an event
    if (resume) {
      op.resume();
    } else {
      op.cancel();
    }
    const ot::Result r = op.join();
    EXPECT_EQ(r.status, resume ? ot::Status::ok : ot::Status::cancelled) << r.message;
    expect_in_order(r);
    EXPECT_GE(r.timings.paused, hold);
    // The pause began after the head was handed over.
    EXPECT_LE(r.timings.paused, r.elapsed - r.timings.head);
  }
}

TEST(Timings, ResolverDelayShowsInResolved) {
  const auto& s = servers();
  constexpr auto delay = 200ms;
  ot::Transport t(loopback_names(delay));
  const auto first = orv_test::run(t, request(s.http1("/small.txt", "backend.test"))).result;
  ASSERT_EQ(first.status, ot::Status::ok) << first.message;
  expect_in_order(first);
  EXPECT_GE(first.timings.resolved - first.timings.queued, delay);
  EXPECT_GT(first.timings.connected, first.timings.resolved);

  // Served from the cache: resolved, without the resolver's delay.
  const auto second = orv_test::run(t, request(s.http1("/small.txt", "backend.test"))).result;
  ASSERT_EQ(second.status, ot::Status::ok) << second.message;
  expect_in_order(second);
  EXPECT_GT(second.timings.resolved.count(), 0);
  EXPECT_GE(second.timings.resolved, second.timings.queued);
}

TEST(Timings, RefusedExchangeReachedNoStage) {
  ot::Transport t;
  const auto out = orv_test::run(t, request("no scheme here"));
  ASSERT_EQ(out.result.message, "invalid URL");
  const ot::Timings& tm = out.result.timings;
  for (const ns at : {tm.queued, tm.resolved, tm.connected, tm.tls_done, tm.request_sent,
                      tm.first_byte, tm.head, tm.paused}) {
    EXPECT_EQ(at.count(), 0);
  }
  EXPECT_EQ(tm.done, out.result.elapsed);
}

TEST(Timings, FailedResolutionEndsAfterItsResolution) {
  ot::TransportOptions o;
  o.resolver = [](const std::string&) { return std::vector<std::string>{}; };
  ot::Transport t(std::move(o));
  const auto r = orv_test::run(t, request(servers().http1("/small.txt", "nowhere.test"))).result;
  ASSERT_EQ(r.failure, ot::FailureKind::resolve);
  expect_in_order(r);
  EXPECT_GT(r.timings.resolved.count(), 0);
  EXPECT_EQ(r.timings.connected.count(), 0);
  EXPECT_EQ(r.timings.request_sent.count(), 0);
  EXPECT_EQ(r.timings.head.count(), 0);
}

}  // namespace
