/*
 * Turns argv into a checked Options value before anything runs. The kOptions table maps each short
 * and long spelling to an Opt id and says whether a value follows. parse_options walks argv, looks
 * each option up, and hands it with its value to Parser::apply. apply validates the value with the
 * parse_* helpers and stores it in the Options being built. Parser holds the HTTP version choice
 * aside until finish, which applies it and checks rules that span options. Every mistake is thrown
 * as a UsageError whose text starts with the option's long name.
 */
#include "options.hpp"

#include "resolver.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace orv_fetch {
namespace {

namespace ot = orv::transport;

// One id per option; Parser::apply switches on it, so each id needs both a case there and an entry
// in kOptions.
enum class Opt {
  request,
  header,
  data,
  data_binary,
  output,
  include,
  verbose,
  help,
  version,
  http1_1,
  http2_prior_knowledge,
  http3,
  http3_only,
  cacert,
  max_time,
  max_header_bytes,
  io_threads,
  resolve,
  limit_rate,
  parallel,
  sse,
  json,
  write_out,
  stats,
};

// How an option is spelled and whether it consumes a value. A value-taking option reads the rest
// of a short group, the text after '=' in a long one, or else the next argument.
struct OptSpec {
  Opt id;
  char short_name;  // 0 when there is none
  std::string_view long_name;
  bool takes_value;
};

// Searched linearly by find_long and find_short, where the first match wins, so each spelling
// should appear once. Entries with short_name 0 can only be given in the long form.
constexpr OptSpec kOptions[] = {
    {Opt::request, 'X', "request", true},
    {Opt::header, 'H', "header", true},
    {Opt::data, 'd', "data", true},
    {Opt::data_binary, 0, "data-binary", true},
    {Opt::output, 'o', "output", true},
    {Opt::include, 'i', "include", false},
    {Opt::verbose, 'v', "verbose", false},
    {Opt::help, 'h', "help", false},
    {Opt::version, 'V', "version", false},
    {Opt::http1_1, 0, "http1.1", false},
    {Opt::http2_prior_knowledge, 0, "http2-prior-knowledge", false},
    {Opt::http3, 0, "http3", false},
    {Opt::http3_only, 0, "http3-only", false},
    {Opt::cacert, 0, "cacert", true},
    {Opt::max_time, 'm', "max-time", true},
    {Opt::max_header_bytes, 0, "max-header-bytes", true},
    {Opt::io_threads, 0, "io-threads", true},
    {Opt::resolve, 0, "resolve", true},
    {Opt::limit_rate, 0, "limit-rate", true},
    {Opt::parallel, 0, "parallel", true},
    {Opt::sse, 0, "sse", false},
    {Opt::json, 0, "json", false},
    {Opt::write_out, 'w', "write-out", true},
    {Opt::stats, 0, "stats", false},
};

// Exact, case-sensitive match on the text after '--' and before any '='; nullptr makes
// parse_options report an unknown option.
const OptSpec* find_long(std::string_view name) {
  for (const OptSpec& o : kOptions) {
    if (o.long_name == name) return &o;
  }
  return nullptr;
}

// The short_name != 0 test keeps long-only entries from ever matching.
const OptSpec* find_short(char c) {
  for (const OptSpec& o : kOptions) {
    if (o.short_name != 0 && o.short_name == c) return &o;
  }
  return nullptr;
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) about "x" + std::string
// once optimising.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string quoted(std::string_view s) { return concat({"'", s, "'"}); }

std::string display_name(const OptSpec& o) { return concat({"--", o.long_name}); }

// Errors always carry the long name, even when the short form was typed: '-m x' fails as
// '--max-time: ...'.
[[noreturn]] void fail(const OptSpec& o, const std::string& what) {
  throw UsageError(display_name(o) + ": " + what);
}

// Strips only spaces and tabs, at both ends; used for header values after the colon.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be decimal digits whose value lies in [min, max]. from_chars takes no '+' or
// spaces, the end check refuses trailing text, and overflow sets ec. Example with [1, 64]: '08'
// gives 8, while '8k' and '65' fail.
std::uint64_t parse_count(const OptSpec& o, std::string_view text, std::uint64_t min,
                          std::uint64_t max) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    fail(o, "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                ", got " + quoted(text));
  }
  return v;
}

