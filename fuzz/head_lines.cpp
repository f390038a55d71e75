// Fuzzes the response-head parser with the lines libcurl would hand its header callback: any
// bytes, cut into calls wherever the input says, so that heads, interim heads, folded lines,
// blank lines and trailers come in every order. Checks, after every call:
//   - the byte count against the limit is exact: a call is refused (0) exactly when the bytes of
//     all lines so far, this one included, exceed the limit; nothing is counted after the head;
//   - the final head reaches on_head at most once, complete (status 200 to 999), and holds
//     exactly the headers of its own lines, folded lines joined to the header they continue:
//     nothing from an interim head or a trailer; without on_head, exactly its framing headers;
//   - once delivered, the head and its framing never change;
//   - the framing agrees with the version, the method, the status and the framing headers.
//
// Input layout: 3 header bytes, then the lines.
//   [0] bits 0-1 limit scale (0: none, 1: [1], 2: [1] * 16, 3: [1] * 256); bits 2-4 the method;
//       bit 5 on_head throws; bit 6 no on_head; bit 7 the text after the last separator is fed
//       too (libcurl never passes a line without its end, but the parser must not care)
//   [1] limit value
//   [2] separator: the lines are cut after each occurrence of this byte, which stays in the line
//       (a line feed gives libcurl's own cut)
#include "exchange/operation_state.hpp"
#include "harness.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace ot = orv::transport;

constexpr std::size_t kHeaderSize = 3;

struct Thrown {};

[[noreturn]] void fail(const char* what, std::string_view line) {
  orv_fuzz::finding("head parser", what, line);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_trailing(char c) { return is_blank(c) || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trailing(s.back())) s.remove_suffix(1);
  return s;
}

bool folded(std::string_view line) { return !line.empty() && is_blank(line.front()); }

// What the parser treats as a status line: the prefix in any letter case, as libcurl takes it.
bool status_line(std::string_view line) {
  const std::string_view text = trimmed(line);
  return !folded(line) && text.size() >= 5 && iequals(text.substr(0, 5), "HTTP/");
}

bool has_header(const ot::ResponseHead& head, std::string_view name) {
  return std::any_of(head.headers.begin(), head.headers.end(),
                     [&](const ot::Header& h) { return h.name == name; });
}

bool same_head(const ot::ResponseHead& a, const ot::ResponseHead& b) {
  if (a.status != b.status || a.version != b.version || a.framing != b.framing ||
      a.headers.size() != b.headers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.headers.size(); ++i) {
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) {
      return false;
    }
  }
  return true;
}

// The delivered head against the lines it came from: the lines after the last status line
// before delivery. Header lines (not folded, with a colon) give the headers in order; a folded
// line with text continues the last of them, after one space when its value is not empty.
// Without on_head only the framing headers are kept, each with its own continuations.
void check_provenance(const ot::ResponseHead& head, const std::vector<std::string>& own_lines,
                      bool framing_only, std::string_view line) {
  std::vector<ot::Header> expected;
  bool dropping = false;  // the last header line was not kept
  for (const std::string& l : own_lines) {
    const std::string_view text = trimmed(l);
    if (folded(l)) {
      if (expected.empty() || text.empty() || dropping) continue;
      std::string& value = expected.back().value;
      if (!value.empty()) value += ' ';
      value.append(text);
      continue;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(text.substr(0, colon));
    while (!name.empty() && is_trailing(name.back())) name.pop_back();
    for (char& c : name) c = lower(c);
    dropping = framing_only && name != "content-length" && name != "transfer-encoding";
    if (dropping) continue;
    expected.push_back({std::move(name), std::string(trimmed(text.substr(colon + 1)))});
  }
  if (expected.size() != head.headers.size()) fail("headers not from the final head", line);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (head.headers[i].name != expected[i].name) fail("header name not from its line", line);
    if (head.headers[i].value != expected[i].value) fail("header value not from its lines", line);
  }
}

void check_framing(const ot::ResponseHead& head, bool head_request, std::string_view line) {
  const bool multiplexed =
      head.version == ot::HttpVersion::http2 || head.version == ot::HttpVersion::http3;
  const bool bodiless = head_request || head.status == 204 || head.status == 304;
  const bool coded = has_header(head, "transfer-encoding");
  switch (head.framing) {
    case ot::BodyFraming::protocol_framed:
      if (!multiplexed) fail("protocol framing without HTTP/2 or HTTP/3", line);
      break;
    case ot::BodyFraming::none:
      if (multiplexed || !bodiless) fail("no body for a response that has one", line);
      break;
    case ot::BodyFraming::chunked:
      if (multiplexed || bodiless || !coded) fail("chunked without a transfer coding", line);
      break;
    case ot::BodyFraming::content_length:
      if (multiplexed || bodiless || coded || !has_header(head, "content-length")) {
        fail("length framing without a sole length", line);
      }
      break;
    case ot::BodyFraming::close_delimited:
      if (multiplexed || bodiless) fail("close-delimited where the framing is known", line);
      break;
    default:
      fail("framing out of range", line);
  }
}

