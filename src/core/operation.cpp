/*
 * The host's handle to one exchange. cancel and resume never touch engine state themselves: they
 * post to the engine's strand, where finish and resume run beside every other engine handler. join
 * instead waits on the exchange's own mutex and condition variable until the engine marks it done.
 * Moving into or destroying a handle that still holds an exchange cancels that exchange, while
 * detach only drops the reference.
 */
#include <orv/transport/operation.hpp>

#include <orv/transport/io_thread.hpp>

#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"

#include <asio/post.hpp>

namespace orv::transport {

namespace {

Result usage_result(const char* message) {
  Result r;
  r.status = Status::failed;
  r.failure = FailureKind::usage;
  r.message = message;
  return r;
}

// Posts `action` to the exchange's engine with a weak engine reference; does
// nothing when the engine is gone. Never throws: a post that fails is lost.
template <typename Action>
void post_to_engine(const std::shared_ptr<OperationState>& state, Action action) noexcept {
  if (!state) return;
  try {
    std::shared_ptr<TransportCore> engine = state->core.lock();
    if (!engine) return;  // an engine is destroyed only after shutdown ended every exchange
    // The handler holds only a weak engine reference, so a queued action never keeps the engine
    // alive; if the engine has gone by the time it runs, the action is skipped.
    asio::post(engine->strand, [weak = std::weak_ptr<TransportCore>(engine), state, action]() {
      if (const auto e = weak.lock()) action(*e, state);
    });
  } catch (...) {
  }
}

}  // namespace

Operation::Operation(std::shared_ptr<OperationState> s) noexcept : state(std::move(s)) {}

Operation::Operation(Operation&& other) noexcept : state(std::move(other.state)) {}

Operation& Operation::operator=(Operation&& other) noexcept {
  if (this == &other) return *this;
  if (state) cancel();
  state = std::move(other.state);
  return *this;
}

Operation::~Operation() {
  if (state) cancel();
}

void Operation::cancel() noexcept {
  post_to_engine(state, [](TransportCore& engine, const std::shared_ptr<OperationState>& op) {
    engine.finish(op, Status::cancelled, FailureKind::none, CURLE_OK, "cancelled");
  });
}

void Operation::resume() noexcept {
  post_to_engine(state, [](TransportCore& engine, const std::shared_ptr<OperationState>& op) {
    engine.resume(op);
  });
}

void Operation::detach() noexcept { state.reset(); }

Result Operation::join() {
  const std::shared_ptr<OperationState> s = state;
  if (!s) return usage_result("join() on an empty handle");
  // I/O threads run the event loop that sets `done`, so waiting on one could stall that very work;
  // such a call gets a usage Result instead.
  if (on_io_thread()) return usage_result("join() called from an I/O thread");
  std::unique_lock<std::mutex> lock(s->mutex);
  s->done_cv.wait(lock, [&s] { return s->done; });
  return s->result;
}

}  // namespace orv::transport
