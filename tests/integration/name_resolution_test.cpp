// Named hosts end to end: one resolver call per name however many exchanges
// wait, waiters served in arrival order, a cache with a TTL, failures, and
// a Transport destroyed while a resolver is still busy.
#include "common/exchange_fixture.hpp"
#include "common/fake_dns.hpp"
#include "common/transport_access.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ot = orv::transport;
using namespace std::chrono_literals;
using orv_test::request;
using orv_test::servers;

namespace {

using orv_test::FakeDns;

ot::TransportOptions options(const FakeDns& dns, std::int64_t ttl = 60) {
  ot::TransportOptions o;
  o.resolver = dns.resolver();
  o.dns_ttl_seconds = ttl;
  return o;
}

TEST(NameResolution, HostsDifferingInCaseAndPortShareOneCall) {
  FakeDns dns(true);
  ot::Transport t(options(dns));
  const auto& s = servers();
  ot::Operation a = t.start(request(s.scripted("/echo", "Backend.TEST")));
  ot::Operation b = t.start(request(s.http1("/small.txt", "backend.test")));
  ASSERT_TRUE(dns.wait_calls(1));
  dns.release();
  const ot::Result ra = a.join();
  const ot::Result rb = b.join();
  EXPECT_EQ(ot::Status::ok, ra.status) << ra.message;
  EXPECT_EQ(ot::Status::ok, rb.status) << rb.message;
  EXPECT_EQ(std::vector<std::string>{"backend.test"}, dns.calls());
  EXPECT_EQ(ot::AttemptStage::response_started, ra.attempt.stage);

  // Each exchange kept its own host text in the request it sent.
  const orv_test::Outcome echo = orv_test::run(t, request(s.scripted("/echo", "Backend.TEST")));
  EXPECT_NE(std::string::npos,
            echo.body.find("\r\nHost: Backend.TEST:" + std::to_string(s.scripted_port) + "\r\n"))
      << echo.body;
  EXPECT_EQ(1u, dns.calls().size());  // and that one came from the cache
}

TEST(NameResolution, HundredConcurrentExchangesCauseOneCall) {
  FakeDns dns(true);
  ot::TransportOptions opts = options(dns);
  opts.io_threads = 2;
  ot::Transport t(std::move(opts));
  std::vector<ot::Operation> ops;
  for (int i = 0; i < 100; ++i) {
    ops.push_back(
        t.start(request(servers().scripted("/ok?len=" + std::to_string(i), "backend.test"))));
  }
  ASSERT_TRUE(dns.wait_calls(1));
  dns.release();
  for (ot::Operation& op : ops) {
    const ot::Result r = op.join();
    EXPECT_EQ(ot::Status::ok, r.status) << r.message;
  }
  EXPECT_EQ(1u, dns.calls().size());
}

TEST(NameResolution, CacheLivesForTheTtl) {
  FakeDns dns;
  ot::Transport t(options(dns, 1));
  const std::string url = servers().http1("/small.txt", "backend.test");
  EXPECT_EQ(ot::Status::ok, orv_test::run(t, request(url)).result.status);
  EXPECT_EQ(ot::Status::ok, orv_test::run(t, request(url)).result.status);
  EXPECT_EQ(1u, dns.calls().size());
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(ot::Status::ok, orv_test::run(t, request(url)).result.status);
  EXPECT_EQ(2u, dns.calls().size());
}

TEST(NameResolution, TtlZeroResolvesEveryTimeButStillCoalesces) {
  FakeDns dns(true);
  ot::Transport t(options(dns, 0));
  const std::string url = servers().http1("/small.txt", "backend.test");
  ot::Operation a = t.start(request(url));
  ot::Operation b = t.start(request(url));
  ASSERT_TRUE(dns.wait_calls(1));
  dns.release();
  EXPECT_EQ(ot::Status::ok, a.join().status);
  EXPECT_EQ(ot::Status::ok, b.join().status);
  EXPECT_EQ(1u, dns.calls().size());
  EXPECT_EQ(ot::Status::ok, orv_test::run(t, request(url)).result.status);
  EXPECT_EQ(ot::Status::ok, orv_test::run(t, request(url)).result.status);
  EXPECT_EQ(3u, dns.calls().size());
}

// libcurl is handed each set of addresses once and keeps it for later
// exchanges: a name that resolves to other addresses must not be served
// the ones installed before, nor must the earlier ones be lost when the
// name resolves to them again. Nothing listens on 127.0.0.3.
TEST(NameResolution, EachExchangeConnectsToTheAddressesOfItsOwnResolution) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  ot::TransportOptions o;
  o.dns_ttl_seconds = 0;  // every exchange resolves anew
  o.resolver = [calls](const std::string&) {
    const int n = (*calls)++;
    return std::vector<std::string>{n % 3 == 1 ? "127.0.0.3" : "127.0.0.1"};
  };
  ot::Transport t(std::move(o));
  const std::string url = servers().http1("/small.txt", "backend.test");
  for (int round = 0; round < 2; ++round) {
    for (const ot::FailureKind expected :
         {ot::FailureKind::none, ot::FailureKind::connect, ot::FailureKind::none}) {
      ot::HttpRequest r = request(url);
      r.headers = {{"Connection", "close"}};  // no connection to reuse, whatever the name
      const ot::Result result = orv_test::run(t, std::move(r)).result;
      EXPECT_EQ(expected, result.failure) << "round " << round << ": " << result.message;
    }
  }
  EXPECT_EQ(6, calls->load());
}

