// Many exchanges at once on one Transport: each completes exactly once with
// the right body, over HTTP/1.1, h2c and h2.
#include "integration/exchange_fixture.hpp"

#include <mutex>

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
  for (int i = 0; i < count; ++i) {
    const ot::Result r = ops[i].join();
    ASSERT_EQ(ot::Status::ok, r.status) << "exchange " << i << ": " << r.message;
  }
  std::lock_guard<std::mutex> lock(c.mutex);
  for (int i = 0; i < count; ++i) {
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

TEST(Concurrency, Http2ExchangesShareAConnectionWithoutWarmUp) {
  const std::string tag = orv_test::unique_tag("multiplex");
  ot::Transport t;
  run_many(
      t, 200,
      [&](int i) {
        ot::HttpRequest r = request(servers().https("/small.txt?tag=" + tag + "&i=" +
                                                    std::to_string(i)));
        r.ca_file = servers().ca_file;
        return r;
      },
      [](int) { return std::string(orv_test::kSmallText); });
  const auto entries = orv_test::log_entries(servers().access_log, "tag=" + tag + "&", 200);
  ASSERT_EQ(200u, entries.size());
  EXPECT_LE(orv_test::distinct_connections(entries), 2u);
  for (const auto& e : entries) EXPECT_EQ("HTTP/2.0", e.protocol);
}

}  // namespace
