#pragma once

#include <string>

namespace orv::transport {

/// One header line. In a request: sent in order, `name` and `value`
/// unchanged (an empty value, or one of spaces and tabs only, is sent as an
/// empty header). In a response:
/// the name lower-cased, name and value trimmed of surrounding blanks.
///
/// A request header name must be an HTTP token and a value must not hold
/// CR, LF or NUL; otherwise the exchange fails with "invalid header" before
/// anything is sent.
struct Header {
  std::string name;
  std::string value;
};

}  // namespace orv::transport
