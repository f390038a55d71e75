#pragma once

// Exported to hosts as system_resolver (orv/transport/options.hpp).
#include <orv/transport/options.hpp>

#include <string>
#include <vector>

namespace orv::transport {

/// The built-in resolver on getaddrinfo: addresses in getaddrinfo's order,
/// IPv6 in brackets, duplicates and unconvertible entries left out; the
/// empty list when the name does not resolve.
std::vector<std::string> default_resolver(const std::string& host);

}  // namespace orv::transport
