#pragma once

// The counters behind Transport::statistics: written as the engine goes,
// read from any thread without a lock.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orv::transport {

using Counter = std::atomic<std::uint64_t>;

/// Adds to a counter that only one thread at a time writes (the strand, or
/// a resolver worker under the pool's lock): a plain load and store, no
/// locked instruction on the hot path. Readers see every value whole.
inline void count_up(Counter& c, std::uint64_t n = 1) noexcept {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

inline void count_down(Counter& c) noexcept {
  c.store(c.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

inline void count_set(Counter& c, std::size_t value) noexcept {
  c.store(static_cast<std::uint64_t>(value), std::memory_order_relaxed);
}

struct EngineCounters {
  Counter started{0};  // written by any host thread: fetch_add
  Counter active{0};
  Counter completed[4];  // by Status value; value-initialised
  Counter paused{0};
  Counter socket_watches{0};
  Counter name_cache_entries{0};
  Counter name_cache_hits{0};
  Counter name_cache_misses{0};
  Counter name_lookups_joined{0};
  Counter bytes_received{0};
  Counter bytes_sent{0};
};

}  // namespace orv::transport
