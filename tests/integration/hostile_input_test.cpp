// Hostile input from both sides: requests and options that a careless or malicious host could
// pass, and servers that never finish a head or a body, flood, reset, stall a handshake or go
// away mid-stream. Each exchange ends once, in its documented Result, the engine keeps nothing
// of it, and the engine goes on serving other exchanges.
#include "common/exchange_fixture.hpp"
#include "common/test_socket.hpp"
#include "common/transport_access.hpp"
#include "common/under_wine.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ot = orv::transport;
using namespace std::chrono_literals;
using orv_test::request;
using orv_test::servers;

namespace {

using Clock = std::chrono::steady_clock;

// The documented ending of one exchange. A null message stands for libcurl's own text for
// `code`; ok has an empty message.
struct Ending {
  ot::Status status;
  ot::FailureKind kind;
  CURLcode code;
  const char* message;
};

const Ending kOk{ot::Status::ok, ot::FailureKind::none, CURLE_OK, ""};

Ending setup_error(const char* message) {
  return {ot::Status::failed, ot::FailureKind::other, CURLE_OK, message};
}

void expect_ending(const ot::Result& r, const Ending& e) {
  EXPECT_EQ(e.status, r.status) << r.message;
  EXPECT_EQ(e.kind, r.failure) << r.message;
  EXPECT_EQ(e.code, r.curl_code) << r.message;
  EXPECT_EQ(e.message != nullptr ? std::string(e.message) : std::string(curl_easy_strerror(e.code)),
            r.message);
}

// What the host saw of one exchange. The callbacks share `token`, so the engine still holds
// them while its count is above one.
struct Watched {
  std::shared_ptr<int> token = std::make_shared<int>(0);
  std::mutex mutex;
  std::condition_variable changed;
  bool head_seen = false;
  orv_test::Outcome out;

  ot::Callbacks callbacks() {
    ot::Callbacks cbs;
    cbs.on_head = [this, t = token](const ot::ResponseHead& h) {
      std::lock_guard<std::mutex> lock(mutex);
      out.heads.push_back(h);
      head_seen = true;
      changed.notify_all();
    };
    cbs.on_body = [this, t = token](std::string_view chunk) {
      std::lock_guard<std::mutex> lock(mutex);
      out.body.append(chunk);
      changed.notify_all();
      return true;
    };
    cbs.on_complete = [this, t = token](const ot::Result&) {
      std::lock_guard<std::mutex> lock(mutex);
      ++out.completions;
    };
    return cbs;
  }
  bool wait_for_head() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, [this] { return head_seen; });
  }
  bool wait_for_body(const std::string& expected) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return out.body == expected; });
  }
  int completions() {
    std::lock_guard<std::mutex> lock(mutex);
    return out.completions;
  }
};

// Once every exchange of `t` has ended, the engine holds nothing of them: not an exchange, not
// a socket on their behalf, not their callbacks.
void expect_engine_idle(ot::Transport& t, const std::vector<const Watched*>& ended) {
  // finish() drops the callbacks on the strand after waking joiners; a later strand handler
  // runs after it.
  const bool idle = orv_test::on_strand(t, [](ot::TransportCore& core) {
    for (const auto& [key, pending] : core.pending_lookups) {
      if (!pending.waiters.empty()) return false;
    }
    return core.active.empty() && core.read_suppressed_sockets.empty() &&
           core.socket_readers.empty();
  });
  EXPECT_TRUE(idle) << "the engine still holds a finished exchange";
  for (const Watched* w : ended) {
    EXPECT_EQ(1, w->token.use_count()) << "the engine still holds the callbacks";
    EXPECT_EQ(1, w->out.completions);
  }
}

orv_test::Outcome run_checked(ot::Transport& t, ot::HttpRequest req) {
  Watched w;
  w.out.result = t.start(std::move(req), w.callbacks()).join();
  expect_engine_idle(t, {&w});
  return std::move(w.out);
}

void expect_still_serving(ot::Transport& t) {
  const orv_test::Outcome o = run_checked(t, request(servers().scripted("/ok")));
  expect_ending(o.result, kOk);
  EXPECT_EQ("hello", o.body);
}

// A loopback IPv6 port that refuses connections: bound, never listening. Where the machine
// has no IPv6 loopback, any port refuses.
class RefusingIpv6Port {
 public:
  int port() const { return bound_.valid() ? bound_.local_port() : 1; }

