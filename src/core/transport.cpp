#include <orv/transport/transport.hpp>

#include <orv/transport/io_thread.hpp>

#include "core/transport_core.hpp"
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
  state->setup();
  // Posted even when setup recorded an error: every exchange, good or bad,
  // ends through the engine with one Result and one on_complete.
  asio::post(core->strand, [engine = core, state] { engine->begin(state); });
  return Operation(std::move(state));
}

std::uint32_t Transport::io_threads() const noexcept {
  return static_cast<std::uint32_t>(core->threads.size());
}

}  // namespace orv::transport
