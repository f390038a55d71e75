#include <orv/transport/sse.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define ORV_SSE_HAVE_SSE2 1
#endif

// The framer is defined byte by byte: every byte is counted against the stream limit, decoded
// as UTF-8, then added to the line or ends it. `consume_byte` and `consume_scalar` are exactly
// that. `feed` shortcuts them for the common cases, a line end and a run of whole characters
// inside a line (ASCII scanned 16 or 32 bytes at a time, other text validated over the rest of
// its line at once, and the line parsed in place when it is whole in the chunk). A shortcut
// takes only bytes certain to pass every check the byte-by-byte steps would make and hands the
// first byte it is unsure of (a limit reached, a malformed or cut character, the stream's first
// character) to those steps. Outcomes are therefore the same for every input and every way of
// cutting it into chunks.

namespace orv::transport {
namespace {

constexpr std::string_view kDefaultEventType = "message";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Clears a flag on every way out of a scope, an exception included.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) noexcept : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

// Whether a byte may need a closer look: CR (0x0D), LF (0x0A) and every non-ASCII byte do.
// So do the other bytes below 0x0E, rare in text, because one signed comparison finds them
// all; `text_run` steps over them.
constexpr bool is_candidate(unsigned char b) noexcept { return static_cast<signed char>(b) < 0x0E; }

// Index of the first candidate byte in [from, end); `end` if none.
std::size_t find_candidate(const unsigned char* p, std::size_t from, std::size_t end) noexcept {
#ifdef ORV_SSE_HAVE_SSE2
  const __m128i bound = _mm_set1_epi8(0x0E);
  const auto candidates = [&](std::size_t at) {
    return _mm_cmplt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), bound);
  };
  while (end - from >= 32) {
    const __m128i lo = candidates(from);
    const __m128i hi = candidates(from + 16);
    if (_mm_movemask_epi8(_mm_or_si128(lo, hi)) != 0) {
      const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(lo)) |
                        static_cast<std::uint32_t>(_mm_movemask_epi8(hi)) << 16;
      return from + static_cast<std::size_t>(std::countr_zero(mask));
    }
    from += 32;
  }
  if (end - from >= 16) {
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(candidates(from)));
    if (mask != 0) {
      return from + static_cast<std::size_t>(std::countr_zero(mask));
    }
    from += 16;
  }
#endif
  while (from < end && !is_candidate(p[from])) {
    ++from;
  }
  return from;
}

// UTF-8 decoding as a state machine over bytes, accepting exactly the well-formed sequences:
// no overlong forms, no surrogates, nothing above U+10FFFF. Each state is the bit offset of its
// 6-bit field in a row of `kUtf8Rows`, so one step is a table load and a shift with no branch.
// `consume_byte` steps it a byte at a time; `valid_prefix` runs it over a whole run of text.
constexpr std::uint8_t kUtf8Between = 0;       // Between characters (the only accepting state).
constexpr std::uint8_t kUtf8Invalid = 6;       // Malformed; stays so.
constexpr std::uint8_t kUtf8Due1 = 12;         // One continuation byte due.
constexpr std::uint8_t kUtf8Due2 = 18;         // Two due.
constexpr std::uint8_t kUtf8Due2AfterE0 = 24;  // Two due, after E0.
constexpr std::uint8_t kUtf8Due2AfterED = 30;  // Two due, after ED.
constexpr std::uint8_t kUtf8Due3 = 36;         // Three due.
constexpr std::uint8_t kUtf8Due3AfterF0 = 42;  // Three due, after F0.
constexpr std::uint8_t kUtf8Due3AfterF4 = 48;  // Three due, after F4.
constexpr std::uint8_t kUtf8States[] = {kUtf8Between, kUtf8Invalid,     kUtf8Due1,
                                        kUtf8Due2,    kUtf8Due2AfterE0, kUtf8Due2AfterED,
                                        kUtf8Due3,    kUtf8Due3AfterF0, kUtf8Due3AfterF4};

