// Engine start-up, the I/O threads and shutdown.
#include "core/transport_core.hpp"

#include "core/curl_runtime.hpp"
#include "core/io_thread.hpp"
#include "dns/default_resolver.hpp"
#include "dns/resolver_pool.hpp"

#include <asio/post.hpp>

#include <future>
#include <stdexcept>

namespace orv::transport {

namespace {

// Upper bound on HTTP/2 streams per connection when the server allows more.
constexpr long max_streams_per_connection = 1000;

// The event loop is told to expect one thread, as only one runs it at a
// time (see run_io_thread): with this hint a handler's posts stay with its
// own thread instead of waking another for each.
constexpr int event_loop_concurrency = 1;

// The I/O threads take turns at the event loop: one runs it until it stops,
// and the others wait here for theirs. Every handler runs on the strand, so a
// second thread in the loop beside the first could do no engine work of its
// own; it would only take events and handlers off the first and hand them
// back through the strand's queue, which costs thread switches and moves the
// engine's state between cores (measured with two threads: a switch per
// exchange and a sixth fewer exchanges a second, HTTP/1.1 over TLS, 64 in
// flight).
void run_io_thread(TransportCore* core) {
  mark_io_thread();
  const std::lock_guard<std::mutex> turn(core->loop_turn);
  for (;;) {
    try {
      core->io_context.run();
      return;
    } catch (...) {
      // The engine's handlers catch what they must; should anything still
      // escape, keep serving the other exchanges rather than end the process.
    }
  }
}

}  // namespace

TransportCore::TransportCore(TransportOptions opts)
    : socket_runtime(std::make_shared<platform::SocketRuntime>()),
      options(std::move(opts)),
      io_context(event_loop_concurrency),
      strand(asio::make_strand(io_context)),
      work_guard(asio::make_work_guard(io_context)),
      multi_timer(io_context) {}

TransportCore::~TransportCore() {
  // Only reached after shutdown, or after init failed (then no thread is
  // left and the multi handle is gone).
  if (multi != nullptr) curl_multi_cleanup(multi);
  release_idle_resolve_shares();
}

void TransportCore::init() {
  ensure_curl_initialised();

  Resolver resolver = options.resolver ? options.resolver : Resolver(&default_resolver);
  resolver_pool = std::make_shared<ResolverPool>(
      options.resolver_threads > 1 ? options.resolver_threads : 1u, std::move(resolver));
  resolver_pool->socket_runtime = socket_runtime;

  if (!meets_version_floor(curl_version_info(CURLVERSION_NOW)->version_num)) {
    throw std::runtime_error("libcurl 7.88.0 or newer is required");
  }

  multi = curl_multi_init();
  if (multi == nullptr) throw std::runtime_error("curl_multi_init failed");
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &TransportCore::socket_cb);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &TransportCore::timer_cb);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // libcurl's own cap (100 streams) is below what servers commonly allow, and
  // libcurl opens a connection per exchange beyond a full one instead of
  // waiting for a second: let the server's advertised limit govern.
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, max_streams_per_connection);
  if (options.connection_cache_size > 0) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(options.connection_cache_size));
  }
  if (options.max_host_connections > 0) {
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(options.max_host_connections));
  }

  const std::uint32_t count = options.io_threads > 1 ? options.io_threads : 1u;
  threads.reserve(count);
  try {
    for (std::uint32_t i = 0; i < count; ++i) threads.emplace_back(run_io_thread, this);
  } catch (...) {
    stopped = true;
    work_guard.reset();
    io_context.stop();
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
    curl_multi_cleanup(multi);
    multi = nullptr;
    throw;
  }
}

void TransportCore::shutdown() { await_stop(post_stop()); }

std::future<void> TransportCore::post_stop() {
  std::promise<void> handled;
  std::future<void> done = handled.get_future();

  if (resolver_pool) resolver_pool->stop();
  // Posted, never run inline: from inside a callback it runs once that
  // callback's handler has returned, ahead of anything queued after it.
  asio::post(strand, [this, handled = std::move(handled)]() mutable {
    stopped = true;
    finish_all(Status::cancelled, FailureKind::none, CURLE_OK, "transport shutdown");
    pending_lookups.clear();
    dns_cache.clear();
    count_set(counters.name_cache_entries, 0);
    multi_timer.cancel();
    tear_down_watches();
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    release_idle_resolve_shares();  // every exchange has ended: none is in use
    handled.set_value();
  });
  return done;
}

void TransportCore::await_stop(std::future<void> stop_handled) {
  stop_handled.wait();

  // Handlers still queued run before the loop returns: they find `multi`
  // null, their watch removed or their exchange finished.
  work_guard.reset();
  for (std::thread& t : threads) t.join();
}

}  // namespace orv::transport
