// Follows a text/event-stream with SseFramer, printing events as they
// arrive, and shows back-pressure: when the main thread falls behind, the
// body callback pauses the exchange, and the main thread resumes it.
//
//   orv_example_event_stream http://127.0.0.1:8080/events [MAX_EVENTS]
//
// Stops (cancels the exchange) after MAX_EVENTS events when given.
#include <orv/transport.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>

namespace ot = orv::transport;

namespace {

// Body bytes travel from the I/O thread to main() through this queue.
struct Inbox {
  static constexpr std::size_t kHighWater = 4096;  // pause above this

  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool paused = false;
  bool done = false;
  ot::Result result;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: " << argv[0] << " URL [MAX_EVENTS]\n";
    return 2;
  }
  const long max_events = argc == 3 ? std::atol(argv[2]) : 0;

  Inbox inbox;  // declared first: it must outlive the engine's callbacks
  ot::Transport transport;

  ot::HttpRequest request;
  request.url = argv[1];
  request.headers.push_back({"Accept", "text/event-stream"});

  ot::Callbacks callbacks;
  callbacks.on_body = [&inbox](std::string_view piece) {
    std::lock_guard lock(inbox.mu);
    if (inbox.queued >= Inbox::kHighWater) {
      // Not consumed: the engine keeps this piece and hands it over again,
      // from its first byte, after Operation::resume().
      inbox.paused = true;
      return false;
    }
    inbox.chunks.emplace_back(piece);
    inbox.queued += piece.size();
    inbox.changed.notify_one();
    return true;
  };
  callbacks.on_complete = [&inbox](const ot::Result& r) {
    std::lock_guard lock(inbox.mu);
    inbox.result = r;
    inbox.done = true;
    inbox.changed.notify_one();
  };
  ot::Operation op = transport.start(std::move(request), std::move(callbacks));

  // Limits keep a misbehaving server from growing the framer's buffers.
  ot::SseLimits limits{};
  limits.max_line_bytes = 64 * 1024;
  limits.max_event_bytes = 1024 * 1024;
  limits.max_stream_bytes = UINT64_MAX;
  ot::SseFramer framer(limits);
  long events = 0;
  const auto print = [&](const ot::SseFrame& f) {
    ++events;
    std::cout << "event=" << f.event << " id=" << f.id << " data=" << f.data << std::endl;
    return max_events == 0 || events < max_events;  // false stops the framer
  };

  std::unique_lock lock(inbox.mu);
  while (true) {
    inbox.changed.wait(lock, [&] { return !inbox.chunks.empty() || inbox.done; });
    if (inbox.chunks.empty()) break;  // done, and everything consumed
    std::string chunk = std::move(inbox.chunks.front());
    inbox.chunks.pop_front();
    inbox.queued -= chunk.size();
    const bool resume = inbox.paused && inbox.queued < Inbox::kHighWater;
    if (resume) inbox.paused = false;
    lock.unlock();

    if (resume) op.resume();
    if (!framer.feed(chunk, print)) {
      op.cancel();  // an error, or enough events: stop the stream
      lock.lock();
      inbox.changed.wait(lock, [&] { return inbox.done; });
      break;
    }
    lock.lock();
  }
  lock.unlock();
  framer.finish();

  if (framer.error() != ot::SseError::none) {
    std::cerr << "the event stream was malformed or too large\n";
    return 1;
  }
  const ot::Result& r = inbox.result;
  const bool stopped_by_us = max_events != 0 && events >= max_events;
  if (r.status != ot::Status::ok && !stopped_by_us) {
    std::cerr << "failed: " << r.message << "\n";
    return 1;
  }
  std::cerr << events << " events\n";
  return 0;
}
