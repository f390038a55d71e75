#pragma once

// Reaches the engine behind a Transport, for tests that look at (or poke)
// engine state on its strand.

#include <orv/transport/transport.hpp>

#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"

#include <asio/post.hpp>

#include <future>

namespace orv::transport {

struct TransportAccess {
  static TransportCore& core(Transport& t) { return *t.core; }
};

}  // namespace orv::transport

namespace orv_test {

// Runs `fn(core)` on the engine's strand and returns its result.
template <typename Fn>
auto on_strand(orv::transport::Transport& t, Fn fn) {
  auto& core = orv::transport::TransportAccess::core(t);
  using R = decltype(fn(core));
  std::promise<R> done;
  asio::post(core.strand, [&] {
    if constexpr (std::is_void_v<R>) {
      fn(core);
      done.set_value();
    } else {
      done.set_value(fn(core));
    }
  });
  return done.get_future().get();
}

}  // namespace orv_test