 private:
  orv_test::Socket bound_ = orv_test::bind_loopback(AF_INET6);
};

// `len` bytes of the servers' body pattern, built from one period.
std::string long_pattern(std::size_t len) {
  const std::string period = orv_test::pattern(0, 4093 * 94);
  std::string out;
  out.reserve(len);
  while (out.size() < len) out.append(period, 0, std::min(period.size(), len - out.size()));
  return out;
}

std::string request_head(const std::string& echoed) {
  return echoed.substr(0, echoed.find("\r\n\r\n") + 4);
}

TEST(HostileHost, RequestsEndAsDocumentedAndTheEngineKeepsServing) {
  ot::Transport t;
  const auto& s = servers();
  const std::string ok_url = s.scripted("/ok");
  const RefusingIpv6Port refusing;
  const std::string port = std::to_string(s.scripted_port);
  const std::string base = "http://127.0.0.1:" + port;
  const Ending invalid_url = setup_error("invalid URL");
  const Ending invalid_header = setup_error("invalid header");
  const Ending invalid_method = setup_error("invalid method");

  struct Case {
    std::string name;
    ot::HttpRequest req;
    Ending ending;
    int http_status = 0;
    std::string body = {};        // expected body, when not empty
    std::string head_lacks = {};  // text the echoed request head must not hold
  };
  const auto get = [](std::string url) { return request(std::move(url)); };
  const auto with_header = [&](std::string name, std::string value) {
    ot::HttpRequest r = request(ok_url);
    r.headers = {{"X-Fine", "1"}, {std::move(name), std::move(value)}};
    return r;
  };
  std::vector<Case> cases;
  cases.push_back({"control byte in the URL", get(ok_url + "\x01"), invalid_url});
  cases.push_back({"DEL in the URL", get(ok_url + "\x7f"), invalid_url});
  cases.push_back({"CR LF in the URL", get(ok_url + "\r\nX-Injected: 1"), invalid_url});
  cases.push_back({"NUL in the URL", get(ok_url + std::string("\0/../secret", 11)), invalid_url});
  cases.push_back({"space in the URL", get(base + "/o k"), invalid_url});
  cases.push_back({"port 65536", get("http://127.0.0.1:65536/ok"), invalid_url});
  cases.push_back({"port 99999999999", get("http://127.0.0.1:99999999999/ok"), invalid_url});
  cases.push_back({"port 0",
                   get("http://127.0.0.1:0/ok"),
                   {ot::Status::failed, ot::FailureKind::connect, CURLE_COULDNT_CONNECT, nullptr}});
  for (const char* url : {"gopher://127.0.0.1/", "ftp://127.0.0.1/ok", "file:///etc/passwd",
                          "javascript:alert(1)", "127.0.0.1/ok", ""}) {
    cases.push_back({url, get(url), invalid_url});
  }
  cases.push_back({"user-info", get("http://user:secret@127.0.0.1:" + port + "/echo"), kOk, 200});
  cases.push_back({"user-info with an encoded line break",
                   get("http://a%0d%0aX-Injected:%201@127.0.0.1:" + port + "/echo"), kOk, 200, "",
                   "\nX-Injected"});
  cases.push_back({"query with an encoded line break", get(base + "/echo?q=%0d%0aX-Injected:%201"),
                   kOk, 200, "", "\nX-Injected"});
  cases.push_back({"IPv6 literal with a zone id",
                   get("http://[::1%25lo]:" + std::to_string(refusing.port()) + "/"),
                   {ot::Status::failed, ot::FailureKind::connect, CURLE_COULDNT_CONNECT, nullptr}});
  for (const char* name : {"X-A: b", "X A", "X(A)", "X\"A", "X/A", "X@A", "X;A", "", "X\r\nA"}) {
    cases.push_back({std::string("header name ") + name, with_header(name, "1"), invalid_header});
  }
  for (const std::string& value : {std::string("1\r"), std::string("1\nX-Injected: 2"),
                                   std::string("1\r\nX-Injected: 2"), std::string("1\0", 2)}) {
    cases.push_back({"header value " + value, with_header("X-A", value), invalid_header});
  }
  for (const std::string& method :
       {std::string("GET / HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET"), std::string("GE T"),
        std::string("GET "), std::string(" GET"), std::string(), std::string("PO\0ST", 5)}) {
    cases.push_back({"method " + method, request(ok_url, method), invalid_method});
  }
  {
    ot::HttpRequest past = request(ok_url);
    past.deadline = Clock::now() - 1s;
    cases.push_back({"deadline in the past",
                     std::move(past),
                     {ot::Status::deadline_exceeded, ot::FailureKind::none, CURLE_OK,
                      "deadline exceeded before start"}});
    ot::HttpRequest epoch = request(ok_url);
    epoch.deadline = Clock::time_point{};
    cases.push_back({"deadline at the clock's epoch",
                     std::move(epoch),
                     {ot::Status::deadline_exceeded, ot::FailureKind::none, CURLE_OK,
                      "deadline exceeded before start"}});
    ot::HttpRequest never = request(ok_url);
    never.deadline = Clock::time_point::max();
    cases.push_back({"deadline at the maximum", std::move(never), kOk, 200, "hello"});
  }
  {
    constexpr std::size_t size = 100u << 20;
    ot::HttpRequest big = request(s.scripted("/count"), "POST");
    big.body = long_pattern(size);
    cases.push_back({"100 MB body", std::move(big), kOk, 200,
                     "bytes=" + std::to_string(size) + " pattern=yes\n"});
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t body_size = c.req.body.size();
    const orv_test::Outcome o = run_checked(t, std::move(c.req));
    expect_ending(o.result, c.ending);
    EXPECT_EQ(c.http_status, o.result.http_status);
    if (c.ending.status == ot::Status::ok) {
      EXPECT_EQ(static_cast<std::int64_t>(body_size), o.result.attempt.bytes_sent);
    } else {
      EXPECT_EQ(0u, o.heads.size());
      if (c.ending.code == CURLE_OK) {
        // Refused before libcurl saw it.
        EXPECT_EQ(ot::AttemptStage::none, o.result.attempt.stage);
        EXPECT_EQ(0, o.result.attempt.bytes_sent);
      }
    }
    if (!c.body.empty()) {
      EXPECT_EQ(c.body, o.body);
    }
    if (!c.head_lacks.empty()) {
      EXPECT_EQ(std::string::npos, request_head(o.body).find(c.head_lacks)) << o.body;
    }
  }
  expect_still_serving(t);
}

