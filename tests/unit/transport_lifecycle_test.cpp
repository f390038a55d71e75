// Building and destroying a Transport, the Operation handle, deadlines,
// cancels and shutdown: every exchange ends exactly once with a complete
// Result. Exchanges that must stay open talk to a loopback listener that
// never answers.
#include <orv/transport.hpp>

#include "common/completion_log.hpp"
#include "common/engine_release.hpp"
#include "common/silent_listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace ot = orv::transport;
using namespace std::chrono_literals;

namespace {

// Builds a request with only the URL set; every other field keeps its default, so the method is
// GET and the deadline is the time_point maximum.
ot::HttpRequest get(std::string url) {
  ot::HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Compares all four outcome fields; the checks other than the message stream r.message so a
// failure shows why the exchange ended.
void expect_result(const ot::Result& r, ot::Status status, ot::FailureKind kind, CURLcode code,
                   const std::string& message) {
  EXPECT_EQ(status, r.status) << r.message;
  EXPECT_EQ(kind, r.failure) << r.message;
  EXPECT_EQ(code, r.curl_code) << r.message;
  EXPECT_EQ(message, r.message);
}

TEST(Transport, IoThreadCountAndTheIoThreadFlag) {
  // An io_threads of 0 is raised to 1, while 1 and 4 are kept as given.
  for (const auto& [asked, expected] : {std::pair{0u, 1u}, {1u, 1u}, {4u, 4u}}) {
    ot::TransportOptions opts;
    opts.io_threads = asked;
    ot::Transport t(std::move(opts));
    EXPECT_EQ(expected, t.io_threads());
  }
  // The test thread is no I/O thread, both before and after an exchange has run.
  EXPECT_FALSE(ot::on_io_thread());
  ot::Transport t;
  std::atomic<bool> inside{false};
  ot::Callbacks cbs;
  // on_complete runs on one of the transport's I/O threads; join returns only after it, so the
  // atomic is read after the store.
  cbs.on_complete = [&](const ot::Result&) { inside = ot::on_io_thread(); };
  (void)t.start(get("nope"), std::move(cbs)).join();
  EXPECT_TRUE(inside.load());
  EXPECT_FALSE(ot::on_io_thread());
}

TEST(Transport, RuntimeInfoDescribesTheLinkedLibcurl) {
  ot::Transport t;
  const ot::RuntimeInfo info = t.runtime_info();
  // The reported version is the one the running libcurl gives at runtime.
  EXPECT_EQ(curl_version_info(CURLVERSION_NOW)->version, info.curl_version);
  EXPECT_FALSE(info.curl_version.empty());
}

TEST(Transport, ARequestThatFailsSetupEndsOnceThroughTheEngine) {
  ot::Transport t;
  orv_test::CompletionLog log;
  ot::Callbacks cbs;
  cbs.on_complete = log.callback();
  // A URL without a scheme is rejected before any attempt, yet the result still arrives through
  // on_complete, exactly once.
  ot::Operation op = t.start(get("no-scheme/path"), std::move(cbs));
  const ot::Result r = op.join();
  expect_result(r, ot::Status::failed, ot::FailureKind::other, CURLE_OK, "invalid URL");
  // No attempt began, so the HTTP status, stage and HTTP version stay at their zero values.
  EXPECT_EQ(0, r.http_status);
  EXPECT_EQ(ot::AttemptStage::none, r.attempt.stage);
  EXPECT_EQ(ot::HttpVersion::none, r.attempt.http_version);
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(r.message, log.results()[0].message);
  // A second join returns the stored result again rather than waiting or failing; even elapsed
  // matches.
  const ot::Result again = op.join();
  EXPECT_EQ(r.status, again.status);
  EXPECT_EQ(r.message, again.message);
  EXPECT_EQ(r.elapsed, again.elapsed);
  op.cancel();  // after the end: changes nothing
  EXPECT_EQ("invalid URL", op.join().message);
}

TEST(Operation, JoinMisuseIsReportedNotThrown) {
  ot::Transport t;
  // Moving a handle leaves the source empty; join on it returns a usage failure instead of
  // throwing.
  ot::Operation a = t.start(get("nope"));
  ot::Operation b = std::move(a);
  expect_result(a.join(), ot::Status::failed, ot::FailureKind::usage, CURLE_OK,  // NOLINT
                "join() on an empty handle");
  // detach also leaves the handle empty, so a later join reports the same misuse.
  b.detach();
  EXPECT_FALSE(b.attached());
  EXPECT_EQ("join() on an empty handle", b.join().message);

  // The exchange waits on a silent listener until the handle is stored, so
  // its completion (from the cancel) can use the handle.
  orv_test::SilentListener silent;
  orv_test::CompletionLog log;
  ot::Result inside_own;
  ot::Result inside_empty;
  std::optional<ot::Operation> holder;
  ot::Callbacks cbs;
  cbs.on_complete = [&](const ot::Result& r) {
    // on_complete runs on an I/O thread, where join on the exchange's own handle is reported as
    // usage rather than waiting.
    inside_own = holder->join();
    ot::Operation moved = std::move(*holder);
    inside_empty = holder->join();
    // Detached before leaving scope, so dropping it does not cancel anything.
    moved.detach();
    log.callback()(r);
  };
  holder.emplace(t.start(get(silent.url()), std::move(cbs)));
  holder->cancel();
  // wait_for blocks until the log holds one result, after which the values the callback stored can
  // be read.
  ASSERT_TRUE(log.wait_for(1));
  expect_result(inside_own, ot::Status::failed, ot::FailureKind::usage, CURLE_OK,
                "join() called from an I/O thread");
  EXPECT_EQ("join() on an empty handle", inside_empty.message);
}

TEST(Operation, CancelDropDetachAndMoveAssignment) {
  orv_test::SilentListener silent;
  ot::Transport t;
  {
    ot::Operation op = t.start(get(silent.url()));
    op.cancel();
    // Cancel ends the exchange as cancelled with no failure kind and no libcurl code.
    expect_result(op.join(), ot::Status::cancelled, ot::FailureKind::none, CURLE_OK, "cancelled");
  }
  {
    orv_test::CompletionLog log;
    ot::Callbacks cbs;
    cbs.on_complete = log.callback();
    { ot::Operation dropped = t.start(get(silent.url()), std::move(cbs)); }
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ("cancelled", log.results()[0].message);
  }
  {
    orv_test::CompletionLog log;
    ot::Callbacks first;
    first.on_complete = log.callback();
    ot::Operation op = t.start(get(silent.url()), std::move(first));
    op = t.start(get("nope"));  // replaces, and so cancels, the running exchange
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ("cancelled", log.results()[0].message);
    EXPECT_EQ("invalid URL", op.join().message);
  }
  {
    orv_test::CompletionLog log;
    ot::Callbacks cbs;
    cbs.on_complete = log.callback();
    ot::HttpRequest req = get(silent.url());
    // The listener never answers, so only the 300 ms deadline can end this exchange.
    req.deadline = std::chrono::steady_clock::now() + 300ms;
    t.start(std::move(req), std::move(cbs)).detach();  // runs on without a handle
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ("deadline exceeded", log.results()[0].message);
  }
}

TEST(Deadline, BeforeAndAfterStart) {
  orv_test::SilentListener silent;
  ot::Transport t;
  const auto now = std::chrono::steady_clock::now();

  ot::HttpRequest past = get(silent.url());
  // A deadline equal to the start time counts as already passed and gets its own message.
  past.deadline = now;
  expect_result(t.start(std::move(past)).join(), ot::Status::deadline_exceeded,
                ot::FailureKind::none, CURLE_OK, "deadline exceeded before start");

  // The URL check comes before the deadline check: an invalid URL with a passed deadline reports
  // the URL.
  ot::HttpRequest bad_and_past = get("nope");
  bad_and_past.deadline = now;
  EXPECT_EQ("invalid URL", t.start(std::move(bad_and_past)).join().message);

  ot::HttpRequest running = get(silent.url());
  // Here the deadline fires mid-exchange: the request was sent to the silent listener on a fresh
  // connection, but no response began.
  running.deadline = std::chrono::steady_clock::now() + 200ms;
  const ot::Result r = t.start(std::move(running)).join();
  expect_result(r, ot::Status::deadline_exceeded, ot::FailureKind::none, CURLE_OK,
                "deadline exceeded");
  EXPECT_EQ(ot::AttemptStage::request_started, r.attempt.stage);
  EXPECT_FALSE(r.attempt.reused_connection);
  // Checked against 150 ms rather than 200 ms, so the test passes as long as elapsed spans most of
  // the deadline wait.
  EXPECT_GE(r.elapsed, 150ms);
}

TEST(Shutdown, FromAHostThreadEndsEveryOpenExchangeFirst) {
  orv_test::SilentListener silent;
  orv_test::CompletionLog log;
  std::vector<ot::Operation> ops;
  {
    ot::TransportOptions opts;
    opts.io_threads = 2;
    // Two I/O threads and five open exchanges; the transport is destroyed at the closing brace
    // while all five still wait on the silent listener.
    ot::Transport t(std::move(opts));
    for (int i = 0; i < 5; ++i) {
      ot::Callbacks cbs;
      cbs.on_complete = log.callback();
      ops.push_back(t.start(get(silent.url()), std::move(cbs)));
    }
  }
  ASSERT_EQ(5u, log.size());  // all delivered before the destructor returned
  for (const ot::Result& r : log.results()) {
    expect_result(r, ot::Status::cancelled, ot::FailureKind::none, CURLE_OK, "transport shutdown");
  }
  // The handles outlive the transport, and join still returns the stored result.
  for (ot::Operation& op : ops) EXPECT_EQ("transport shutdown", op.join().message);
  ops.clear();  // their cancels find the engine gone
}

TEST(Shutdown, AnExchangeStartedOnceShutdownBeganEndsTransportStopped) {
  orv_test::SilentListener silent;
  orv_test::CompletionLog log;
  std::optional<ot::Operation> late;
  auto transport = std::make_unique<ot::Transport>();
  ot::Transport* const raw = transport.get();  // reset() empties the pointer before destroying
  ot::Callbacks open;
  // The first exchange's callback starts a second exchange on the same transport while its
  // destructor is running.
  open.on_complete = [&](const ot::Result& r) {
    log.callback()(r);
    // Runs inside the shutdown, while the host thread is still in the destructor.
    ot::Callbacks cbs;
    cbs.on_complete = log.callback();
    late.emplace(raw->start(get(silent.url()), std::move(cbs)));
  };
  ot::Operation op = transport->start(get(silent.url()), std::move(open));
  transport.reset();
  // The order is fixed: the open exchange's shutdown result first, then the late one, which is
  // refused with transport stopped.
  ASSERT_EQ(2u, log.size());  // both delivered before the destructor returned
  expect_result(log.results()[0], ot::Status::cancelled, ot::FailureKind::none, CURLE_OK,
                "transport shutdown");
  expect_result(log.results()[1], ot::Status::cancelled, ot::FailureKind::none, CURLE_OK,
                "transport stopped");
  EXPECT_EQ("transport stopped", late->join().message);
  EXPECT_EQ("transport shutdown", op.join().message);
}

TEST(Shutdown, FromInsideACallbackReturnsAtOnce) {
  orv_test::SilentListener silent;
  orv_test::CompletionLog others;
  std::atomic<bool> destroyed{false};
  orv_test::EngineRelease release;
  ot::TransportOptions opts;
  // The resolver comes from EngineRelease, whose wait at the end reports whether the engine was
  // released.
  opts.resolver = release.resolver();
  auto transport = std::make_unique<ot::Transport>(std::move(opts));
  for (int i = 0; i < 3; ++i) {
    ot::Callbacks cbs;
    cbs.on_complete = others.callback();
    // Three detached exchanges stay open on the silent listener until shutdown.
    transport->start(get(silent.url()), std::move(cbs)).detach();
  }
  ot::Callbacks killer;
  killer.on_complete = [&](const ot::Result&) {
    transport.reset();  // on an I/O thread: must not wait for itself
    destroyed = true;
  };
  // The invalid URL ends at once, so its callback destroys the transport from an I/O thread.
  ot::Operation op = transport->start(get("nope"), std::move(killer));
  ASSERT_TRUE(others.wait_for(3));
  // Once the other three results are in, the callback has passed the reset; each of the three
  // still ends with transport shutdown.
  EXPECT_TRUE(destroyed.load());
  for (const ot::Result& r : others.results()) EXPECT_EQ("transport shutdown", r.message);
  EXPECT_EQ("invalid URL", op.join().message);
  EXPECT_TRUE(release.wait()) << "the engine was never released";
}

TEST(Callbacks, StartFromACallbackAndAThrowingOnComplete) {
  ot::Transport t;
  orv_test::CompletionLog log;
  ot::Callbacks first;
  // The callback starts a new exchange from inside itself and then throws; the exception neither
  // changes this exchange's result nor stops the new one.
  first.on_complete = [&](const ot::Result&) {
    ot::Callbacks second;
    second.on_complete = log.callback();
    t.start(get("still-nope"), std::move(second)).detach();
    throw std::runtime_error("ignored");
  };
  ot::Operation op = t.start(get("nope"), std::move(first));
  EXPECT_EQ("invalid URL", op.join().message);
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ("invalid URL", log.results()[0].message);
  // resume on a finished exchange that was never paused has no effect.
  op.resume();  // never paused, already finished: nothing happens
}

TEST(Resolution, ANameThatDoesNotResolveFailsTheExchange) {
  ot::TransportOptions opts;
  // An empty address list from the resolver counts as a failed name lookup and carries libcurl's
  // resolve code.
  opts.resolver = [](const std::string&) { return std::vector<std::string>{}; };
  ot::Transport t(std::move(opts));
  const ot::Result r = t.start(get("http://nowhere.test/")).join();
  expect_result(r, ot::Status::failed, ot::FailureKind::resolve, CURLE_COULDNT_RESOLVE_HOST,
                "name resolution failed");
}

}  // namespace
