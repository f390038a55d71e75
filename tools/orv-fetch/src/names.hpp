#pragma once

// The library's enumerators as their names, for JSON and messages.

#include <orv/transport.hpp>

#include <string_view>

namespace orv_fetch {

std::string_view name_of(orv::transport::Status v);
std::string_view name_of(orv::transport::FailureKind v);
std::string_view name_of(orv::transport::AttemptStage v);
std::string_view name_of(orv::transport::HttpVersion v);
std::string_view name_of(orv::transport::BodyFraming v);

/// The version as a status line writes it: "HTTP/1.1", "HTTP/2"; "HTTP/?"
/// when unknown.
std::string_view wire_name(orv::transport::HttpVersion v);

}  // namespace orv_fetch
