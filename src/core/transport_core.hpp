#pragma once

#include "core/engine_counters.hpp"
#include "core/spare_nodes.hpp"
#include "dns/table_sweep.hpp"
#include "platform/readiness.hpp"
#include "platform/socket_runtime.hpp"

#include <orv/transport/options.hpp>
#include <orv/transport/result.hpp>
#include <orv/transport/status.hpp>

#include <curl/curl.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orv::transport {

struct OperationState;
struct ParsedUrl;
class ResolverPool;

/// The engine behind one `Transport`: the event loop and its I/O threads,
/// the strand that serialises every piece of engine state, the libcurl
/// multi handle, socket watches, the multi timer, the exchanges in flight,
/// and name resolution.
///
/// Thread safety: the members below `threads` are touched only by handlers
/// running on `strand` (libcurl's callbacks run inside those handlers too),
/// with two exceptions: `post_stop` stops `resolver_pool` from the calling
/// thread (the pool locks for itself), and `counters` are atomics read from
/// any thread. Host threads otherwise reach the engine only by posting to
/// the strand.
struct TransportCore : std::enable_shared_from_this<TransportCore> {
  using Strand = asio::strand<asio::io_context::executor_type>;

  /// One socket libcurl asks the engine to watch (see events/socket_watches.cpp).
  struct SockWatch {
    SockWatch(asio::io_context& io, std::uint64_t s);
    ~SockWatch();
    SockWatch(const SockWatch&) = delete;
    SockWatch& operator=(const SockWatch&) = delete;

    /// Unregisters the socket and closes the event object; never throws.
    void release_quiet() noexcept;
    /// Makes every handler started so far stale and ends the outstanding
    /// wait and its recheck; the registration stays.
    void supersede_wait() noexcept;
    /// Terminal: marks the watch removed, so that handlers still holding it
    /// do nothing, and releases it.
    void end() noexcept;

    platform::SocketEvent handle;
    int selected_events = 0;       // events registered now; 0 = none
    std::uint64_t generation = 0;  // bumped on every registration change
    bool wait_pending = false;     // a probe handler or an event wait is outstanding
    bool failed = false;           // a readiness call failed; never armed again
    std::uint64_t socket;
    bool want_read = false;
    bool want_write = false;
    bool removed = false;  // terminal: every handler that still holds it does nothing
    bool parked = false;   // removed by libcurl, kept for its open connection (park())
    /// Probes a write wait again, or reads on a quiet read wait, where the
    /// facility may never signal it; made on first use (see
    /// platform::write_wait_may_miss_writability and read_wait_may_miss_input).
    std::optional<asio::steady_timer> recheck;
    /// How long the next read wait stays quiet before it reads anyway; 0 is
    /// the first interval, after any readiness the wait reported itself.
    std::chrono::milliseconds read_nudge{0};
  };

  /// Socket -> watch; `socket_watches` and `parked_watches` hand their
  /// nodes to each other, so keeping a watch allocates nothing.
  using WatchMap = std::unordered_map<std::uint64_t, std::shared_ptr<SockWatch>>;

  /// Admitted exchange -> the reference that keeps it alive.
  using ActiveMap = std::unordered_map<OperationState*, std::shared_ptr<OperationState>>;
  /// Socket -> the HTTP/1.x exchange reading from it.
  using ReaderMap = std::unordered_map<std::uint64_t, OperationState*>;

  /// One cached resolution.
  struct DnsEntry {
    std::vector<std::string> addresses;
    std::chrono::steady_clock::time_point expires{};
  };

  /// A libcurl share holding only a DNS cache, for one resolve entry.
  struct ResolveShare {
    CURLSH* share = nullptr;
    bool loaded = false;  // a transfer has loaded the entry into the cache
  };

  /// One resolution in progress and the exchanges waiting for it.
  struct PendingLookup {
    bool in_flight = false;
    std::vector<std::shared_ptr<OperationState>> waiters;
  };

  /// Starts the socket layer (throws on Windows when it cannot).
  explicit TransportCore(TransportOptions opts);
  ~TransportCore();
  TransportCore(const TransportCore&) = delete;
  TransportCore& operator=(const TransportCore&) = delete;

  // --- start (core/transport_core.cpp)
  /// Initialises libcurl, creates the resolver pool and the multi handle,
  /// starts the I/O threads. Called once, right after construction.
  void init();
  // --- admission (exchange/admission.cpp)
  void begin(const std::shared_ptr<OperationState>& op);
  /// At a new peak of exchanges in flight: records it, raises libcurl's
  /// connection cache to four times it (unless the host fixed its size),
  /// and the room for spare nodes of `active` and `socket_readers` to it.
  void on_new_in_flight_peak();

  // --- deadline (exchange/deadline.cpp)
  /// Ends `op` "deadline exceeded" at its request's deadline, on the strand.
  void arm_deadline(const std::shared_ptr<OperationState>& op);
  /// Stops that timer; its handler then does nothing.
  void cancel_deadline(OperationState& op) noexcept;

