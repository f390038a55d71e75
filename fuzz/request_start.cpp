// Fuzzes request setup through Transport::start with any URL, method, headers, body, CA file,
// version policy and deadline, on a transport whose resolver finds nothing, and checks what
// setup hands libcurl before the engine may touch it:
//   - an accepted request carries no CR, LF or NUL in its URL, method or any header line, its
//     method and header names are tokens, and every header line is the host's header whole
//     (nothing cut at a NUL, nothing merged); libcurl holds the whole URL, and a custom method
//     or HEAD as it will send it;
//   - every exchange ends exactly once, with the recorded setup error if there is one, and
//     otherwise with the documented ending for its deadline, cancellation or failed lookup;
//   - the engine holds nothing of it afterwards.
// Nothing reaches the network: the engine is held while setup's result is read, names never
// resolve, and an exchange that would connect is cancelled before libcurl is first driven.
//
// Input layout: 2 header bytes, then fields cut at the separator: URL (after the chosen
// prefix), method, body, CA file, then header name and value pairs.
//   [0] bits 0-2 URL prefix; bits 3-5 version policy (5-7 are no policy); bit 6 the deadline
//       has passed; bit 7 a name lookup is left to fail instead of being cancelled
//   [1] separator
#include <orv/transport.hpp>

#include "common/transport_access.hpp"
#include "exchange/operation_state.hpp"
#include "exchange/request_text.hpp"
#include "harness.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ot = orv::transport;

namespace fuzz_access {

// Operation keeps its state private; an explicit instantiation may name a private member, and
// this one hands out a reference to the handle's state.
std::shared_ptr<ot::OperationState>& state_of(ot::Operation& op);

template <std::shared_ptr<ot::OperationState> ot::Operation::*Member>
struct StateOf {
  friend std::shared_ptr<ot::OperationState>& state_of(ot::Operation& op) { return op.*Member; }
};
template struct StateOf<&ot::Operation::state>;

}  // namespace fuzz_access

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  orv_fuzz::finding("request setup", what, detail);
}

