#pragma once

namespace orv::transport {

/// Marks the calling thread as an I/O thread for the rest of its life.
void mark_io_thread() noexcept;

}  // namespace orv::transport
