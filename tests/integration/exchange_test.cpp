// Whole exchanges against nginx and the scripted server: normal ends,
// strict ends on the wire, and what goes out.
#include "common/exchange_fixture.hpp"
#include "common/under_wine.hpp"
#include "common/utf8_ctype.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ot = orv::transport;
using orv_test::request;
using orv_test::run;
using orv_test::servers;

namespace {

// Checks a normal end: every failure field empty (no failure kind, CURLE_OK, empty message),
// exactly one completion, and the attempt past its head with stage response_started.
void expect_ok(const orv_test::Outcome& o, int status) {
  EXPECT_EQ(ot::Status::ok, o.result.status) << o.result.message;
  EXPECT_EQ(ot::FailureKind::none, o.result.failure);
  EXPECT_EQ(CURLE_OK, o.result.curl_code);
  EXPECT_EQ("", o.result.message);
  EXPECT_EQ(status, o.result.http_status);
  EXPECT_EQ(1, o.completions);
  EXPECT_TRUE(o.result.attempt.head_received);
  EXPECT_EQ(ot::AttemptStage::response_started, o.result.attempt.stage);
}

TEST(Exchange, NormalEndsOverHttp1) {
  ot::Transport t;
  struct Case {
    const char* name;
    std::string url;
    const char* method;
    int status;
    ot::BodyFraming framing;
    std::string body;
  };
  const auto& s = servers();
  const Case cases[] = {
      {"200 with a length", s.http1("/small.txt"), "GET", 200, ot::BodyFraming::content_length,
       std::string(orv_test::kSmallText)},
      {"404 with a length", s.http1("/missing"), "GET", 404, ot::BodyFraming::content_length, ""},
      {"HEAD", s.http1("/small.txt"), "HEAD", 200, ot::BodyFraming::none, ""},
      {"204", s.http1("/no-content"), "GET", 204, ot::BodyFraming::none, ""},
      {"chunked", s.scripted("/chunked?len=5000&chunk=700"), "GET", 200, ot::BodyFraming::chunked,
       orv_test::pattern(0, 5000)},
      {"chunked with trailers", s.scripted("/chunked-trailers?len=3000"), "GET", 200,
       ot::BodyFraming::chunked, orv_test::pattern(0, 3000)},
      {"a redirect is returned as it is", s.scripted("/redirect"), "GET", 302,
       ot::BodyFraming::content_length, "redirecting\n"},
      {"interim heads are not shown", s.scripted("/interim"), "GET", 200,
       ot::BodyFraming::content_length, "final\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orv_test::Outcome o = run(t, request(c.url, c.method));
    expect_ok(o, c.status);
    // Exactly one head even for /interim: the interim head never reaches on_head, only the final
    // one.
    ASSERT_EQ(1u, o.heads.size());
    EXPECT_EQ(c.status, o.heads[0].status);
    EXPECT_EQ(ot::HttpVersion::http1_1, o.heads[0].version);
    EXPECT_EQ(c.framing, o.heads[0].framing);
    // The body is compared only where it is known: a non-empty expected body, or a framing with no
    // body. For "404 with a length" the expected body is empty but the framing is content_length,
    // so whatever error page the server sends is not checked.
    if (!c.body.empty() || c.framing == ot::BodyFraming::none) {
      EXPECT_EQ(c.body, o.body);
    }
    EXPECT_EQ(ot::HttpVersion::http1_1, o.result.attempt.http_version);
  }
}

TEST(Exchange, ConditionalGetGets304WithNoBody) {
  ot::Transport t;
  const orv_test::Outcome first = run(t, request(servers().http1("/small.txt")));
  std::string etag;
  // The match is on the lower-case name "etag", so the head must hand header names over in lower
  // case for the test to find it.
  for (const ot::Header& h : first.heads.at(0).headers) {
    if (h.name == "etag") etag = h.value;
  }
  ASSERT_FALSE(etag.empty());
  ot::HttpRequest req = request(servers().http1("/small.txt"));
  req.headers.push_back({"If-None-Match", etag});
  const orv_test::Outcome o = run(t, std::move(req));
  expect_ok(o, 304);
  EXPECT_EQ(ot::BodyFraming::none, o.heads.at(0).framing);
  EXPECT_EQ("", o.body);
}

TEST(Exchange, Http2AndTls) {
  ot::Transport t;
  const auto& s = servers();
  {
    SCOPED_TRACE("h2 over TLS with the test CA");
    ot::HttpRequest req = request(s.https("/small.txt", orv_test::kTlsHost));
    req.ca_file = s.ca_file;
    const orv_test::Outcome o = run(t, std::move(req));
    expect_ok(o, 200);
    EXPECT_EQ(ot::HttpVersion::http2, o.heads.at(0).version);
    // Over HTTP/2 the body's end comes from the protocol's own framing, neither a length nor
    // chunks.
    EXPECT_EQ(ot::BodyFraming::protocol_framed, o.heads.at(0).framing);
    EXPECT_EQ(orv_test::kSmallText, o.body);
  }
  {
    SCOPED_TRACE("HTTP/1.1 over TLS");
    ot::HttpRequest req = request(s.https("/1m.bin", orv_test::kTlsHost));
    req.ca_file = s.ca_file;
    req.http_version = ot::VersionPolicy::http1_1;
    const orv_test::Outcome o = run(t, std::move(req));
    expect_ok(o, 200);
    EXPECT_EQ(ot::HttpVersion::http1_1, o.heads.at(0).version);
    // 1 << 20 is 1048576 bytes, large enough to span many reads over TLS.
    EXPECT_EQ(orv_test::pattern(0, 1 << 20), o.body);
  }
  {
    SCOPED_TRACE("h2c with prior knowledge, HEAD");
    ot::HttpRequest req = request(s.h2c("/small.txt"), "HEAD");
    req.http_version = ot::VersionPolicy::http2_prior_knowledge;
    const orv_test::Outcome o = run(t, std::move(req));
    expect_ok(o, 200);
    EXPECT_EQ(ot::BodyFraming::protocol_framed, o.heads.at(0).framing);
  }
}

TEST(Exchange, AnUnrelatedCaFailsVerification) {
  // The skip reason is the message kept in orv_test::kWineAcceptsAnyCertificate.
  if (orv_test::under_wine()) GTEST_SKIP() << orv_test::kWineAcceptsAnyCertificate;
  ot::Transport t;
  ot::HttpRequest req = request(servers().https("/small.txt", orv_test::kTlsHost));
  req.ca_file = servers().other_ca_file;
  const orv_test::Outcome o = run(t, std::move(req));
  EXPECT_EQ(ot::Status::failed, o.result.status);
  EXPECT_EQ(ot::FailureKind::tls, o.result.failure) << o.result.message;
  EXPECT_EQ(0u, o.heads.size());
}

// Each case is a server response that ends badly on the wire; the exchange must fail once with the
// listed kind. Where code is CURLE_OK the transport itself judged the end and the message is the
// fixed text; otherwise the message is libcurl's own text for that code.
TEST(Exchange, StrictEndsOnTheWire) {
  ot::Transport t;
  const auto& s = servers();
  struct Case {
    const char* name;
    std::string path;
    ot::FailureKind kind;
    CURLcode code;  // CURLE_OK: the fixed message below
    const char* message;
  };
  const char* close_end = "body delimited only by connection close is not a normal end";
  const Case cases[] = {
      {"close-delimited HTTP/1.1", "/close-delimited?len=2000", ot::FailureKind::truncated,
       CURLE_OK, close_end},
      {"close-delimited HTTP/1.0", "/http10?len=700", ot::FailureKind::truncated, CURLE_OK,
       close_end},
      {"conflicting lengths", "/conflicting-length", ot::FailureKind::truncated, CURLE_OK,
       close_end},
      {"head cut before its end", "/drop/mid-head", ot::FailureKind::protocol, CURLE_OK,
       "response ended without a head"},
      {"only an interim head", "/no-final-head", ot::FailureKind::receive, CURLE_GOT_NOTHING,
       nullptr},
      {"nothing at all", "/drop/before", ot::FailureKind::receive, CURLE_GOT_NOTHING, nullptr},
      {"body cut short", "/drop/mid-body?len=1000&sent=300", ot::FailureKind::truncated,
       CURLE_PARTIAL_FILE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orv_test::Outcome o = run(t, request(s.scripted(c.path)));
    EXPECT_EQ(1, o.completions);
    EXPECT_EQ(ot::Status::failed, o.result.status);
    EXPECT_EQ(c.kind, o.result.failure) << o.result.message;
    EXPECT_EQ(c.code, o.result.curl_code) << o.result.message;
    // A null message selects curl_easy_strerror(c.code), e.g. CURLE_GOT_NOTHING's standard text
    // for "nothing at all".
    EXPECT_EQ(c.message ? std::string(c.message) : std::string(curl_easy_strerror(c.code)),
              o.result.message);
  }
  // The host still received the head and the body of a close-delimited response.
  const orv_test::Outcome o = run(t, request(s.scripted("/http10?len=700")));
  ASSERT_EQ(1u, o.heads.size());
  // The failure is still reported as truncated, yet the head names the framing as close_delimited
  // and all 700 bytes arrived.
  EXPECT_EQ(ot::BodyFraming::close_delimited, o.heads[0].framing);
  EXPECT_EQ(orv_test::pattern(0, 700), o.body);
}

// Heads that libcurl reads one way and a careless parser another. Body bytes
// never reach the host before their head, whatever libcurl passes on.
TEST(Exchange, HostileHeadsOnTheWire) {
  ot::Transport t;
  struct Case {
    const char* path;
    ot::FailureKind kind;  // none: a normal end
    const char* message;
    std::size_t heads;
    std::string body;
  };
  const char* no_head = "response ended without a head";
  const Case cases[] = {
      {"/raw/blank-fold", ot::FailureKind::none, "", 1, "hello"},
      {"/raw/blank-fold-lf", ot::FailureKind::none, "", 1, "hello"},
      // libcurl takes the last length and reads 6 bytes; the lengths conflict.
      {"/raw/fold-between-lengths", ot::FailureKind::truncated,
       "body delimited only by connection close is not a normal end", 1, "hello!"},
      // libcurl ends the head at the CR CR LF line and passes the rest as body.
      {"/raw/cr-cr-lf", ot::FailureKind::protocol, no_head, 0, ""},
      {"/raw/lower-case", ot::FailureKind::none, "", 1, "hello"},
      // libcurl passes everything after a 101 (and after any lower-case
      // status line, which it takes for a 200) as body.
      {"/raw/lower-case-101", ot::FailureKind::protocol, no_head, 0, ""},
      {"/raw/switching", ot::FailureKind::protocol, no_head, 0, ""},
      {"/raw/switching-then-200", ot::FailureKind::protocol, no_head, 0, ""},
  };
  // Failing cases must still fail with CURLE_OK: the transport, not libcurl, rejects the end, and
  // the fixed message says why.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const orv_test::Outcome o = run(t, request(servers().scripted(c.path)));
    if (c.kind == ot::FailureKind::none) {
      expect_ok(o, 200);
    } else {
      EXPECT_EQ(ot::Status::failed, o.result.status);
      EXPECT_EQ(c.kind, o.result.failure) << o.result.message;
      EXPECT_EQ(CURLE_OK, o.result.curl_code) << o.result.message;
      EXPECT_EQ(c.message, o.result.message);
      EXPECT_EQ(1, o.completions);
    }
    // Cases with zero heads check that no body byte reached the host either, since body must never
    // come before a head.
    EXPECT_EQ(c.heads, o.heads.size());
    EXPECT_EQ(c.body, o.body);
    // Guarded by the actual head count too, so a case that already failed on heads does not index
    // an empty vector.
    if (c.heads == 1 && o.heads.size() == 1) {
      // The head runs on past a blank continuation line.
      const auto& headers = o.heads[0].headers;
      EXPECT_TRUE(std::any_of(headers.begin(), headers.end(),
                              [](const ot::Header& h) { return h.name == "content-length"; }));
    }
  }
}

// The server sends a head of exactly 4000 bytes. A limit of 4000 accepts it and the body "ok"
// follows; a limit of 3999 fails with head_too_large, surfaced through libcurl as
// CURLE_WRITE_ERROR, and no head reaches the host.
TEST(Exchange, HeadSizeLimitAtExactlyTheLimitAndOneByteOver) {
  constexpr std::uint64_t size = 4000;
  const std::string url = servers().scripted("/big-head?bytes=" + std::to_string(size));
  for (const std::uint64_t limit : {size, size - 1}) {
    SCOPED_TRACE(limit);
    ot::TransportOptions opts;
    opts.max_header_bytes = limit;
    ot::Transport t(std::move(opts));
    const orv_test::Outcome o = run(t, request(url));
    if (limit == size) {
      expect_ok(o, 200);
      EXPECT_EQ("ok", o.body);
    } else {
      EXPECT_EQ(ot::FailureKind::head_too_large, o.result.failure) << o.result.message;
      EXPECT_EQ(CURLE_WRITE_ERROR, o.result.curl_code);
      EXPECT_EQ(0u, o.heads.size());
    }
  }
}

// /echo returns the received request as its body; the head ends at the first blank line, which the
// + 4 keeps.
std::string request_head(const std::string& echoed) {
  return echoed.substr(0, echoed.find("\r\n\r\n") + 4);
}

TEST(Exchange, WhatGoesOut) {
  ot::Transport t;
  const auto& s = servers();
  {
    SCOPED_TRACE("libcurl's default headers are suppressed");
    const std::string tag = orv_test::unique_tag("once");
    ot::HttpRequest req = request(s.scripted("/echo?tag=" + tag));
    req.headers = {{"X-Empty", ""}, {"X-Kept", " spaced "}, {"X-Spaces", "  "}, {"X-Tab", "\t"}};
    const orv_test::Outcome o = run(t, std::move(req));
    expect_ok(o, 200);
    const std::string head = request_head(o.body);
    // rfind with position 0 returns 0 only when the head starts with the request line, i.e. a
    // prefix test.
    EXPECT_EQ(0u, head.rfind("GET /echo?tag=" + tag + " HTTP/1.1\r\n", 0)) << head;
    for (const char* absent :
         {"\r\nAccept:", "\r\nUser-Agent:", "\r\nExpect:", "\r\nContent-Type:"}) {
      EXPECT_EQ(std::string::npos, head.find(absent)) << absent << " in\n" << head;
    }
    EXPECT_NE(std::string::npos, head.find("\r\nX-Empty:\r\n")) << head;
    // The value " spaced " goes out untouched after the single space the header line adds, hence
    // two spaces after the colon.
    EXPECT_NE(std::string::npos, head.find("\r\nX-Kept:  spaced \r\n")) << head;
    // Blanks alone would read to libcurl as "remove this header".
    EXPECT_NE(std::string::npos, head.find("\r\nX-Spaces:\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nX-Tab:\r\n")) << head;
    // The request went out once.
    const orv_test::Outcome count = run(t, request(s.scripted("/_requests?tag=" + tag)));
    EXPECT_EQ("1", count.body);
  }
  {
    SCOPED_TRACE("a custom method with a body, and the host's own Content-Type");
    ot::HttpRequest req = request(s.scripted("/echo"), "PURGE");
    // Built with an explicit length of 13 so the embedded NUL and the bytes after it stay in the
    // body.
    req.body = std::string("body\0with NUL", 13);
    req.headers = {{"content-type", "application/x-test"}};
    const orv_test::Outcome o = run(t, std::move(req));
    expect_ok(o, 200);
    EXPECT_EQ(0u, o.body.rfind("PURGE /echo HTTP/1.1\r\n", 0)) << o.body;
    EXPECT_NE(std::string::npos, o.body.find("\r\ncontent-type: application/x-test\r\n"));
    // Content-Length 13 counts the bytes after the NUL as well, so the body was not cut at it.
    EXPECT_NE(std::string::npos, o.body.find("\r\nContent-Length: 13\r\n"));
    EXPECT_EQ(std::string("body\0with NUL", 13), o.body.substr(o.body.size() - 13));
    EXPECT_EQ(13, o.result.attempt.bytes_sent);
  }
  {
    SCOPED_TRACE("a large POST goes out without Expect: 100-continue");
    // expect=reject makes the sink refuse a request carrying Expect, so a 200 shows no
    // 100-continue handshake was attempted.
    ot::HttpRequest req = request(s.scripted("/sink?expect=reject"), "POST");
    req.body = orv_test::pattern(0, 3 << 20);
    const orv_test::Outcome o = run(t, std::move(req));
    expect_ok(o, 200);
    // 3 << 20 is 3145728 bytes, and pattern=yes says the sink found the bytes in pattern order.
    EXPECT_EQ("bytes=3145728 pattern=yes\n", o.body);
  }
  {
    SCOPED_TRACE("a redirect is not followed");
    const std::string tag = orv_test::unique_tag("redir");
    // The target is percent-encoded so "?tag=" stays inside the to parameter; if libcurl followed
    // the redirect, /ok would count one request with this tag.
    const orv_test::Outcome o = run(t, request(s.scripted("/redirect?to=/ok%3Ftag%3D" + tag)));
    expect_ok(o, 302);
    EXPECT_EQ("0", run(t, request(s.scripted("/_requests?tag=" + tag))).body);
  }
}

TEST(Exchange, LargeUploadsOneAfterAnotherGoOutWhole) {
  // Each upload fills the socket buffers many times over, and each time the
  // watch must learn that there is room again: a wake-up that never comes
  // stalls the upload until its deadline.
  constexpr std::size_t size = 8u << 20;
  const std::string body = orv_test::pattern(0, size);
  ot::Transport t;
  // Stops after the first failing upload, since each stalled upload could take the full deadline;
  // 8u << 20 is 8388608 bytes per body.
  for (int i = 0; i < 20 && !HasFailure(); ++i) {
    SCOPED_TRACE(i);
    ot::HttpRequest req = request(servers().scripted("/count"), "POST");
    req.body = body;
    const orv_test::Outcome o = run(t, std::move(req));
    expect_ok(o, 200);
    EXPECT_EQ("bytes=" + std::to_string(size) + " pattern=yes\n", o.body);
    // bytes_sent must equal the whole body, showing no part of it was dropped while waiting for
    // buffer room.
    EXPECT_EQ(static_cast<std::int64_t>(size), o.result.attempt.bytes_sent);
  }
}

// CURLVERSION_NOW reads the features of the libcurl actually loaded at run time, not of the
// headers compiled against.
bool linked_curl_has(int feature) {
  return (curl_version_info(CURLVERSION_NOW)->features & feature) != 0;
}

// The version each policy makes libcurl use, as seen on the wire.
TEST(Exchange, VersionPolicySelectsTheHttpVersion) {
  const auto& s = servers();
  // With HTTP/2 in libcurl, automatic negotiation over TLS ends at h2; without it, HTTP/1.1.
  const ot::HttpVersion best =
      linked_curl_has(CURL_VERSION_HTTP2) ? ot::HttpVersion::http2 : ot::HttpVersion::http1_1;
  struct Case {
    const char* name;
    std::string url;
    ot::VersionPolicy policy;
    ot::HttpVersion expected;
  };
  std::vector<Case> cases = {
      {"automatic over TLS", s.https("/small.txt", orv_test::kTlsHost),
       ot::VersionPolicy::automatic, best},
      {"automatic in the clear", s.http1("/small.txt"), ot::VersionPolicy::automatic,
       ot::HttpVersion::http1_1},
      {"HTTP/1.1 over TLS", s.https("/small.txt", orv_test::kTlsHost), ot::VersionPolicy::http1_1,
       ot::HttpVersion::http1_1},
      {"HTTP/2 with prior knowledge", s.h2c("/small.txt"), ot::VersionPolicy::http2_prior_knowledge,
       ot::HttpVersion::http2},
      // An unknown value sets nothing: libcurl's own default negotiates h2.
      {"an unknown policy", s.https("/small.txt", orv_test::kTlsHost),
       static_cast<ot::VersionPolicy>(200), best},
  };
  // Only without HTTP/3 in libcurl is the outcome known: preferring HTTP/3 then falls back to what
  // negotiation gives, i.e. best.
  if (!linked_curl_has(CURL_VERSION_HTTP3)) {
    cases.push_back({"HTTP/3 preferred but not in libcurl",
                     s.https("/small.txt", orv_test::kTlsHost), ot::VersionPolicy::prefer_http3,
                     best});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ot::Transport t;  // a connection of an earlier case must not be reused
    ot::HttpRequest req = request(c.url);
    req.http_version = c.policy;
    // Set for every case; cleartext URLs make no use of it.
    req.ca_file = s.ca_file;
    const orv_test::Outcome o = run(t, std::move(req));
    expect_ok(o, 200);
    ASSERT_EQ(1u, o.heads.size());
    EXPECT_EQ(c.expected, o.heads[0].version);
    EXPECT_EQ(c.expected, o.result.attempt.http_version);
    EXPECT_EQ(orv_test::kSmallText, o.body);
  }
}

// libcurl connects to the punycode form of an internationalised name: that
// is the name the host's resolver must see, or libcurl finds no installed
// address and looks the name up itself (a .test name resolves nowhere, so
// the exchange would fail).
TEST(Exchange, InternationalisedHostsGoThroughTheHostResolver) {
  struct Seen {
    std::mutex m;
    std::vector<std::string> names;
  };
  // Held by shared pointer because the resolver is copied into the options and may run on the
  // engine's threads, so the names are guarded by the mutex.
  const auto seen = std::make_shared<Seen>();
  ot::TransportOptions opts;
  opts.resolver = [seen](const std::string& name) {
    std::lock_guard<std::mutex> lock(seen->m);
    seen->names.push_back(name);
    return std::vector<std::string>{"127.0.0.1"};
  };
  ot::Transport t(std::move(opts));
  // Returns a copy taken under the lock, so the test never reads the vector while the resolver
  // might be writing to it.
  const auto names = [&] {
    std::lock_guard<std::mutex> lock(seen->m);
    return seen->names;
  };
  const std::string port = std::to_string(servers().scripted_port);
  const orv_test::Utf8Ctype ctype;
  ASSERT_TRUE(ctype.ok());
  // The literal is split after the hex escape because "c" is a hex digit and would otherwise be
  // read as part of the escape.
  const orv_test::Outcome o = run(t, request("http://b\xc3\xbc"
                                             "cher.test:" +
                                             port + "/echo"));
  // With IDN support libcurl converts the name, and the resolver sees only the punycode form,
  // once. Without it the URL is refused as invalid and the resolver is never asked.
  if (linked_curl_has(CURL_VERSION_IDN)) {
    expect_ok(o, 200);
    EXPECT_EQ(std::vector<std::string>{"xn--bcher-kva.test"}, names());
    EXPECT_NE(std::string::npos, o.body.find("\r\nHost: xn--bcher-kva.test:" + port + "\r\n"))
        << o.body;
  } else {
    EXPECT_EQ("invalid URL", o.result.message);
    EXPECT_TRUE(names().empty());
  }
  // Another scheme is refused before anything is resolved.
  const orv_test::Outcome ftp = run(t, request("ftp://named.test:" + port + "/x"));
  EXPECT_EQ(ot::Status::failed, ftp.result.status);
  EXPECT_EQ(ot::FailureKind::other, ftp.result.failure);
  EXPECT_EQ(CURLE_OK, ftp.result.curl_code);
  EXPECT_EQ("invalid URL", ftp.result.message);
  EXPECT_EQ(ot::AttemptStage::none, ftp.result.attempt.stage);
  // The count is unchanged by the ftp request: 1 with IDN support, 0 without, so the refused
  // scheme never reached the resolver.
  EXPECT_EQ(linked_curl_has(CURL_VERSION_IDN) ? 1u : 0u, names().size());
}

TEST(Exchange, ProxyEnvironmentChangesNothing) {
  // A dead proxy: if libcurl used it, every exchange would fail to connect.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    // Port 9 on loopback is expected to have no listener, so any use of the proxy would fail the
    // connect.
    orv_test::set_env(name, "http://127.0.0.1:9");
  }
  ot::Transport t;
  ot::HttpRequest tls = request(servers().https("/small.txt", orv_test::kTlsHost));
  tls.ca_file = servers().ca_file;
  const orv_test::Outcome a = run(t, request(servers().http1("/small.txt")));
  const orv_test::Outcome b = run(t, std::move(tls));
  // Removed before any check so that the variables do not reach later tests in the same process.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    orv_test::unset_env(name);
  }
  expect_ok(a, 200);
  expect_ok(b, 200);
}

