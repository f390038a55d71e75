#pragma once

// -w/--write-out: a text with %{variable} fields and \n-style escapes,
// checked once on the command line and filled in after each exchange.

#include <orv/transport/result.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv_fetch {

/// A format that cannot be used; the text names the culprit.
class WriteOutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// What a format can show about one exchange.
struct WriteOutFacts {
  std::string_view url;
  const orv::transport::Result& result;
  std::uint64_t size_download = 0;  ///< Body bytes received.
};

class WriteOut {
 public:
  /// Parses `format`: `%{name}` is a variable, `%%` a percent sign, `\n`,
  /// `\r`, `\t` and `\\` the usual characters; anything else stays as is.
  /// Throws `WriteOutError` for an unknown variable or an unclosed `%{`.
  static WriteOut parse(std::string_view format);

  [[nodiscard]] std::string render(const WriteOutFacts& facts) const;

  /// One line per variable, for --help.
  static const char* variables_help();

 private:
  enum class Var : std::uint8_t {
    text,
    url,
    http_code,
    size_download,
    num_connects,
    time_queued,
    time_resolved,
    time_connected,
    time_tls_done,
    time_request_sent,
    time_first_byte,
    time_head,
    time_done,
    time_paused,
  };
  struct Piece {
    Var var = Var::text;
    std::string text;  ///< For `Var::text`.
  };

  std::vector<Piece> pieces_;
};

}  // namespace orv_fetch
