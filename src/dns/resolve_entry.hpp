#pragma once

#include <string>
#include <vector>

namespace orv::transport {

/// The CURLOPT_RESOLVE entry "host:port:addr,addr,...": host and port as
/// the URL gave them, addresses in order, a bare IPv6 address bracketed.
std::string build_resolve_entry(const std::string& host, const std::string& port,
                                const std::vector<std::string>& addresses);

/// The same into `entry`, reusing its capacity.
void assign_resolve_entry(std::string& entry, const std::string& host, const std::string& port,
                          const std::vector<std::string>& addresses);

}  // namespace orv::transport