TEST(AttemptGuard, ASecondAttemptIsRefused) {
  ot::Transport t;
  const orv_test::Outcome first = run(t, request(servers().scripted("/retry-trap")));
  expect_ok(first, 200);
  EXPECT_FALSE(first.result.attempt.reused_connection);
  // The same connection is reused; the server reads the request and closes,
  // and libcurl would send it again on a fresh connection.
  const std::string tag = orv_test::unique_tag("trap");
  // The transport refuses the second attempt instead of resending: extra_attempts 1 and
  // CURLE_ABORTED_BY_CALLBACK record it.
  const orv_test::Outcome second = run(t, request(servers().scripted("/ok?tag=" + tag)));
  EXPECT_EQ(ot::Status::failed, second.result.status);
  EXPECT_EQ(ot::FailureKind::attempt_refused, second.result.failure) << second.result.message;
  EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, second.result.curl_code);
  EXPECT_EQ(1u, second.result.attempt.extra_attempts);
  EXPECT_TRUE(second.result.attempt.reused_connection);
  // The tag was counted once, so the server saw the request only on the reused connection and no
  // resend went out.
  EXPECT_EQ("1", run(t, request(servers().scripted("/_requests?tag=" + tag))).body);
}

TEST(AttemptGuard, ReusedConnectionIsReported) {
  ot::Transport t;
  const orv_test::Outcome a = run(t, request(servers().http1("/small.txt")));
  const orv_test::Outcome b = run(t, request(servers().http1("/small.txt")));
  expect_ok(a, 200);
  expect_ok(b, 200);
  EXPECT_FALSE(a.result.attempt.reused_connection);
  EXPECT_TRUE(b.result.attempt.reused_connection);
  // A reused connection by itself is not a second attempt: extra_attempts stays 0 when the first
  // try succeeds.
  EXPECT_EQ(0u, b.result.attempt.extra_attempts);
}

// An exception from on_head or on_body is caught and turned into callback_failed with
// CURLE_WRITE_ERROR, and on_complete still runs exactly once.
TEST(Callbacks, ThrowingOnHeadOrOnBodyFailsTheExchangeOnce) {
  ot::Transport t;
  for (const bool in_head : {true, false}) {
    SCOPED_TRACE(in_head ? "on_head" : "on_body");
    int completions = 0;
    ot::Callbacks cbs;
    if (in_head) {
      cbs.on_head = [](const ot::ResponseHead&) { throw std::runtime_error("x"); };
    } else {
      cbs.on_body = [](std::string_view) -> bool { throw std::runtime_error("x"); };
    }
    cbs.on_complete = [&](const ot::Result&) { ++completions; };
    const ot::Result r = t.start(request(servers().http1("/small.txt")), std::move(cbs)).join();
    EXPECT_EQ(ot::FailureKind::callback_failed, r.failure);
    EXPECT_EQ(CURLE_WRITE_ERROR, r.curl_code);
    // True in both cases: on_body runs only after the head, and on_head throws only once the head
    // has arrived.
    EXPECT_TRUE(r.attempt.head_received);
    EXPECT_EQ(1, completions);
  }
}

}  // namespace
