/*
 * Implements the command line, run report and memory probe that orv-bench and rawcurl share.
 * parse_options walks argv once, turning each option into a field of Options and throwing
 * UsageError for unknown options, a second protocol flag or out-of-range values. take_command_line
 * wraps it, turning such an error into exit status 2 and --help into printed text with status 0.
 * During a load run a tool feeds one Outcome per finished exchange to Tally::record, then calls
 * Tally::print once with the wall time. A hold run instead samples resident_bytes before and while
 * exchanges are open and hands both numbers to print_hold.
 */
#include "load.hpp"

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orv_load {
namespace {

// Reads a decimal count and checks it against the inclusive range [min, max]; every rejection
// throws UsageError naming the option and the accepted range, which take_command_line turns into
// exit status 2.
std::uint64_t parse_count(std::string_view option, const std::string& text, std::uint64_t min,
                          std::uint64_t max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // strtoull would accept leading spaces and a sign, turning "-1" into a huge value, so the first
  // character must be a digit; *end must be the terminator so "10x" fails, and errno catches
  // values beyond unsigned long long.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' ||
      errno != 0 || v < min || v > max) {
    throw UsageError(std::string(option) + " needs a whole number from " + std::to_string(min) +
                     " to " + std::to_string(max) + ", not '" + text + "'");
  }
  return v;
}

double parse_seconds(std::string_view option, const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // !(v >= 0) rejects negatives and also NaN, for which every comparison is false; a character
  // left over after strtod, as in "5s", is rejected too.
  if (text.empty() || *end != '\0' || !(v >= 0) || v > 86400) {
    throw UsageError(std::string(option) + " needs seconds from 0 to 86400, not '" + text + "'");
  }
  return v;
}

// Each char goes through unsigned char before tolower, since passing a negative char is undefined;
// --resolve names are stored in this form.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Indexed by the numeric value of Version, so the order must follow that enum, from unknown at 0
// to HTTP/3 at 4.
constexpr const char* version_names[version_count] = {"unknown", "HTTP/1.0", "HTTP/1.1", "HTTP/2",
                                                      "HTTP/3"};

}  // namespace

// Scans argv once from index 1. A value may follow '=' (--requests=100), be run together with -n
// or -c (-n100), or be the next argument; a repeated count option overwrites the earlier value,
// while --resolve appends.
Options parse_options(int argc, const char* const* argv, Tool tool) {
  Options o;
  const bool orv = tool == Tool::orv_bench;
  bool protocol_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        has_value = true;
      }
    } else if (arg.size() > 2 && arg[0] == '-' && (arg[1] == 'n' || arg[1] == 'c')) {
      value = arg.substr(2);  // -n100
      arg.resize(2);
      has_value = true;
    }
    // Uses the attached value when there is one, otherwise consumes the next argument, advancing i
    // so the loop skips it.
    const auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    // Any second protocol flag fails, even the same one given twice.
    const auto set_protocol = [&](Protocol p) {
      if (protocol_given)
        throw UsageError(
            "give at most one of --http1.1, --http2 and "
            "--http2-prior-knowledge");
      protocol_given = true;
      o.protocol = p;
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "-n" || arg == "--requests") {
      o.requests = parse_count(arg, take(), 1, std::uint64_t{1} << 32);
    } else if (arg == "-c" || arg == "--concurrency") {
      o.concurrency = static_cast<std::uint32_t>(parse_count(arg, take(), 1, 100000));
    } else if (arg == "--http1.1") {
      set_protocol(Protocol::http1_1);
    } else if (arg == "--http2") {
      set_protocol(Protocol::http2);
    } else if (arg == "--http2-prior-knowledge") {
      set_protocol(Protocol::http2_prior_knowledge);
    } else if (arg == "--cacert") {
      o.ca_file = take();
      if (::access(o.ca_file.c_str(), R_OK) != 0) throw UsageError("cannot read " + o.ca_file);
    } else if (arg == "--hold") {
      o.hold_seconds = parse_seconds(arg, take());
    } else if (arg == "--resolve") {
      const std::string v = take();
      // Splits at the first colon, so an IPv6 address keeps its own colons: "api.test:::1" gives
      // name "api.test" and address "::1"; an empty name or an empty address is refused.
      const std::size_t colon = v.find(':');
      if (colon == 0 || colon == std::string::npos || colon + 1 == v.size()) {
        throw UsageError("--resolve needs NAME:ADDR, not '" + v + "'");
      }
      o.resolve.emplace_back(lower(v.substr(0, colon)), v.substr(colon + 1));
    } else if (orv && arg == "--io-threads") {
      o.io_threads = static_cast<std::uint32_t>(parse_count(arg, take(), 1, 64));
    } else if (!orv && arg == "--fresh-handles") {
      o.fresh_handles = true;
    } else if (!orv && arg == "--max-connects") {
      o.max_connects = static_cast<long>(parse_count(arg, take(), 0, 1000000));
    } else if (!arg.empty() && arg[0] == '-') {
      throw UsageError("unknown option " + arg);
    } else if (o.url.empty()) {
      o.url = arg;
    } else {
      throw UsageError("one URL only");
    }
  }
  if (!o.help && o.url.empty()) throw UsageError("no URL given");
  // Outside hold mode, slots beyond the number of requests would stay idle, so concurrency is
  // capped: -n 3 -c 10 runs with 3. Hold mode keeps C, since it never counts requests.
  if (o.hold_seconds < 0 && o.concurrency > o.requests) {
    o.concurrency = static_cast<std::uint32_t>(o.requests);
  }
  return o;
}