  // --- name resolution (dns/lookup.cpp, dns/resolve_entry.cpp)
  void lookup(const std::shared_ptr<OperationState>& op);
  void on_resolved(const std::string& key, std::vector<std::string> addresses);
  void withdraw_waiter(const OperationState& op);
  void apply_addrs_and_add(const std::shared_ptr<OperationState>& op,
                           const std::vector<std::string>& addresses);
  /// The libcurl DNS cache that carries the resolve entry `entry`; null
  /// when libcurl cannot make one.
  ResolveShare* resolve_share(const std::string& entry);
  /// Frees every such cache no easy handle uses any more.
  void release_idle_resolve_shares() noexcept;

  // --- into libcurl's multi handle (exchange/admission.cpp)
  void add_to_multi(const std::shared_ptr<OperationState>& op);

  // --- socket watches (events/socket_watches.cpp)
  static int socket_cb(CURL* easy, curl_socket_t s, int what, void* clientp, void* socketp);
  void on_socket(CURL* easy, std::uint64_t s, int what);
  void arm(const std::shared_ptr<SockWatch>& watch);
  /// The watch's present readiness for what it wants now; a failing probe
  /// fails the watch (and, posted, every exchange) and returns -1.
  int probe_watch(SockWatch& watch);
  void on_probe_ready(const std::shared_ptr<SockWatch>& watch, std::uint64_t gen, int readiness);
  void on_socket_signalled(const std::shared_ptr<SockWatch>& watch, std::uint64_t gen,
                           const asio::error_code& ec);
  void on_socket_event(const std::shared_ptr<SockWatch>& watch, int readiness);
  void recheck_writable_later(const std::shared_ptr<SockWatch>& watch, std::uint64_t gen,
                              std::chrono::milliseconds after);
  void on_write_recheck(const std::shared_ptr<SockWatch>& watch, std::uint64_t gen,
                        std::chrono::milliseconds after, const asio::error_code& ec);
  void nudge_reader_later(const std::shared_ptr<SockWatch>& watch, std::uint64_t gen);
  void on_read_nudge(const std::shared_ptr<SockWatch>& watch, std::uint64_t gen,
                     const asio::error_code& ec);
  /// libcurl's socket option and close callbacks, set on every exchange
  /// where idle watches are kept (platform::keeps_idle_registration): they
  /// tell which sockets libcurl opened for connections and when each closes.
  static int sockopt_cb(void* clientp, curl_socket_t s, curlsocktype purpose);
  static int close_socket_cb(void* clientp, curl_socket_t s);
  /// Ends the watch kept for socket `s`, if any.
  void drop_parked(std::uint64_t s) noexcept;
  /// Keeps a watch libcurl removed while its connection stays open, with
  /// its registration, by moving its node (taken out of `socket_watches`)
  /// into `parked_watches`; false, and the node left as it was, when the
  /// watch cannot be kept.
  bool park(WatchMap::node_type& node);
  /// Ends the watch of a socket libcurl is about to close; never throws.
  void on_socket_closing(std::uint64_t s) noexcept;
  bool read_suppressed(std::uint64_t s) const;
  void rearm_socket(std::uint64_t s);
  void fail_watches_later();
  void fail_watches_now();
  /// Marks every watch removed, releases it, and empties the map.
  void tear_down_watches();

  // --- multi timer (events/multi_timer.cpp)
  static int timer_cb(CURLM* multi, long timeout_ms, void* clientp);
  void set_timer(long timeout_ms);
  void on_timeout();

  // --- flow control (exchange/body_flow.cpp)
  void note_pause(OperationState& op);
  void note_resume(OperationState& op);
  void resume(const std::shared_ptr<OperationState>& op);

  // --- completion (exchange/completion.cpp)
  void check_multi_info();
  void complete_from_curl(const std::shared_ptr<OperationState>& op, CURLcode code);
  void finish(std::shared_ptr<OperationState> op, Status status, FailureKind failure, CURLcode code,
              const char* message);
  /// Ends every admitted exchange that is still open with the same outcome.
  void finish_all(Status status, FailureKind failure, CURLcode code, const char* message);

  // --- shutdown (core/transport_core.cpp)
  /// Finishes every open exchange with "transport shutdown", joins the I/O
  /// threads. Never on one of this engine's I/O threads; at most once.
  /// The same as `await_stop(post_stop())`.
  void shutdown();
  /// The first half of `shutdown`, callable from any thread, inside a
  /// callback too: stops the resolver pool and posts the stop handler, which
  /// marks the engine stopped and ends every open exchange. Returns at once;
  /// the future is ready once that handler has run.
  std::future<void> post_stop();
  /// The second half: waits for the stop handler, lets the event loop run
  /// dry and joins the I/O threads. Never on one of this engine's I/O threads.
  void await_stop(std::future<void> stop_handled);

