#include <orv/transport/transport.hpp>

#include <orv/transport/io_thread.hpp>

#include "core/transport_core.hpp"
#include "dns/resolver_pool.hpp"
#include "exchange/operation_state.hpp"

#include <asio/post.hpp>

#include <future>
#include <thread>

namespace orv::transport {

Transport::Transport(TransportOptions options)
    : core(std::make_shared<TransportCore>(std::move(options))) {
  core->init();
}

Transport::~Transport() {
  if (!core) return;
  if (!on_io_thread()) {
    core->shutdown();
    core.reset();
    return;
  }
  // On an I/O thread (inside a callback). The stop is posted here, so that
  // nothing queued behind this callback is admitted or sent; joining the
  // I/O threads (this one among them) is left to a separate thread.
  try {
    std::future<void> stop_handled = core->post_stop();
    std::thread([engine = core, stop_handled = std::move(stop_handled)]() mutable {
      engine->await_stop(std::move(stop_handled));
    }).detach();
  } catch (...) {
    // No thread could be started (or the stop could not be posted). The
    // engine is deliberately leaked: nothing can join its threads from
    // here, and its last reference must not go on one of them.
    try {
      static_cast<void>(new std::shared_ptr<TransportCore>(core));
    } catch (...) {
    }
  }
  core.reset();
}

Operation Transport::start(HttpRequest request, Callbacks callbacks) {
  auto state = std::make_shared<OperationState>(core, std::move(request), std::move(callbacks),
                                                core->options.max_header_bytes);
  state->core_raw = core.get();
  core->counters.started.fetch_add(1, std::memory_order_relaxed);
  state->setup();
  // Posted even when setup recorded an error: every exchange, good or bad,
  // ends through the engine with one Result and one on_complete.
  asio::post(core->strand, [engine = core, state] { engine->begin(state); });
  return Operation(std::move(state));
}

Statistics Transport::statistics() const noexcept {
  const EngineCounters& c = core->counters;
  const auto get = [](const Counter& counter) { return counter.load(std::memory_order_relaxed); };
  Statistics s;
  s.exchanges_started = get(c.started);
  s.exchanges_active = get(c.active);
  for (std::size_t i = 0; i < s.completed.size(); ++i) s.completed[i] = get(c.completed[i]);
  s.exchanges_paused = get(c.paused);
  s.socket_watches = get(c.socket_watches);
  s.name_cache_entries = get(c.name_cache_entries);
  s.name_cache_hits = get(c.name_cache_hits);
  s.name_cache_misses = get(c.name_cache_misses);
  s.name_lookups_joined = get(c.name_lookups_joined);
  if (core->resolver_pool) {
    s.resolver_jobs_queued = get(core->resolver_pool->jobs_queued);
    s.resolver_jobs_running = get(core->resolver_pool->jobs_running);
  }
  s.bytes_received = get(c.bytes_received);
  s.bytes_sent = get(c.bytes_sent);
  return s;
}

std::uint32_t Transport::io_threads() const noexcept {
  return static_cast<std::uint32_t>(core->threads.size());
}

}  // namespace orv::transport
