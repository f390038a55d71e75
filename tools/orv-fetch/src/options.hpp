#pragma once

// The command line of orv-fetch, parsed and checked before anything starts.

#include "write_out.hpp"

#include <orv/transport.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv_fetch {

/// A command line that cannot be run; the text is one line, shown as is.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::vector<std::string> urls;

  // Request.
  std::string method;  ///< Empty: GET, or POST when a body is given.
  std::vector<orv::transport::Header> headers;
  std::optional<std::string> body;
  orv::transport::VersionPolicy version = orv::transport::VersionPolicy::automatic;
  std::string ca_file;
  std::optional<std::chrono::nanoseconds> max_time;

  // Engine.
  std::optional<std::uint64_t> max_header_bytes;
  std::uint32_t io_threads = 1;
  /// Lower-cased host name -> addresses, in the order given.
  std::map<std::string, std::vector<std::string>> resolve;

  // Running and output.
  std::uint32_t parallel = 1;
  std::uint64_t limit_rate = 0;  ///< Bytes per second; 0 is unlimited.
  std::string output_path;       ///< Empty: stdout.
  bool include = false;
  bool verbose = false;
  bool sse = false;
  bool json = false;
  std::optional<WriteOut> write_out;  ///< -w: printed to stdout after each exchange.
  bool stats = false;                 ///< Engine statistics on stderr.

  bool help = false;
  bool show_version = false;
};

/// Parses argv. Reads `--data-binary @FILE` and checks that `--cacert` is
/// readable, so that every mistake of the command line is found here.
/// Throws `UsageError`.
Options parse_options(int argc, const char* const* argv);

/// The `--help` text.
std::string help_text();

/// Exit statuses, shared by `main` and the help text.
namespace exit_code {
inline constexpr int ok = 0;
inline constexpr int local_error = 1;  ///< Engine start-up or writing the output failed.
inline constexpr int usage = 2;
inline constexpr int failed = 3;
inline constexpr int deadline_exceeded = 4;
inline constexpr int cancelled = 5;
inline constexpr int event_stream = 6;  ///< The --sse framer rejected the stream.
}  // namespace exit_code

}  // namespace orv_fetch
