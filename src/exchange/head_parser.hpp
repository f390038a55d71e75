#pragma once

#include <orv/transport/response.hpp>

namespace orv::transport {

/// How the body of a complete final head is delimited. The protocol-framed
/// test (HTTP/2, HTTP/3) comes first, then HEAD, then 204/304, then the
/// Transfer-Encoding and Content-Length rules; anything unclear is
/// close-delimited.
BodyFraming classify_framing(const ResponseHead& head, bool head_request);

}  // namespace orv::transport
