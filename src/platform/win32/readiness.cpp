/*
 * Windows socket watch: each SocketEvent owns a manual-reset event object held in an asio
 * object_handle. select binds it to the socket with WSAEventSelect, so the chosen network events
 * signal it and a wait on the handle completes. enumerate then reads those events, with their
 * error codes, and resets the event. probe asks select() with a zero timeout for present
 * readiness.
 */
#include "platform/readiness.hpp"

#include <curl/curl.h>
#include <winsock2.h>

namespace orv::transport::platform {

// The bits go to WSAEventSelect and come back from lNetworkEvents unmapped, so they must equal
// Winsock's.
static_assert(net_read_bit == FD_READ_BIT && net_write_bit == FD_WRITE_BIT &&
                  net_connect_bit == FD_CONNECT_BIT && net_close_bit == FD_CLOSE_BIT,
              "the seam's event bits are Winsock's");

namespace {

SOCKET sock_of(std::uint64_t socket) { return static_cast<SOCKET>(socket); }

}  // namespace

SocketEvent::SocketEvent(asio::io_context& io, std::uint64_t socket)
    : socket_(socket), handle_(io) {
  // Manual reset, initially non-signalled, unnamed: WSAEnumNetworkEvents
  // resets it.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    throw std::system_error(static_cast<int>(::GetLastError()), asio::error::get_system_category(),
                            "CreateEventW");
  }
  asio::error_code ec;
  handle_.assign(event, ec);
  // The handle did not adopt the event, so it is closed here before throwing.
  if (ec) {
    ::CloseHandle(event);
    throw std::system_error(asio::error::already_open, "event handle assignment");
  }
}

SocketEvent::~SocketEvent() { close(); }

bool SocketEvent::select(int events) noexcept {
  if (!handle_.is_open()) return false;
  return ::WSAEventSelect(sock_of(socket_), handle_.native_handle(), events) != SOCKET_ERROR;
}

void SocketEvent::unselect() noexcept { ::WSAEventSelect(sock_of(socket_), nullptr, 0); }

int SocketEvent::probe(bool read, bool write) noexcept {
  fd_set rd;
  fd_set wr;
  fd_set ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  const SOCKET s = sock_of(socket_);
  if (read) FD_SET(s, &rd);
  if (write) FD_SET(s, &wr);
  FD_SET(s, &ex);
  timeval zero{0, 0};
  // Winsock ignores the first argument. The exception set always holds the socket, so an error
  // condition shows as CURL_CSELECT_ERR even when neither direction is asked for.
  if (::select(0, read ? &rd : nullptr, write ? &wr : nullptr, &ex, &zero) == SOCKET_ERROR) {
    return -1;
  }
  int readiness = 0;
  if (read && FD_ISSET(s, &rd)) readiness |= CURL_CSELECT_IN;
  if (write && FD_ISSET(s, &wr)) readiness |= CURL_CSELECT_OUT;
  if (FD_ISSET(s, &ex)) readiness |= CURL_CSELECT_ERR;
  return readiness;
}

void SocketEvent::cancel() noexcept {
  asio::error_code ignored;
  handle_.cancel(ignored);
}

bool SocketEvent::enumerate(NetworkEvents& out) noexcept {
  out = NetworkEvents{};
  if (!handle_.is_open()) return false;
  WSANETWORKEVENTS recorded{};
  if (::WSAEnumNetworkEvents(sock_of(socket_), handle_.native_handle(), &recorded) ==
      SOCKET_ERROR) {
    return false;
  }
  out.events = static_cast<int>(recorded.lNetworkEvents);
  // Only indices 0 through net_close_bit are copied, the ones NetworkEvents holds.
  for (int i = 0; i <= net_close_bit; ++i) out.error_codes[i] = recorded.iErrorCode[i];
  return true;
}

void SocketEvent::close() noexcept {
  asio::error_code ignored;
  // Closes the event object, which completes an outstanding wait as
  // cancelled; the socket stays libcurl's.
  handle_.close(ignored);
}

}  // namespace orv::transport::platform
