// Every exchange ends in exactly one finish() that does any work; libcurl's
// outcomes are classified here, strictly.
#include "core/transport_core.hpp"
#include "exchange/curl_failure_kind.hpp"
#include "exchange/operation_state.hpp"

#include <iterator>

namespace orv::transport {

namespace {

HttpVersion from_curl_version(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0:
      return HttpVersion::http1_0;
    case CURL_HTTP_VERSION_1_1:
      return HttpVersion::http1_1;
    case CURL_HTTP_VERSION_2_0:
      return HttpVersion::http2;
    case CURL_HTTP_VERSION_3:
      return HttpVersion::http3;
    default:
      return HttpVersion::none;
  }
}

// One of libcurl's stage times (microseconds from when it got the
// transfer) on the exchange's own origin; 0 stays "not reached".
std::chrono::nanoseconds curl_stage(const OperationState& op, CURLINFO info) {
  curl_off_t us = 0;
  curl_easy_getinfo(op.easy, info, &us);
  if (us <= 0) return std::chrono::nanoseconds{0};
  return op.curl_origin + std::chrono::microseconds(us);
}

// libcurl starts its clock a little after the engine hands it the transfer,
// so its stages can read slightly early next to the engine's own: each stage
// reached is made at least the one before it.
void keep_in_order(Timings& t, std::chrono::nanoseconds elapsed) {
  std::chrono::nanoseconds* const stages[] = {&t.queued,   &t.resolved,     &t.connected,
                                              &t.tls_done, &t.request_sent, &t.first_byte,
                                              &t.head,     &t.done};
  std::chrono::nanoseconds last{0};
  for (std::chrono::nanoseconds* stage : stages) {
    if (stage->count() == 0) continue;
    if (*stage < last) *stage = last;
    last = *stage;
  }
  if (t.done > elapsed) t.done = elapsed;
}

// Read while the exchange still has its easy handle; every target is preset
// to 0 so a failing query leaves 0.
Result build_result(const OperationState& op, Status status, FailureKind failure, CURLcode code,
                    const char* message, std::chrono::steady_clock::time_point now,
                    std::int64_t& request_bytes) {
  Result r;
  r.status = status;
  r.failure = failure;
  r.curl_code = code;
  r.message = message != nullptr ? message : "";
  r.attempt.head_received = op.head_done;
  r.attempt.extra_attempts = op.attempts >= 2 ? op.attempts - 1 : 0;
  r.attempt.http_version = op.head.version;
  r.elapsed = op.since_created(now);
  r.timings = op.timings;
  r.timings.done = r.elapsed;
  if (op.paused) r.timings.paused += op.paused_for(now);
  if (op.easy != nullptr) {
    long response_code = 0;
    curl_easy_getinfo(op.easy, CURLINFO_RESPONSE_CODE, &response_code);
    r.http_status = static_cast<std::int32_t>(response_code);
    // libcurl counts only request body bytes as uploaded: without a body
    // there is nothing to ask.
    curl_off_t uploaded = 0;
    if (!op.request.body.empty()) curl_easy_getinfo(op.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    r.attempt.bytes_sent = static_cast<std::int64_t>(uploaded);
    long request_head = 0;
    curl_easy_getinfo(op.easy, CURLINFO_REQUEST_SIZE, &request_head);
    request_bytes = r.attempt.bytes_sent + request_head;
    r.attempt.reused_connection = op.reused_connection;

    // Nothing was connected or negotiated for an exchange on a reused
    // connection, whatever libcurl's clock says.
    Timings& t = r.timings;
    if (!op.reused_connection) {
      t.connected = curl_stage(op, CURLINFO_CONNECT_TIME_T);
      t.tls_done = curl_stage(op, CURLINFO_APPCONNECT_TIME_T);
    }
    t.request_sent = curl_stage(op, CURLINFO_PRETRANSFER_TIME_T);
    t.first_byte = curl_stage(op, CURLINFO_STARTTRANSFER_TIME_T);
    if (op.transfer_done) {
      const std::chrono::nanoseconds total = curl_stage(op, CURLINFO_TOTAL_TIME_T);
      if (total.count() != 0) t.done = total;
    }

    if (op.response_started) {
      r.attempt.stage = AttemptStage::response_started;
    } else if (op.attempts > 0 || t.request_sent.count() > 0) {
      r.attempt.stage = AttemptStage::request_started;
    } else if (t.connected.count() > 0) {
      r.attempt.stage = AttemptStage::connected;
    } else {
      curl_off_t namelookup = 0;
      curl_easy_getinfo(op.easy, CURLINFO_NAMELOOKUP_TIME_T, &namelookup);
      if (namelookup > 0) r.attempt.stage = AttemptStage::resolved;
    }
    if (r.attempt.http_version == HttpVersion::none) {
      long version = 0;
      curl_easy_getinfo(op.easy, CURLINFO_HTTP_VERSION, &version);
      r.attempt.http_version = from_curl_version(version);
    }
  }
  keep_in_order(r.timings, r.elapsed);
  return r;
}

}  // namespace

void TransportCore::check_multi_info() {
  int pending = 0;
  while (multi != nullptr) {
    CURLMsg* msg = curl_multi_info_read(multi, &pending);
    if (msg == nullptr) break;
    if (msg->msg != CURLMSG_DONE) continue;
    char* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    const auto it = active.find(reinterpret_cast<OperationState*>(priv));
    if (it == active.end()) continue;  // already finished
    std::shared_ptr<OperationState> op = it->second;
    op->transfer_done = true;
    // finish() removes the handle from the multi handle; libcurl allows
    // that while its messages are being read.
    complete_from_curl(op, msg->data.result);
  }
}

void TransportCore::complete_from_curl(const std::shared_ptr<OperationState>& op, CURLcode code) {
  // Body bytes refused before the final head end the transfer with a write
  // error; what went wrong is the missing head, not the receiving.
  if (op->body_before_head || (code == CURLE_OK && !op->head_done)) {
    finish(op, Status::failed, FailureKind::protocol, CURLE_OK, "response ended without a head");
    return;
  }
  if (code == CURLE_OK) {
    if (op->request.http_version == VersionPolicy::http3_only &&
        op->head.version != HttpVersion::http3) {
      finish(op, Status::failed, FailureKind::protocol, CURLE_UNSUPPORTED_PROTOCOL,
             "HTTP/3-only exchange did not negotiate HTTP/3");
    } else if (op->head.framing == BodyFraming::close_delimited) {
      // A close can be a truncation the peer never announced: not a normal end.
      finish(op, Status::failed, FailureKind::truncated, CURLE_OK,
             "body delimited only by connection close is not a normal end");
    } else {
      finish(op, Status::ok, FailureKind::none, CURLE_OK, "");
    }
    return;
  }
  const EndFlags flags{op->head_done, op->in_head, op->head_too_large, op->callback_threw,
                       op->retry_refused};
  finish(op, Status::failed, failure_kind_for(code, flags), code, curl_easy_strerror(code));
}

void TransportCore::finish_all(Status status, FailureKind failure, CURLcode code,
                               const char* message) {
  // finish() erases from `active`, so walk a copy.
  std::vector<std::shared_ptr<OperationState>> open;
  open.reserve(active.size());
  for (const auto& entry : active) open.push_back(entry.second);
  for (const auto& op : open) finish(op, status, failure, code, message);
}

// `op` by value: callers often pass the `active` entry that finish() erases.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void TransportCore::finish(std::shared_ptr<OperationState> op, Status status, FailureKind failure,
                           CURLcode code, const char* message) {
  // The single gate: set before anything below can call out.
  if (op->finished) return;
  op->finished = true;

  cancel_deadline(*op);

  std::int64_t request_bytes = 0;
  // Stored at once, without the lock: joiners read it only once they see
  // `done`, which is set under the lock below, after the last write.
  op->result = build_result(*op, status, failure, code, message, std::chrono::steady_clock::now(),
                            request_bytes);
  count_up(counters.bytes_sent, static_cast<std::uint64_t>(request_bytes));
  if (op->paused) count_down(counters.paused);

  if (op->in_multi && multi != nullptr) {
    if (op->paused) {
      // libcurl (7.88) frees the bytes a paused transfer holds back only
      // when no other transfer shares its connection, as one on HTTP/2
      // usually does: take them now; write_cb drops them, as the exchange
      // has ended.
      op->paused = false;
      curl_easy_pause(op->easy, CURLPAUSE_CONT);
    }
    // libcurl may call socket_cb (CURL_POLL_REMOVE) from inside this call.
    curl_multi_remove_handle(multi, op->easy);
    op->in_multi = false;
  }
  op->release_curl();
  if (op->needs_resolve) withdraw_waiter(*op);
  if (op->read_socket != no_socket) {
    const auto it = socket_readers.find(op->read_socket);
    if (it != socket_readers.end() && it->second == op.get()) {
      spare_reader_nodes.erase(socket_readers, it);
    }
  }
  note_resume(*op);  // a socket whose reading was withheld for this exchange is released
  if (const auto it = active.find(op.get()); it != active.end()) {
    spare_active_nodes.erase(active, it);
  }
  count_set(counters.active, active.size());
  if (const auto index = static_cast<std::size_t>(status); index < std::size(counters.completed)) {
    count_up(counters.completed[index]);
  }

  if (op->callbacks.on_complete) {
    try {
      // Read by joiners only once `done` is set below: nothing writes it
      // while the callback reads it.
      op->callbacks.on_complete(op->result);
    } catch (...) {
      // The host's completion callback may not fail the engine.
    }
  }
  // Released only after joiners are woken, and never while one runs.
  Callbacks released = std::move(op->callbacks);
  op->callbacks = Callbacks{};
  {
    std::lock_guard<std::mutex> lock(op->mutex);
    op->done = true;
  }
  op->done_cv.notify_all();
}

}  // namespace orv::transport
