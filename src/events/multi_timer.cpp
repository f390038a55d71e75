// libcurl's single timeout for the whole multi handle, carried on one
// event-loop timer; the timeout action always runs on the strand.
#include "core/transport_core.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

namespace orv::transport {

int TransportCore::timer_cb(CURLM*, long timeout_ms, void* clientp) {
  auto* self = static_cast<TransportCore*>(clientp);
  try {
    self->set_timer(timeout_ms);
  } catch (...) {
    // Nothing may escape into libcurl. Without its timer the transfers
    // could stall, so treat this like a failure of the readiness machinery.
    try {
      self->fail_watches_later();
    } catch (...) {
    }
  }
  return 0;
}

void TransportCore::set_timer(long timeout_ms) {
  // A cancelled wait completes later with an error, and its handler then
  // does nothing.
  multi_timer.cancel();
  if (timeout_ms < 0) return;
  if (timeout_ms == 0) {
    // One queued handler serves every zero timeout asked for before it
    // runs: it acts on whatever is due at that moment, later requests
    // included. The flag is cleared before acting, so a zero timeout asked
    // for from inside that action queues the next handler.
    if (timeout_queued) return;
    // Queued, never run here: we are inside a libcurl call, which must not
    // be re-entered.
    asio::post(strand, [self = shared_from_this()] {
      self->timeout_queued = false;
      self->on_timeout();
    });
    timeout_queued = true;  // only once posted: a throwing post leaves none queued
    return;
  }
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto delay = std::chrono::milliseconds(timeout_ms);
  // Saturate instead of overflowing the clock. Compared in milliseconds: a
  // 64-bit `long` of them may have no representation in the clock's ticks.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
  const auto expiry = delay < room ? now + std::chrono::duration_cast<clock::duration>(delay)
                                   : clock::time_point::max();
  multi_timer.expires_at(expiry);
  multi_timer.async_wait(
      asio::bind_executor(strand, [self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->on_timeout();
      }));
}

void TransportCore::on_timeout() {
  if (multi == nullptr) return;  // shut down: handlers that outlive it end here
  int running = 0;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  check_multi_info();
}

}  // namespace orv::transport