std::string help_text(Tool tool) {
  const bool orv = tool == Tool::orv_bench;
  std::string out =
      orv ? "usage: orv-bench [options] URL\n\n"
            "Load generator on orv_transport's public API: one Transport, exactly C\n"
            "exchanges in flight until N have completed.\n\n"
          : "usage: rawcurl [options] URL\n\n"
            "Reference client on plain libcurl: a single-threaded epoll loop driving\n"
            "the multi-socket interface, exactly C transfers in flight until N have\n"
            "completed, bodies discarded.\n\n";
  out +=
      "  -n, --requests N          exchanges to complete (default 1)\n"
      "  -c, --concurrency C       exchanges in flight at once (default 1)\n"
      "  --http1.1                 HTTP/1.1 only\n"
      "  --http2                   HTTP/2 over TLS by ALPN (the default; HTTP/1.1 for http)\n"
      "  --http2-prior-knowledge   HTTP/2 without negotiation, also over http\n"
      "  --cacert FILE             CA bundle to verify the server with\n"
      "  --resolve NAME:ADDR       connect to ADDR for host NAME (repeatable)\n"
      "  --hold SECONDS            hold mode: open C exchanges to a slow URL, wait until every\n"
      "                            head has arrived, keep them open SECONDS, and report resident\n"
      "                            memory per open exchange\n";
  if (orv) {
    out += "  --io-threads N            I/O threads of the Transport (default 1)\n";
  } else {
    out +=
        "  --fresh-handles           a new easy handle per request (default: each of the C\n"
        "                            handles is reused)\n"
        "  --max-connects N          set CURLMOPT_MAXCONNECTS (default: libcurl's own)\n";
  }
  out +=
      "\nPrints requests/s, body MB/s (10^6 bytes), new connections, the protocol used and\n"
      "latency (start to completion) min/median/p99/max. An exchange succeeds when it ends\n"
      "normally with a 2xx status. Exit status: 0 when every exchange succeeded, 1 when any\n"
      "failed (each kind of failure is reported with its count), 2 for a bad command line.\n";
  return out;
}

