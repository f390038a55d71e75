#pragma once

#include <orv/transport/export.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace orv::transport {

/// Size limits of one `SseFramer`. Each is a byte count; a limit of 0 admits nothing, and the
/// largest value stands for "unlimited".
struct SseLimits {
  /// Largest line, without its line terminator.
  std::uint64_t max_line_bytes = 1048576;
  /// Largest combined size of the current event's data (its joining LFs included), event type
  /// and the stream's last id. The default type "message" is not counted. The id carries over
  /// from event to event, so a long id leaves less room for later events.
  std::uint64_t max_event_bytes = 4194304;
  /// Largest number of bytes `feed` accepts over the framer's life, every byte counted: byte
  /// order mark, line terminators and comments included.
  std::uint64_t max_stream_bytes = std::numeric_limits<std::uint64_t>::max();
};

/// One complete event, handed to the callback of `SseFramer::feed`. The views point into the
/// framer's buffers and are valid only during the callback: copy what must outlive it.
struct SseFrame {
  std::string_view event;  ///< The event type; "message" when the event named none.
  std::string_view data;   ///< The event's "data" values joined by LF, without a trailing LF.
  std::string_view id;     ///< The last event id of the stream so far; empty if none.
};

/// Why an `SseFramer` closed. Only the first error is kept. Values are fixed: hosts may store
/// them.
enum class SseError : std::uint32_t {
  none = 0,            ///< Open, finished normally, or stopped by the callback.
  limit_exceeded = 1,  ///< A line, an event or the stream went over its `SseLimits` value.
  invalid_utf8 = 2,    ///< Bytes that are not well-formed UTF-8, or a stream ending mid-character.
  misuse = 3,          ///< `feed`/`finish` called from the callback, or `feed` with no callback.
};

/// Turns the body of a `text/event-stream` response into events.
///
/// Create one framer per stream and give it the body bytes in order, in chunks of any size
/// (for example the pieces `Callbacks::on_body` delivers). Lines end with CR, LF or CRLF, even
/// when a CR and its LF arrive in different chunks; one leading byte order mark is dropped;
/// comment lines and fields other than "data", "event" and "id" are ignored; a blank line
/// delivers the event built so far. The text must be well-formed UTF-8: nothing is replaced,
/// the framer closes at the first bad byte instead. Any error, a callback that returns false
/// or throws, and `finish` close the framer for good; events delivered before stay delivered.
///
/// Thread safety: none. One framer is used by one thread at a time; the callback runs
/// synchronously inside `feed`, on the caller's thread.
class ORV_TRANSPORT_EXPORT SseFramer {
 public:
  /// Receives each complete event. Returns true to go on, false to close the framer without
  /// an error. It must not call `feed` or `finish` of the same framer (that closes it with
  /// `SseError::misuse`); an exception closes the framer and propagates out of `feed`.
  using EventHandler = std::function<bool(const SseFrame&)>;

  /// An open framer with the given limits.
  explicit SseFramer(SseLimits limits = {});

  /// Consumes `bytes` in order and calls `on_event` once for each event they complete, before
  /// returning. Returns true when every byte was consumed and the framer is still open; false
  /// when it is, or became, closed (an error, or the callback returned false). Bytes after the
  /// point where it closed are not looked at. On a closed framer, returns false at once and
  /// records nothing.
  bool feed(std::string_view bytes, const EventHandler& on_event);

  /// Ends the stream and closes the framer. An unterminated last line and an event not ended
  /// by a blank line are dropped undelivered; a stream ending inside a UTF-8 character records
  /// `SseError::invalid_utf8`. Does nothing on a closed framer.
  void finish();

  /// The first error recorded; `SseError::none` while none was.
  SseError error() const noexcept { return error_; }

  /// Whether the framer accepts no more bytes.
  bool closed() const noexcept { return closed_; }

 private:
  // Kept out of the shared library's symbol table, so that `feed` calls them directly and the
  // compiler may inline them.
  ORV_TRANSPORT_NO_EXPORT bool consume_byte(unsigned char b, const EventHandler& on_event);
  ORV_TRANSPORT_NO_EXPORT bool consume_scalar(std::string_view c, const EventHandler& on_event);
  ORV_TRANSPORT_NO_EXPORT bool process_line(std::string_view line, const EventHandler& on_event);
  ORV_TRANSPORT_NO_EXPORT bool dispatch(const EventHandler& on_event);
  ORV_TRANSPORT_NO_EXPORT bool fits_event(std::uint64_t a, std::uint64_t b,
                                          std::uint64_t c) const noexcept;
  ORV_TRANSPORT_NO_EXPORT bool fail(SseError e) noexcept;

  SseLimits limits_;
  SseError error_ = SseError::none;
  std::uint64_t total_bytes_ = 0;   // Bytes accepted by `feed` so far.
  std::string line_;                // The current line, without terminator.
  std::string data_;                // The current event's data.
  std::string event_type_;          // The current event's type.
  std::string last_id_;             // Carries over from event to event.
  std::array<char, 4> utf8_buf_{};  // The UTF-8 sequence being decoded...
  std::uint32_t utf8_len_ = 0;      // ...the bytes it holds so far...
  std::uint8_t utf8_state_ = 0;     // ...and the decoder's state (0: between characters).
  bool bom_pending_ = true;         // The next character is the stream's first.
  bool after_cr_ = false;           // The previous line ended with CR.
  bool has_data_ = false;           // The current event has had a "data" line.
  bool closed_ = false;
  bool feeding_ = false;  // Inside `feed`: the callback may not re-enter.
};

}  // namespace orv::transport
