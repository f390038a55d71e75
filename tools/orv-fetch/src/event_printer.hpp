#pragma once

// --sse: a body fed through the event-stream framer, one JSON line per event.

#include "output.hpp"

#include <orv/transport/sse.hpp>

#include <cstdint>
#include <string_view>

namespace orv_fetch {

class EventPrinter {
 public:
  explicit EventPrinter(Sink& out);

  /// Feeds body bytes in order, printing (and flushing) each complete event.
  /// False once the stream must stop: the framer closed with an error, or
  /// writing failed (see `out.ok()`).
  bool feed(std::string_view bytes);
  /// Ends the stream. False if the framer reports an error, such as a body
  /// that ended inside a UTF-8 sequence.
  bool finish();
  /// The framer's error as "name: explanation"; empty when there is none.
  [[nodiscard]] std::string framer_error() const;
  [[nodiscard]] std::uint64_t events() const { return events_; }

 private:
  orv::transport::SseFramer framer_;
  Sink& out_;
  std::uint64_t events_ = 0;
};

}  // namespace orv_fetch