TEST(HostileHost, OptionsAtTheirExtremes) {
  const auto& s = servers();
  {
    SCOPED_TRACE("max_header_bytes 0");
    ot::TransportOptions options;
    options.max_header_bytes = 0;
    ot::Transport t(std::move(options));
    const orv_test::Outcome o = run_checked(t, request(s.scripted("/ok")));
    expect_ending(o.result, {ot::Status::failed, ot::FailureKind::head_too_large, CURLE_WRITE_ERROR,
                             nullptr});
    EXPECT_EQ(0u, o.heads.size());
  }
  for (const std::uint32_t threads : {0u, 1000u}) {
    SCOPED_TRACE("io_threads " + std::to_string(threads));
    ot::TransportOptions options;
    options.io_threads = threads;
    ot::Transport t(std::move(options));
    EXPECT_EQ(threads == 0 ? 1u : threads, t.io_threads());
    expect_still_serving(t);
  }
  {
    SCOPED_TRACE("resolver_threads 0");
    ot::TransportOptions options;
    options.resolver_threads = 0;
    options.resolver = [](const std::string& host) {
      return host == "hostile.test" ? std::vector<std::string>{"127.0.0.1"}
                                    : std::vector<std::string>{};
    };
    ot::Transport t(std::move(options));
    const orv_test::Outcome o = run_checked(t, request(s.scripted("/ok", "hostile.test")));
    expect_ending(o.result, kOk);
    EXPECT_EQ("hello", o.body);
  }
}

