// Every exchange ends in exactly one finish() that does any work; libcurl's
// outcomes are classified here, strictly.
#include "core/transport_core.hpp"
#include "exchange/curl_code_kind.hpp"
#include "exchange/operation_state.hpp"

namespace orv::transport {

namespace {

HttpVersion from_curl_version(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return HttpVersion::http1_0;
    case CURL_HTTP_VERSION_1_1: return HttpVersion::http1_1;
    case CURL_HTTP_VERSION_2_0: return HttpVersion::http2;
    case CURL_HTTP_VERSION_3: return HttpVersion::http3;
    default: return HttpVersion::none;
  }
}

// Read while the exchange still has its easy handle; every target is preset
// to 0 so a failing query leaves 0.
Result build_result(const OperationState& op, Status status, FailureKind failure, CURLcode code,
                    const char* message) {
  Result r;
  r.status = status;
  r.failure = failure;
  r.curl_code = code;
  r.message = message != nullptr ? message : "";
  r.attempt.head_received = op.head_done;
  r.attempt.extra_attempts = op.attempts >= 2 ? op.attempts - 1 : 0;
  r.attempt.http_version = op.head.version;
  if (op.easy != nullptr) {
    long response_code = 0;
    curl_easy_getinfo(op.easy, CURLINFO_RESPONSE_CODE, &response_code);
    r.http_status = static_cast<std::int32_t>(response_code);
    curl_off_t uploaded = 0;
    curl_easy_getinfo(op.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    r.attempt.bytes_sent = static_cast<std::int64_t>(uploaded);
    r.attempt.reused_connection = op.reused_connection;
    if (op.response_started) {
      r.attempt.stage = AttemptStage::response_started;
    } else {
      curl_off_t pretransfer = 0;
      curl_off_t connect = 0;
      curl_off_t namelookup = 0;
      curl_easy_getinfo(op.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      curl_easy_getinfo(op.easy, CURLINFO_CONNECT_TIME_T, &connect);
      curl_easy_getinfo(op.easy, CURLINFO_NAMELOOKUP_TIME_T, &namelookup);
      if (op.attempts > 0 || pretransfer > 0) {
        r.attempt.stage = AttemptStage::request_started;
      } else if (connect > 0) {
        r.attempt.stage = AttemptStage::connected;
      } else if (namelookup > 0) {
        r.attempt.stage = AttemptStage::resolved;
      }
    }
    if (r.attempt.http_version == HttpVersion::none) {
      long version = 0;
      curl_easy_getinfo(op.easy, CURLINFO_HTTP_VERSION, &version);
      r.attempt.http_version = from_curl_version(version);
    }
  }
  r.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - op.created);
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

void TransportCore::finish(std::shared_ptr<OperationState> op, Status status, FailureKind failure,
                           CURLcode code, const char* message) {
  // The single gate: set before anything below can call out.
  if (op->finished) return;
  op->finished = true;

  if (op->deadline_timer) {
    op->deadline_timer->cancel();  // its handler then sees the cancellation and does nothing
    op->deadline_timer.reset();
  }

  Result result = build_result(*op, status, failure, code, message);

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
    if (it != socket_readers.end() && it->second == op.get()) socket_readers.erase(it);
  }
  note_resume(*op);  // a socket whose reading was withheld for this exchange is released
  active.erase(op.get());

  {
    std::lock_guard<std::mutex> lock(op->mutex);
    op->result = result;
  }
  if (op->callbacks.on_complete) {
    try {
      op->callbacks.on_complete(result);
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
