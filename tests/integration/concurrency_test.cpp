// Many exchanges at once on one Transport: each completes exactly once with
// the right body, over HTTP/1.1, h2c and h2; HTTP/2 exchanges share their
// connection (and one that fails in a host callback leaves the others be);
// a per-host connection cap holds.
#include "common/exchange_fixture.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace ot = orv::transport;
using orv_test::request;
using orv_test::servers;

namespace {

struct Collected {
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::vector<int> completions;
};

// Starts `count` exchanges at once, joins them all, checks each body.
void run_many(ot::Transport& t, int count, const std::function<ot::HttpRequest(int)>& make,
              const std::function<std::string(int)>& expected) {
  Collected c;
  c.bodies.resize(count);
  c.completions.resize(count);
  std::vector<ot::Operation> ops;
  ops.reserve(count);
  for (int i = 0; i < count; ++i) {
    ot::Callbacks cbs;
    cbs.on_body = [&c, i](std::string_view chunk) {
      c.bodies[i].append(chunk);  // callbacks of one engine never run at the same time
      return true;
    };
    cbs.on_complete = [&c, i](const ot::Result&) {
      std::lock_guard<std::mutex> lock(c.mutex);
      ++c.completions[i];
    };
    ops.push_back(t.start(make(i), std::move(cbs)));
  }
  // Every exchange ends before anything is checked: a failed check returns,
  // and the callbacks of exchanges still running would write to `c` after it
  // is gone.
  std::vector<ot::Result> results;
  results.reserve(count);
  for (ot::Operation& op : ops) results.push_back(op.join());
  std::lock_guard<std::mutex> lock(c.mutex);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(ot::Status::ok, results[i].status) << "exchange " << i << ": " << results[i].message;
    EXPECT_EQ(1, c.completions[i]) << i;
    EXPECT_TRUE(c.bodies[i] == expected(i)) << "body of exchange " << i;
  }
}

TEST(Concurrency, TwoHundredExchangesWithOneAndFourIoThreads) {
  for (const std::uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    ot::TransportOptions opts;
    opts.io_threads = threads;
    ot::Transport t(std::move(opts));
    run_many(
        t, 200,
        [](int i) {
          return i % 10 == 0 ? request(servers().http1("/1m.bin"))
                             : request(servers().scripted("/ok?len=" + std::to_string(1000 + i)));
        },
        [](int i) {
          return i % 10 == 0 ? orv_test::pattern(0, 1 << 20) : orv_test::pattern(0, 1000 + i);
        });
  }
}

TEST(Concurrency, Http2PriorKnowledgeSequentialAndConcurrent) {
  // libcurl before 8.0.0 cannot reuse an h2c connection; each exchange must
  // still succeed.
  ot::Transport t;
  const auto h2c = [](int) {
    ot::HttpRequest r = request(servers().h2c("/small.txt"));
    r.http_version = ot::VersionPolicy::http2_prior_knowledge;
    return r;
  };
  for (int i = 0; i < 10; ++i) {
    const orv_test::Outcome o = orv_test::run(t, h2c(i));
    ASSERT_EQ(ot::Status::ok, o.result.status) << i << ": " << o.result.message;
    EXPECT_EQ(ot::HttpVersion::http2, o.heads.at(0).version);
  }
  run_many(t, 50, h2c, [](int) { return std::string(orv_test::kSmallText); });
}

ot::HttpRequest https(const std::string& path) {
  ot::HttpRequest r = request(servers().https(path, orv_test::kTlsHost));
  r.ca_file = servers().ca_file;
  return r;
}

TEST(Concurrency, Http2BurstsShareOneConnection) {
  // Cold: no connection yet. The exchanges wait for the first handshake to
  // learn whether they can multiplex instead of opening one each. Until the
  // server's settings arrive libcurl counts on 100 streams a connection, and
  // it never offers a connection still in its handshake to another exchange:
  // a cold burst beyond 100 that outruns those settings opens a connection
  // per extra exchange. The cold burst stays within that window.
  // Warm: the server's limit (256) governs, not libcurl's own cap of 100.
  const std::string tag = orv_test::unique_tag("multiplex");
  const auto small = [&](const char* phase) {
    return [&tag, phase](int i) {
      return https("/small.txt?tag=" + tag + "-" + phase + "&i=" + std::to_string(i));
    };
  };
  const auto expected = [](int) { return std::string(orv_test::kSmallText); };
  ot::Transport t;
  run_many(t, 100, small("cold"), expected);
  run_many(t, 200, small("warm"), expected);

  const auto cold = servers().access_log_entries("tag=" + tag + "-cold&", 100);
  const auto warm = servers().access_log_entries("tag=" + tag + "-warm&", 200);
  ASSERT_EQ(100u, cold.size());
  ASSERT_EQ(200u, warm.size());
  EXPECT_EQ(1u, orv_test::distinct_connections(cold));
  EXPECT_EQ(1u, orv_test::distinct_connections(warm));
  EXPECT_EQ(cold.front().connection, warm.front().connection);
  for (const auto& e : cold) EXPECT_EQ("HTTP/2.0", e.protocol);
}

