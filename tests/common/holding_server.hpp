#pragma once

// A loopback HTTP listener that accepts connections and reads requests but
// answers only when the test says so, byte by byte if it likes: exchanges
// sent to it stay open, and a test can wait until their requests have
// arrived instead of guessing when they were sent.

#include "common/test_socket.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orv_test {

class HoldingServer {
 public:
  HoldingServer() : thread_([this] { serve(); }) {}
  ~HoldingServer() {
    (void)wake_.second.send("s");
    thread_.join();
  }
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  std::string url(const std::string& path = "/") const { return listener_.url(path); }

  // Waits until `n` request heads have arrived in all; false if they have
  // not within `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_ >= n; });
  }

  // Sends `bytes` on the connection that carried the latest request.
  void send(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(latest_);
    if (it == connections_.end()) throw std::logic_error("holding server: no request to answer");
    (void)it->second.socket.send(bytes);
  }

 private:
  void serve() {
    for (;;) {
      std::vector<PollEntry> fds(2);
      fds[0].fd = wake_.first.native();
      fds[1].fd = listener_.socket().native();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : connections_) fds.emplace_back().fd = entry.first;
      }
      for (PollEntry& entry : fds) entry.events = POLLIN;
      if (poll_sockets(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        Socket accepted = listener_.accept();
        std::lock_guard<std::mutex> lock(mutex_);
        if (accepted.valid()) {
          const NativeSocket s = accepted.native();
          connections_[s].socket = std::move(accepted);
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents != 0) read_from(fds[i].fd);
      }
    }
  }

  void read_from(NativeSocket s) {
    char buf[4096];
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(s);
    const long long n = it->second.socket.recv(buf, sizeof buf);
    if (n <= 0) {
      connections_.erase(it);
      if (latest_ == s) latest_ = no_native_socket;
      return;
    }
    std::string& text = it->second.unparsed;
    text.append(buf, static_cast<std::size_t>(n));
    std::size_t end = 0;
    while ((end = text.find("\r\n\r\n")) != std::string::npos) {
      text.erase(0, end + 4);
      latest_ = s;
      ++requests_;
      cv_.notify_all();
    }
  }

  struct Connection {
    Socket socket;
    std::string unparsed;  // bytes of a request head not complete yet
  };

  Listener listener_;
  SocketPair wake_;                                 // a byte on it stops the serving thread
  std::mutex mutex_;                                // guards everything below
  std::map<NativeSocket, Connection> connections_;  // open connections
  NativeSocket latest_ = no_native_socket;          // the connection of the latest request
  std::condition_variable cv_;
  std::size_t requests_ = 0;
  std::thread thread_;  // last: starts serving once everything above is made
};

}  // namespace orv_test
