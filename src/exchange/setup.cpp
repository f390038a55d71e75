// Turns an HttpRequest into a configured libcurl easy handle. Request
// errors are recorded, never thrown; the engine reports them when it takes
// the exchange up, so a bad request still ends through the normal path.
#include "core/curl_runtime.hpp"
#include "core/http_syntax.hpp"
#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"
#include "platform/net.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orv::transport {

namespace {

// libcurl connects to the punycode form of an internationalised name, so
// that is the name to resolve and to install addresses for. Where there is
// no such form (headers without the flag, or a libcurl without IDN support,
// which then fails the query) the host is refused: libcurl would look the
// name up by itself, past the engine's resolver.
#ifdef CURLU_PUNYCODE
constexpr unsigned int host_flags = CURLU_PUNYCODE;
#else
constexpr unsigned int host_flags = 0;
#endif

bool is_ascii(const char* text) noexcept {
  for (; *text != '\0'; ++text) {
    if ((static_cast<unsigned char>(*text) & 0x80) != 0) return false;
  }
  return true;
}

// The parts of a parsed URL that setup keeps; freed with the holder.
struct UrlParts {
  char* host = nullptr;
  char* port = nullptr;
  std::string_view scheme;
  UrlParts() = default;
  UrlParts(const UrlParts&) = delete;
  UrlParts& operator=(const UrlParts&) = delete;
  ~UrlParts() {
    curl_free(host);
    curl_free(port);
  }
  // A URL without a scheme is refused (flags 0), so a URL libcurl accepts
  // starts with its scheme and a colon: the scheme is read off the text,
  // where libcurl would hand out a copy of its own.
  bool parse(CURLU* url, const std::string& text) {
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
        curl_url_get(url, CURLUPART_HOST, &host, host_flags) != CURLUE_OK || !is_ascii(host) ||
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
      return false;
    }
    scheme = std::string_view(text).substr(0, text.find(':'));
    return true;
  }
};

bool is_ipv4_literal(const std::string& host) {
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// `text` parsed for libcurl; null for a URL the engine refuses.
std::shared_ptr<const ParsedUrl> parse_url(const std::string& text) {
  auto parsed = std::make_shared<ParsedUrl>();
  parsed->handle = curl_url();
  UrlParts parts;
  // Any other scheme is refused here rather than by libcurl, before the
  // host is resolved for nothing.
  if (parsed->handle == nullptr || !parts.parse(parsed->handle, text) ||
      !(ascii_iequals(parts.scheme, "http") || ascii_iequals(parts.scheme, "https"))) {
    return nullptr;
  }
  parsed->text = text;
  parsed->host = parts.host;
  parsed->port = parts.port;
  parsed->https = ascii_iequals(parts.scheme, "https");
  const std::string& host = parsed->host;
  parsed->needs_resolve = !(!host.empty() && host.front() == '[') && !is_ipv4_literal(host);
  return parsed;
}

}  // namespace

template <typename Value>
void OperationState::set_option(CURLoption option, Value value) {
  // After the first failing option no further option is set; the steps with
  // messages of their own (version policy, method and body, header list)
  // still run and replace the message.
  if (!setup_error.empty()) return;
  const CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc != CURLE_OK)
    setup_error = std::string("curl_easy_setopt failed: ") + curl_easy_strerror(rc);
}

void OperationState::fail_setup(const char* message, FailureKind kind, CURLcode code) {
  setup_error = message;
  setup_failure = kind;
  setup_curl_code = code;
}

void OperationState::setup() {
  easy = curl_easy_init();
  if (easy == nullptr) {
    setup_error = "curl_easy_init failed";
    return;
  }
  bool https = false;
  bool has_body = false;
  setup_url(https);
  setup_callbacks();
  if (!setup_version_policy(https)) return;
  if (!setup_method_and_body(has_body)) return;
  setup_ca_file();
  setup_headers(has_body);
}