std::uint64_t limit_from(std::uint8_t mode, std::uint8_t value) {
  switch (mode & 3) {
    case 0:
      return std::numeric_limits<std::uint64_t>::max();
    case 1:
      return value;
    case 2:
      return std::uint64_t{value} * 16;
    default:
      return std::uint64_t{value} * 256;
  }
}

const char* method_from(std::uint8_t mode) {
  static const char* const methods[] = {"GET",    "HEAD",  "head", "POST",
                                        "DELETE", "HEADS", "",     "HeAd"};
  return methods[(mode >> 2) & 7];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t header[kHeaderSize] = {0, 0, '\n'};
  const std::size_t header_size = std::min(size, kHeaderSize);
  std::copy(data, data + header_size, header);
  const std::string_view stream(reinterpret_cast<const char*>(data) + header_size,
                                size - header_size);

  const std::uint64_t limit = limit_from(header[0], header[1]);
  const std::string method = method_from(header[0]);
  const bool head_request = iequals(method, "HEAD");
  const bool throwing = (header[0] & 0x20) != 0;
  const bool no_callback = (header[0] & 0x40) != 0;
  const bool feed_rest = (header[0] & 0x80) != 0;
  const char separator = static_cast<char>(header[2]);

  int deliveries = 0;
  std::optional<ot::ResponseHead> delivered;
  ot::OperationState* state = nullptr;
  ot::HttpRequest req;
  req.method = method;
  ot::Callbacks cbs;
  if (!no_callback) {
    cbs.on_head = [&](const ot::ResponseHead& h) {
      ++deliveries;
      if (!state->head_done) fail("on_head before the head was marked done", "");
      delivered = h;
      if (throwing) throw Thrown{};
    };
  }
  auto op = std::make_unique<ot::OperationState>(std::weak_ptr<ot::TransportCore>{}, std::move(req),
                                                 std::move(cbs), limit);
  state = op.get();

  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < stream.size();) {
    const std::size_t cut = stream.find(separator, pos);
    if (cut == std::string_view::npos) {
      if (feed_rest) lines.emplace_back(stream.substr(pos));
      break;
    }
    lines.emplace_back(stream.substr(pos, cut + 1 - pos));
    pos = cut + 1;
  }

  std::uint64_t counted = 0;
  std::vector<std::string> own_lines;  // lines since the last status line
  std::optional<ot::ResponseHead> snapshot;
  for (const std::string& line : lines) {
    const bool done_before = op->head_done;
    const std::uint64_t bytes_before = op->head_bytes;
    if (!done_before) {
      if (status_line(line)) {
        own_lines.clear();
      } else {
        own_lines.push_back(line);
      }
    }
    // An exact-size copy, so that a read past the line's end is caught.
    const std::unique_ptr<char[]> buffer(new char[line.size()]);
    std::copy(line.begin(), line.end(), buffer.get());
    const std::size_t accepted =
        ot::OperationState::header_cb(buffer.get(), 1, line.size(), op.get());

    if (done_before) {
      if (accepted != line.size()) fail("a line after the head was refused", line);
      if (op->head_bytes != bytes_before) fail("a line after the head was counted", line);
      if (!same_head(op->head, *snapshot)) fail("the delivered head changed", line);
      continue;
    }
    counted += line.size();
    if (op->head_bytes != counted) fail("head bytes miscounted", line);
    if (counted > limit) {
      if (accepted != 0 || !op->head_too_large) fail("a line over the limit was accepted", line);
      if (op->head_done || deliveries != 0) fail("a head over the limit was delivered", line);
      break;  // libcurl ends the transfer here
    }
    if (op->head_too_large) fail("head too large within the limit", line);
    if (!op->head_done) {
      if (accepted != line.size()) fail("a line within the limit was refused", line);
      continue;
    }

    // This line completed the final head.
    snapshot = op->head;
    if (no_callback) {
      if (accepted != line.size()) fail("the final line was refused", line);
    } else {
      if (deliveries != 1 || !delivered || !same_head(*delivered, op->head)) {
        fail("the completed head was not delivered once as it is", line);
      }
      if (throwing != (accepted == 0) || throwing != op->callback_threw) {
        fail("a throwing on_head was not reported, or a quiet one was", line);
      }
    }
    if (!op->response_started) fail("a head without a status line", line);
    if (op->head.status < 200 || op->head.status > 999) fail("an interim status delivered", line);
    if (!own_lines.empty() && own_lines.back() == line)
      own_lines.pop_back();  // the line that ended it
    check_provenance(op->head, own_lines, no_callback, line);
    check_framing(op->head, head_request, line);
    if (throwing) break;  // libcurl ends the transfer here
  }
  if (deliveries > 1) fail("the head was delivered twice", "");
  if (deliveries == 1 && !op->head_done) fail("delivered but not done", "");
  if (!no_callback && op->head_done && deliveries != 1) fail("done but not delivered", "");
  return 0;
}
