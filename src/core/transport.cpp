#include <orv/transport/transport.hpp>

#include <orv/transport/io_thread.hpp>

#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"

#include <asio/post.hpp>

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
  // On an I/O thread (inside a callback): shutting down here would join
  // this very thread, so a separate thread does it once the running
  // handler has returned.
  try {
    std::thread([engine = core] { engine->shutdown(); }).detach();
    core.reset();
  } catch (...) {
    // No thread could be started. Stop taking work and end every exchange
    // on the strand; the engine itself is kept (deliberately leaked) since
    // nothing can join its threads from here.
    try {
      auto* leaked = new std::shared_ptr<TransportCore>(core);
      asio::post((*leaked)->strand, [engine = leaked->get()] {
        engine->stopped = true;
        engine->finish_all(Status::cancelled, FailureKind::none, CURLE_OK, "transport shutdown");
      });
    } catch (...) {
    }
    core.reset();
  }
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
