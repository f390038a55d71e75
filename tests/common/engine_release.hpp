// Tells when the engine of a Transport destroyed inside a callback has been
// released. That engine is stopped by a thread nobody joins; a test that
// returns while it still works lets the process exit under it, and Windows
// ends such a thread wherever it is.
#pragma once

#include <orv/transport.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orv_test {

class EngineRelease {
 public:
  // The engine keeps its resolver until it is destroyed: give it this one
  // (it resolves no name, so only for exchanges to address literals).
  orv::transport::Resolver resolver() {
    return [token = token_](const std::string&) { return std::vector<std::string>{}; };
  }

  // Drops this side's hold and waits up to `limit` for the engine's.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::weak_ptr<int> alive = token_;
    token_.reset();
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!alive.expired() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return alive.expired();
  }

 private:
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

}  // namespace orv_test