TEST(HostileServer, EndlessFloodingAndResettingServers) {
  const auto& s = servers();
  const Ending deadline{ot::Status::deadline_exceeded, ot::FailureKind::none, CURLE_OK,
                        "deadline exceeded"};
  ot::Transport helper;
  const std::string tls_stall_port =
      orv_test::run(helper, request(s.scripted("/_listen/tls-stall"))).body;
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds deadline;  // zero: none
    std::uint64_t max_header_bytes;
    Ending ending;
    bool head_received;
    ot::AttemptStage stage;     // libcurl records the connect time only once TLS is up, so
    ot::AttemptStage at_least;  // a stalled handshake may leave the stage lower
    std::size_t body_at_least;  // body bytes of the pattern that must have arrived
  };
  const std::uint64_t default_limit = ot::TransportOptions{}.max_header_bytes;
  const Case cases[] = {
      {"a head that never ends, with a deadline", s.scripted("/hostile/endless-head"), 1000ms,
       default_limit, deadline, false, ot::AttemptStage::response_started,
       ot::AttemptStage::response_started, 0},
      {"a head that never ends, with a header limit",
       s.scripted("/hostile/endless-head?piece=64&delay_ms=2"),
       0ms,
       1024,
       {ot::Status::failed, ot::FailureKind::head_too_large, CURLE_WRITE_ERROR, nullptr},
       false,
       ot::AttemptStage::response_started,
       ot::AttemptStage::response_started,
       0},
      {"a chunked body that never ends, with a deadline",
       s.scripted("/hostile/endless-chunked?chunk=100&delay_ms=10"), 1000ms, default_limit,
       deadline, true, ot::AttemptStage::response_started, ot::AttemptStage::response_started, 100},
      // libcurl refuses a header line of 100 KiB or more as out of memory, inside the head.
      {"a 10 MB header line",
       s.scripted("/hostile/huge-header"),
       0ms,
       default_limit,
       {ot::Status::failed, ot::FailureKind::head_too_large, CURLE_OUT_OF_MEMORY, nullptr},
       false,
       ot::AttemptStage::response_started,
       ot::AttemptStage::response_started,
       0},
      {"a reset in the middle of the body",
       s.scripted("/hostile/reset-mid-body?len=1000&sent=300"),
       0ms,
       default_limit,
       {ot::Status::failed, ot::FailureKind::truncated, CURLE_RECV_ERROR, nullptr},
       true,
       ot::AttemptStage::response_started,
       ot::AttemptStage::response_started,
       300},
      {"a TLS handshake that stalls after the ClientHello",
       "https://127.0.0.1:" + tls_stall_port + "/", 1000ms, default_limit, deadline, false,
       ot::AttemptStage::connected, ot::AttemptStage::resolved, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ot::TransportOptions options;
    options.max_header_bytes = c.max_header_bytes;
    ot::Transport t(std::move(options));
    ot::HttpRequest req = request(c.url);
    req.ca_file = s.ca_file;
    req.deadline = c.deadline.count() == 0 ? Clock::time_point::max() : Clock::now() + c.deadline;
    const orv_test::Outcome o = run_checked(t, std::move(req));
    Ending ending = c.ending;
    // wine reports a peer's reset as an orderly close: libcurl sees the body
    // cut short instead of a failed read, still truncated.
    if (orv_test::under_wine() && ending.code == CURLE_RECV_ERROR) ending.code = CURLE_PARTIAL_FILE;
    expect_ending(o.result, ending);
    EXPECT_EQ(c.head_received, o.result.attempt.head_received);
    EXPECT_EQ(c.head_received ? 1u : 0u, o.heads.size());
    EXPECT_LE(c.at_least, o.result.attempt.stage);
    EXPECT_GE(c.stage, o.result.attempt.stage);
    EXPECT_LE(c.body_at_least, o.body.size());
    EXPECT_EQ(orv_test::pattern(0, o.body.size()), o.body);
    expect_still_serving(t);
  }
  // The stalled handshake did get as far as the ClientHello.
  EXPECT_EQ("connections=1 hellos=1",
            orv_test::run(
                helper, request(s.scripted("/_listened?port=" + tls_stall_port + "&wait=hellos:1")))
                .body);
}

