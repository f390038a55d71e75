#include <orv/transport/sse.hpp>

#include <algorithm>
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
// inside a line (scanned 16 or 32 bytes at a time, and parsed in place when the whole line is
// in the chunk). A shortcut takes only bytes certain to pass every check the byte-by-byte
// steps would make and hands the first byte it is unsure of (a limit reached, a malformed or
// cut character, the stream's first character) to those steps. Outcomes are therefore the
// same for every input and every way of cutting it into chunks.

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

// Size of the well-formed multi-byte character that starts at p[0] (a byte >= 0x80) when it
// lies whole within the `avail` bytes; 0 when it is malformed or cut short.
std::size_t whole_char_size(const unsigned char* p, std::size_t avail) noexcept {
  const unsigned char lead = p[0];
  std::size_t size = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) lo = 0xA0;  // Overlong below U+0800.
    if (lead == 0xED) hi = 0x9F;  // Surrogates.
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) lo = 0x90;  // Overlong below U+10000.
    if (lead == 0xF4) hi = 0x8F;  // Above U+10FFFF.
  } else {
    return 0;
  }
  if (avail < size || p[1] < lo || p[1] > hi) {
    return 0;
  }
  for (std::size_t k = 2; k < size; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) {
      return 0;
    }
  }
  return size;
}

// Length of the longest prefix of p[0, cap) made of whole, well-formed characters other than
// CR and LF.
std::size_t text_run(const unsigned char* p, std::size_t cap) noexcept {
  std::size_t k = 0;
  for (;;) {
    k = find_candidate(p, k, cap);
    if (k == cap) {
      return k;
    }
    if (p[k] < 0x80) {
      if (p[k] == '\r' || p[k] == '\n') {
        return k;
      }
      ++k;  // Another control byte: plain text.
      continue;
    }
    const std::size_t size = whole_char_size(p + k, cap - k);
    if (size == 0) {
      return k;
    }
    k += size;
  }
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
    if (utf8_need_ == 0 && !bom_pending_) {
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
  if (utf8_need_ != 0 && error_ == SseError::none) {
    error_ = SseError::invalid_utf8;
  }
  closed_ = true;
  line_.clear();
  data_.clear();
  event_type_.clear();
  has_data_ = false;
}

bool SseFramer::consume_byte(unsigned char b, const EventHandler& on_event) {
  if (utf8_need_ == 0) {
    if (b <= 0x7F) {
      const char c = static_cast<char>(b);
      return consume_scalar(std::string_view(&c, 1), on_event);
    }
    utf8_buf_[0] = static_cast<char>(b);
    utf8_len_ = 1;
    utf8_lo_ = 0x80;
    utf8_hi_ = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      utf8_need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      utf8_need_ = 2;
      if (b == 0xE0) utf8_lo_ = 0xA0;  // Overlong below U+0800.
      if (b == 0xED) utf8_hi_ = 0x9F;  // Surrogates.
    } else if (b >= 0xF0 && b <= 0xF4) {
      utf8_need_ = 3;
      if (b == 0xF0) utf8_lo_ = 0x90;  // Overlong below U+10000.
      if (b == 0xF4) utf8_hi_ = 0x8F;  // Above U+10FFFF.
    } else {
      return fail(SseError::invalid_utf8);
    }
    return true;
  }

  if (b < utf8_lo_ || b > utf8_hi_) {
    return fail(SseError::invalid_utf8);
  }
  utf8_buf_[utf8_len_++] = static_cast<char>(b);
  --utf8_need_;
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (utf8_need_ != 0) {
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