// Sets status 2 on a usage error and 0 after --help, each with false so the caller exits; on true,
// exit_status is left untouched.
bool take_command_line(int argc, const char* const* argv, Tool tool, Options& o, int& exit_status) {
  const char* const name = tool == Tool::orv_bench ? "orv-bench" : "rawcurl";
  try {
    o = parse_options(argc, argv, tool);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", name, e.what(), name);
    exit_status = 2;
    return false;
  }
  if (o.help) {
    std::fputs(help_text(tool).c_str(), stdout);
    exit_status = 0;
    return false;
  }
  return true;
}

// The second field of /proc/self/statm is the resident set in pages, multiplied here by the page
// size; a missing file or a short read gives 0.
std::uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Failures are grouped by their exact text, so print writes one line per distinct text with its
// count; latencies keep every exchange, failed ones included.
void Tally::record(const Outcome& o) {
  ++completed_;
  if (!o.ok) {
    ++failed_;
    ++failures_[o.failure];
  }
  if (o.new_connection) ++new_connections_;
  body_bytes_ += o.body_bytes;
  ++versions_[static_cast<int>(o.version)];
  latencies_.push_back(o.latency.count());
}

void Tally::print(std::chrono::nanoseconds elapsed) const {
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  // The rate counts every completion, failed ones too; an elapsed time of zero reports 0 instead
  // of dividing by zero.
  const double rate = seconds > 0 ? static_cast<double>(completed_) / seconds : 0;
  const double mbps = seconds > 0 ? static_cast<double>(body_bytes_) / seconds / 1e6 : 0;
  std::printf("finished in %.3f s, %.1f req/s, %.2f MB/s\n", seconds, rate, mbps);
  std::printf("requests: %llu total, %llu ok, %llu failed\n",
              static_cast<unsigned long long>(completed_),
              static_cast<unsigned long long>(completed_ - failed_),
              static_cast<unsigned long long>(failed_));
  for (const auto& [text, count] : failures_) {
    std::printf("failure: %llu x %s\n", static_cast<unsigned long long>(count), text.c_str());
  }
  std::printf("new connections: %llu\n", static_cast<unsigned long long>(new_connections_));
  std::printf("protocol:");
  for (int v = 0; v < version_count; ++v) {
    if (versions_[v] != 0) {
      std::printf(" %s %llu", version_names[v], static_cast<unsigned long long>(versions_[v]));
    }
  }
  std::printf("\n");
  if (!latencies_.empty()) {
    // Sorted on a copy, so print stays const and latencies_ keeps completion order.
    std::vector<std::int64_t> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // Nearest-rank percentile: n = 100 gives index ceil(99) - 1 = 98 and n = 1 gives ceil(0.99) -
    // 1 = 0, so the index stays in range for any n from 1.
    const std::size_t p99 = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1;
    // The median takes the lower middle for an even count: with 4 samples, (4 - 1) / 2 = 1.
    std::printf("latency: min %.3f ms, median %.3f ms, p99 %.3f ms, max %.3f ms\n", ms(sorted[0]),
                ms(sorted[(n - 1) / 2]), ms(sorted[p99]), ms(sorted[n - 1]));
  }
  std::fflush(stdout);
}

void print_hold(std::uint32_t held, std::uint64_t base_bytes, std::uint64_t held_bytes,
                double seconds) {
  // Growth per held exchange: 1000 exchanges and 8,000,000 more resident bytes than before give
  // 8000; no growth, or no exchanges, reports 0 rather than a wrapped difference or a division by
  // zero.
  const double per = held != 0 && held_bytes > base_bytes
                         ? static_cast<double>(held_bytes - base_bytes) / held
                         : 0;
  std::printf("held %u exchanges for %.1f s\n", held, seconds);
  std::printf("resident: %llu bytes before, %llu bytes held, %.0f bytes per exchange\n",
              static_cast<unsigned long long>(base_bytes),
              static_cast<unsigned long long>(held_bytes), per);
  std::fflush(stdout);
}

}  // namespace orv_load