TEST(Concurrency, MaxHostConnectionsCapsTheConnectionsToOneHost) {
  // Four slow responses started together: without a cap each would get a
  // connection of its own; with one, the rest wait for a free connection.
  constexpr int exchanges = 4;
  for (const std::int32_t limit : {1, 2}) {
    SCOPED_TRACE(limit);
    const std::string tag = orv_test::unique_tag("host-limit");
    ot::TransportOptions opts;
    opts.max_host_connections = limit;
    ot::Transport t(std::move(opts));
    run_many(
        t, exchanges,
        [&](int i) {
          return request(servers().scripted("/slow?len=300&chunk=100&delay_ms=100&tag=" + tag +
                                            "&i=" + std::to_string(i)));
        },
        [](int) { return orv_test::pattern(0, 300); });
    const auto entries = servers().scripted_entries("tag=" + tag + "&", exchanges);
    ASSERT_EQ(static_cast<std::size_t>(exchanges), entries.size());
    EXPECT_LE(orv_test::distinct_connections(entries), static_cast<std::size_t>(limit));
  }
}

// Holds the body of one exchange back at its first chunk until resumed,
// keeping that exchange in flight.
class HeldExchange {
 public:
  ot::Callbacks callbacks() {
    ot::Callbacks cbs;
    cbs.on_body = [this](std::string_view chunk) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!held_) {
        held_ = true;
        cv_.notify_all();
        return false;  // delivered again after resume
      }
      body_.append(chunk);
      return true;
    };
    return cbs;
  }
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
  }
  std::string body() {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  std::string body_;
};

TEST(Concurrency, AThrowingCallbackEndsOnlyItsOwnHttp2Stream) {
  for (const bool in_head : {true, false}) {
    SCOPED_TRACE(in_head ? "on_head throws" : "on_body throws");
    const std::string tag = orv_test::unique_tag("throwing");
    ot::Transport t;
    HeldExchange held;
    ot::Operation a = t.start(https("/1m.bin?tag=" + tag), held.callbacks());
    ASSERT_TRUE(held.wait_held());

    // Multiplexed next to the held exchange.
    int completions = 0;
    ot::Callbacks cbs;
    if (in_head) {
      cbs.on_head = [](const ot::ResponseHead&) { throw std::runtime_error("host failure"); };
    } else {
      cbs.on_body = [](std::string_view) -> bool { throw std::runtime_error("host failure"); };
    }
    cbs.on_complete = [&completions](const ot::Result&) { ++completions; };
    const ot::Result thrown = t.start(https("/small.txt?tag=" + tag), std::move(cbs)).join();
    EXPECT_EQ(1, completions);
    EXPECT_EQ(ot::Status::failed, thrown.status);
    EXPECT_EQ(ot::FailureKind::callback_failed, thrown.failure);
    EXPECT_EQ(CURLE_WRITE_ERROR, thrown.curl_code);
    EXPECT_EQ(curl_easy_strerror(CURLE_WRITE_ERROR), thrown.message);
    EXPECT_TRUE(thrown.attempt.reused_connection);

    // The connection carries on: a new stream on it, and the held one.
    const orv_test::Outcome after = orv_test::run(t, https("/small.txt?tag=" + tag));
    EXPECT_EQ(ot::Status::ok, after.result.status) << after.result.message;
    EXPECT_TRUE(after.result.attempt.reused_connection);
    a.resume();
    const ot::Result r = a.join();
    EXPECT_EQ(ot::Status::ok, r.status) << r.message;
    EXPECT_TRUE(held.body() == orv_test::pattern(0, 1 << 20)) << "body of the held exchange";
    const auto entries = servers().access_log_entries("tag=" + tag, 2);
    EXPECT_EQ(1u, orv_test::distinct_connections(entries));
  }
}

}  // namespace
