#include "platform/socket_runtime.hpp"

namespace orv::transport::platform {

// Nothing to start on POSIX. SIGPIPE needs no process-wide handling either:
// libcurl sends with MSG_NOSIGNAL (or sets SO_NOSIGPIPE where that is the
// mechanism), so a peer that closes never raises the signal, and changing
// the host's signal dispositions would be a surprise.
SocketRuntime::SocketRuntime() = default;
SocketRuntime::~SocketRuntime() = default;

}  // namespace orv::transport::platform
