// Response heads, line by line as libcurl delivers them (HTTP/2 and HTTP/3
// heads arrive in the same text form): interim heads are dropped, the size
// limit is enforced, and the final head goes to on_head.
#include "exchange/head_parser.hpp"

#include "core/http_syntax.hpp"
#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"

#include <string_view>

namespace orv::transport {

namespace {

HttpVersion parse_version(std::string_view token) {
  if (token == "HTTP/1.0") return HttpVersion::http1_0;
  if (token == "HTTP/1.1") return HttpVersion::http1_1;
  if (token == "HTTP/2") return HttpVersion::http2;
  if (token == "HTTP/3") return HttpVersion::http3;
  return HttpVersion::none;
}

bool is_valid_length(std::string_view element) {
  if (element.empty() || element.size() > 18) return false;
  for (char c : element) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Room for the header lines of a typical response head, made once: growing
// the list line by line would cost an allocation and a move of every line
// so far at each doubling.
constexpr std::size_t typical_header_count = 8;

void parse_status_line(OperationState& op, std::string_view text) {
  op.head = ResponseHead{};  // discards whatever an interim head left
  op.head.headers.reserve(typical_header_count);
  op.in_head = true;
  op.response_started = true;
  const std::size_t space = text.find(' ');
  op.head.version = parse_version(text.substr(0, space));
  if (space == std::string_view::npos) return;
  const std::string_view code = trim_blanks(text.substr(space + 1));
  std::int32_t status = 0;
  for (std::size_t i = 0; i < code.size() && i < 3 && code[i] >= '0' && code[i] <= '9'; ++i) {
    status = status * 10 + (code[i] - '0');
  }
  op.head.status = status;
}

// Returns false when on_head threw.
bool complete_final_head(OperationState& op) {
  const std::string_view method = op.request.method;
  op.head.framing = classify_framing(op.head, ascii_iequals(method, "HEAD"));
  op.head_done = true;
  op.timings.head = op.since_created(std::chrono::steady_clock::now());
  if (op.callbacks.on_head) {
    try {
      op.callbacks.on_head(op.head);
    } catch (...) {
      op.callback_threw = true;
      return false;
    }
  }
  return true;
}

// A line that starts with a blank continues the previous header.
void add_continuation(OperationState& op, std::string_view text) {
  if (op.head.headers.empty() || text.empty() || op.dropping_header) return;
  std::string& value = op.head.headers.back().value;
  if (!value.empty()) value += ' ';
  value.append(text);
}

// `line` as libcurl gives it, line end included: a line that does not start
// with a blank has nothing to trim in front, and its name ends at the first
// colon wherever the line ends, so only the parts kept are trimmed.
void add_header_line(OperationState& op, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = trim_trailing_blanks(line.substr(0, colon));
  // A host without on_head never sees the head: only the lines that decide
  // the framing are kept (with their continuations).
  op.dropping_header = !op.callbacks.on_head && !ascii_iequals(name, "content-length") &&
                       !ascii_iequals(name, "transfer-encoding");
  if (op.dropping_header) return;
  Header& header = op.head.headers.emplace_back();
  assign_ascii_lower(header.name, name);
  header.value.assign(trim_blanks(line.substr(colon + 1)));
}

}  // namespace

BodyFraming classify_framing(const ResponseHead& head, bool head_request) {
  if (head.version == HttpVersion::http2 || head.version == HttpVersion::http3) {
    return BodyFraming::protocol_framed;
  }
  if (head_request) return BodyFraming::none;
  if (head.status == 204 || head.status == 304) return BodyFraming::none;

  std::string codings;
  bool coding_seen = false;
  bool length_seen = false;
  bool length_valid = true;
  std::string_view first_length;
  for (const Header& h : head.headers) {
    const std::string_view name = h.name;  // compared by length first
    if (name == "transfer-encoding") {
      if (coding_seen) codings += ',';
      codings += ascii_lower(h.value);
      coding_seen = true;
    } else if (name == "content-length") {
      length_seen = true;
      std::string_view rest = h.value;
      while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view element = trim_blanks(rest.substr(0, comma));
        if (!is_valid_length(element) || (!first_length.empty() && element != first_length)) {
          length_valid = false;
        } else if (first_length.empty()) {
          first_length = element;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (coding_seen) {
    const std::size_t comma = codings.rfind(',');
    const std::string_view last =
        trim_blanks(std::string_view(codings).substr(comma == std::string::npos ? 0 : comma + 1));
    return last == "chunked" ? BodyFraming::chunked : BodyFraming::close_delimited;
  }
  if (length_seen && length_valid) return BodyFraming::content_length;
  return BodyFraming::close_delimited;
}

std::size_t OperationState::header_cb(char* buffer, std::size_t size, std::size_t nitems,
                                      void* userdata) {
  OperationState& op = *static_cast<OperationState*>(userdata);
  const std::size_t n = size * nitems;
  if (op.core_raw != nullptr) count_up(op.core_raw->counters.bytes_received, n);
  // Trailers after a chunked body are neither parsed nor counted.
  if (op.head_done) return n;

  // Every byte of every head counts, interim heads and line ends included;
  // exactly the limit is allowed.
  op.head_bytes += n;
  if (op.head_bytes > op.max_header_bytes) {
    op.head_too_large = true;
    return 0;
  }

  const std::string_view line(buffer, n);
  // Only a bare line ending closes a head. A line that starts with a blank
  // continues the previous header even when nothing else is on it, as it
  // does for libcurl, which keeps reading the head after it.
  if (line == "\r\n" || line == "\n") {
    if (op.in_head && op.head.status >= 200) {
      return complete_final_head(op) ? n : 0;
    }
    // End of an interim head (or of a head without a status): never shown.
    op.in_head = false;
    return n;
  }
  if (n != 0 && (buffer[0] == ' ' || buffer[0] == '\t')) {
    if (op.in_head) add_continuation(op, trim_blanks(line));
    return n;
  }
  // libcurl takes the prefix in any letter case.
  if (n >= 5 && ascii_iequals(line.substr(0, 5), "HTTP/")) {
    parse_status_line(op, trim_blanks(line));
    return n;
  }
  if (op.in_head) add_header_line(op, line);
  return n;
}

}  // namespace orv::transport
