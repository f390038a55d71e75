#pragma once

// --resolve: a fixed table of names, the system resolver for the rest.

#include <orv/transport/options.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orv_fetch {

/// True for an IPv4 dotted-decimal or an IPv6 address (bare or in brackets).
bool is_ip_literal(std::string_view text);

/// A resolver for `TransportOptions::resolver`: names in `table` (lower-case)
/// get their addresses, every other name goes to the library's system
/// resolver.
orv::transport::Resolver make_table_resolver(std::map<std::string, std::vector<std::string>> table);

}  // namespace orv_fetch