void OperationState::setup_url(bool& https) {
  // A NUL would cut the URL short in libcurl's C API, which would then
  // fetch a different resource than the one asked for.
  if (request.url.find('\0') != std::string::npos) {
    fail_setup("invalid URL", FailureKind::other, CURLE_OK);
  }
  // The text as well as the parsed URL below: libcurl connects to the
  // parsed one, and with the text at hand it need not rebuild a text from
  // the parsed URL for every transfer.
  set_option(CURLOPT_URL, request.url.c_str());
  if (!setup_error.empty()) return;

  // libcurl takes the URL parsed, as it is parsed here for its host, port
  // and scheme: parsing the text once more per exchange would cost as
  // much again. Exchanges to the URL of the one before share its parse.
  if (core_raw != nullptr) parsed_url = core_raw->parsed_url_for(request.url);
  if (!parsed_url) {
    parsed_url = parse_url(request.url);
    if (!parsed_url) {
      setup_error = "invalid URL";
      return;
    }
    if (core_raw != nullptr) core_raw->keep_parsed_url(parsed_url);
  }
  host = parsed_url->host;
  port = parsed_url->port;
  https = parsed_url->https;
  needs_resolve = parsed_url->needs_resolve;
  set_option(CURLOPT_CURLU, parsed_url->handle);
}

std::shared_ptr<const ParsedUrl> TransportCore::parsed_url_for(const std::string& url) {
  // Host threads set up exchanges at the same time: the lock makes the
  // read of the shared pointer whole; what it points to never changes.
  const std::lock_guard<std::mutex> lock(last_parsed_url_mutex);
  if (last_parsed_url && last_parsed_url->text == url) return last_parsed_url;
  return nullptr;
}

void TransportCore::keep_parsed_url(std::shared_ptr<const ParsedUrl> parsed) {
  {
    const std::lock_guard<std::mutex> lock(last_parsed_url_mutex);
    last_parsed_url.swap(parsed);
  }
  // The one replaced goes here, outside the lock, if no exchange holds it.
}

void OperationState::setup_callbacks() {
  // No protocol list: setup_url lets only http and https URLs through and
  // no redirect is followed, so libcurl never sees another scheme, and
  // parsing the list cost each exchange a search of libcurl's schemes.
  // Options left at libcurl's defaults are not set again, as each costs a
  // call: redirects are not followed (they reach the host as they are) and
  // there is no progress meter.
  set_option(CURLOPT_NOSIGNAL, 1L);
  set_option(CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  set_option(CURLOPT_PRIVATE, static_cast<void*>(this));
  set_option(CURLOPT_HEADERFUNCTION, &OperationState::header_cb);
  set_option(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set_option(CURLOPT_WRITEFUNCTION, &OperationState::write_cb);
  set_option(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set_option(CURLOPT_PREREQFUNCTION, &OperationState::prereq_cb);
  set_option(CURLOPT_PREREQDATA, static_cast<void*>(this));
  if (platform::keeps_idle_registration && core_raw != nullptr) {
    // The engine learns which sockets are connections and when each closes,
    // so that an idle connection's watch can outlive libcurl's removal.
    set_option(CURLOPT_SOCKOPTFUNCTION, &TransportCore::sockopt_cb);
    set_option(CURLOPT_SOCKOPTDATA, static_cast<void*>(core_raw));
    set_option(CURLOPT_CLOSESOCKETFUNCTION, &TransportCore::close_socket_cb);
    set_option(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(core_raw));
  }
}

bool OperationState::setup_version_policy(bool https) {
  const LinkedCurl& curl = linked_curl();
  const bool has_http2 = curl.http2;
  const bool has_http3 = curl.http3;
  const long default_version = has_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1;
  switch (request.http_version) {
    case VersionPolicy::automatic:
      set_option(CURLOPT_HTTP_VERSION, default_version);
      // Without this, a burst of exchanges to a server with no connection
      // yet opens a connection each instead of waiting to multiplex.
      if (https && has_http2) set_option(CURLOPT_PIPEWAIT, 1L);
      break;
    case VersionPolicy::http1_1:
      set_option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      break;
    case VersionPolicy::http2_prior_knowledge:
      set_option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      if (reuses_h2c_connections(curl.version_num)) {
        set_option(CURLOPT_PIPEWAIT, 1L);
      } else {
        // Older libcurl fails every later exchange on a reused h2c connection.
        set_option(CURLOPT_FRESH_CONNECT, 1L);
        set_option(CURLOPT_FORBID_REUSE, 1L);
      }
      break;
    case VersionPolicy::prefer_http3:
      if (https && has_http3) {
        set_option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_3));
      } else {
        set_option(CURLOPT_HTTP_VERSION, default_version);
      }
      if (https && (has_http3 || has_http2)) set_option(CURLOPT_PIPEWAIT, 1L);
      break;
    case VersionPolicy::http3_only:
      if (https && has_http3) {
        set_option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_3ONLY));
        set_option(CURLOPT_FRESH_CONNECT, 1L);
        set_option(CURLOPT_FORBID_REUSE, 1L);
      } else {
        fail_setup(https ? "linked libcurl lacks HTTP/3" : "HTTP/3-only requires HTTPS",
                   FailureKind::protocol, CURLE_UNSUPPORTED_PROTOCOL);
        return false;
      }
      break;
    default:
      break;  // an unknown policy keeps libcurl's own default
  }
  return true;
}

