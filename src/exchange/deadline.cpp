// An exchange's deadline: a timer on the strand, armed at admission and
// cancelled when the exchange ends, whichever way it ends.
#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"

#include <asio/bind_executor.hpp>

namespace orv::transport {

void TransportCore::arm_deadline(const std::shared_ptr<OperationState>& op) {
  op->deadline_timer.emplace(io_context);
  op->deadline_timer->expires_at(op->request.deadline);
  op->deadline_timer->async_wait(asio::bind_executor(strand, [self = shared_from_this(),
                                                              op](const asio::error_code& ec) {
    // A cancelled wait means finish() already ran (or the timer was replaced).
    if (ec) return;
    self->finish(op, Status::deadline_exceeded, FailureKind::none, CURLE_OK, "deadline exceeded");
  }));
}

void TransportCore::cancel_deadline(OperationState& op) noexcept {
  if (!op.deadline_timer) return;
  op.deadline_timer->cancel();  // its handler then sees the cancellation and does nothing
  op.deadline_timer.reset();
}

}  // namespace orv::transport