TEST(NameResolution, StaleNamesLeaveTheCacheAsOtherNamesArrive) {
  const auto names_cached = [](std::int64_t ttl, int count) {
    FakeDns dns;
    ot::Transport t(options(dns, ttl));
    EXPECT_EQ(ot::Status::ok,
              orv_test::run(t, request(servers().http1("/small.txt", "first.test"))).result.status);
    for (int i = 0; i < count; ++i) {
      const std::string host = "other-" + std::to_string(i) + ".test";
      const ot::Result r = orv_test::run(t, request(servers().http1("/small.txt", host))).result;
      EXPECT_EQ(ot::Status::ok, r.status) << host << ": " << r.message;
    }
    EXPECT_EQ(static_cast<std::size_t>(count) + 1, dns.calls().size());  // each name resolved once
    return orv_test::on_strand(t, [](ot::TransportCore& core) {
      std::vector<std::string> names;
      for (const auto& [name, entry] : core.dns_cache) names.push_back(name);
      return names;
    });
  };
  // Fresh names all stay, however often the table is swept meanwhile.
  const std::vector<std::string> fresh = names_cached(300, 4 * ot::min_sweep_size);
  EXPECT_EQ(4 * ot::min_sweep_size + 1, fresh.size());
  // A stale name leaves without a lookup of its own: other names arriving
  // are enough.
  const std::vector<std::string> stale = names_cached(0, ot::min_sweep_size);
  EXPECT_EQ(0, std::count(stale.begin(), stale.end(), "first.test"));
  EXPECT_LT(stale.size(), ot::min_sweep_size);
}

TEST(NameResolution, ANamedHostKeepsItsConnectionWhileOtherNamesComeAndGo) {
  FakeDns dns;
  ot::Transport t(options(dns));
  const std::string tag = orv_test::unique_tag("named-reuse");
  auto named = [&](int i) {
    ot::HttpRequest r = request(
        servers().https("/small.txt?tag=" + tag + "&i=" + std::to_string(i), "backend.test"));
    r.ca_file = servers().ca_file;
    return r;
  };
  EXPECT_EQ(ot::Status::ok, orv_test::run(t, named(0)).result.status);
  // Enough other names, each ended, for the idle per-name state to be freed.
  // Their connections close, so that libcurl's connection cache keeps room.
  for (std::size_t i = 0; i < 2 * ot::min_sweep_size; ++i) {
    const std::string host = "other-" + std::to_string(i) + ".test";
    ot::HttpRequest r = request(servers().http1("/small.txt", host));
    r.headers = {{"Connection", "close"}};
    const ot::Result other = orv_test::run(t, std::move(r)).result;
    EXPECT_EQ(ot::Status::ok, other.status) << other.message;
  }
  const orv_test::Outcome again = orv_test::run(t, named(1));
  EXPECT_EQ(ot::Status::ok, again.result.status) << again.result.message;
  EXPECT_TRUE(again.result.attempt.reused_connection);
  EXPECT_EQ(1u, orv_test::count_access_log_connections("tag=" + tag + "&", 2));
}

TEST(NameResolution, EmptyOrThrowingResolverFailsAndIsNotCached) {
  for (const FakeDns::Mode mode : {FakeDns::Mode::empty, FakeDns::Mode::throws}) {
    FakeDns dns;
    dns.set_mode(mode);
    ot::Transport t(options(dns));
    const std::string url = servers().http1("/small.txt", "backend.test");
    for (int i = 0; i < 2; ++i) {
      const ot::Result r = orv_test::run(t, request(url)).result;
      EXPECT_EQ(ot::Status::failed, r.status);
      EXPECT_EQ(ot::FailureKind::resolve, r.failure);
      EXPECT_EQ(CURLE_COULDNT_RESOLVE_HOST, r.curl_code);
      EXPECT_EQ("name resolution failed", r.message);
      EXPECT_EQ(ot::AttemptStage::none, r.attempt.stage);
    }
    EXPECT_EQ(2u, dns.calls().size());  // nothing was cached
  }
}