// A byte rate, optionally with a k, m or g suffix (powers of 1024).
std::uint64_t parse_rate(const OptSpec& o, std::string_view text) {
  // The last character, lower-cased by OR with 0x20, picks the scale and is then dropped; the rest
  // must be a positive whole number. Example: '2M' gives digits '2', scale 1048576, result
  // 2097152, and '100' stays 100 bytes.
  std::uint64_t scale = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    switch (digits.back() | 0x20) {
      case 'k':
        scale = 1024;
        break;
      case 'm':
        scale = std::uint64_t{1024} * 1024;
        break;
      case 'g':
        scale = std::uint64_t{1024} * 1024 * 1024;
        break;
      default:
        break;
    }
    if (scale != 1) digits.remove_suffix(1);
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Comparing v with kMax / scale caps v * scale at 2^40 without overflowing the multiplication:
  // '1024g' passes, '1025g' fails.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 40;
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v == 0 ||
      v > kMax / scale) {
    fail(o, "expected bytes per second above zero (suffix k, m or g allowed), got " + quoted(text));
  }
  return v * scale;
}

// Fractions are allowed and the result is rounded to whole nanoseconds, so '0.25' becomes
// 250000000 ns. isfinite refuses NaN and infinity. The 365-day cap keeps v * 1e9 far inside
// int64_t.
std::chrono::nanoseconds parse_seconds(const OptSpec& o, std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  constexpr double kMaxSeconds = 365.0 * 24 * 3600;
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) ||
      v <= 0 || v > kMaxSeconds) {
    fail(o, "expected a number of seconds above zero, got " + quoted(text));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(v * 1e9)));
}

ot::Header parse_header(const OptSpec& o, std::string_view text) {
  // "Name: value", or "Name;" for a header sent with an empty value.
  std::string_view name;
  std::string_view value;
  // Only the first colon splits, so the value may hold colons: 'X-T:  a:b ' gives name 'X-T' and
  // value 'a:b'. The name is not trimmed before validation.
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    name = text.substr(0, colon);
    value = trim(text.substr(colon + 1));
  } else if (!text.empty() && text.back() == ';') {
    name = text.substr(0, text.size() - 1);
  } else {
    fail(o, "expected 'Name: value' or 'Name;', got " + quoted(text));
  }
  if (!ot::is_http_token(name)) fail(o, quoted(name) + " is not a valid header name");
  if (!ot::is_safe_header_value(value)) {
    fail(o, "the value of " + quoted(name) + " holds a CR, LF or NUL byte");
  }
  return ot::Header{std::string(name), std::string(value)};
}

