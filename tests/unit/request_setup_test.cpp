// Turning an HttpRequest into a configured easy handle: URL parts, recorded
// request errors with their exact messages, and the header lines that go
// to libcurl.
#include "common/utf8_ctype.hpp"
#include "core/curl_runtime.hpp"
#include "core/http_syntax.hpp"
#include "exchange/operation_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ot = orv::transport;

namespace {

// Every exchange here is built with an empty core pointer and default callbacks, so only what
// setup itself records (setup_error, setup_failure, setup_curl_code, host, port, needs_resolve and
// header_list) is observed. libcurl's global initialisation is ensured first, before any
// easy-handle work.
std::unique_ptr<ot::OperationState> set_up(ot::HttpRequest req) {
  ot::ensure_curl_initialised();
  auto op = std::make_unique<ot::OperationState>(std::weak_ptr<ot::TransportCore>{}, std::move(req),
                                                 ot::Callbacks{}, 1024);
  op->setup();
  return op;
}

// The method and URL are passed as given, so lower-case, empty or malformed methods reach setup
// unchanged. Body and headers default to empty.
ot::HttpRequest request(std::string method, std::string url, std::string body = {},
                        std::vector<ot::Header> headers = {}) {
  ot::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Walks the header list that setup built, in list order, copying each line. A null list gives an
// empty vector.
std::vector<std::string> header_lines(const ot::OperationState& op) {
  std::vector<std::string> lines;
  for (const curl_slist* l = op.header_list; l != nullptr; l = l->next) lines.emplace_back(l->data);
  return lines;
}

// Asks the libcurl linked at run time, not the headers it was built against, so the "lacks HTTP/3"
// case is added only where that runtime really has no HTTP/3.
bool has_http3() {
  return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP3) != 0;
}

// Both must hold: the build must define CURLU_PUNYCODE, and the runtime library must report IDN
// support. Without the macro the answer is false whatever the runtime offers.
bool converts_idn() {
#ifdef CURLU_PUNYCODE
  return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_IDN) != 0;
#else
  return false;
#endif
}

TEST(RequestSetup, UrlPartsAndWhetherTheHostNeedsResolving) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    bool needs_resolve;
  };
  const Case cases[] = {
      {"http://[::1]:8080/x", "[::1]", "8080", false},
      {"https://192.0.2.7/", "192.0.2.7", "443", false},
      {"http://127.0.0.1/", "127.0.0.1", "80", false},
      {"https://Backend.Test/", "Backend.Test", "443", true},
      {"http://localhost:9/", "localhost", "9", true},
      {"HTTPS://127.0.0.1/", "127.0.0.1", "443", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto op = set_up(request("GET", c.url));
    // An empty setup_error is how a successful setup shows.
    EXPECT_EQ("", op->setup_error);
    EXPECT_EQ(c.host, op->host);
    EXPECT_EQ(c.port, op->port);
    EXPECT_EQ(c.needs_resolve, op->needs_resolve);
  }
}

// libcurl connects to the punycode form of an internationalised name, so
// that is the name the engine resolves and installs addresses for. Where
// there is no such form the host is refused.
TEST(RequestSetup, InternationalisedHostsAreResolvedInPunycode) {
  // Each URL runs twice: once with the UTF-8 ctype installed and once without it. A failed install
  // ends the whole test through the ASSERT.
  for (const bool utf8 : {true, false}) {
    std::optional<orv_test::Utf8Ctype> ctype;
    if (utf8) {
      ASSERT_TRUE(ctype.emplace().ok());
    }
    // The name in UTF-8, then percent-encoded.
    for (const char* url : {"http://b\xc3\xbc"
                            "cher.test:8080/",
                            "http://b%C3%BC"
                            "cher.test:8080/"}) {
      SCOPED_TRACE(std::string(url) + (utf8 ? " in UTF-8" : " in ASCII"));
      const auto op = set_up(request("GET", url));
      // Only the UTF-8 ctype together with an IDN-capable libcurl turns both spellings, raw and
      // percent-encoded, into the punycode host. That host still needs resolving and keeps port
      // 8080.
      if (utf8 && converts_idn()) {
        EXPECT_EQ("", op->setup_error);
        EXPECT_EQ("xn--bcher-kva.test", op->host);
        EXPECT_EQ("8080", op->port);
        EXPECT_TRUE(op->needs_resolve);
      } else {
        // A refused host leaves host empty, so there is nothing to resolve or install addresses
        // for.
        EXPECT_EQ("invalid URL", op->setup_error);
        EXPECT_EQ("", op->host);
      }
    }
  }
}

