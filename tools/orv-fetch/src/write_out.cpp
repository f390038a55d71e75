/*
 * Turns a -w format into a list of pieces once, then fills that list in for each exchange. `parse`
 * walks the format one character at a time, gathering literal text and escapes into a pending
 * string, and turns that string into a text piece whenever a `%{name}` variable starts or the
 * format ends. `render` joins the pieces in order, taking values from the URL, the received byte
 * count and the Result's status and timings. Any error in the format is thrown by `parse`, so
 * `render` has no failure path.
 */
#include "write_out.hpp"

#include <chrono>
#include <cstdio>

namespace orv_fetch {

namespace ot = orv::transport;

namespace {

// Seconds with six decimals ("0.012345"), rounded to the microsecond.
std::string seconds_text(std::chrono::nanoseconds t) {
  // Adding 500 before dividing rounds to the nearest microsecond: 12,345,678 ns becomes 12,346 us,
  // printed as "0.012346".
  const long long us = (static_cast<long long>(t.count()) + 500) / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", us / 1'000'000, us % 1'000'000);
  return buf;
}

}  // namespace

WriteOut WriteOut::parse(std::string_view format) {
  struct Name {
    std::string_view name;
    Var var;
  };
  // Searched linearly by `parse`; names must match exactly, so "%{}" or a misspelt name is
  // rejected.
  static constexpr Name kNames[] = {
      {"url", Var::url},
      {"http_code", Var::http_code},
      {"size_download", Var::size_download},
      {"num_connects", Var::num_connects},
      {"time_queued", Var::time_queued},
      {"time_resolved", Var::time_resolved},
      {"time_connected", Var::time_connected},
      {"time_tls_done", Var::time_tls_done},
      {"time_request_sent", Var::time_request_sent},
      {"time_first_byte", Var::time_first_byte},
      {"time_head", Var::time_head},
      {"time_done", Var::time_done},
      {"time_paused", Var::time_paused},
  };

  WriteOut out;
  std::string text;
  // Skips an empty pending string so that adjacent variables produce no empty text pieces between
  // them.
  const auto flush_text = [&] {
    if (text.empty()) return;
    out.pieces_.push_back(Piece{Var::text, std::move(text)});
    text.clear();
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    const char next = i + 1 < format.size() ? format[i + 1] : '\0';
    // A backslash as the last character has no `next` and falls through, so it is kept literally.
    if (c == '\\' && next != '\0') {
      switch (next) {
        case 'n':
          text += '\n';
          break;
        case 'r':
          text += '\r';
          break;
        case 't':
          text += '\t';
          break;
        case '\\':
          text += '\\';
          break;
        default:
          // For an unknown escape such as "\x", both characters are kept as they are.
          text += format.substr(i, 2);
          break;
      }
      // Together with the loop's own increment, this consumes both characters of the escape.
      ++i;
      continue;
    }
    if (c == '%' && next == '%') {
      text += '%';
      ++i;
      continue;
    }
    // A '%' followed by anything other than '%' or '{' falls through and is kept literally.
    if (c == '%' && next == '{') {
      // The search starts after "%{", so the name ends at the first '}', and a name can never
      // contain '}'.
      const std::size_t close = format.find('}', i + 2);
      if (close == std::string_view::npos) {
        throw WriteOutError("unclosed '%{' in '" + std::string(format) + "'");
      }
      const std::string_view name = format.substr(i + 2, close - i - 2);
      const Name* found = nullptr;
      for (const Name& n : kNames) {
        if (n.name == name) found = &n;
      }
      if (found == nullptr) {
        throw WriteOutError("unknown variable '%{" + std::string(name) + "}'");
      }
      // The pending text is flushed first so that the pieces keep the order they had in the
      // format.
      flush_text();
      out.pieces_.push_back(Piece{found->var, {}});
      // Jumping to the '}' lets the loop's increment resume right after it.
      i = close;
      continue;
    }
    text += c;
  }
  flush_text();
  return out;
}

std::string WriteOut::render(const WriteOutFacts& facts) const {
  const ot::Result& r = facts.result;
  const ot::Timings& t = r.timings;
  std::string out;
  for (const Piece& p : pieces_) {
    switch (p.var) {
      case Var::text:
        out += p.text;
        break;
      case Var::url:
        out += facts.url;
        break;
      case Var::http_code: {
        char buf[16];
        // Zero-padding to three digits turns a missing status of 0 into "000".
        std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(r.http_status));
        out += buf;
        break;
      }
      case Var::size_download:
        out += std::to_string(facts.size_download);
        break;
      // A connection of its own is one whose connect time was measured.
      case Var::num_connects:
        // A reused connection reports a connect time of 0, so it counts as 0 connections.
        out += t.connected.count() > 0 ? "1" : "0";
        break;
      case Var::time_queued:
        out += seconds_text(t.queued);
        break;
      case Var::time_resolved:
        out += seconds_text(t.resolved);
        break;
      case Var::time_connected:
        out += seconds_text(t.connected);
        break;
      case Var::time_tls_done:
        out += seconds_text(t.tls_done);
        break;
      case Var::time_request_sent:
        out += seconds_text(t.request_sent);
        break;
      case Var::time_first_byte:
        out += seconds_text(t.first_byte);
        break;
      case Var::time_head:
        out += seconds_text(t.head);
        break;
      case Var::time_done:
        out += seconds_text(t.done);
        break;
      case Var::time_paused:
        out += seconds_text(t.paused);
        break;
    }
  }
  return out;
}

const char* WriteOut::variables_help() {
  return R"(  Variables of -w (times in seconds from the start of the exchange, 0.000000
  for a stage it never reached):
    %{time_queued}        the engine took the exchange up
    %{time_resolved}      the host name was resolved (0 for an address)
    %{time_connected}     the connection was made (0 on a reused connection)
    %{time_tls_done}      the TLS handshake was done (0 for http, reused)
    %{time_request_sent}  the request began to go out
    %{time_first_byte}    the first response byte arrived
    %{time_head}          the final response head was complete
    %{time_done}          the exchange ended
    %{time_paused}        total time the body was paused (--limit-rate,
                          slow output)
    %{http_code}          the HTTP status, 000 when none arrived
    %{size_download}      body bytes received
    %{num_connects}       new connections made: 0 or 1
    %{url}                the URL
  %% is a percent sign; \n, \r, \t and \\ are newline, return, tab and
  backslash.
)";
}

}  // namespace orv_fetch
