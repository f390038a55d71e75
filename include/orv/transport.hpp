#pragma once

/// @file
/// Everything of orv_transport in one include.

#include <orv/transport/callbacks.hpp>
#include <orv/transport/export.hpp>
#include <orv/transport/header.hpp>
#include <orv/transport/http_version.hpp>
#include <orv/transport/io_thread.hpp>
#include <orv/transport/operation.hpp>
#include <orv/transport/options.hpp>
#include <orv/transport/request.hpp>
#include <orv/transport/response.hpp>
#include <orv/transport/result.hpp>
#include <orv/transport/runtime_info.hpp>
#include <orv/transport/sse.hpp>
#include <orv/transport/statistics.hpp>
#include <orv/transport/status.hpp>
#include <orv/transport/transport.hpp>
#include <orv/transport/version.hpp>

/// The orv libraries.
namespace orv {
/// Asynchronous HTTP exchanges: the `Transport` engine, its requests,
/// callbacks and results, and the event-stream framer.
namespace transport {}
}  // namespace orv