// The state after byte `b` in `state`: the one place the byte ranges of UTF-8 are written.
constexpr std::uint8_t utf8_next(std::uint8_t state, unsigned b) noexcept {
  const auto in = [b](unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  switch (state) {
    case kUtf8Between:
      if (b <= 0x7F) return kUtf8Between;
      if (in(0xC2, 0xDF)) return kUtf8Due1;
      if (b == 0xE0) return kUtf8Due2AfterE0;
      if (b == 0xED) return kUtf8Due2AfterED;
      if (in(0xE1, 0xEF)) return kUtf8Due2;
      if (b == 0xF0) return kUtf8Due3AfterF0;
      if (b == 0xF4) return kUtf8Due3AfterF4;
      if (in(0xF1, 0xF3)) return kUtf8Due3;
      return kUtf8Invalid;  // A continuation byte, C0 and C1 (overlong), F5-FF.
    case kUtf8Due1:
      return in(0x80, 0xBF) ? kUtf8Between : kUtf8Invalid;
    case kUtf8Due2:
      return in(0x80, 0xBF) ? kUtf8Due1 : kUtf8Invalid;
    case kUtf8Due2AfterE0:
      return in(0xA0, 0xBF) ? kUtf8Due1 : kUtf8Invalid;  // Overlong below U+0800.
    case kUtf8Due2AfterED:
      return in(0x80, 0x9F) ? kUtf8Due1 : kUtf8Invalid;  // Surrogates.
    case kUtf8Due3:
      return in(0x80, 0xBF) ? kUtf8Due2 : kUtf8Invalid;
    case kUtf8Due3AfterF0:
      return in(0x90, 0xBF) ? kUtf8Due2 : kUtf8Invalid;  // Overlong below U+10000.
    case kUtf8Due3AfterF4:
      return in(0x80, 0x8F) ? kUtf8Due2 : kUtf8Invalid;  // Above U+10FFFF.
    default:
      return kUtf8Invalid;
  }
}

// Row b holds, in the field at each state's offset, the state byte b leads to from there.
constexpr std::array<std::uint64_t, 256> kUtf8Rows = [] {
  std::array<std::uint64_t, 256> rows{};
  for (unsigned b = 0; b < rows.size(); ++b) {
    for (const std::uint8_t state : kUtf8States) {
      rows[b] |= std::uint64_t{utf8_next(state, b)} << state;
    }
  }
  return rows;
}();

// One step. `state` may carry bits above its field from an earlier step: they are shifted out.
constexpr std::uint64_t utf8_step(std::uint64_t state, unsigned char b) noexcept {
  return kUtf8Rows[b] >> (state & 63);
}

constexpr bool utf8_is(std::uint64_t state, std::uint8_t which) noexcept {
  return (state & 63) == which;
}

// Where the character in progress at p[k] began: k between characters, else its lead byte.
std::size_t character_start(const unsigned char* p, std::size_t k, std::uint64_t state) noexcept {
  if (utf8_is(state, kUtf8Between)) {
    return k;
  }
  do {
    --k;
  } while ((p[k] & 0xC0) == 0x80);
  return k;
}

// Length of the longest prefix of p[0, n) made of whole, well-formed characters. Eight bytes
// at a time: a word of ASCII between characters is passed over at once, any other word is
// stepped through without a branch, and only a word that turned out malformed is stepped again
// to find where.
std::size_t valid_prefix(const unsigned char* p, std::size_t n) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::uint64_t state = kUtf8Between;
  std::size_t k = 0;
  for (; n - k >= 8; k += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + k, sizeof word);
    if ((word & kHighBits) == 0 && utf8_is(state, kUtf8Between)) {
      continue;
    }
    std::uint64_t next = state;
    for (std::size_t j = 0; j < 8; ++j) {
      next = utf8_step(next, p[k + j]);
    }
    if (utf8_is(next, kUtf8Invalid)) {
      break;  // Found again below, byte by byte.
    }
    state = next & 63;
  }
  for (; k < n; ++k) {
    const std::uint64_t next = utf8_step(state, p[k]);
    if (utf8_is(next, kUtf8Invalid)) {
      break;
    }
    state = next & 63;
  }
  return character_start(p, k, state);
}

