#pragma once

#include <orv/transport/response.hpp>
#include <orv/transport/result.hpp>

#include <functional>
#include <string_view>

namespace orv::transport {

/// The host's three functions for one exchange; each may be empty.
///
/// All three run on an I/O thread of the `Transport`, one at a time for the
/// whole engine: they must not block (a blocking callback holds up every
/// exchange of that engine), and `Operation::join` refuses to wait there.
/// They may call `Transport::start`, `Operation::cancel`/`resume`, and may
/// even destroy the `Transport`.
///
/// @par Thread safety
/// @e Distinct @e objects: Safe.@n
/// @e Shared @e objects: Unsafe. A plain value until `Transport::start` takes
/// it; after that only the engine touches it, and calls its functions one at
/// a time.
struct Callbacks {
  /// Called once with the final response head. Throwing fails the exchange
  /// with `FailureKind::callback_failed`.
  std::function<void(const ResponseHead&)> on_head;
  /// Called with each piece of the body, a view valid only during the call,
  /// and never before `on_head`: bytes that come before a final head (after
  /// a 101, say) fail the exchange with "response ended without a head".
  /// Return false to pause the exchange: the piece counts as not consumed
  /// and is delivered again, from its first byte, after `Operation::resume`.
  /// On HTTP/2 with libcurl 7.88, a paused exchange can hold up the other
  /// streams of its connection once libcurl's buffer for it is full, until
  /// it is resumed: resume soon, or cancel.
  /// Empty: the body is accepted and dropped. Throwing fails the exchange
  /// with `FailureKind::callback_failed`.
  std::function<bool(std::string_view)> on_body;
  /// Called exactly once with the final `Result`, before any
  /// `Operation::join` returns it. Exceptions are ignored. The engine
  /// releases all three callables after it returns.
  std::function<void(const Result&)> on_complete;
};

}  // namespace orv::transport
