#include "platform/readiness.hpp"

#include <curl/curl.h>

#include <poll.h>
#include <cerrno>

namespace orv::transport::platform {

// The event loop's own reactor (epoll on Linux) waits on the socket itself,
// through a stream_descriptor assigned the socket and released, never
// closed: no descriptor of our own, so a watch cannot fail for lack of
// descriptors. The socket is registered only when a wait is needed (a probe
// that finds readiness costs nothing more), a wait costs the reactor's
// re-arm, and reading the events back costs nothing: the wait that
// completed tells which direction is ready. Registering, like each re-arm,
// has the kernel read the socket's present state, so the wait that
// registers it reports readiness that existed before it and needs no
// probe. (An epoll instance of our own, per socket or per engine, costs
// descriptors, and a second wake-up and a read-back per cycle.) Errors are
// not told apart from readiness, so the per-event error codes stay 0;
// libcurl's own read, write or connect check reports the error.
//
// The reactor's registration is keyed by descriptor number, so it is
// dropped while the socket is open: libcurl reports CURL_POLL_REMOVE before
// it closes a socket, and a watch kept past that removal for an idle
// connection is dropped by libcurl's close callback, which runs before the
// close (only sockets whose close that callback announces are kept; see
// keeps_idle_registration). A connect attempt that libcurl abandons is closed
// unannounced and removed by the transfer's next socket update; the kernel
// has dropped it from the epoll set by then and the late removal finds
// nothing (the number is registered only by its own watch). Should a new
// attempt of that transfer take the number first, libcurl sees the same
// wish on the same number and says nothing, and the registration is left
// on the closed socket; a watch that leaves a connect's write-only wish
// therefore registers afresh.

namespace {

int fd_of(std::uint64_t socket) { return static_cast<int>(socket); }

bool write_only(int events) { return events != 0 && (events & net_read) == 0; }

}  // namespace

SocketEvent::SocketEvent(asio::io_context& io, std::uint64_t socket)
    : socket_(socket), handle_(io) {}

SocketEvent::~SocketEvent() { close(); }

bool SocketEvent::select(int events) noexcept {
  if (closed_) return false;
  // A new registration starts a new record, as WSAEventSelect does.
  ++round_;
  recorded_ = 0;
  // Leaving a connect's write-only wish registers afresh (see above).
  if (events == 0 || (write_only(selected_) && !write_only(events))) release_registration();
  selected_ = events;
  return true;
}

void SocketEvent::unselect() noexcept {
  ++round_;
  release_registration();
  selected_ = 0;
}

asio::error_code SocketEvent::register_socket() noexcept {
  asio::error_code ec;
  if (handle_.is_open()) return ec;
  if (closed_ || selected_ == 0) return asio::error::bad_descriptor;
  try {
    handle_.assign(fd_of(socket_), ec);
  } catch (...) {
    ec = asio::error::no_memory;  // the reactor's bookkeeping could not be allocated
  }
  return ec;
}

void SocketEvent::release_registration() noexcept {
  // Unregisters and cancels the waits; the socket stays open and libcurl's.
  if (handle_.is_open()) (void)handle_.release();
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
  ++round_;
  asio::error_code ignored;
  if (handle_.is_open()) handle_.cancel(ignored);
}

bool SocketEvent::enumerate(NetworkEvents& out) noexcept {
  out = NetworkEvents{};
  if (closed_) return false;
  out.events = recorded_;
  recorded_ = 0;
  return true;
}

void SocketEvent::close() noexcept {
  unselect();
  closed_ = true;
}

}  // namespace orv::transport::platform
