/*
 * Test resolver that answers every name with loopback, an empty list or an exception, as the mode
 * says, and records each name asked. When built gated, every lookup blocks until release() opens
 * the gate. Resolver copies share one State with the FakeDns, so a test can count calls and switch
 * modes while lookups run on other threads.
 */
#pragma once

#include <orv/transport/options.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv_test {

// A host resolver for made-up names: maps them to loopback, counts calls,
// and can hold every call until released.
class FakeDns {
 public:
  explicit FakeDns(bool gated = false) : state_(std::make_shared<State>()) {
    state_->open = !gated;
  }

  orv::transport::Resolver resolver() const {
    return [state = state_](const std::string& name) {
      std::unique_lock<std::mutex> lock(state->m);
      state->calls.push_back(name);
      state->cv.notify_all();
      // The call is recorded and announced before waiting, so wait_calls counts a lookup that is
      // still held at the gate.
      state->cv.wait(lock, [&] { return state->open; });
      if (state->mode == Mode::empty) return std::vector<std::string>{};
      if (state->mode == Mode::throws) throw std::runtime_error("resolver failure");
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  void release() {
    std::lock_guard<std::mutex> lock(state_->m);
    // The gate stays open from here on, since no call closes it again.
    state_->open = true;
    state_->cv.notify_all();
  }
  // Returns false if fewer than n names arrive within 30 seconds.
  bool wait_calls(std::size_t n) {
    std::unique_lock<std::mutex> lock(state_->m);
    return state_->cv.wait_for(lock, std::chrono::seconds(30),
                               [&] { return state_->calls.size() >= n; });
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->calls;
  }
  enum class Mode { addresses, empty, throws };
  void set_mode(Mode m) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->mode = m;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
    bool open = true;
    Mode mode = Mode::addresses;
  };
  std::shared_ptr<State> state_;  // outlives the Transport: a worker may still hold it
};

}  // namespace orv_test
