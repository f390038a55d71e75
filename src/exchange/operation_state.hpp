#pragma once

#include <orv/transport/callbacks.hpp>
#include <orv/transport/request.hpp>
#include <orv/transport/response.hpp>
#include <orv/transport/result.hpp>
#include <orv/transport/status.hpp>

#include <curl/curl.h>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv::transport {

struct TransportCore;

inline constexpr std::uint64_t no_socket = std::numeric_limits<std::uint64_t>::max();

/// libcurl's default request headers the header list suppresses: Accept,
/// and to a request with a body Expect and Content-Type. (libcurl sends a
/// User-Agent only when given one, which the engine never does.)
inline constexpr std::size_t suppressed_default_count = 3;

/// A URL as libcurl parsed it, with what setup takes from it. Never changed
/// once made, so exchanges to the same URL share it: libcurl only reads the
/// handle (each transfer works on a copy of its own).
struct ParsedUrl {
  ParsedUrl() = default;
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;
  ~ParsedUrl() { curl_url_cleanup(handle); }

  std::string text;
  CURLU* handle = nullptr;
  std::string host;  // as the URL parser gives it; an IPv6 literal keeps its brackets
  std::string port;  // with the scheme's default filled in
  bool https = false;
  bool needs_resolve = false;
};

/// One exchange: the request and callbacks, its libcurl easy handle, the
/// parse state of the response head, the flags libcurl's callbacks leave
/// for completion, its place in flow control and name resolution, and the
/// final `Result`.
///
/// Thread safety: `setup` runs on the host's thread before the state is
/// shared; from then on every field is touched on the engine's strand,
/// except `mutex`, `done_cv`, `done` and `result`, which `Operation::join`
/// reads under `mutex`.
struct OperationState {
  /// One request header line. libcurl reads the lines in place, through
  /// their nodes, for the whole transfer.
  struct HeaderLine {
    std::string text;
    curl_slist node{};
  };

  OperationState(std::weak_ptr<TransportCore> engine, HttpRequest req, Callbacks cbs,
                 std::uint64_t header_limit);
  ~OperationState();
  OperationState(const OperationState&) = delete;
  OperationState& operator=(const OperationState&) = delete;

  /// Turns `request` into a configured easy handle. Never throws for a bad
  /// request: the problem is recorded in `setup_error` (and kind and code).
  void setup();
  // The steps of setup(), in order. Those returning bool stop setup with
  // false; a failed option alone stops nothing (see set_option).
  void setup_url(bool& https);
  void setup_callbacks();
  bool setup_version_policy(bool https);
  bool setup_method_and_body(bool& has_body);
  void setup_ca_file();
  void setup_headers(bool has_body);
  /// Sets one libcurl option unless an earlier step already failed; a
  /// refusal is recorded as the setup error.
  template <typename Value>
  void set_option(CURLoption option, Value value);
  /// Records `message` as the setup error, with its kind and code.
  void fail_setup(const char* message, FailureKind kind, CURLcode code);

  /// Frees the easy handle and the URL, header lines and list handed to
  /// it; safe to call twice.
  void release_curl() noexcept;

  static std::size_t header_cb(char* buffer, std::size_t size, std::size_t nitems, void* userdata);
  static std::size_t write_cb(char* ptr, std::size_t size, std::size_t nmemb, void* userdata);
  static int prereq_cb(void* clientp, char* conn_primary_ip, char* conn_local_ip,
                       int conn_primary_port, int conn_local_port);

  std::weak_ptr<TransportCore> core;
  HttpRequest request;  // the body stays here: libcurl reads it in place
  Callbacks callbacks;
  std::uint64_t max_header_bytes;
  std::chrono::steady_clock::time_point created;
  TransportCore* core_raw = nullptr;  // for libcurl callbacks, which run on the strand

  CURL* easy = nullptr;
  // Its handle is handed to libcurl, which reads it for the whole transfer.
  std::shared_ptr<const ParsedUrl> parsed_url;
  std::vector<HeaderLine> header_lines;  // never grows once linked: the nodes point into it
  // The lines that suppress libcurl's own default headers, held in place:
  // most exchanges then need no list storage of their own.
  std::array<curl_slist, suppressed_default_count> suppression_nodes{};
  curl_slist* header_list = nullptr;  // the first node of header_lines, then suppression_nodes
  std::string setup_error;
  FailureKind setup_failure = FailureKind::other;
  CURLcode setup_curl_code = CURLE_OK;

  std::optional<asio::steady_timer> deadline_timer;
  bool in_multi = false;
  bool paused = false;
  bool finished = false;

  ResponseHead head;
  /// A status line has been read and its head is not over (the final one
  /// stays open): set by the head parser at every status line, cleared at
  /// the end of an interim head. Classifies a failing transfer as cut
  /// inside a head.
  bool in_head = false;
  /// Some response byte arrived, interim heads included; never cleared.
  /// Reported as the attempt stage `response_started`.
  bool response_started = false;
  /// The final head went to the host (on_head ran, or would have); never
  /// cleared. Body bytes are refused before it, and a transfer libcurl ends
  /// well without it is "response ended without a head".
  bool head_done = false;
  bool head_too_large = false;
  bool body_before_head = false;  // libcurl offered body bytes before the final head
  bool dropping_header = false;   // the last header line was not kept, nor are its continuations
  std::uint64_t head_bytes = 0;

  std::uint32_t attempts = 0;
  bool retry_refused = false;
  bool reused_connection = false;
  bool callback_threw = false;

  /// The stages reached so far; libcurl's are added when the exchange ends.
  Timings timings;
  /// When libcurl got the transfer, from `created`: the origin of its times.
  std::chrono::nanoseconds curl_origin{0};
  std::chrono::steady_clock::time_point paused_since{};
  bool transfer_done = false;  // libcurl reported the transfer done

  /// How long the current pause has lasted at `now`.
  std::chrono::nanoseconds paused_for(std::chrono::steady_clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - paused_since);
  }

  /// From `created` to `now`.
  std::chrono::nanoseconds since_created(std::chrono::steady_clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - created);
  }

  std::uint64_t read_socket = no_socket;
  bool suppressing_read = false;

  std::string host;  // as the URL parser gives it; an IPv6 literal keeps its brackets
  std::string port;  // with the scheme's default filled in
  bool needs_resolve = false;
  curl_slist* resolve_list = nullptr;
  // The `loaded` flag of the share this exchange loads its resolve entry
  // into; valid while the easy handle holds the share, which keeps the
  // share from being freed.
  bool* resolve_loaded = nullptr;

  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  Result result;
};

}  // namespace orv::transport
