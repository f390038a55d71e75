#pragma once

#include <orv/transport/status.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace orv::transport {

/// What an engine is doing and has done, as returned by
/// `Transport::statistics`. A plain value: a snapshot of counters the
/// engine keeps as it goes. The counters are read one by one, not under a
/// lock, so a snapshot taken while exchanges run may be mid-way through one
/// change (an exchange counted as completed but still active, say); once
/// the engine is idle the figures agree.
///
/// @par Thread safety
/// @e Distinct @e objects: Safe.@n
/// @e Shared @e objects: Unsafe. A plain value: several threads may read one
/// at once, but none may while another writes it.
struct Statistics {
  /// Exchanges handed to `Transport::start`, including those refused at once.
  std::uint64_t exchanges_started = 0;
  /// Exchanges admitted and not yet ended: resolving, waiting or transferring.
  std::uint64_t exchanges_active = 0;
  /// Exchanges ended, by outcome: indexed by the value of `Status`
  /// (`completed[static_cast<std::size_t>(Status::ok)]`).
  std::array<std::uint64_t, 4> completed{};
  /// Exchanges whose body the host has paused and not yet resumed.
  std::uint64_t exchanges_paused = 0;

  /// Sockets the engine watches for libcurl now.
  std::uint64_t socket_watches = 0;

  /// Host names in the engine's name cache (stale ones included until swept).
  std::uint64_t name_cache_entries = 0;
  /// Exchanges served from the name cache.
  std::uint64_t name_cache_hits = 0;
  /// Exchanges that started a resolution (no entry, or a stale one).
  std::uint64_t name_cache_misses = 0;
  /// Exchanges that joined a resolution another exchange had started.
  std::uint64_t name_lookups_joined = 0;

  /// Resolutions waiting for a resolver thread.
  std::uint64_t resolver_jobs_queued = 0;
  /// Resolutions a resolver thread is running now.
  std::uint64_t resolver_jobs_running = 0;

  /// Response bytes libcurl handed over: head lines and body bytes, after
  /// the protocol's framing and TLS are taken off.
  std::uint64_t bytes_received = 0;
  /// Request bytes sent, head and body, counted when each exchange ends.
  std::uint64_t bytes_sent = 0;
};

}  // namespace orv::transport
