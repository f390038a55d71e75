#pragma once

#include <orv/transport/export.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orv::transport {

/// A name resolver: takes a host name (lower-cased, without port; never an
/// IP literal) and returns the addresses to connect to, in order of
/// preference: IPv4 dotted-decimal, IPv6 bare or in brackets. An empty list,
/// or an exception, means the name did not resolve.
///
/// Runs on the engine's resolver threads, possibly several calls at once,
/// so it must be safe to call concurrently. It may block.
using Resolver = std::function<std::vector<std::string>(const std::string&)>;

/// The built-in resolver, the one an empty `TransportOptions::resolver`
/// selects: the system's getaddrinfo, addresses in its order, IPv6 ones in
/// brackets, each address once; the empty list when the name does not
/// resolve. Throws only `std::bad_alloc`.
///
/// Exported so that a host's `Resolver` can wrap it: apply a policy (a fixed
/// table, a deny list), log, or fall back to it. Safe to call concurrently.
/// On Windows, Windows Sockets must be started; inside a `Resolver` the
/// engine keeps it started.
ORV_TRANSPORT_EXPORT std::vector<std::string> system_resolver(const std::string& host);

/// The configuration of one `Transport`, taken by value when it is built. A
/// default-built value is usable.
///
/// @par Thread safety
/// @e Distinct @e objects: Safe.@n
/// @e Shared @e objects: Unsafe. A plain value: several threads may read one
/// at once, but none may while another writes it.
struct TransportOptions {
  /// I/O threads running the event loop; 0 and 1 both give one. They take
  /// turns: every handler of an engine runs on its strand, one at a time, so
  /// one thread runs the loop and more add no throughput.
  std::uint32_t io_threads = 1;
  /// Above zero: at most this many connections per host. Zero or below:
  /// libcurl's default (no limit).
  std::int32_t max_host_connections = 0;
  /// Idle connections kept open for reuse once their exchange has ended.
  /// Zero: four times the most exchanges this `Transport` has had in flight
  /// at once, so a steady load finds every connection it needs again.
  /// Above zero: at most this many.
  std::uint32_t connection_cache_size = 0;
  /// Most bytes of response header lines (every head of one exchange,
  /// interim heads and line ends included) accepted before the exchange
  /// fails with `FailureKind::head_too_large`.
  std::uint64_t max_header_bytes = std::uint64_t{256} * 1024;
  /// Resolver threads, started on the first name that needs resolving;
  /// 0 and 1 both give one.
  std::uint32_t resolver_threads = 2;
  /// Seconds a successful resolution stays cached; 0 or below caches
  /// nothing for later exchanges.
  std::int64_t dns_ttl_seconds = 60;
  /// The host's resolver; empty selects the built-in one (getaddrinfo).
  Resolver resolver;
};

}  // namespace orv::transport
