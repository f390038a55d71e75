#pragma once

// The readiness facility behind the socket watches: register the events
// wanted for a socket, probe its present readiness without blocking, wait
// asynchronously for a recorded event and then read which events happened
// (each with its error code), and unregister. On Windows this is an event
// object with WSAEventSelect; on POSIX a small epoll instance stands in for
// the event object (see posix/readiness.cpp).

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#ifdef _WIN32
#include <asio/windows/object_handle.hpp>
#else
#include <asio/posix/stream_descriptor.hpp>
#endif

#include <cstdint>
#include <system_error>
#include <utility>

namespace orv::transport::platform {

// Network event bits. These are Windows Sockets' FD_* values; POSIX maps its
// own readiness onto them so that the watch logic is the same everywhere.
inline constexpr int net_read = 0x01;
inline constexpr int net_write = 0x02;
inline constexpr int net_connect = 0x10;
inline constexpr int net_close = 0x20;
// Registered when reading counts as wanted: a peer close is a read event.
inline constexpr int read_events = net_read | net_close;
// Registered when writing is wanted: connect completion is a write event.
inline constexpr int write_events = net_write | net_connect | net_close;

// Whether a wait registered for writing can miss the socket becoming
// writable. Windows records FD_WRITE only after a send has failed with
// WSAEWOULDBLOCK, so a socket that filled up on sends that succeeded (in
// part) may never signal; the watches then probe such a wait again.
#ifdef _WIN32
inline constexpr bool write_wait_may_miss_writability = true;
#else
inline constexpr bool write_wait_may_miss_writability = false;
#endif

// Events recorded since the last enumeration, with an error code per event
// indexed by bit number (0 read, 1 write, 4 connect, 5 close).
struct NetworkEvents {
  int events = 0;
  int error_codes[6] = {};
};

// The registration and waitable event object of one socket. It never owns
// the socket: libcurl opens and closes its sockets.
class SocketEvent {
 public:
  // Throws std::system_error when the event object cannot be created or
  // handed to the event loop.
  SocketEvent(asio::io_context& io, std::uint64_t socket);
  ~SocketEvent();
  SocketEvent(const SocketEvent&) = delete;
  SocketEvent& operator=(const SocketEvent&) = delete;

  // Replaces the registered event set; 0 registers nothing. False on failure.
  bool select(int events) noexcept;
  // Ends the association of socket and event object; errors are ignored.
  void unselect() noexcept;
  // Present readiness, without blocking, as CURL_CSELECT_* bits: IN when
  // `read` and readable, OUT when `write` and writable, ERR on an error
  // condition. -1 when the probe itself failed.
  int probe(bool read, bool write) noexcept;
  // Waits for the event object to be signalled; the handler receives the
  // wait's error code (a cancellation when cancelled or closed).
  template <typename Handler>
  void async_wait(Handler&& handler) {
#ifdef _WIN32
    handle_.async_wait(std::forward<Handler>(handler));
#else
    handle_.async_wait(asio::posix::descriptor_base::wait_read, std::forward<Handler>(handler));
#endif
  }
  // Cancels an outstanding wait; its handler sees a cancellation.
  void cancel() noexcept;
  // Reads, and resets, what was recorded since the last call. False on
  // failure.
  bool enumerate(NetworkEvents& out) noexcept;
  // Closes the event object; an outstanding wait completes as cancelled.
  void close() noexcept;

  static bool is_cancellation(const asio::error_code& ec) noexcept {
    return ec == asio::error::operation_aborted;
  }

 private:
  std::uint64_t socket_;
#ifdef _WIN32
  asio::windows::object_handle handle_;
#else
  asio::posix::stream_descriptor handle_;
  int registered_ = 0;  // epoll mask the socket is registered with; 0 = not registered
#endif
};

}  // namespace orv::transport::platform
