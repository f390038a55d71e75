#pragma once

// Loopback sockets for tests, the same calls on Winsock and on POSIX: an
// owned socket, a listener on a free port, a connected pair, non-blocking
// connects, an abortive close, and a wait for readability. The library's
// own sockets are libcurl's; these are the tests' peers and stand-ins.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace orv_test {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket no_native_socket = INVALID_SOCKET;
using PollEntry = WSAPOLLFD;
#else
using NativeSocket = int;
inline constexpr NativeSocket no_native_socket = -1;
using PollEntry = pollfd;
#endif

// Starts Winsock once for the test program (the library starts its own
// share only while a Transport lives); nothing to do on POSIX.
inline void start_sockets() {
#ifdef _WIN32
  struct Winsock {
    Winsock() {
      WSADATA data{};
      if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    }
    ~Winsock() { WSACleanup(); }
  };
  static const Winsock winsock;
#endif
}

// True when the last socket call failed only because it would block.
inline bool would_block() {
#ifdef _WIN32
  return WSAGetLastError() == WSAEWOULDBLOCK;
#else
  return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

// Waits on the entries like poll(); -1 waits for ever.
inline int poll_sockets(PollEntry* entries, std::size_t count, int timeout_ms) {
#ifdef _WIN32
  return ::WSAPoll(entries, static_cast<ULONG>(count), timeout_ms);
#else
  return ::poll(entries, static_cast<nfds_t>(count), timeout_ms);
#endif
}

// One socket, closed with its owner.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket s) : s_(s) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, no_native_socket)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::exchange(other.s_, no_native_socket);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  static Socket open(int family) {
    start_sockets();
    return Socket(::socket(family, SOCK_STREAM, 0));
  }

  bool valid() const { return s_ != no_native_socket; }
  NativeSocket native() const { return s_; }
  // The socket as the library names it (libcurl's curl_socket_t, widened).
  std::uint64_t id() const { return static_cast<std::uint64_t>(s_); }

  void close() {
    if (!valid()) return;
#ifdef _WIN32
    ::closesocket(s_);
#else
    ::close(s_);
#endif
    s_ = no_native_socket;
  }
  // Closes with a reset instead of an orderly shutdown.
  void abort() {
    const linger abort_on_close{1, 0};
    ::setsockopt(s_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
                 sizeof abort_on_close);
    close();
  }
  bool set_nonblocking() {
#ifdef _WIN32
    u_long on = 1;
    return ::ioctlsocket(s_, FIONBIO, &on) == 0;
#else
    const int flags = ::fcntl(s_, F_GETFL, 0);
    return flags >= 0 && ::fcntl(s_, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
  }

  // Bytes sent, or -1 (see would_block()). A peer that has gone never
  // raises a signal.
  long long send(std::string_view bytes) const {
#ifdef _WIN32
    return ::send(s_, bytes.data(), static_cast<int>(bytes.size()), 0);
#elif defined(MSG_NOSIGNAL)
    return ::send(s_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
    return ::send(s_, bytes.data(), bytes.size(), 0);
#endif
  }
  // Bytes received, 0 at the peer's close, or -1 (see would_block()).
  long long recv(char* buf, std::size_t size) const {
#ifdef _WIN32
    return ::recv(s_, buf, static_cast<int>(size), 0);
#else
    return ::recv(s_, buf, size, 0);
#endif
  }

  // Waits until a read would not block; false if it still would after
  // `limit`.
  bool wait_readable(std::chrono::milliseconds limit) const {
    PollEntry entry{};
    entry.fd = s_;
    entry.events = POLLIN;
    return poll_sockets(&entry, 1, static_cast<int>(limit.count())) == 1;
  }

  // The port the socket is bound to; 0 when it is not.
  int local_port() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  }

 private:
  NativeSocket s_ = no_native_socket;
};

// A loopback address of `family` (AF_INET or AF_INET6) and `port`.
inline sockaddr_storage loopback_address(int family, int port) {
  sockaddr_storage storage{};
  if (family == AF_INET6) {
    auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    auto& addr = reinterpret_cast<sockaddr_in&>(storage);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  return storage;
}

inline socklen_t address_size(int family) {
  return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A socket bound to a free loopback port of `family`, not listening: a
// connection to it is refused. Invalid when the family has no loopback.
inline Socket bind_loopback(int family = AF_INET) {
  Socket s = Socket::open(family);
  const sockaddr_storage addr = loopback_address(family, 0);
  if (s.valid() &&
      ::bind(s.native(), reinterpret_cast<const sockaddr*>(&addr), address_size(family)) != 0) {
    s.close();
  }
  return s;
}

// A listener on a free IPv4 loopback port. Connections complete into its
// backlog whether or not anybody accepts them.
class Listener {
 public:
  explicit Listener(int backlog = 64) : s_(bind_loopback(AF_INET)) {
    if (!s_.valid() || ::listen(s_.native(), backlog) != 0) {
      throw std::runtime_error("loopback listener: socket setup failed");
    }
    port_ = s_.local_port();
  }

  int port() const { return port_; }
  const Socket& socket() const { return s_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Blocks until a connection arrives.
  Socket accept() const { return Socket(::accept(s_.native(), nullptr, nullptr)); }
  // Stops listening: connections to the port are refused from now on.
  void close() { s_.close(); }

 private:
  Socket s_;
  int port_ = 0;
};

// Starts a non-blocking connect to the IPv4 loopback `port`; its outcome
// is for the caller to watch.
inline Socket connect_nonblocking(int port) {
  Socket s = Socket::open(AF_INET);
  if (!s.valid() || !s.set_nonblocking()) throw std::runtime_error("connect: socket setup failed");
  const sockaddr_storage addr = loopback_address(AF_INET, port);
  (void)::connect(s.native(), reinterpret_cast<const sockaddr*>(&addr), address_size(AF_INET));
  return s;
}

// Two connected stream sockets: a local socket pair on POSIX, a loopback
// TCP connection on Windows (which has no socketpair). Its buffers are small
// and fixed, as a socket pair's are: once a send would block, the
// connection stays full until the peer reads (TCP would otherwise grow its
// buffers and make room again by itself).
struct SocketPair {
  SocketPair() {
#ifdef _WIN32
    const Listener listener(1);
    Socket client = Socket::open(AF_INET);
    const int size = 16 * 1024;
    // The accepted socket takes the listener's receive buffer size.
    ::setsockopt(listener.socket().native(), SOL_SOCKET, SO_RCVBUF,
                 reinterpret_cast<const char*>(&size), sizeof size);
    ::setsockopt(client.native(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size),
                 sizeof size);
    const sockaddr_storage addr = loopback_address(AF_INET, listener.port());
    if (!client.valid() || ::connect(client.native(), reinterpret_cast<const sockaddr*>(&addr),
                                     address_size(AF_INET)) != 0) {
      throw std::runtime_error("socket pair: connect failed");
    }
    first = std::move(client);
    second = listener.accept();
#else
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      throw std::runtime_error("socket pair: socketpair failed");
    }
    first = Socket(fds[0]);
    second = Socket(fds[1]);
#endif
    if (!second.valid()) throw std::runtime_error("socket pair: accept failed");
  }
  Socket first;
  Socket second;
};

}  // namespace orv_test