// Index of the first CR or LF in [from, end); `end` if none.
std::size_t find_line_end(const unsigned char* p, std::size_t from, std::size_t end) noexcept {
#ifdef ORV_SSE_HAVE_SSE2
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const auto ends = [&](std::size_t at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, lf), _mm_cmpeq_epi8(x, cr))));
  };
  for (; end - from >= 16; from += 16) {
    const std::uint32_t mask = ends(from);
    if (mask != 0) {
      return from + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
#endif
  while (from < end && p[from] != '\n' && p[from] != '\r') {
    ++from;
  }
  return from;
}

// Length of the longest prefix of p[0, cap) made of whole, well-formed characters other than
// CR and LF. ASCII is passed over by the candidate scan; from the first byte that is not, the
// rest of the line is found first and then validated in one go, so text dense with multi-byte
// characters costs no more than two passes over it.
std::size_t text_run(const unsigned char* p, std::size_t cap) noexcept {
  std::size_t k = 0;
  for (;; ++k) {
    k = find_candidate(p, k, cap);
    if (k == cap || p[k] == '\r' || p[k] == '\n') {
      return k;
    }
    if (p[k] >= 0x80) {
      break;
    }
    // Another control byte: plain text.
  }
  const std::size_t line_end = find_line_end(p, k, cap);
  return k + valid_prefix(p + k, line_end - k);
}

enum class Field { data, event, id, other };

// Whether the line's field name, the bytes before its first colon or all of it, is `name`; if
// so, `value` becomes the bytes after that colon. Compares a fixed number of bytes instead of
// searching for the colon first: the names that matter are short.
template <std::size_t N>
bool names_field(std::string_view line, const char (&name)[N], std::string_view& value) noexcept {
  constexpr std::size_t size = N - 1;
  if (line.size() < size || std::memcmp(line.data(), name, size) != 0) {
    return false;
  }
  if (line.size() == size) {
    value = {};
    return true;
  }
  if (line[size] != ':') {
    return false;
  }
  value = line.substr(size + 1);
  return true;
}

// The field a non-empty line sets, and its value (leading space still in place). Names are
// compared byte for byte; any other name, "retry" included, is ignored.
Field split_field(std::string_view line, std::string_view& value) noexcept {
  if (names_field(line, "data", value)) return Field::data;
  if (names_field(line, "event", value)) return Field::event;
  if (names_field(line, "id", value)) return Field::id;
  return Field::other;
}

}  // namespace

SseFramer::SseFramer(SseLimits limits) : limits_(limits) {}

bool SseFramer::feed(std::string_view bytes, const EventHandler& on_event) {
  if (feeding_) {
    return fail(SseError::misuse);
  }
  if (closed_) {
    return false;
  }
  if (!on_event) {
    return fail(SseError::misuse);
  }
  const FlagScope feeding(feeding_);

  const auto* const p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast paths, between characters once the byte order mark is settled. They shortcut
    // `consume_byte` and `consume_scalar` for the bytes they take and leave every other byte
    // (a limit reached, a malformed or cut character) to the steps below.
    if (utf8_state_ == kUtf8Between && !bom_pending_) {
      const unsigned char b = p[i];
      if (b == '\n' || b == '\r') {
        if (total_bytes_ == limits_.max_stream_bytes) {
          return fail(SseError::limit_exceeded);
        }
        ++total_bytes_;
        ++i;
        if (after_cr_ && b == '\n') {
          after_cr_ = false;  // The LF of a CRLF pair.
          continue;
        }
        after_cr_ = b == '\r';
        if (!process_line(line_, on_event)) {
          return false;
        }
        line_.clear();
        continue;
      }

      // A run of whole characters other than CR and LF. Within `cap` bytes no stream or line
      // limit can be reached, whatever characters they hold.
      const std::uint64_t cap = std::min<std::uint64_t>(
          {n - i, limits_.max_stream_bytes - total_bytes_, limits_.max_line_bytes - line_.size()});
      const std::size_t run = text_run(p + i, static_cast<std::size_t>(cap));
      if (run != 0) {
        after_cr_ = false;  // The run's first character is not an LF.
        total_bytes_ += run;
        const std::size_t end = i + run;
        if (end < n && (p[end] == '\n' || p[end] == '\r') && line_.empty() &&
            total_bytes_ != limits_.max_stream_bytes) {
          // A whole line within this chunk: parse it in place rather than copying it to line_.
          ++total_bytes_;
          after_cr_ = p[end] == '\r';
          if (!process_line(bytes.substr(i, run), on_event)) {
            return false;
          }
          i = end + 1;
          continue;
        }
        line_.append(bytes.data() + i, run);
        i = end;
        continue;
      }
    }

    // Byte by byte: the stream's first character, the bytes of a character cut by the end of
    // a chunk, and any byte the fast paths are unsure of.
    if (total_bytes_ == limits_.max_stream_bytes) {
      return fail(SseError::limit_exceeded);
    }
    ++total_bytes_;
    if (!consume_byte(p[i], on_event)) {
      return false;
    }
    ++i;
  }
  return true;
}

