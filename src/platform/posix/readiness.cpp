#include "platform/readiness.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace orv::transport::platform {

// A private, level-triggered epoll instance per socket plays the part of
// the Windows event object: registering is epoll_ctl, the instance's own
// descriptor becomes readable while a registered event is pending (so the
// event loop can wait on it like on an event object), and a zero-timeout
// epoll_wait reads the events. Waiting on the socket itself through the
// event loop would need two outstanding waits for read-and-write interest
// and would tie the loop's registration to a descriptor it must never
// close; the extra descriptor buys the same one-registration, one-wait
// logic on every platform.

namespace {

int to_epoll_mask(int events) {
  int mask = 0;
  if (events & (net_read | net_close)) mask |= EPOLLIN | EPOLLRDHUP;
  if (events & (net_write | net_connect)) mask |= EPOLLOUT;
  return mask;
}

int fd_of(std::uint64_t socket) { return static_cast<int>(socket); }

}  // namespace

SocketEvent::SocketEvent(asio::io_context& io, std::uint64_t socket)
    : socket_(socket), handle_(io) {
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    throw std::system_error(errno, asio::error::get_system_category(), "epoll_create1");
  }
  asio::error_code ec;
  handle_.assign(epfd, ec);
  if (ec) {
    ::close(epfd);
    throw std::system_error(asio::error::already_open, "event handle assignment");
  }
}

SocketEvent::~SocketEvent() {
  unselect();
  close();
}

bool SocketEvent::select(int events) noexcept {
  if (!handle_.is_open()) return false;
  const int epfd = handle_.native_handle();
  const int mask = to_epoll_mask(events);
  if (mask == 0) {
    // An empty mask would still report errors and hang-ups: unregister.
    if (registered_ != 0 && ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd_of(socket_), nullptr) != 0 &&
        errno != ENOENT && errno != EBADF) {
      return false;
    }
    registered_ = 0;
    return true;
  }
  epoll_event ev{};
  ev.events = static_cast<std::uint32_t>(mask);
  ev.data.u64 = socket_;
  const int op = registered_ != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epfd, op, fd_of(socket_), &ev) != 0) return false;
  registered_ = mask;
  return true;
}

void SocketEvent::unselect() noexcept {
  if (registered_ != 0 && handle_.is_open()) {
    ::epoll_ctl(handle_.native_handle(), EPOLL_CTL_DEL, fd_of(socket_), nullptr);
  }
  registered_ = 0;
}

int SocketEvent::probe(bool read, bool write) noexcept {
  pollfd p{};
  p.fd = fd_of(socket_);
  p.events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || (p.revents & POLLNVAL)) return -1;
  int readiness = 0;
  // A hang-up counts as readable and writable, as a closed connection does
  // for select(): the next read or write tells libcurl what happened.
  if (read && (p.revents & (POLLIN | POLLHUP))) readiness |= CURL_CSELECT_IN;
  if (write && (p.revents & (POLLOUT | POLLHUP))) readiness |= CURL_CSELECT_OUT;
  if (p.revents & POLLERR) readiness |= CURL_CSELECT_ERR;
  return readiness;
}

void SocketEvent::cancel() noexcept {
  asio::error_code ignored;
  handle_.cancel(ignored);
}

bool SocketEvent::enumerate(NetworkEvents& out) noexcept {
  out = NetworkEvents{};
  if (!handle_.is_open()) return false;
  epoll_event ev{};
  int n = 0;
  do {
    n = ::epoll_wait(handle_.native_handle(), &ev, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (n == 0) return true;
  const std::uint32_t e = ev.events;
  if (e & EPOLLIN) out.events |= net_read;
  if (e & (EPOLLRDHUP | EPOLLHUP)) out.events |= net_close;
  if (e & EPOLLOUT) out.events |= net_write | net_connect;
  if (e & EPOLLERR) {
    // The socket's pending error is left for libcurl to read (reading
    // SO_ERROR here would clear it and hide a failed connect); any non-zero
    // code marks the event as failed.
    const int bit = (registered_ & EPOLLOUT) ? 4 : 5;
    out.events |= (bit == 4) ? net_connect : net_close;
    out.error_codes[bit] = EIO;
  }
  return true;
}

void SocketEvent::close() noexcept {
  asio::error_code ignored;
  // Closes only the epoll instance; the socket stays libcurl's.
  handle_.close(ignored);
  registered_ = 0;
}

}  // namespace orv::transport::platform
