// orv-fetch: HTTP exchanges from the command line, on the public API only.

#include "options.hpp"
#include "output.hpp"
#include "report.hpp"
#include "resolver.hpp"
#include "runner.hpp"

#include <orv/transport.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace {

namespace ot = orv::transport;
using namespace orv_fetch;

// Every diagnostic carries the program prefix and is flushed at once.
void say(Sink& err, const std::string& line) {
  err.write("orv-fetch: " + line + "\n");
  err.flush();
}

std::string version_text(const ot::Transport& t) {
  const ot::RuntimeInfo info = t.runtime_info();
  std::string out = "orv-fetch " ORV_TRANSPORT_VERSION_STRING "\n";
  out += "libcurl " + info.curl_version;
  if (!info.ssl_version.empty()) out += " (" + info.ssl_version + ")";
  out += "\nHTTP/2: ";
  out += info.http2 ? "yes" : "no";
  out += ", HTTP/3: ";
  out += info.http3 ? "yes" : "no";
  out += "\n";
  return out;
}

// The order matters: parse errors and --help return before the output file is opened, and the
// transport is built before --version because the version text reads libcurl's runtime info from
// it.
int run(int argc, char** argv) {
  Sink err = Sink::standard_error();
  Options opts;
  try {
    opts = parse_options(argc, argv);
  } catch (const UsageError& e) {
    say(err, std::string(e.what()) + " (see orv-fetch --help)");
    return exit_code::usage;
  }
  if (opts.help) {
    Sink help = Sink::standard_output();
    help.write(help_text());
    help.flush();
    return exit_code::ok;
  }
  // An empty output path means standard output; a file that cannot be opened is reported as a
  // usage error.
  Sink out = opts.output_path.empty() ? Sink::standard_output() : Sink::file(opts.output_path);
  if (!out.ok()) {
    say(err, "cannot write " + out.error() + " (see orv-fetch --help)");
    return exit_code::usage;
  }
#ifdef SIGPIPE
  // A reader that goes away (orv-fetch ... | head) shows up as a failed
  // write, which ends the exchanges cleanly.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  ot::TransportOptions topts;
  topts.io_threads = opts.io_threads;
  if (opts.max_header_bytes) topts.max_header_bytes = *opts.max_header_bytes;
  if (!opts.resolve.empty()) topts.resolver = make_table_resolver(opts.resolve);
  // Held in an optional so a constructor exception can be caught and reported, and so the
  // transport can be ended at a chosen point.
  std::optional<ot::Transport> transport;
  try {
    transport.emplace(std::move(topts));
  } catch (const std::exception& e) {
    say(err, std::string("cannot start the engine: ") + e.what());
    return exit_code::local_error;
  }
  if (opts.show_version) {
    out.write(version_text(*transport));
    out.flush();
    return exit_code::ok;
  }
  int code = exit_code::ok;
  {
    // The runner lives only inside this block, so it is destroyed before statistics are read and
    // before the transport is reset.
    Runner runner(opts, out, err);
    code = runner.run(*transport);
  }
  if (opts.stats) {
    err.write(statistics_text(transport->statistics()));
    err.flush();
  }
  // Ending the transport here finishes its shutdown before run returns the exit code.
  transport.reset();
  return code;
}

}  // namespace

// Anything run lets escape is printed to stderr and turned into the local error exit code.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orv-fetch: %s\n", e.what());
  } catch (...) {
    std::fputs("orv-fetch: unexpected error\n", stderr);
  }
  return orv_fetch::exit_code::local_error;
}
