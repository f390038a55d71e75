#pragma once

namespace orv::transport::platform {

/// One process-wide start of the socket layer, kept for as long as this
/// object lives. The engine holds one and lends a share to its resolver
/// pool, so the layer stays started while a resolver thread may still be
/// inside the system resolver after the engine is gone.
///
/// On Windows this is a Winsock 2.2 start-up; the constructor throws
/// `std::runtime_error` ("WSAStartup failed", "Winsock 2.2 is required").
/// On POSIX there is nothing to start.
class SocketRuntime {
 public:
  SocketRuntime();
  ~SocketRuntime();
  SocketRuntime(const SocketRuntime&) = delete;
  SocketRuntime& operator=(const SocketRuntime&) = delete;
};

}  // namespace orv::transport::platform