// Reads the whole file in 64 KiB chunks. errno is copied before fclose so the message reports the
// read error, not whatever fclose leaves behind.
std::string read_file(const OptSpec& o, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail(o, "cannot read " + quoted(path) + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool bad = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (bad) fail(o, "cannot read " + quoted(path) + ": " + std::strerror(err));
  return out;
}

// Opening is not enough: it also reads one byte, so a path that opens but cannot be read fails at
// parse time. An empty file passes, because fread then returns 0 without setting the error flag.
void check_readable(const OptSpec& o, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail(o, "cannot read " + quoted(path) + ": " + std::strerror(errno));
  char c = 0;
  const bool bad = std::fread(&c, 1, 1, f) == 0 && std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (bad) fail(o, "cannot read " + quoted(path) + ": " + std::strerror(err));
}

// "HOST:ADDR[,ADDR...]"; the host is matched without regard to case.
void parse_resolve(const OptSpec& o, std::string_view text, Options& out) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    fail(o, "expected HOST:ADDR[,ADDR...], got " + quoted(text));
  }
  std::string host(text.substr(0, colon));
  // Stored lower-case, matching the key form that Options::resolve documents.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (is_ip_literal(host) || host.front() == '[') {
    fail(o, quoted(host) + " is an address; only names are resolved");
  }
  // operator[] makes a repeated --resolve for the same host append to its list rather than replace
  // it.
  std::vector<std::string>& addrs = out.resolve[host];
  std::string_view rest = text.substr(colon + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view addr = rest.substr(0, comma);
    // An empty piece, from a doubled or trailing comma, fails here because is_ip_literal rejects
    // empty text.
    if (!is_ip_literal(addr)) {
      fail(o, quoted(addr) + " is not an IPv4 or IPv6 address");
    }
    addrs.emplace_back(addr);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// apply is called once per option in command-line order, then finish once. The version choice
// waits in version and version_opt so that two conflicting flags can be detected and both named.
struct Parser {
  Options out;
  std::optional<ot::VersionPolicy> version;
  const OptSpec* version_opt = nullptr;

  // Example: '-d a=1 -d b=2' gives 'a=1&b=2'; a body read with --data-binary @FILE is joined the
  // same way.
  void append_body(std::string data) {
    // Several data options are joined with '&', the way form fields are.
    if (out.body) {
      out.body->push_back('&');
      out.body->append(data);
    } else {
      out.body = std::move(data);
    }
  }

  // Repeating the same version flag is accepted. A different one throws, naming the earlier option
  // first: '--http1.1 and --http3 ask for different HTTP versions'.
  void set_version(const OptSpec& o, ot::VersionPolicy v) {
    if (version && *version != v) {
      throw UsageError(display_name(*version_opt) + " and " + display_name(o) +
                       " ask for different HTTP versions");
    }
    version = v;
    version_opt = &o;
  }

  void apply(const OptSpec& o, std::string_view value) {
    switch (o.id) {
      case Opt::request:
        // The method keeps the case it was given; only finish upper-cases a copy for its GET/HEAD
        // check.
        if (!ot::is_http_token(value)) fail(o, quoted(value) + " is not a valid method");
        out.method = std::string(value);
        break;
      case Opt::header:
        out.headers.push_back(parse_header(o, value));
        break;
      case Opt::data:
        append_body(std::string(value));
        break;
      case Opt::data_binary:
        // Only --data-binary treats a leading '@' as a file name; -d always takes its text as is.
        if (!value.empty() && value.front() == '@') {
          append_body(read_file(o, std::string(value.substr(1))));
        } else {
          append_body(std::string(value));
        }
        break;
      case Opt::output:
        if (value.empty()) fail(o, "expected a file name");
        out.output_path = std::string(value);
        break;
      case Opt::include:
        out.include = true;
        break;
      case Opt::verbose:
        out.verbose = true;
        break;
      case Opt::help:
        out.help = true;
        break;
      case Opt::version:
        out.show_version = true;
        break;
      case Opt::http1_1:
        set_version(o, ot::VersionPolicy::http1_1);
        break;
      case Opt::http2_prior_knowledge:
        set_version(o, ot::VersionPolicy::http2_prior_knowledge);
        break;
      case Opt::http3:
        set_version(o, ot::VersionPolicy::prefer_http3);
        break;
      case Opt::http3_only:
        set_version(o, ot::VersionPolicy::http3_only);
        break;
      case Opt::cacert:
        if (value.empty()) fail(o, "expected a file name");
        // Checked now so that an unreadable CA file is reported as a usage error before any
        // exchange starts.
        check_readable(o, std::string(value));
        out.ca_file = std::string(value);
        break;
      case Opt::max_time:
        out.max_time = parse_seconds(o, value);
        break;
      case Opt::max_header_bytes:
        // Any value is accepted, 0 included.
        out.max_header_bytes = parse_count(o, value, 0, UINT64_MAX);
        break;
      case Opt::io_threads:
        out.io_threads = static_cast<std::uint32_t>(parse_count(o, value, 1, 64));
        break;
      case Opt::resolve:
        parse_resolve(o, value, out);
        break;
      case Opt::limit_rate:
        out.limit_rate = parse_rate(o, value);
        break;
      case Opt::parallel:
        out.parallel = static_cast<std::uint32_t>(parse_count(o, value, 1, 1000));
        break;
      case Opt::sse:
        out.sse = true;
        break;
      case Opt::json:
        out.json = true;
        break;
      case Opt::write_out:
        try {
          // Format errors are rethrown as a UsageError under the option's name.
          out.write_out = WriteOut::parse(value);
        } catch (const WriteOutError& e) {
          fail(o, e.what());
        }
        break;
      case Opt::stats:
        out.stats = true;
        break;
    }
  }

  // -h and -V skip every later check, so they work without a URL. Otherwise it applies the version
  // choice and refuses a body on GET or HEAD in any letter case. An empty method is left empty;
  // Options documents that it then means POST when there is a body.
  void finish() {
    if (out.help || out.show_version) return;
    if (version) out.version = *version;
    if (out.urls.empty()) throw UsageError("no URL given");
    if (out.body && !out.method.empty()) {
      std::string upper = out.method;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      if (upper == "GET" || upper == "HEAD") {
        throw UsageError("a " + upper + " request cannot carry a body (-d, --data-binary)");
      }
    }
  }
};

}  // namespace

