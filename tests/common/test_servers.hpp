// Where the integration tests find the servers that tests/support/test-servers
// starts (nginx on three ports and the scripted HTTP/1.x server), plus helpers
// to check bodies and logs without going through the library under test.
// See tests/support/README.md for the paths and behaviours the servers offer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orv_test {

// Contents of DOCROOT/small.txt.
inline constexpr std::string_view kSmallText = "small file from the test servers\n";

// The deterministic body pattern served by both servers (1m.bin, 8m.bin,
// /ok?len=, /large, ...): printable, with no short period, so a misplaced or
// repeated chunk shows up.
inline char pattern_byte(std::size_t i) {
  return static_cast<char>('!' + ((i * 7 + i / 4093) % 94));
}

inline std::string pattern(std::size_t offset, std::size_t len) {
  std::string out(len, '\0');
  for (std::size_t k = 0; k < len; ++k) out[k] = pattern_byte(offset + k);
  return out;
}

// The body of the scripted server's /sse?events=N (without split=1 the
// chunking differs, the bytes do not).
inline std::string sse_stream(std::size_t events) {
  std::string out;
  for (std::size_t k = 1; k <= events; ++k) {
    const std::string n = std::to_string(k);
    if (k % 2 == 1) out += ": comment " + n + "\n";
    out += "id: " + n + "\n";
    if (k % 2 == 0) out += "event: tick\n";
    out += "data: event " + n + "\n";
    if (k % 3 == 0) out += "data: second line\n";
    out += "\n";
  }
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One request as logged by nginx (NGINX_ACCESS_LOG) or by the scripted server
// (SCRIPTED_REQUEST_LOG, which logs at arrival: status and body_bytes are 0).
struct LogEntry {
  std::uint64_t connection = 0;             // serial number of the server-side connection
  std::uint64_t request_on_connection = 0;  // 1 for the first request on it
  int port = 0;
  std::string protocol;  // "HTTP/1.1", "HTTP/2.0", ...
  std::string method;
  int status = 0;
  std::uint64_t body_bytes = 0;
  std::string uri;  // as requested, query included
};

inline std::vector<LogEntry> parse_log(std::string_view text) {
  std::vector<LogEntry> entries;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    LogEntry e;
    std::string status, bytes;
    if (!(fields >> e.connection >> e.request_on_connection >> e.port >> e.protocol >> e.method >>
          status >> bytes)) {
      continue;  // a line still being written
    }
    e.status = status == "-" ? 0 : std::atoi(status.c_str());
    e.body_bytes = bytes == "-" ? 0 : std::strtoull(bytes.c_str(), nullptr, 10);
    fields >> std::ws;
    std::getline(fields, e.uri);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Entries of the log at `path` whose uri contains `uri_part` (a tag unique to
// the test). nginx writes its line just after the response went out, so a test
// that has its response may be a moment early: with `wait_for` > 0 this polls
// until that many entries are there (giving up after 5 s and returning what it
// has, so the caller's count check fails with the real numbers).
inline std::vector<LogEntry> log_entries(const std::string& path, std::string_view uri_part,
                                         std::size_t wait_for = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<LogEntry> matching;
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (auto& e : parse_log(text)) {
      if (e.uri.find(uri_part) != std::string::npos) matching.push_back(std::move(e));
    }
    if (matching.size() >= wait_for || std::chrono::steady_clock::now() > deadline) {
      return matching;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// How many distinct server-side connections carried these requests.
inline std::size_t distinct_connections(const std::vector<LogEntry>& entries) {
  std::set<std::uint64_t> ids;
  for (const auto& e : entries) ids.insert(e.connection);
  return ids.size();
}

struct TestServers {
  int http1_port = 0;         // nginx, HTTP/1.1
  int h2c_port = 0;           // nginx, HTTP/2 with prior knowledge, no TLS
  int https_port = 0;         // nginx, TLS offering h2 and http/1.1 by ALPN
  int scripted_port = 0;      // scripted_server.py, HTTP/1.x
  std::string ca_file;        // verifies the https port
  std::string other_ca_file;  // unrelated CA: verification must fail
  std::string access_log;     // nginx access log
  std::string scripted_log;   // scripted server request log
  std::string docroot;
  std::string dir;

  // Reads DIR/servers.env; throws std::runtime_error if the servers are not
  // running there.
  static TestServers load(const std::string& directory) {
    const std::string env_path = directory + "/servers.env";
    std::ifstream in(env_path);
    if (!in) {
      throw std::runtime_error("test servers not running: cannot read " + env_path +
                               " (ctest starts them through the servers.start fixture; by hand: "
                               "tests/support/test-servers start " +
                               directory + ")");
    }
    std::map<std::string, std::string> kv;
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) kv[line.substr(0, eq)] = shell_unquote(line.substr(eq + 1));
    }
    auto value = [&](const std::string& key) {
      const auto it = kv.find(key);
      if (it == kv.end() || it->second.empty()) {
        throw std::runtime_error(env_path + " lacks " + key);
      }
      return it->second;
    };
    // The servers write their own names for the files in the directory. They
    // may run on another system that shares it under another name (WSL, or a
    // Linux box, for a Windows program): the files are read from the
    // directory as this program was given it.
    auto file = [&](const std::string& key) {
      const std::string path = value(key);
      return directory + "/" + path.substr(path.find_last_of('/') + 1);
    };
    auto port = [&](const std::string& key) { return std::stoi(value(key)); };
    TestServers s;
    s.http1_port = port("HTTP1_PORT");
    s.h2c_port = port("H2C_PORT");
    s.https_port = port("HTTPS_PORT");
    s.scripted_port = port("SCRIPTED_PORT");
    s.ca_file = file("CA_FILE");
    s.other_ca_file = file("OTHER_CA_FILE");
    s.access_log = file("NGINX_ACCESS_LOG");
    s.scripted_log = file("SCRIPTED_REQUEST_LOG");
    s.docroot = file("DOCROOT");
    s.dir = directory;
    return s;
  }

  // The servers of this test run: the directory comes from the environment
  // variable ORV_TEST_SERVERS_DIR if set (for tools and demos), else from the
  // macro of the same name the integration tests are compiled with.
  static const TestServers& get() {
    static const TestServers servers = load(default_directory());
    return servers;
  }

  std::string http1(std::string_view path, std::string_view host = "127.0.0.1") const {
    return url("http", host, http1_port, path);
  }
  std::string h2c(std::string_view path, std::string_view host = "127.0.0.1") const {
    return url("http", host, h2c_port, path);
  }
  // The certificate names 127.0.0.1, ::1, localhost and backend.test; nginx
  // listens on 127.0.0.1 only, so map other names there (resolve overrides).
  std::string https(std::string_view path, std::string_view host = "127.0.0.1") const {
    return url("https", host, https_port, path);
  }
  std::string scripted(std::string_view path, std::string_view host = "127.0.0.1") const {
    return url("http", host, scripted_port, path);
  }

  std::vector<LogEntry> access_log_entries(std::string_view uri_part,
                                           std::size_t wait_for = 0) const {
    return log_entries(access_log, uri_part, wait_for);
  }
  std::vector<LogEntry> scripted_entries(std::string_view uri_part,
                                         std::size_t wait_for = 0) const {
    return log_entries(scripted_log, uri_part, wait_for);
  }

 private:
  static std::string default_directory() {
    if (const char* env = std::getenv("ORV_TEST_SERVERS_DIR"); env != nullptr && *env != '\0') {
      return env;
    }
#ifdef ORV_TEST_SERVERS_DIR
    return ORV_TEST_SERVERS_DIR;
#else
    throw std::runtime_error(
        "test servers directory unknown: set ORV_TEST_SERVERS_DIR or use TestServers::load(dir)");
#endif
  }

  // servers.env is shell-sourceable: values with spaces arrive in quotes.
  static std::string shell_unquote(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\'') {
        while (++i < text.size() && text[i] != '\'') out += text[i];
      } else if (c == '"') {
        while (++i < text.size() && text[i] != '"') {
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          out += text[i];
        }
      } else if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else {
        out += c;
      }
    }
    return out;
  }

  static std::string url(std::string_view scheme, std::string_view host, int port,
                         std::string_view path) {
    std::string out(scheme);
    out += "://";
    const bool ipv6 = host.find(':') != std::string_view::npos;
    if (ipv6) out += '[';
    out += host;
    if (ipv6) out += ']';
    out += ':';
    out += std::to_string(port);
    out += path;
    return out;
  }
};

// Distinct nginx connections that carried requests whose uri contains
// `uri_part`, after waiting for `wait_for_requests` of them to be logged.
inline std::size_t count_access_log_connections(std::string_view uri_part,
                                                std::size_t wait_for_requests = 0) {
  return distinct_connections(TestServers::get().access_log_entries(uri_part, wait_for_requests));
}

}  // namespace orv_test