TEST(RequestSetup, RecordedErrorsCarryTheirMessageKindAndCode) {
  struct Case {
    const char* name;
    ot::HttpRequest req;
    std::string message;
    ot::FailureKind kind;
    CURLcode code;
  };
  // Every validation failure is recorded with kind other and CURLE_OK. Only the two HTTP/3-only
  // checks record kind protocol with CURLE_UNSUPPORTED_PROTOCOL.
  std::vector<Case> cases;
  cases.push_back({"no scheme", request("GET", "127.0.0.1/x"), "invalid URL",
                   ot::FailureKind::other, CURLE_OK});
  // The explicit length 20 keeps the embedded NUL and the "b" after it. Without it, the string
  // would stop at "a".
  cases.push_back({"NUL in URL", request("GET", std::string("http://127.0.0.1/a\0b", 20)),
                   "invalid URL", ot::FailureKind::other, CURLE_OK});
  // libcurl takes option texts of up to 8,000,000 bytes and refuses longer ones.
  const std::string long_path(8'000'000 - std::string("http://127.0.0.1/").size(), 'a');
  cases.push_back({"URL at libcurl's length limit", request("GET", "http://127.0.0.1/" + long_path),
                   "", ot::FailureKind::other, CURLE_OK});
  // One more byte makes 8,000,001. curl_easy_setopt refuses it, and its strerror text is recorded
  // after a fixed prefix. The recorded code stays CURLE_OK and the kind stays other.
  cases.push_back(
      {"URL over libcurl's length limit", request("GET", "http://127.0.0.1/" + long_path + "a"),
       std::string("curl_easy_setopt failed: ") + curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT),
       ot::FailureKind::other, CURLE_OK});
  // Schemes that libcurl itself supports, but not for this library.
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/hosts", "gopher://127.0.0.1/"}) {
    cases.push_back({url, request("GET", url), "invalid URL", ot::FailureKind::other, CURLE_OK});
  }
  {
    ot::HttpRequest r = request("GET", "https://127.0.0.1/");
    // The length 18 covers "/tmp/ca.pem" (11 bytes), the NUL and ".other" (6 bytes), so the NUL is
    // really inside the CA path.
    r.ca_file = std::string("/tmp/ca.pem\0.other", 18);
    cases.push_back({"NUL in CA file", r, "invalid CA file", ot::FailureKind::other, CURLE_OK});
  }
  // The methods are lower-case here and the body is still refused, so the GET/HEAD check ignores
  // case.
  cases.push_back({"GET with body", request("get", "http://127.0.0.1/", "x"),
                   "GET and HEAD requests cannot carry a body", ot::FailureKind::other, CURLE_OK});
  cases.push_back({"HEAD with body", request("head", "http://127.0.0.1/", "x"),
                   "GET and HEAD requests cannot carry a body", ot::FailureKind::other, CURLE_OK});
  // The method must be an HTTP token: it cannot be empty and cannot contain spaces, CR or LF.
  cases.push_back({"empty method", request("", "http://127.0.0.1/"), "invalid method",
                   ot::FailureKind::other, CURLE_OK});
  cases.push_back({"method with CRLF",
                   request("GET / HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", "http://127.0.0.1/"),
                   "invalid method", ot::FailureKind::other, CURLE_OK});
  cases.push_back({"method with space", request("DO IT", "http://127.0.0.1/"), "invalid method",
                   ot::FailureKind::other, CURLE_OK});
  // A header is refused when its value holds CR, LF or NUL, or when its name is empty or holds a
  // colon.
  cases.push_back({"value with CRLF",
                   request("GET", "http://127.0.0.1/", "", {{"X-A", "1\r\nX-Injected: 2"}}),
                   "invalid header", ot::FailureKind::other, CURLE_OK});
  cases.push_back({"value with NUL",
                   request("GET", "http://127.0.0.1/", "", {{"X-A", std::string("1\0", 2)}}),
                   "invalid header", ot::FailureKind::other, CURLE_OK});
  cases.push_back({"name with colon", request("GET", "http://127.0.0.1/", "", {{"X-A: b", "c"}}),
                   "invalid header", ot::FailureKind::other, CURLE_OK});
  cases.push_back({"empty name", request("GET", "http://127.0.0.1/", "", {{"", "c"}}),
                   "invalid header", ot::FailureKind::other, CURLE_OK});
  // With an invalid URL, the expected message is the later body or header error, not "invalid
  // URL". The error of the later step is the one left in setup_error.
  cases.push_back({"bad URL, then a body on GET", request("GET", "nope", "x"),
                   "GET and HEAD requests cannot carry a body", ot::FailureKind::other, CURLE_OK});
  cases.push_back({"bad URL, then a bad header", request("GET", "nope", "", {{"a b", "c"}}),
                   "invalid header", ot::FailureKind::other, CURLE_OK});
  {
    ot::HttpRequest r = request("GET", "http://127.0.0.1/");
    r.http_version = ot::VersionPolicy::http3_only;
    // Only this check sets kind protocol and a non-OK curl code.
    cases.push_back({"HTTP/3-only over http", r, "HTTP/3-only requires HTTPS",
                     ot::FailureKind::protocol, CURLE_UNSUPPORTED_PROTOCOL});
    r.url = "not a url";
    r.body = "x";  // the version step returns before the body is looked at
    cases.push_back({"HTTP/3-only with a bad URL", r, "HTTP/3-only requires HTTPS",
                     ot::FailureKind::protocol, CURLE_UNSUPPORTED_PROTOCOL});
    // This case is added only where the runtime lacks HTTP/3, because only there is this message
    // expected for an https URL.
    if (!has_http3()) {
      r.url = "https://127.0.0.1/";
      cases.push_back({"HTTP/3-only without HTTP/3", r, "linked libcurl lacks HTTP/3",
                       ot::FailureKind::protocol, CURLE_UNSUPPORTED_PROTOCOL});
    }
  }
  // Each request is moved out of its case, so the cases are not reused after the loop.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto op = set_up(std::move(c.req));
    EXPECT_EQ(c.message, op->setup_error);
    EXPECT_EQ(c.kind, op->setup_failure);
    EXPECT_EQ(c.code, op->setup_curl_code);
  }
}

