#pragma once

// A loopback HTTP listener that accepts connections and reads requests but
// answers only when the test says so, byte by byte if it likes: exchanges
// sent to it stay open, and a test can wait until their requests have
// arrived instead of guessing when they were sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
  HoldingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 || ::pipe(wake_) != 0) {
      throw std::runtime_error("holding server: socket setup failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingServer() {
    const char stop = 's';
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
    for (const auto& entry : connections_) ::close(entry.first);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits until `n` request heads have arrived in all; false if they have
  // not within `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_ >= n; });
  }

  // Sends `bytes` on the connection that carried the latest request.
  void send(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (latest_ < 0) throw std::logic_error("holding server: no request to answer");
    (void)!::send(latest_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

 private:
  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : connections_) fds.push_back({entry.first, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd >= 0) connections_[fd];
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents != 0) read_from(fds[i].fd);
      }
    }
  }

  void read_from(int fd) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      ::close(fd);
      connections_.erase(fd);
      if (latest_ == fd) latest_ = -1;
      return;
    }
    std::string& text = connections_[fd];
    text.append(buf, static_cast<std::size_t>(n));
    std::size_t end = 0;
    while ((end = text.find("\r\n\r\n")) != std::string::npos) {
      text.erase(0, end + 4);
      latest_ = fd;
      ++requests_;
      cv_.notify_all();
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mutex_;  // guards everything below
  std::map<int, std::string> connections_;  // open connections and their unparsed bytes
  int latest_ = -1;                         // the connection of the latest request
  std::condition_variable cv_;
  std::size_t requests_ = 0;
  std::thread thread_;
};

}  // namespace orv_test