// A server that takes the request head and never reads the body: uploads stall with both
// socket buffers full. One with a deadline ends at it, one without is cancelled, and other
// exchanges on the same engine complete meanwhile.
TEST(HostileServer, UploadsThatAreNeverRead) {
  const auto& s = servers();
  ot::Transport t;
  const std::string tag = orv_test::unique_tag("never-read");
  const std::string url = s.scripted("/hostile/never-read?hold_ms=20000&tag=" + tag);
  const std::string body = long_pattern(32u << 20);  // far more than the socket buffers hold

  Watched timed;
  Watched open;
  ot::HttpRequest open_req = request(url, "POST");
  open_req.body = body;
  open_req.deadline = Clock::time_point::max();
  ot::HttpRequest timed_req = request(url, "POST");
  timed_req.body = body;
  // Counted from here, after the copies: one of 32 MiB can take a second on a loaded machine
  // under a sanitizer, and the deadline would pass before the engine takes the exchange up.
  timed_req.deadline = Clock::now() + 1000ms;
  ot::Operation timed_op = t.start(std::move(timed_req), timed.callbacks());
  ot::Operation open_op = t.start(std::move(open_req), open.callbacks());

  // Both request heads reached the server, which reads nothing more.
  ASSERT_EQ(2u, s.scripted_entries(tag, 2).size());
  for (const char* path : {"/ok", "/chunked?len=100000"}) {
    SCOPED_TRACE(path);
    expect_ending(orv_test::run(t, request(s.scripted(path))).result, kOk);
  }
  // The server keeps the connection for much longer than this took.
  EXPECT_EQ(0, open.completions());

  open_op.cancel();
  open.out.result = open_op.join();
  timed.out.result = timed_op.join();
  expect_ending(timed.out.result, {ot::Status::deadline_exceeded, ot::FailureKind::none, CURLE_OK,
                                   "deadline exceeded"});
  expect_ending(open.out.result,
                {ot::Status::cancelled, ot::FailureKind::none, CURLE_OK, "cancelled"});
  for (const Watched* w : {&timed, &open}) {
    EXPECT_EQ(ot::AttemptStage::request_started, w->out.result.attempt.stage);
    EXPECT_LT(w->out.result.attempt.bytes_sent, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(0u, w->out.heads.size());
  }
  expect_engine_idle(t, {&timed, &open});
}

// An HTTP/2 server that sends GOAWAY while three streams are open: the stream above the
// GOAWAY's last stream id was cut mid-body; the two below it complete.
TEST(HostileServer, Http2GoawayMidStream) {
  const auto& s = servers();
  ot::Transport t;
  const std::string port =
      orv_test::run(t, request(s.scripted("/_listen/h2-goaway?streams=3&signal=1"))).body;
  Watched streams[3];
  std::vector<ot::Operation> ops;
  for (Watched& w : streams) {
    // Each stream opens once the one before has its head, so all three share the first
    // connection and get the stream ids 1, 3 and 5.
    if (!ops.empty()) {
      ASSERT_TRUE((&w - 1)->wait_for_head());
    }
    ot::HttpRequest req = request("https://" + std::string(orv_test::kTlsHost) + ":" + port + "/");
    req.ca_file = s.ca_file;
    ops.push_back(t.start(std::move(req), w.callbacks()));
  }
  // The GOAWAY goes out once the third stream's first part has reached the host.
  ASSERT_TRUE(streams[2].wait_for_body("stream 5 part 1\n"));
  orv_test::run(t, request(s.scripted("/_listened?port=" + port + "&signal=goaway")));
  for (std::size_t i = 0; i < 3; ++i) streams[i].out.result = ops[i].join();

  for (const int i : {0, 1}) {
    SCOPED_TRACE(i);
    const orv_test::Outcome& o = streams[i].out;
    expect_ending(o.result, kOk);
    ASSERT_EQ(1u, o.heads.size());
    EXPECT_EQ(ot::HttpVersion::http2, o.heads[0].version);
    EXPECT_EQ(ot::BodyFraming::protocol_framed, o.heads[0].framing);
    const std::string id = std::to_string(2 * i + 1);
    EXPECT_EQ("stream " + id + " part 1\nstream " + id + " part 2\n", o.body);
  }
  const orv_test::Outcome& cut = streams[2].out;
  expect_ending(cut.result,
                {ot::Status::failed, ot::FailureKind::truncated, CURLE_RECV_ERROR, nullptr});
  EXPECT_TRUE(cut.result.attempt.head_received);
  EXPECT_EQ("stream 5 part 1\n", cut.body);
  expect_engine_idle(t, {&streams[0], &streams[1], &streams[2]});
  EXPECT_EQ("connections=1 goaways=1 signal-goaway=1 streams=3",
            orv_test::run(t, request(s.scripted("/_listened?port=" + port))).body);
}

}  // namespace