// Walks argv from index 1. An argument is a URL when it follows '--', is shorter than two
// characters, or does not start with '-', so '-' alone is a URL.
Options parse_options(int argc, const char* const* argv) {
  Parser p;
  bool only_urls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (only_urls || arg.size() < 2 || arg.front() != '-') {
      p.out.urls.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_urls = true;
      continue;
    }
    // Takes the next argv entry by advancing i through the reference capture, so the outer loop
    // skips it. At the end of argv the option fails with 'expected a value'.
    const auto next_value = [&](const OptSpec& o) -> std::string_view {
      if (i + 1 >= argc) fail(o, "expected a value");
      return argv[++i];
    };
    if (arg.substr(0, 2) == "--") {
      const std::string_view body = arg.substr(2);
      const std::size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      const OptSpec* o = find_long(name);
      if (o == nullptr) throw UsageError("unknown option " + quoted(concat({"--", name})));
      // '--name=value' passes the text after the first '=', even when empty, so '--output='
      // reaches apply and fails there. A flag written with '=' is refused.
      if (eq != std::string_view::npos) {
        if (!o->takes_value) fail(*o, "takes no value");
        p.apply(*o, body.substr(eq + 1));
      } else {
        p.apply(*o, o->takes_value ? next_value(*o) : std::string_view());
      }
      continue;
    }
    // Short options: flags may be grouped (-iv); a value follows directly
    // (-XPUT) or as the next argument (-X PUT).
    for (std::size_t k = 1; k < arg.size(); ++k) {
      // Example: '-iXPUT' sets include, then -X takes 'PUT' and the loop ends; '-iX PUT' takes its
      // value from the next argument instead.
      const OptSpec* o = find_short(arg[k]);
      if (o == nullptr) {
        throw UsageError("unknown option " + quoted(concat({"-", arg.substr(k, 1)})));
      }
      if (!o->takes_value) {
        p.apply(*o, {});
        continue;
      }
      p.apply(*o, k + 1 < arg.size() ? arg.substr(k + 1) : next_value(*o));
      break;
    }
  }
  p.finish();
  return std::move(p.out);
}

// Two raw strings around WriteOut::variables_help(). The exit statuses are written out by hand
// here and have to match the exit_code constants.
std::string help_text() {
  std::string text = R"(Usage: orv-fetch [options] URL...

Runs one HTTP exchange per URL on one engine and writes the response bodies
to stdout, in URL order. Redirects are not followed, nothing is retried, and
no header is added that you did not give (not even a Content-Type).

Request:
  -X, --request METHOD       method (default GET, or POST when a body is given)
  -H, --header 'Name: value' add a request header (repeatable); 'Name;' sends
                             it with an empty value
  -d, --data DATA            request body; several are joined with '&'
      --data-binary @FILE    request body read from FILE, bytes unchanged
      --data-binary DATA     request body DATA
      --http1.1              HTTP/1.1 only
      --http2-prior-knowledge
                             HTTP/2 without negotiation, also over http (h2c)
      --http3                HTTP/3 for https when available
      --http3-only           HTTP/3 or fail
      --cacert FILE          verify the server with the CA bundle in FILE
  -m, --max-time SECONDS     each exchange must end within SECONDS of its start
                             (fractions allowed)

Engine:
      --max-header-bytes N   most response header bytes accepted per exchange
      --io-threads N         I/O threads (default 1)
      --resolve HOST:ADDR[,ADDR...]
                             resolve HOST to these addresses (repeatable); other
                             names go to the system resolver

Output:
  -o, --output FILE          write the bodies to FILE instead of stdout
  -i, --include              write each response head to stderr
  -v, --verbose              write the request, the response head and the
                             outcome to stderr
      --sse                  parse each body as a text/event-stream and print
                             one JSON object per event: {"event","data","id"}
      --json                 after each exchange, print its result as one JSON
                             object on stderr, with "timings": when each stage
                             was reached, in milliseconds from its start
  -w, --write-out FORMAT     after each exchange, print FORMAT to stdout with
                             its %{variables} filled in (see below)
      --stats                print the engine's statistics to stderr at the
                             end (every second too with --parallel and -v)
      --limit-rate RATE      read each body at most RATE bytes per second
                             (suffix k, m or g for KiB, MiB, GiB)
      --parallel N           run up to N exchanges at once (default 1); output
                             stays in URL order
  -h, --help                 show this help
  -V, --version              show the library and libcurl versions

)";
  text += WriteOut::variables_help();
  text += R"(
Exit status:
  0  every exchange ended ok (any HTTP status counts, 4xx and 5xx included)
  1  the engine could not start, or writing the output failed
  2  usage error: bad option, missing URL, unreadable file
  3  an exchange failed (see --json or -v for the reason)
  4  an exchange ran past --max-time
  5  an exchange was cancelled
  6  --sse: the event stream was malformed or exceeded a size limit
With several URLs, the status is that of the first URL (in command-line order)
that did not end ok.
)";
  return text;
}

}  // namespace orv_fetch
