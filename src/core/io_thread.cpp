#include "core/io_thread.hpp"

#include <orv/transport/io_thread.hpp>

namespace orv::transport {

namespace {
// Not tied to one engine: a thread of any engine in the process reads true.
thread_local bool is_io_thread = false;
}  // namespace

void mark_io_thread() noexcept { is_io_thread = true; }

bool on_io_thread() noexcept { return is_io_thread; }

}  // namespace orv::transport
