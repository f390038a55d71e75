#pragma once

// Collects on_complete calls across threads so a test can wait for them.

#include <orv/transport.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace orv_test {

class CompletionLog {
 public:
  std::function<void(const orv::transport::Result&)> callback() {
    return [this](const orv::transport::Result& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(r);
      cv_.notify_all();
    };
  }

  // Waits (generously) until `n` completions arrived; returns whether they did.
  bool wait_for(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return results_.size() >= n; });
  }

  std::vector<orv::transport::Result> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<orv::transport::Result> results_;
};

}  // namespace orv_test
