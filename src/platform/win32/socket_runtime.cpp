#include "platform/socket_runtime.hpp"

#include <winsock2.h>

#include <stdexcept>

namespace orv::transport::platform {

// libcurl is initialised without CURL_GLOBAL_WIN32, so Winsock is started
// here and kept started for as long as anything of ours may use sockets.
SocketRuntime::SocketRuntime() {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    throw std::runtime_error("WSAStartup failed");
  }
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    throw std::runtime_error("Winsock 2.2 is required");
  }
}

SocketRuntime::~SocketRuntime() { WSACleanup(); }

}  // namespace orv::transport::platform
