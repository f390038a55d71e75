// The engine takes an exchange up on its strand: it is refused, or admitted
// (its deadline armed) and sent to name resolution or straight to libcurl.
#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"

namespace orv::transport {

void TransportCore::begin(const std::shared_ptr<OperationState>& op) {
  if (op->finished) return;
  if (stopped || multi == nullptr) {
    finish(op, Status::cancelled, FailureKind::none, CURLE_OK, "transport stopped");
    return;
  }
  if (!op->setup_error.empty()) {
    finish(op, Status::failed, op->setup_failure, op->setup_curl_code, op->setup_error.c_str());
    return;
  }
  const auto deadline = op->request.deadline;
  constexpr auto no_deadline = std::chrono::steady_clock::time_point::max();
  // Read once: the deadline check and the exchange's queued time share it.
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) {
    finish(op, Status::deadline_exceeded, FailureKind::none, CURLE_OK,
           "deadline exceeded before start");
    return;
  }

  op->timings.queued = op->since_created(now);
  // An IP literal goes to libcurl in this same handler: libcurl's clock for
  // it starts here (a looked-up name moves it on to its resolution).
  op->curl_origin = op->timings.queued;

  // In `active` before anything can complete it, so every ending finds it.
  spare_active_nodes.assign(active, op.get(), op);
  count_set(counters.active, active.size());
  if (active.size() > in_flight_peak) on_new_in_flight_peak();

  if (deadline != no_deadline) arm_deadline(op);

  if (op->needs_resolve) {
    lookup(op);
  } else {
    add_to_multi(op);
  }
}

void TransportCore::on_new_in_flight_peak() {
  in_flight_peak = active.size();
  // Left to itself, libcurl sizes its cache from the handles in the multi
  // at the moment a connection is returned; when a batch of exchanges ends
  // before their successors are added, that dips below the connections in
  // use and libcurl closes ones the next exchanges would have reused. A
  // high-water mark never dips.
  if (options.connection_cache_size == 0 && multi != nullptr) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(in_flight_peak * 4));
  }
  spare_active_nodes.reserve(in_flight_peak);
  spare_reader_nodes.reserve(in_flight_peak);
}

void TransportCore::add_to_multi(const std::shared_ptr<OperationState>& op) {
  // During shutdown the exchange is still in `active`; shutdown ends it.
  if (op->finished || stopped || multi == nullptr) return;
  if (curl_multi_add_handle(multi, op->easy) != CURLM_OK) {
    finish(op, Status::failed, FailureKind::other, CURLE_OK, "curl_multi_add_handle failed");
    return;
  }
  op->in_multi = true;
  // libcurl now asks for a timeout through timer_cb, which drives the transfer.
}

}  // namespace orv::transport
