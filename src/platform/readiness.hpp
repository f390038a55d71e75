#pragma once

// The readiness facility behind the socket watches: register the events
// wanted for a socket, probe its present readiness without blocking, wait
// asynchronously for a recorded event and then read which events happened
// (each with its error code), and unregister. On Windows this is an event
// object with WSAEventSelect; on POSIX the event loop's own reactor waits on
// the socket itself (see posix/readiness.cpp).

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#ifdef _WIN32
#include <asio/windows/object_handle.hpp>
#else
#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <unistd.h>

#include <memory>
#include <type_traits>
#endif

#include <cstdint>
#include <system_error>
#include <utility>

namespace orv::transport::platform {

// Network events. These are Windows Sockets' FD_* bits (FD_READ_BIT and
// so on give their numbers); POSIX maps its own readiness onto them so that
// the watch logic is the same everywhere.
inline constexpr int net_read_bit = 0;
inline constexpr int net_write_bit = 1;
inline constexpr int net_connect_bit = 4;
inline constexpr int net_close_bit = 5;
inline constexpr int net_read = 1 << net_read_bit;
inline constexpr int net_write = 1 << net_write_bit;
inline constexpr int net_connect = 1 << net_connect_bit;
inline constexpr int net_close = 1 << net_close_bit;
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

// Whether input can wait inside libcurl while its socket reads as empty.
// libcurl's Schannel backend (the TLS of Windows builds) decrypts ahead of
// what it hands on, and libcurl 7.88 does not always come back for the rest
// of an HTTP/2 connection's input: the socket never signals again and the
// streams on it stall. The watches then let a quiet read wait read anyway.
#ifdef _WIN32
inline constexpr bool read_wait_may_miss_input = true;
#else
inline constexpr bool read_wait_may_miss_input = false;
#endif

// Whether a socket's registration may outlive libcurl's removal of it: an
// idle keep-alive connection is removed after each exchange and added for
// the next, and keeping its registration saves unregistering and
// registering it again. Kept only for sockets whose close libcurl announces.
#ifdef _WIN32
inline constexpr bool keeps_idle_registration = false;
#else
inline constexpr bool keeps_idle_registration = true;
#endif

// Closes a socket libcurl hands to its close callback, as libcurl would.
inline int close_socket(std::uint64_t socket) noexcept {
#ifdef _WIN32
  return ::closesocket(static_cast<SOCKET>(socket));
#else
  return ::close(static_cast<int>(socket));
#endif
}

// Events recorded since the last enumeration, with an error code per event
// indexed by its bit number.
struct NetworkEvents {
  int events = 0;
  int error_codes[net_close_bit + 1] = {};

  // Whether any recorded event came with an error code.
  bool any_error() const noexcept {
    for (const int bit : {net_read_bit, net_write_bit, net_connect_bit, net_close_bit}) {
      if ((events & (1 << bit)) != 0 && error_codes[bit] != 0) return true;
    }
    return false;
  }
};

// The registration and waitable event object of one socket. It never owns
// the socket: libcurl opens and closes its sockets.
class SocketEvent {
 public:
  // Windows: throws std::system_error when the event object cannot be
  // created or handed to the event loop. POSIX: creates nothing, never
  // throws.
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
  // Whether the next wait reports readiness that exists already, as well as
  // what comes later, so that no probe is needed before it: true where that
  // wait hands the socket to the facility afresh (registering reads the
  // socket's present state), false where only a probe can see it.
  bool next_wait_sees_present_readiness() const noexcept {
#ifdef _WIN32
    return false;
#else
    return !closed_ && !handle_.is_open();
#endif
  }
  // Waits for the event object to be signalled; the handler receives the
  // wait's error code (a cancellation when cancelled or closed). POSIX: the
  // object must outlive the handler's invocation (the watch's handlers hold
  // the watch), and the handler's associated executor must serialise it
  // with every other call on this object (the strand).
  template <typename Handler>
  void async_wait(Handler&& handler) {
#ifdef _WIN32
    handle_.async_wait(std::forward<Handler>(handler));
#else
    start_wait(std::forward<Handler>(handler));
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
  template <typename Handler>
  void start_wait(Handler&& handler);
  asio::error_code register_socket() noexcept;
  void release_registration() noexcept;

  // Assigned the socket while the reactor watches it; released, never
  // closed, to unregister.
  asio::posix::stream_descriptor handle_;
  int selected_ = 0;
  // Events seen by completed waits since the last enumeration.
  int recorded_ = 0;
  // Bumped by every cancel or registration change: a wait of an earlier
  // round records nothing when it completes.
  std::uint64_t round_ = 0;
  bool closed_ = false;
#endif
};

#ifndef _WIN32
// A read wait and a write wait through the reactor, as the selection asks.
// The first to succeed records its direction, ends the other, and completes
// the handler; if neither succeeds, the handler gets the first error once
// both are in.
template <typename Handler>
void SocketEvent::start_wait(Handler&& handler) {
  using Wait = asio::posix::descriptor_base::wait_type;
  const auto ex = asio::get_associated_executor(handler, handle_.get_executor());
  if (const asio::error_code ec = register_socket()) {
    asio::post(ex, [h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
    return;
  }
  const bool read = (selected_ & net_read) != 0 || selected_ == net_close;
  const bool write = (selected_ & (net_write | net_connect)) != 0;
  const std::uint64_t round = round_;
  if (!(read && write)) {
    const int seen = write ? net_write | net_connect : net_read;
    handle_.async_wait(
        write ? Wait::wait_write : Wait::wait_read,
        asio::bind_executor(ex, [this, round, seen, h = std::forward<Handler>(handler)](
                                    const asio::error_code& ec) mutable {
          // A wait that completed after a cancel or a new selection records nothing.
          if (!ec && round == round_) recorded_ |= seen;
          h(ec);
        }));
    return;
  }
  struct Join {
    explicit Join(Handler&& h) : handler(std::forward<Handler>(h)) {}
    std::decay_t<Handler> handler;
    int outstanding = 2;
    bool done = false;
    asio::error_code error;
  };
  auto join = std::make_shared<Join>(std::forward<Handler>(handler));
  const auto part = [this, round, &join, &ex](int seen) {
    return asio::bind_executor(ex, [this, round, join, seen](const asio::error_code& ec) {
      --join->outstanding;
      if (join->done) return;
      if (!ec) {
        join->done = true;
        if (round == round_) {
          recorded_ |= seen;
          // Ends the other direction's wait; its cancelled completion is
          // dropped above.
          cancel();
        }
        join->handler(ec);
        return;
      }
      if (!join->error) join->error = ec;
      if (join->outstanding == 0) {
        join->done = true;
        join->handler(join->error);
      }
    });
  };
  handle_.async_wait(Wait::wait_read, part(net_read));
  handle_.async_wait(Wait::wait_write, part(net_write | net_connect));
}
#endif

}  // namespace orv::transport::platform
