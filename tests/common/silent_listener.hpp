#pragma once

// A loopback TCP listener that never accepts and never answers: the kernel
// completes connections into its backlog, so a request sent to it waits for
// ever. Used to hold exchanges open without depending on timing.

#include "common/test_socket.hpp"

namespace orv_test {

class SilentListener : public Listener {
 public:
  SilentListener() : Listener(512) {}
};

}  // namespace orv_test