bool OperationState::setup_method_and_body(bool& has_body) {
  // libcurl sends a custom method verbatim, so only a token may pass:
  // anything else could rewrite the request line.
  const std::string& method = request.method;
  if (!is_http_token(method)) {
    fail_setup("invalid method", FailureKind::other, CURLE_OK);
    return false;
  }
  const bool is_get = ascii_iequals(method, "GET");
  const bool is_head = ascii_iequals(method, "HEAD");
  if (is_get || is_head) {
    if (!request.body.empty()) {
      fail_setup("GET and HEAD requests cannot carry a body", FailureKind::other, CURLE_OK);
      return false;
    }
    if (is_head) set_option(CURLOPT_NOBODY, 1L);
    return true;
  }
  set_option(CURLOPT_POST, 1L);
  set_option(CURLOPT_POSTFIELDS, request.body.data());
  // The length is explicit, so bodies may hold NUL bytes.
  set_option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  if (!ascii_iequals(method, "POST")) set_option(CURLOPT_CUSTOMREQUEST, method.c_str());
  has_body = true;
  return true;
}

void OperationState::setup_ca_file() {
  // A NUL would cut the path short, and libcurl would read another file.
  if (request.ca_file.find('\0') != std::string::npos) {
    fail_setup("invalid CA file", FailureKind::other, CURLE_OK);
  }
  if (!request.ca_file.empty()) set_option(CURLOPT_CAINFO, request.ca_file.c_str());
}

void OperationState::setup_headers(bool has_body) {
  // libcurl sends these lines verbatim, so a name must be a token and a
  // value must not break the line.
  header_lines.reserve(request.headers.size());
  for (const Header& h : request.headers) {
    if (!is_http_token(h.name) || !is_safe_header_value(h.value)) {
      fail_setup("invalid header", FailureKind::other, CURLE_OK);
      return;
    }
    // "Name;" is libcurl's form for a header with an empty value; a value of
    // blanks only would read as "Name:", which drops the header instead.
    const bool blank = h.value.find_first_not_of(" \t") == std::string::npos;
    header_lines.push_back({blank ? h.name + ";" : h.name + ": " + h.value});
  }
  // Linked only now: the lines no longer move.
  curl_slist** link = &header_list;
  for (HeaderLine& line : header_lines) {
    line.node.data = line.text.data();
    *link = &line.node;
    link = &line.node.next;
  }
  // "Name:" suppresses a header libcurl would add by itself: Accept to
  // every request, Expect and Content-Type only to one with a body. Each
  // line costs libcurl a look at every header it considers adding, so a
  // line for a header it would not add is left out. The lines are
  // constants: libcurl only reads them.
  static constexpr std::array<const char*, suppressed_default_count> suppressed = {
      "Accept:", "Expect:", "Content-Type:"};
  for (std::size_t i = 0; i < suppressed.size(); ++i) {
    const std::string_view line = suppressed[i];
    const std::string_view name = line.substr(0, line.size() - 1);
    if (!has_body && name != "Accept") continue;
    bool given = false;
    for (const Header& h : request.headers) given = given || ascii_iequals(h.name, name);
    if (given) continue;
    curl_slist& node = suppression_nodes[i];
    node.data = const_cast<char*>(suppressed[i]);
    *link = &node;
    link = &node.next;
  }
  *link = nullptr;
  set_option(CURLOPT_HTTPHEADER, header_list);
}

}  // namespace orv::transport
