#pragma once

// What orv-bench and rawcurl share: one command line, one tally of a run and
// one report, so that their numbers mean the same thing and `bench/compare`
// reads both with one parser.

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orv_load {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Protocol {
  automatic,              // HTTP/2 over TLS where ALPN agrees, HTTP/1.1 otherwise
  http1_1,                // --http1.1
  http2,                  // --http2: HTTP/2 over TLS by ALPN (as `automatic`)
  http2_prior_knowledge,  // --http2-prior-knowledge
};

// Which program parses: each accepts the common options plus its own.
enum class Tool { orv_bench, rawcurl };

struct Options {
  std::uint64_t requests = 1;     // -n
  std::uint32_t concurrency = 1;  // -c
  std::uint32_t io_threads = 1;   // --io-threads (orv-bench only)
  Protocol protocol = Protocol::automatic;
  std::string ca_file;
  double hold_seconds = -1;  // --hold: below zero when not holding
  // --resolve NAME:ADDR, in the order given; names lower-cased.
  std::vector<std::pair<std::string, std::string>> resolve;
  bool fresh_handles = false;  // --fresh-handles (rawcurl only)
  long max_connects = -1;      // --max-connects (rawcurl only): below zero leaves libcurl's own
  std::string url;
  bool help = false;
};

Options parse_options(int argc, const char* const* argv, Tool tool);
std::string help_text(Tool tool);

// Parses the command line into `o`. Returns true when the tool should run;
// false after printing the help or a usage error, with `exit_status` set.
bool take_command_line(int argc, const char* const* argv, Tool tool, Options& o, int& exit_status);

// Resident set size of this process, in bytes; 0 when unknown.
std::uint64_t resident_bytes();

// The HTTP version an exchange used.
enum class Version : std::uint8_t { unknown, http1_0, http1_1, http2, http3 };
inline constexpr int version_count = 5;

// The outcome of one exchange, as each tool sees it.
struct Outcome {
  bool ok = false;
  std::string failure;  // empty when ok: the tool's text for what went wrong
  bool new_connection = false;
  Version version = Version::unknown;
  std::uint64_t body_bytes = 0;
  std::chrono::nanoseconds latency{0};
};

// Everything counted during a run. Not synchronised: each tool records from
// one place at a time (rawcurl's loop, orv-bench's serialised callbacks).
class Tally {
 public:
  explicit Tally(std::uint64_t expected) { latencies_.reserve(expected); }

  void record(const Outcome& o);

  std::uint64_t completed() const { return completed_; }
  std::uint64_t failed() const { return failed_; }

  // Prints the run report on stdout; `elapsed` is wall time from the first
  // start to the last completion.
  void print(std::chrono::nanoseconds elapsed) const;

 private:
  std::uint64_t completed_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t new_connections_ = 0;
  std::uint64_t body_bytes_ = 0;
  std::vector<std::int64_t> latencies_;  // nanoseconds, in completion order
  std::map<std::string, std::uint64_t> failures_;
  std::uint64_t versions_[version_count] = {};
};

// The report of a --hold run: resident memory before the exchanges started
// and while `held` of them were open.
void print_hold(std::uint32_t held, std::uint64_t base_bytes, std::uint64_t held_bytes,
                double seconds);

}  // namespace orv_load
