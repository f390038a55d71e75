#include "event_printer.hpp"

#include "json.hpp"

#include <cstdint>
#include <string>

namespace orv_fetch {
namespace {

namespace ot = orv::transport;

ot::SseLimits limits() {
  // Generous for a command-line viewer, but bounded so that a server that
  // never ends a line cannot make the framer grow without end.
  ot::SseLimits l{};
  l.max_line_bytes = std::uint64_t{1} << 20;
  l.max_event_bytes = std::uint64_t{8} << 20;
  l.max_stream_bytes = UINT64_MAX;
  return l;
}

}  // namespace

EventPrinter::EventPrinter(Sink& out) : framer_(limits()), out_(out) {}

bool EventPrinter::feed(std::string_view bytes) {
  return framer_.feed(bytes, [this](const ot::SseFrame& f) {
    ++events_;
    const std::string line = event_json(f.event, f.data, f.id) + "\n";
    // Returning false stops the framer: the reader is gone.
    return out_.write(line) && out_.flush();
  });
}

bool EventPrinter::finish() {
  framer_.finish();
  return framer_.error() == ot::SseError::none;
}

std::string EventPrinter::framer_error() const {
  const ot::SseError error = framer_.error();
  std::string_view what;
  switch (error) {
    case ot::SseError::none:
      return {};
    case ot::SseError::limit_exceeded:
      what = "a line, an event or the stream exceeded its size limit";
      break;
    case ot::SseError::invalid_utf8:
      what = "the stream is not valid UTF-8";
      break;
    case ot::SseError::misuse:
      what = "the framer was used wrongly";
      break;
  }
  if (what.empty()) return "unknown framer error";
  return std::string(ot::to_string(error)) + ": " + std::string(what);
}

}  // namespace orv_fetch
