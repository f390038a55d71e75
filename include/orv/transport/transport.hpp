#pragma once

#include <orv/transport/callbacks.hpp>
#include <orv/transport/export.hpp>
#include <orv/transport/operation.hpp>
#include <orv/transport/options.hpp>
#include <orv/transport/request.hpp>
#include <orv/transport/runtime_info.hpp>
#include <orv/transport/statistics.hpp>

#include <cstdint>
#include <memory>

namespace orv::transport {

struct TransportCore;

/// An HTTP client engine: its own event loop, I/O threads, libcurl multi
/// handle, connection pool and name cache. Build one and start any number of
/// exchanges on it.
///
/// @par Thread safety
/// @e Distinct @e objects: Safe.@n
/// @e Shared @e objects: Safe for `start`, `io_threads`, `runtime_info` and
/// `statistics`,
/// from any thread at once, including from inside callbacks; destroying the
/// `Transport` must not race with a `start` on it. Callbacks of its
/// exchanges run on its I/O threads, one at a time.
class ORV_TRANSPORT_EXPORT Transport {
 public:
  /// Starts the engine. Throws `std::runtime_error` ("curl_global_init
  /// failed", "libcurl 7.88.0 or newer is required", "curl_multi_init
  /// failed", and on Windows "WSAStartup failed" or "Winsock 2.2 is
  /// required") or `std::system_error` when a thread cannot be started;
  /// nothing keeps running then. The only throwing member of the library.
  explicit Transport(TransportOptions options = {});

  /// Stops the engine: every exchange still open ends with
  /// `Status::cancelled` and "transport shutdown". From a host thread this
  /// returns after every such `on_complete` has run and the I/O threads have
  /// exited. From inside a callback it returns at once: no exchange is taken
  /// up or sent any more, the open ones end once the current callback has
  /// returned, and a separate thread joins the I/O threads.
  ~Transport();

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  Transport(Transport&&) = delete;
  Transport& operator=(Transport&&) = delete;

  /// Starts one exchange and returns its handle at once; never blocks on
  /// the network and never throws for a bad request (that ends the exchange
  /// with a failed `Result`). Only allocation failure throws, and then no
  /// exchange exists.
  [[nodiscard]] Operation start(HttpRequest request, Callbacks callbacks = {});

  /// Number of I/O threads running (`TransportOptions::io_threads`, at
  /// least one).
  [[nodiscard]] std::uint32_t io_threads() const noexcept;

  /// Facts about the linked libcurl.
  [[nodiscard]] RuntimeInfo runtime_info() const;

  /// A snapshot of the engine's counters. Cheap (a few dozen relaxed atomic
  /// loads, no lock, nothing posted), callable from any thread, inside
  /// callbacks too, as often as wanted.
  [[nodiscard]] Statistics statistics() const noexcept;

 private:
  friend struct TransportAccess;  // engine internals, for the library's own tests

  std::shared_ptr<TransportCore> core;
};

}  // namespace orv::transport