bool breaks_line(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

ot::Transport& transport() {
  static ot::Transport t([] {
    ot::TransportOptions options;
    options.resolver = [](const std::string&) { return std::vector<std::string>{}; };
    return options;
  }());
  return t;
}

// Holds the engine's strand until released, so that nothing the engine does with an exchange
// can happen before setup's result has been read.
class StrandHold {
 public:
  explicit StrandHold(ot::Transport& t) {
    asio::post(ot::TransportAccess::core(t).strand,
               [gate = gate_.get_future().share()] { gate.wait(); });
  }
  ~StrandHold() { release(); }
  StrandHold(const StrandHold&) = delete;
  StrandHold& operator=(const StrandHold&) = delete;
  void release() {
    if (!released_) gate_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> gate_;
  bool released_ = false;
};

void check_accepted(const ot::OperationState& op) {
  const ot::HttpRequest& req = op.request;
  if (op.easy == nullptr) fail("accepted without an easy handle", req.url);
  if (breaks_line(req.url) || control_byte(req.url)) fail("URL with a control byte", req.url);
  if (op.host.empty() || breaks_line(op.host) || op.host.find(' ') != std::string::npos) {
    fail("unusable host", op.host);
  }
  if (op.port.empty() ||
      !std::all_of(op.port.begin(), op.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    fail("unusable port", op.port);
  }
  if (!ot::is_http_token(req.method)) fail("method that is not a token", req.method);
  if (req.ca_file.find('\0') != std::string::npos) fail("CA file cut at a NUL", req.ca_file);

  // What libcurl itself holds: the whole URL, and the host's own text for a custom method.
  char* url = nullptr;
  if (curl_easy_getinfo(op.easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr ||
      req.url != url) {
    fail("libcurl holds another URL", url != nullptr ? url : "");
  }
  char* method = nullptr;
  if (curl_easy_getinfo(op.easy, CURLINFO_EFFECTIVE_METHOD, &method) != CURLE_OK ||
      method == nullptr) {
    fail("libcurl holds no method", req.method);
  }
  // Before the transfer libcurl reports GET for a POST; a custom method and HEAD are already
  // what it will send.
  if (ot::ascii_iequals(req.method, "HEAD")) {
    if (std::strcmp(method, "HEAD") != 0) fail("libcurl holds another method", method);
  } else if (!ot::ascii_iequals(req.method, "GET") && !ot::ascii_iequals(req.method, "POST") &&
             req.method != method) {
    fail("libcurl holds another method", method);
  }

  std::vector<std::string> lines;
  for (const curl_slist* l = op.header_list; l != nullptr; l = l->next) lines.emplace_back(l->data);
  if (lines.size() < req.headers.size()) fail("header lines missing", req.url);
  for (const std::string& line : lines) {
    if (breaks_line(line)) fail("header line with CR or LF", line);
  }
  for (std::size_t i = 0; i < req.headers.size(); ++i) {
    const ot::Header& h = req.headers[i];
    if (!ot::is_http_token(h.name)) fail("header name that is not a token", h.name);
    if (breaks_line(h.value)) fail("header value that breaks the line", h.value);
    // The host's header whole: its name, then its value or the empty-value form.
    const std::string& line = lines[i];
    const bool blank = h.value.find_first_not_of(" \t") == std::string::npos;
    const std::string whole = blank ? h.name + ";" : h.name + ": " + h.value;
    if (line != whole) fail("header line not the host's header", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const char* const prefixes[] = {"",
                                         "http://",
                                         "https://",
                                         "http://127.0.0.1",
                                         "http://[::1]",
                                         "https://name.test",
                                         "HTTP://localhost:",
                                         "ftp://"};
  const std::uint8_t flags = data[0];
  const char separator = static_cast<char>(data[1]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::vector<std::string> fields = orv_fuzz::fields(rest, separator, 4, 42);

  ot::HttpRequest req;
  req.url = prefixes[flags & 7] + fields[0];
  req.method = fields[1];
  req.body = fields[2];
  req.ca_file = fields[3];
  for (std::size_t i = 4; i + 1 < fields.size(); i += 2)
    req.headers.push_back({fields[i], fields[i + 1]});
  req.http_version = static_cast<ot::VersionPolicy>((flags >> 3) & 7);
  const bool past_deadline = (flags & 0x40) != 0;
  if (past_deadline) req.deadline = std::chrono::steady_clock::time_point{};
  const bool let_lookup_fail = (flags & 0x80) != 0;

  ot::Transport& t = transport();
  std::atomic<int> completions{0};
  ot::Result completed;
  ot::Callbacks cbs;
  cbs.on_complete = [&](const ot::Result& r) {
    completed = r;
    ++completions;
  };

  StrandHold hold(t);
  ot::Operation operation = t.start(std::move(req), std::move(cbs));
  const ot::OperationState& op = *fuzz_access::state_of(operation);
  const std::string setup_error = op.setup_error;
  const ot::FailureKind setup_failure = op.setup_failure;
  const CURLcode setup_code = op.setup_curl_code;
  if (setup_error.empty()) check_accepted(op);
  const bool cancelled =
      setup_error.empty() && !past_deadline && (!op.needs_resolve || !let_lookup_fail);
  if (cancelled) operation.cancel();  // runs right after the engine took the exchange up
  hold.release();

  const ot::Result r = operation.join();
  if (completions.load() != 1) fail("not ended exactly once", setup_error);
  if (r.status != completed.status || r.failure != completed.failure ||
      r.message != completed.message || r.curl_code != completed.curl_code) {
    fail("join and on_complete disagree", r.message);
  }
  if (!setup_error.empty()) {
    if (r.status != ot::Status::failed || r.failure != setup_failure || r.curl_code != setup_code ||
        r.message != setup_error) {
      fail("a setup error not reported as recorded", r.message);
    }
    if (r.http_status != 0 || r.attempt.stage != ot::AttemptStage::none) {
      fail("a refused request got onto the wire", r.message);
    }
  } else if (past_deadline) {
    if (r.status != ot::Status::deadline_exceeded ||
        r.message != "deadline exceeded before start") {
      fail("a passed deadline not reported", r.message);
    }
  } else if (r.status == ot::Status::cancelled) {
    if (!cancelled || r.message != "cancelled") fail("cancelled unasked", r.message);
  } else if (!op.needs_resolve || r.status != ot::Status::failed ||
             r.failure != ot::FailureKind::resolve || r.curl_code != CURLE_COULDNT_RESOLVE_HOST ||
             r.message != "name resolution failed") {
    // A name may fail before its cancel arrives: it can join a lookup still in flight for an
    // earlier input, whose empty answer is already queued on the strand.
    fail("neither cancelled nor a failed lookup", r.message);
  }
  if (r.attempt.stage > ot::AttemptStage::resolved) {
    fail("the exchange reached the wire", r.message);
  }

  const bool idle =
      orv_test::on_strand(t, [](ot::TransportCore& core) { return core.active.empty(); });
  if (!idle) fail("the engine still holds the exchange", r.message);
  return 0;
}
