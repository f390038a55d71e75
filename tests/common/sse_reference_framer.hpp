#pragma once

// The event-stream framer written the plainest way: one byte at a time, no look-ahead, no
// shortcuts. Tests and the differential fuzz target hold `orv::transport::SseFramer` to it:
// for every input, every chunking and every set of limits, both must deliver the same events,
// return the same values and end in the same state.

#include <orv/transport/sse.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orv_test {

class SseReferenceFramer {
 public:
  using Limits = orv::transport::SseLimits;
  using Frame = orv::transport::SseFrame;
  using Error = orv::transport::SseError;
  using EventHandler = std::function<bool(const Frame&)>;

  explicit SseReferenceFramer(Limits limits = {}) : limits_(limits) {}

  bool feed(std::string_view bytes, const EventHandler& on_event) {
    if (feeding_) return fail(Error::misuse);
    if (closed_) return false;
    if (!on_event) return fail(Error::misuse);
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{feeding_};
    feeding_ = true;
    for (const char ch : bytes) {
      if (total_bytes_ == limits_.max_stream_bytes) return fail(Error::limit_exceeded);
      ++total_bytes_;
      if (!consume_byte(static_cast<unsigned char>(ch), on_event)) return false;
    }
    return true;
  }

  void finish() {
    if (feeding_) {
      fail(Error::misuse);
      return;
    }
    if (closed_) return;
    if (utf8_need_ != 0 && error_ == Error::none) error_ = Error::invalid_utf8;
    closed_ = true;
    line_.clear();
    data_.clear();
    event_type_.clear();
    has_data_ = false;
  }

  Error error() const noexcept { return error_; }
  bool closed() const noexcept { return closed_; }

 private:
  // UTF-8 is decoded arithmetically, apart from any table of byte ranges: the lead byte gives
  // the length and the top bits of the code point, each continuation byte six more. A sequence
  // is refused at the first byte after which none of its completions is a scalar value written
  // the shortest way: all lie below the least value of its length (overlong), all are
  // surrogates, or all are above U+10FFFF.
  bool consume_byte(unsigned char b, const EventHandler& on_event) {
    if (utf8_need_ == 0) {
      if (b < 0x80) {
        const char c = static_cast<char>(b);
        return consume_scalar(std::string_view(&c, 1), on_event);
      }
      if ((b & 0xE0) == 0xC0) {
        utf8_need_ = 1;
        utf8_value_ = b & 0x1Fu;
        utf8_least_ = 0x80;
      } else if ((b & 0xF0) == 0xE0) {
        utf8_need_ = 2;
        utf8_value_ = b & 0x0Fu;
        utf8_least_ = 0x800;
      } else if ((b & 0xF8) == 0xF0) {
        utf8_need_ = 3;
        utf8_value_ = b & 0x07u;
        utf8_least_ = 0x10000;
      } else {
        return fail(Error::invalid_utf8);  // A continuation byte, or no UTF-8 lead at all.
      }
    } else {
      if ((b & 0xC0) != 0x80) return fail(Error::invalid_utf8);
      utf8_value_ = utf8_value_ << 6 | (b & 0x3Fu);
      --utf8_need_;
    }
    utf8_buf_ += static_cast<char>(b);
    const std::uint32_t lowest = utf8_value_ << (6 * utf8_need_);
    const std::uint32_t highest = lowest | ((std::uint32_t{1} << (6 * utf8_need_)) - 1);
    if (highest < utf8_least_ || lowest > 0x10FFFF || (lowest >= 0xD800 && highest <= 0xDFFF)) {
      return fail(Error::invalid_utf8);
    }
    if (utf8_need_ != 0) return true;
    const std::string c = std::move(utf8_buf_);
    utf8_buf_.clear();
    return consume_scalar(c, on_event);
  }

  bool consume_scalar(std::string_view c, const EventHandler& on_event) {
    if (bom_pending_) {
      bom_pending_ = false;
      if (c == "\xEF\xBB\xBF") return true;
    }
    if (after_cr_) {
      after_cr_ = false;
      if (c == "\n") return true;
    }
    if (c == "\r" || c == "\n") {
      after_cr_ = c == "\r";
      const bool result = process_line(on_event);
      line_.clear();
      return result;
    }
    if (c.size() <= limits_.max_line_bytes - line_.size()) {
      line_.append(c);
      return true;
    }
    return fail(Error::limit_exceeded);
  }

  bool process_line(const EventHandler& on_event) {
    if (line_.empty()) {
      if (!has_data_) {
        event_type_.clear();
        return true;
      }
      const Frame frame{event_type_.empty() ? std::string_view("message") : event_type_, data_,
                        last_id_};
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
      if (!go_on) closed_ = true;
      return !closed_;
    }
    if (line_[0] == ':') return true;

    const std::string_view line = line_;
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);

    if (name == "data") {
      const std::uint64_t joiner = has_data_ ? 1 : 0;
      const std::uint64_t limit = limits_.max_event_bytes;
      // data + joiner + value + event_type + last_id <= limit, one step at a time.
      std::uint64_t room = limit;
      for (const std::uint64_t part :
           {std::uint64_t{data_.size()}, joiner, std::uint64_t{value.size()},
            std::uint64_t{event_type_.size()}, std::uint64_t{last_id_.size()}}) {
        if (part > room) return fail(Error::limit_exceeded);
        room -= part;
      }
      if (has_data_) data_ += '\n';
      data_ += value;
      has_data_ = true;
      return true;
    }
    if (name == "event") {
      if (!fits_event(data_.size(), value.size(), last_id_.size())) {
        return fail(Error::limit_exceeded);
      }
      event_type_ = std::string(value);
      return true;
    }
    if (name == "id") {
      if (value.find('\0') != std::string_view::npos) return true;
      if (!fits_event(data_.size(), event_type_.size(), value.size())) {
        return fail(Error::limit_exceeded);
      }
      last_id_ = std::string(value);
      return true;
    }
    return true;
  }

  bool fits_event(std::uint64_t a, std::uint64_t b, std::uint64_t c) const {
    const std::uint64_t limit = limits_.max_event_bytes;
    return a <= limit && b <= limit - a && c <= limit - a - b;
  }

  bool fail(Error e) {
    if (error_ == Error::none) error_ = e;
    closed_ = true;
    return false;
  }

  Limits limits_;
  Error error_ = Error::none;
  std::uint64_t total_bytes_ = 0;
  std::string line_;
  std::string data_;
  std::string event_type_;
  std::string last_id_;
  std::string utf8_buf_;          // The bytes of the character being decoded...
  std::uint32_t utf8_need_ = 0;   // ...the continuation bytes still due...
  std::uint32_t utf8_value_ = 0;  // ...the code point's bits so far...
  std::uint32_t utf8_least_ = 0;  // ...and the least value a character of its length may have.
  bool bom_pending_ = true;
  bool after_cr_ = false;
  bool has_data_ = false;
  bool closed_ = false;
  bool feeding_ = false;
};

}  // namespace orv_test