void SseFramer::finish() {
  if (feeding_) {
    fail(SseError::misuse);
    return;
  }
  if (closed_) {
    return;
  }
  if (utf8_state_ != kUtf8Between && error_ == SseError::none) {
    error_ = SseError::invalid_utf8;
  }
  closed_ = true;
  line_.clear();
  data_.clear();
  event_type_.clear();
  has_data_ = false;
}

bool SseFramer::consume_byte(unsigned char b, const EventHandler& on_event) {
  if (utf8_state_ == kUtf8Between && b <= 0x7F) {
    const char c = static_cast<char>(b);
    return consume_scalar(std::string_view(&c, 1), on_event);
  }
  const auto state = static_cast<std::uint8_t>(utf8_step(utf8_state_, b) & 63);
  if (state == kUtf8Invalid) {
    return fail(SseError::invalid_utf8);
  }
  utf8_buf_[utf8_len_++] = static_cast<char>(b);
  utf8_state_ = state;
  if (state != kUtf8Between) {
    return true;
  }
  const std::uint32_t size = utf8_len_;
  utf8_len_ = 0;
  return consume_scalar(std::string_view(utf8_buf_.data(), size), on_event);
}

bool SseFramer::consume_scalar(std::string_view c, const EventHandler& on_event) {
  // One-byte characters are compared as bytes: this runs for every blank line and CRLF.
  const char single = c.size() == 1 ? c[0] : '\0';
  if (bom_pending_) {
    bom_pending_ = false;
    if (c.size() == 3 && std::memcmp(c.data(), kByteOrderMark.data(), 3) == 0) {
      return true;
    }
  }
  if (after_cr_) {
    after_cr_ = false;
    if (single == '\n') {
      return true;  // The LF of a CRLF pair.
    }
  }
  if (single == '\r' || single == '\n') {
    after_cr_ = single == '\r';
    const bool open = process_line(line_, on_event);
    line_.clear();
    return open;
  }
  if (c.size() <= limits_.max_line_bytes - line_.size()) {
    line_.append(c);
    return true;
  }
  return fail(SseError::limit_exceeded);
}

bool SseFramer::process_line(std::string_view line, const EventHandler& on_event) {
  if (line.empty()) {
    return dispatch(on_event);
  }
  if (line.front() == ':') {
    return true;  // Comment.
  }
  std::string_view value;
  const Field field = split_field(line, value);
  if (!value.empty() && value.front() == ' ') {
    value.remove_prefix(1);
  }

  if (field == Field::data) {
    // Sizes of buffers in memory: these sums cannot overflow.
    const std::uint64_t joiner = has_data_ ? 1 : 0;
    if (!fits_event(data_.size() + joiner, value.size(), event_type_.size() + last_id_.size())) {
      return fail(SseError::limit_exceeded);
    }
    if (has_data_) {
      data_.push_back('\n');
    }
    data_.append(value);
    has_data_ = true;
    return true;
  }
  if (field == Field::event) {
    if (!fits_event(data_.size(), value.size(), last_id_.size())) {
      return fail(SseError::limit_exceeded);
    }
    event_type_.assign(value);
    return true;
  }
  if (field == Field::id) {
    if (value.find('\0') != std::string_view::npos) {
      return true;
    }
    if (!fits_event(data_.size(), event_type_.size(), value.size())) {
      return fail(SseError::limit_exceeded);
    }
    last_id_.assign(value);
    return true;
  }
  return true;  // Any other field, "retry" included.
}

// The blank line: delivers the event built so far, if it had data.
bool SseFramer::dispatch(const EventHandler& on_event) {
  if (!has_data_) {
    event_type_.clear();
    return true;
  }
  const SseFrame frame{event_type_.empty() ? kDefaultEventType : std::string_view(event_type_),
                       data_, last_id_};
  bool go_on = false;
  try {
    go_on = on_event(frame);
  } catch (...) {
    closed_ = true;
    throw;
  }
  data_.clear();
  event_type_.clear();
  has_data_ = false;
  if (!go_on) {
    closed_ = true;
  }
  // A callback that re-entered `feed` or `finish` has closed the framer already.
  return !closed_;
}

bool SseFramer::fits_event(std::uint64_t a, std::uint64_t b, std::uint64_t c) const noexcept {
  const std::uint64_t limit = limits_.max_event_bytes;
  return a <= limit && b <= limit - a && c <= limit - a - b;
}

bool SseFramer::fail(SseError e) noexcept {
  if (error_ == SseError::none) {
    error_ = e;
  }
  closed_ = true;
  return false;
}

}  // namespace orv::transport