// A header is supplied, yet the list stays null. The HTTP/3-only check fails before any header
// line is built.
TEST(RequestSetup, HttpThreeOnlyErrorsBuildNoHeaderList) {
  ot::HttpRequest r = request("GET", "http://127.0.0.1/", "", {{"X-A", "1"}});
  r.http_version = ot::VersionPolicy::http3_only;
  const auto op = set_up(std::move(r));
  EXPECT_EQ(nullptr, op->header_list);
}

TEST(RequestSetup, HeaderLinesSuppressLibcurlDefaults) {
  struct Case {
    const char* name;
    ot::HttpRequest req;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases;
  // "Name:" with nothing after it tells libcurl to drop its own default header. A plain GET with
  // no headers still suppresses Accept.
  cases.push_back({"plain GET", request("GET", "http://127.0.0.1/"), {"Accept:"}});
  // Any method other than GET or HEAD counts as having a body, even with none given, so Expect and
  // Content-Type are suppressed as well.
  cases.push_back({"custom method with no body counts as having one",
                   request("DELETE", "http://127.0.0.1/"),
                   {"Accept:", "Expect:", "Content-Type:"}});
  // Host headers keep their order and come before the suppressions. An empty value becomes
  // "Name;", which libcurl sends as an empty header. A default the caller already supplies,
  // matched regardless of case, is not suppressed again, but Expect still is.
  cases.push_back({"host headers in order, empty value, given defaults not suppressed",
                   request("POST", "http://127.0.0.1/", "b",
                           {{"X-Empty", ""}, {"content-TYPE", "text/plain"}, {"Accept", "*/*"}}),
                   {"X-Empty;", "content-TYPE: text/plain", "Accept: */*", "Expect:"}});
  // A value of only spaces or tabs is sent as an empty header. Any other value is kept byte for
  // byte after ": ", including its surrounding spaces.
  cases.push_back({"blank values go out as empty headers",
                   request("GET", "http://127.0.0.1/", "",
                           {{"X-Spaces", "  "}, {"X-Tab", "\t"}, {"X-Text", " a "}}),
                   {"X-Spaces;", "X-Tab;", "X-Text:  a ", "Accept:"}});
  // The match against the default is on the whole name, so "Accept-Language" does not stop
  // "Accept:" from being appended.
  cases.push_back({"a longer name does not count as the default",
                   request("GET", "http://127.0.0.1/", "", {{"Accept-Language", "en"}}),
                   {"Accept-Language: en", "Accept:"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto op = set_up(std::move(c.req));
    EXPECT_EQ("", op->setup_error);
    EXPECT_EQ(c.lines, header_lines(*op));
  }
}

TEST(RequestText, TokensAndHeaderValues) {
  EXPECT_TRUE(ot::is_http_token("PATCH"));
  EXPECT_TRUE(ot::is_http_token("X-Custom_1.2~!#$%&'*+^`|"));
  // Rejected are the empty string, separators, whitespace, CR, LF and a non-ASCII character.
  for (const char* bad : {"", "A B", "A:B", "A\tB", "A\r", "A\n", "(x)", "\"q\"", "a/b", "é"}) {
    EXPECT_FALSE(ot::is_http_token(bad)) << bad;
  }
  // Values allow spaces, tabs, colons and the empty string. Only CR, LF and NUL are refused.
  EXPECT_TRUE(ot::is_safe_header_value("any text: with spaces\tand tabs"));
  EXPECT_TRUE(ot::is_safe_header_value(""));
  EXPECT_FALSE(ot::is_safe_header_value("a\rb"));
  EXPECT_FALSE(ot::is_safe_header_value("a\nb"));
  EXPECT_FALSE(ot::is_safe_header_value(std::string("a\0b", 3)));
}

TEST(LibcurlVersion, FloorAndHttp2PriorKnowledgeReuse) {
  // The boundary lies between 7.87.255 and 7.88.0, so the patch number never lifts a version over
  // the floor.
  EXPECT_FALSE(ot::meets_version_floor(0x075700));  // 7.87.0
  EXPECT_FALSE(ot::meets_version_floor(0x0757ff));  // 7.87.255
  EXPECT_TRUE(ot::meets_version_floor(0x075800));   // 7.88.0
  EXPECT_TRUE(ot::meets_version_floor(0x080b00));
  EXPECT_FALSE(ot::reuses_h2c_connections(0x075801));
  EXPECT_TRUE(ot::reuses_h2c_connections(0x080000));
}

}  // namespace
