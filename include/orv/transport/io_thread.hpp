#pragma once

#include <orv/transport/export.hpp>

namespace orv::transport {

/// True on any I/O thread of any `Transport` in the process (that is, inside
/// every callback), false on every other thread. Thread-safe.
ORV_TRANSPORT_EXPORT bool on_io_thread() noexcept;

}  // namespace orv::transport
