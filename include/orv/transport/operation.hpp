#pragma once

#include <orv/transport/export.hpp>
#include <orv/transport/result.hpp>

#include <memory>

namespace orv::transport {

struct OperationState;
class Transport;

/// The host's handle to one exchange, returned by `Transport::start`.
///
/// Move-only. Dropping (or move-assigning over) a handle that still refers
/// to an exchange cancels it; `detach()` first to let it run on.
///
/// `cancel` and `resume` only post to the engine and return at once; none of
/// the members throws except `join` (only for a system error of the standard
/// library's mutex).
///
/// @par Thread safety
/// @e Distinct @e objects: Safe, also while the engine runs the exchange.@n
/// @e Shared @e objects: Unsafe: one handle must not be used from two threads
/// at once.
class ORV_TRANSPORT_EXPORT Operation {
 public:
  /// Takes `other`'s exchange; `other` becomes empty.
  Operation(Operation&& other) noexcept;
  /// Cancels the exchange this handle held (if any), then takes `other`'s.
  Operation& operator=(Operation&& other) noexcept;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  /// Cancels the exchange if the handle still refers to one.
  ~Operation();

  /// Asks the engine to end the exchange with `Status::cancelled`
  /// ("cancelled"). Does nothing on an empty handle, after the end, or
  /// once the `Transport` is gone.
  void cancel() noexcept;

  /// Lets the exchange run on without a handle; it still calls
  /// `on_complete`. The handle becomes empty.
  void detach() noexcept;

  /// Asks the engine to resume a body that `on_body` paused. Does nothing
  /// if the exchange is not paused.
  void resume() noexcept;

  /// Blocks until the exchange has ended and `on_complete` has returned,
  /// then returns a copy of its `Result` (the same one `on_complete` saw).
  /// Never throws for misuse: on an empty handle it returns at once with
  /// `FailureKind::usage` and "join() on an empty handle"; on an I/O thread
  /// (inside a callback) with "join() called from an I/O thread".
  [[nodiscard]] Result join();

  /// True while the handle refers to an exchange.
  [[nodiscard]] bool attached() const noexcept { return state != nullptr; }

 private:
  friend class Transport;
  explicit Operation(std::shared_ptr<OperationState> s) noexcept;

  std::shared_ptr<OperationState> state;
};

}  // namespace orv::transport
