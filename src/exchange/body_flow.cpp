// Body delivery with back-pressure: pause when the host refuses bytes,
// resume when it asks for more.
#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"

#include <string_view>

namespace orv::transport {

std::size_t OperationState::write_cb(char* ptr, std::size_t size, std::size_t nmemb,
                                     void* userdata) {
  OperationState& op = *static_cast<OperationState*>(userdata);
  const std::size_t n = size * nmemb;
  if (op.finished) return n;  // held-back bytes taken off libcurl by finish()
  if (!op.head_done) {
    // libcurl passes on whatever follows a head it took as final (a 101, or
    // one whose status line this parser does not accept) as body; the host
    // never gets body bytes without their head.
    if (n == 0) return 0;
    op.body_before_head = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!op.callbacks.on_body) {
    if (op.core_raw != nullptr) count_up(op.core_raw->counters.bytes_received, n);
    return n;
  }
  bool accepted = false;
  try {
    accepted = op.callbacks.on_body(std::string_view(ptr, n));
  } catch (...) {
    op.callback_threw = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (accepted) {
    // Refused bytes count when they come again.
    if (op.core_raw != nullptr) count_up(op.core_raw->counters.bytes_received, n);
    return n;
  }
  // libcurl keeps the refused bytes and delivers them again after resume.
  op.paused = true;
  op.paused_since = std::chrono::steady_clock::now();
  if (op.core_raw != nullptr) {
    count_up(op.core_raw->counters.paused);
    op.core_raw->note_pause(op);
  }
  return CURL_WRITEFUNC_PAUSE;
}

void TransportCore::note_pause(OperationState& op) {
  // HTTP/2 and HTTP/3 multiplex other streams on the socket: keep it watched.
  if (op.head.version != HttpVersion::http1_0 && op.head.version != HttpVersion::http1_1) return;
  if (op.read_socket == no_socket || op.suppressing_read) return;
  op.suppressing_read = true;
  read_suppressed_sockets.insert(op.read_socket);
  rearm_socket(op.read_socket);
}

void TransportCore::note_resume(OperationState& op) {
  if (!op.suppressing_read) return;
  op.suppressing_read = false;
  read_suppressed_sockets.erase(op.read_socket);
  rearm_socket(op.read_socket);
}

void TransportCore::resume(const std::shared_ptr<OperationState>& op) {
  if (op->finished || !op->paused || multi == nullptr) return;
  op->paused = false;
  op->timings.paused += op->paused_for(std::chrono::steady_clock::now());
  count_down(counters.paused);
  note_resume(*op);
  // libcurl may deliver the kept bytes from inside this call, and the host
  // may pause again there.
  const CURLcode rc = curl_easy_pause(op->easy, CURLPAUSE_CONT);
  if (rc != CURLE_OK) {
    complete_from_curl(op, rc);
    return;
  }
  on_timeout();
}

}  // namespace orv::transport
