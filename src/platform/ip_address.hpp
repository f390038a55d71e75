#pragma once

#include <string_view>

namespace orv::transport::platform {

/// True when `text` is, in full, one numeric IP address as the system's
/// address parser reads it: IPv4 in dotted-decimal, or IPv6 bare or in
/// square brackets. Host names, surrounding blanks, ports, zone ids, lists
/// and bracketed IPv4 are not addresses.
bool is_ip_address(std::string_view text) noexcept;

}  // namespace orv::transport::platform