  // Members, in construction order.
  /// Keeps the socket layer started (shared with the resolver pool).
  std::shared_ptr<platform::SocketRuntime> socket_runtime;
  /// As the host built the Transport; never changed.
  TransportOptions options;
  /// The event loop the I/O threads run.
  asio::io_context io_context;
  /// Serialises every handler that touches the state below `threads`.
  Strand strand;
  /// Keeps the loop running while idle; released by await_stop().
  asio::executor_work_guard<asio::io_context::executor_type> work_guard;
  /// The I/O threads; joined by await_stop().
  std::vector<std::thread> threads;
  /// Held by the I/O thread whose turn it is to run the event loop.
  std::mutex loop_turn;
  /// libcurl's multi handle: made by init(), cleaned up by the stop handler.
  CURLM* multi = nullptr;
  /// The single timeout libcurl asks for through timer_cb.
  asio::steady_timer multi_timer;
  bool timeout_queued = false;  // a zero-timeout handler is waiting on the strand
  /// Set by the stop handler: nothing is admitted or added after it.
  bool stopped = false;
  /// libcurl's socket -> its watch: added and changed by socket_cb as
  /// libcurl asks, emptied by tear_down_watches at shutdown.
  WatchMap socket_watches;
  /// Sockets libcurl opened for connections of this engine's exchanges:
  /// sockopt_cb adds, close_socket_cb takes. libcurl closes each of them
  /// through close_socket_cb, so their numbers cannot be reused unseen.
  std::unordered_set<std::uint64_t> closes_announced;
  /// Watches of such sockets libcurl removed while the connection stays
  /// open (idle between exchanges), registration kept for the next
  /// exchange on it: park() adds, on_socket takes back, close_socket_cb
  /// and tear_down_watches end them.
  WatchMap parked_watches;
  /// Every admitted exchange not yet finished, which it keeps alive:
  /// begin() adds it, finish() alone removes it.
  ActiveMap active;
  /// Nodes of `active` that finished exchanges left for the next ones;
  /// room for `in_flight_peak` of them.
  SpareNodes<ActiveMap> spare_active_nodes;
  /// Sockets whose reading is withheld because the HTTP/1.x exchange on
  /// them is paused: note_pause adds, note_resume and finish remove.
  std::unordered_set<std::uint64_t> read_suppressed_sockets;
  /// The worker threads that run the host's resolver; made by init(),
  /// stopped by post_stop().
  std::shared_ptr<ResolverPool> resolver_pool;
  /// Lower-cased host -> its last usable resolution: on_resolved inserts,
  /// lookup() reads and drops stale entries, the sweep trims it as it grows.
  std::unordered_map<std::string, DnsEntry> dns_cache;
  /// Lower-cased host -> the one resolution in flight and its waiters in
  /// arrival order: lookup() adds, on_resolved and withdraw_waiter take.
  std::unordered_map<std::string, PendingLookup> pending_lookups;
  /// Socket -> the HTTP/1.x exchange reading from it, so that a pause
  /// finds its socket: set and cleared from socket_cb and finish().
  ReaderMap socket_readers;
  /// Nodes of `socket_readers` left by removed sockets, for the next
  /// readers; room for `in_flight_peak` of them.
  SpareNodes<ReaderMap> spare_reader_nodes;
  /// A readiness failure sweep is posted and has not run yet.
  bool watch_failure_pending = false;
  std::string lookup_key;  // scratch for lookup(), strand only
  /// Most exchanges admitted at once so far; sizes libcurl's connection
  /// cache when `options.connection_cache_size` is 0. Strand only.
  std::size_t in_flight_peak = 0;
  /// `dns_cache` size at which its stale entries are next dropped.
  std::size_t dns_sweep_at = min_sweep_size;
  /// Resolve entry -> a libcurl share holding only a DNS cache, where the
  /// exchanges with that entry find it instead of in the multi handle's
  /// cache, which never lets an installed entry go. A node map: exchanges
  /// hold the address of their share's `loaded` while they use the share.
  std::unordered_map<std::string, ResolveShare> resolve_shares;
  /// `resolve_shares` size at which the idle ones are next freed.
  std::size_t share_sweep_at = min_sweep_size;
  std::string share_key;  // scratch for apply_addrs_and_add(), strand only

  /// The URL the last exchange set up parsed, for the next ones with the
  /// same text (see OperationState::setup_url); null until the first.
  /// Exchanges set up on host threads, so it has a lock of its own.
  std::shared_ptr<const ParsedUrl> last_parsed_url;
  std::mutex last_parsed_url_mutex;
  /// `last_parsed_url` when its text is `url`, else null; any thread.
  std::shared_ptr<const ParsedUrl> parsed_url_for(const std::string& url);
  /// Makes `parsed` the one the next exchanges look at; any thread.
  void keep_parsed_url(std::shared_ptr<const ParsedUrl> parsed);

  /// What `Transport::statistics` reports. Written on the strand, except
  /// `started` (by whichever thread calls `Transport::start`); read from
  /// any thread.
  EngineCounters counters;

  /// Test hook: when set, a registration change for a socket for which it
  /// returns true fails as if the readiness facility had refused it.
  /// Set it before the first exchange starts; read on the strand only.
  std::function<bool(std::uint64_t)> readiness_fault_for_testing;
};

}  // namespace orv::transport