TEST(NameResolution, UnusableAddressTextsAreDroppedBeforeCachingAndInstalling) {
  struct Case {
    const char* host;
    std::vector<std::string> answer;
    std::vector<std::string> cached;  // empty: the name did not resolve
  };
  const Case cases[] = {
      {"word.test", {"not-an-ip"}, {}},
      {"empty.test", {""}, {}},
      {"blank.test", {"127.0.0.1 "}, {}},
      {"all-bad.test", {"not-an-ip", "", "[127.0.0.1]", "127.0.0.1:80"}, {}},
      {"mixed.test", {"not-an-ip", "127.0.0.1", "", "[::1"}, {"127.0.0.1"}},
      {"v6.test",
       {"::1]", "[::1]", "0:0:0:0:0:0:0:1", "127.0.0.1 ", "127.0.0.1"},
       {"[::1]", "0:0:0:0:0:0:0:1", "127.0.0.1"}},
  };
  ot::TransportOptions opts;
  opts.resolver = [&cases](const std::string& name) {
    for (const Case& c : cases) {
      if (name == c.host) return c.answer;
    }
    return std::vector<std::string>{};
  };
  ot::Transport t(std::move(opts));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const ot::Result r = orv_test::run(t, request(servers().scripted("/ok", c.host))).result;
    if (c.cached.empty()) {
      EXPECT_EQ(ot::Status::failed, r.status);
      EXPECT_EQ(ot::FailureKind::resolve, r.failure);
      EXPECT_EQ(CURLE_COULDNT_RESOLVE_HOST, r.curl_code);
      EXPECT_EQ("name resolution failed", r.message);
      EXPECT_EQ(ot::AttemptStage::none, r.attempt.stage);
    } else {
      // Nothing listens on ::1: the exchange falls back to 127.0.0.1.
      EXPECT_EQ(ot::Status::ok, r.status) << r.message;
    }
    const auto cached = orv_test::on_strand(t, [&c](ot::TransportCore& core) {
      const auto it = core.dns_cache.find(c.host);
      return it == core.dns_cache.end() ? std::vector<std::string>{} : it->second.addresses;
    });
    EXPECT_EQ(c.cached, cached);
  }
}

TEST(NameResolution, WaitersThatEndEarlyAreWithdrawn) {
  FakeDns dns(true);
  ot::Transport t(options(dns));
  auto url = [](const char* which) {
    return servers().http1(std::string("/small.txt?waiter=") + which, "backend.test");
  };
  ot::Operation first = t.start(request(url("first")));
  ot::HttpRequest short_deadline = request(url("timed-out"));
  short_deadline.deadline = std::chrono::steady_clock::now() + 200ms;
  ot::Operation timed_out = t.start(std::move(short_deadline));
  ot::Operation third = t.start(request(url("third")));
  ot::Operation cancelled = t.start(request(url("cancelled")));
  ASSERT_TRUE(dns.wait_calls(1));
  cancelled.cancel();
  EXPECT_EQ("cancelled", cancelled.join().message);
  EXPECT_EQ("deadline exceeded", timed_out.join().message);

  // Only the first and the third still wait, in that order.
  const auto waiters = orv_test::on_strand(t, [](ot::TransportCore& core) {
    std::vector<std::string> out;
    for (const auto& w : core.pending_lookups.at("backend.test").waiters) {
      out.push_back(w->request.url);
    }
    return out;
  });
  EXPECT_EQ((std::vector<std::string>{url("first"), url("third")}), waiters);

  dns.release();
  EXPECT_EQ(ot::Status::ok, first.join().status);
  EXPECT_EQ(ot::Status::ok, third.join().status);
  EXPECT_TRUE(orv_test::on_strand(t, [](ot::TransportCore& core) {
    return core.pending_lookups.empty() && core.dns_cache.count("backend.test") == 1;
  }));
}

TEST(NameResolution, DestroyingTheTransportDuringASlowResolutionReturnsPromptly) {
  FakeDns dns(true);
  ot::Result result;
  {
    ot::Transport t(options(dns));
    ot::Callbacks cbs;
    cbs.on_complete = [&](const ot::Result& r) { result = r; };
    t.start(request(servers().http1("/small.txt", "backend.test")), std::move(cbs)).detach();
    ASSERT_TRUE(dns.wait_calls(1));
  }  // the resolver is still blocked here
  EXPECT_EQ(ot::Status::cancelled, result.status);
  EXPECT_EQ("transport shutdown", result.message);
  dns.release();  // the late result finds no engine and is dropped
}

TEST(NameResolution, BuiltInResolverServesLocalhost) {
  ot::Transport t;
  const orv_test::Outcome o = orv_test::run(t, request(servers().scripted("/ok", "localhost")));
  EXPECT_EQ(ot::Status::ok, o.result.status) << o.result.message;
  EXPECT_EQ("hello", o.body);
}

}  // namespace
