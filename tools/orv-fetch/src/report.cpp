/*
 * Builds the stderr text for -i, -v and --stats as strings, and leaves the writing to the caller.
 * Each function formats one library structure: a response head, a request, a result or the engine
 * statistics. Status lines use the wire spelling from wire_name.
 */
#include "report.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace orv_fetch {

namespace ot = orv::transport;

namespace {

// The version as a status line writes it: "HTTP/1.1", "HTTP/2"; "HTTP/?"
// when unknown.
std::string_view wire_name(ot::HttpVersion v) {
  switch (v) {
    case ot::HttpVersion::http1_0:
      return "HTTP/1.0";
    case ot::HttpVersion::http1_1:
      return "HTTP/1.1";
    case ot::HttpVersion::http2:
      return "HTTP/2";
    case ot::HttpVersion::http3:
      return "HTTP/3";
    case ot::HttpVersion::none:
      break;
  }
  return "HTTP/?";
}

}  // namespace

// Example with prefix '< ': '< HTTP/2 200', then '< name: value' per header, then a line holding
// just '<'.
std::string head_text(const ot::ResponseHead& head, std::string_view prefix) {
  std::string out(prefix);
  out += wire_name(head.version);
  out += ' ';
  out += std::to_string(head.status);
  out += '\n';
  for (const ot::Header& h : head.headers) {
    out += prefix;
    out += h.name;
    out += ": ";
    out += h.value;
    out += '\n';
  }
  // Trailing blanks of the prefix would only add noise to the blank line.
  std::string_view bare = prefix;
  while (!bare.empty() && bare.back() == ' ') bare.remove_suffix(1);
  // The closing line gets the prefix minus trailing spaces, so '< ' ends the head with '<'.
  out += bare;
  out += '\n';
  return out;
}

std::string request_text(const ot::HttpRequest& request, std::size_t body_size) {
  std::string out = "> " + request.method + " " + request.url + "\n";
  for (const ot::Header& h : request.headers) out += "> " + h.name + ": " + h.value + "\n";
  // The body itself is never printed, only its size, and a zero size prints nothing.
  if (body_size != 0) {
    out += "> [" + std::to_string(body_size) + " body bytes]\n";
  }
  return out;
}

std::string outcome_text(const ot::Result& r) {
  std::string out = "* ";
  out += ot::to_string(r.status);
  // The failure kind is added only for failed results, e.g. '* failed (<kind>): <message>'.
  if (r.status == ot::Status::failed) {
    out += " (";
    out += ot::to_string(r.failure);
    out += ')';
  }
  if (!r.message.empty()) out += ": " + r.message;
  char tail[160];
  // Example tail: ' [HTTP 200, HTTP/1.1, new connection, 12.3 ms, curl code 0]', with elapsed
  // converted to milliseconds.
  std::snprintf(
      tail, sizeof tail, " [HTTP %d, %s, %s connection, %.1f ms, curl code %d]\n",
      static_cast<int>(r.http_status), std::string(wire_name(r.attempt.http_version)).c_str(),
      r.attempt.reused_connection ? "reused" : "new",
      std::chrono::duration<double, std::milli>(r.elapsed).count(), static_cast<int>(r.curl_code));
  out += tail;
  return out;
}

std::string statistics_text(const ot::Statistics& s) {
  // Fixed output order; completed is indexed by the Status value cast to size_t, one field per
  // status.
  const std::pair<const char*, std::uint64_t> fields[] = {
      {"exchanges_started", s.exchanges_started},
      {"exchanges_active", s.exchanges_active},
      {"exchanges_paused", s.exchanges_paused},
      {"completed_ok", s.completed[static_cast<std::size_t>(ot::Status::ok)]},
      {"completed_cancelled", s.completed[static_cast<std::size_t>(ot::Status::cancelled)]},
      {"completed_deadline_exceeded",
       s.completed[static_cast<std::size_t>(ot::Status::deadline_exceeded)]},
      {"completed_failed", s.completed[static_cast<std::size_t>(ot::Status::failed)]},
      {"socket_watches", s.socket_watches},
      {"name_cache_entries", s.name_cache_entries},
      {"name_cache_hits", s.name_cache_hits},
      {"name_cache_misses", s.name_cache_misses},
      {"name_lookups_joined", s.name_lookups_joined},
      {"resolver_jobs_queued", s.resolver_jobs_queued},
      {"resolver_jobs_running", s.resolver_jobs_running},
      {"bytes_received", s.bytes_received},
      {"bytes_sent", s.bytes_sent},
  };
  std::string out = "* statistics:";
  for (const auto& [name, value] : fields) {
    out += ' ';
    out += name;
    out += '=';
    out += std::to_string(value);
  }
  out += '\n';
  return out;
}

}  // namespace orv_fetch
