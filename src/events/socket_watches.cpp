// The bridge between libcurl's socket callback and the event loop: one watch
// per socket, which registers what libcurl wants, probes before every wait,
// keeps at most one handler outstanding, and feeds readiness back to
// libcurl on the strand.
#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include <algorithm>

namespace orv::transport {

namespace {

// The quiet intervals before a write wait is probed again (Windows only).
constexpr std::chrono::milliseconds first_write_recheck{5};
constexpr std::chrono::milliseconds last_write_recheck{100};
// The quiet intervals before a read wait reads anyway (Windows only).
constexpr std::chrono::milliseconds first_read_nudge{50};
constexpr std::chrono::milliseconds last_read_nudge{1000};

}  // namespace

TransportCore::SockWatch::SockWatch(asio::io_context& io, std::uint64_t s)
    : handle(io, s), socket(s) {}

TransportCore::SockWatch::~SockWatch() { release_quiet(); }

void TransportCore::SockWatch::release_quiet() noexcept {
  if (selected_events != 0) {
    handle.unselect();
    selected_events = 0;
  }
  handle.close();  // completes an outstanding wait as cancelled
  if (recheck) recheck->cancel();
}

void TransportCore::SockWatch::supersede_wait() noexcept {
  ++generation;
  handle.cancel();
  if (recheck) recheck->cancel();
  wait_pending = false;
}

void TransportCore::SockWatch::end() noexcept {
  removed = true;
  release_quiet();
}

int TransportCore::socket_cb(CURL* easy, curl_socket_t s, int what, void* clientp, void*) {
  auto* self = static_cast<TransportCore*>(clientp);
  try {
    self->on_socket(easy, static_cast<std::uint64_t>(s), what);
  } catch (...) {
    // Nothing may escape into libcurl; a watch that cannot be made or armed
    // is a failure of the readiness machinery as a whole.
    try {
      self->fail_watches_later();
    } catch (...) {
    }
  }
  count_set(self->counters.socket_watches, self->socket_watches.size());
  return 0;
}

void TransportCore::on_socket(CURL* easy, std::uint64_t s, int what) {
  if (what == CURL_POLL_REMOVE) {
    if (const auto it = socket_watches.find(s); it != socket_watches.end()) {
      WatchMap::node_type node = socket_watches.extract(it);
      if (!park(node)) node.mapped()->end();
    }
    read_suppressed_sockets.erase(s);
    if (const auto it = socket_readers.find(s); it != socket_readers.end()) {
      OperationState* reader = it->second;
      if (reader->read_socket == s) {
        reader->read_socket = no_socket;
        reader->suppressing_read = false;
      }
      spare_reader_nodes.erase(socket_readers, it);
    }
    return;
  }

  if ((what & CURL_POLL_IN) != 0 && easy != nullptr) {
    char* priv = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK && priv != nullptr) {
      auto& op = *reinterpret_cast<OperationState*>(priv);
      if (op.read_socket != s) {
        if (op.suppressing_read) {
          read_suppressed_sockets.erase(op.read_socket);
          op.suppressing_read = false;
        }
        // Keep at most one entry naming this exchange: finish() erases only
        // the one for its current read socket, and an entry left behind
        // would outlive the exchange.
        if (const auto old = socket_readers.find(op.read_socket);
            old != socket_readers.end() && old->second == &op) {
          spare_reader_nodes.erase(socket_readers, old);
        }
        op.read_socket = s;
      }
      spare_reader_nodes.assign(socket_readers, s, &op);
      // libcurl named the read socket of an exchange the host already paused.
      if (op.paused) note_pause(op);
    }
  }

  auto it = socket_watches.find(s);
  if (it == socket_watches.end()) {
    if (WatchMap::node_type parked = parked_watches.extract(s); !parked.empty()) {
      // The same socket (libcurl announces its close): its registration stands.
      parked.mapped()->parked = false;
      it = socket_watches.insert(std::move(parked)).position;
    } else {
      it = socket_watches.emplace(s, std::make_shared<SockWatch>(io_context, s)).first;
    }
  }
  const std::shared_ptr<SockWatch> watch = it->second;
  watch->want_read = (what & CURL_POLL_IN) != 0;
  watch->want_write = (what & CURL_POLL_OUT) != 0;
  arm(watch);
}

bool TransportCore::park(WatchMap::node_type& node) {
  SockWatch& watch = *node.mapped();
  if (!platform::keeps_idle_registration || watch.failed ||
      closes_announced.count(watch.socket) == 0) {
    return false;
  }
  try {
    auto kept = parked_watches.insert(std::move(node));
    // A watch kept for the socket already gives way to this one.
    if (!kept.inserted) kept.position->second = std::move(kept.node.mapped());
  } catch (...) {
    return false;  // a failed insert leaves the node with the caller
  }
  // Every handler started so far is stale from here on; the registration
  // stays, and the next wait on it is probed first.
  watch.supersede_wait();
  watch.want_read = false;
  watch.want_write = false;
  watch.parked = true;  // arm() leaves it alone until libcurl adds the socket again
  return true;
}

int TransportCore::sockopt_cb(void* clientp, curl_socket_t s, curlsocktype purpose) {
  auto* self = static_cast<TransportCore*>(clientp);
  const auto socket = static_cast<std::uint64_t>(s);
  // A new socket has this number: a watch kept for an earlier one is void.
  self->drop_parked(socket);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    try {
      self->closes_announced.insert(socket);
    } catch (...) {
      // Its watch is then never kept: unregistered at each removal as before.
    }
  }
  return CURL_SOCKOPT_OK;
}

int TransportCore::close_socket_cb(void* clientp, curl_socket_t s) {
  auto* self = static_cast<TransportCore*>(clientp);
  // Unregistered while the socket is still open: the reactor's record is
  // keyed by its number, which the next socket may take.
  self->on_socket_closing(static_cast<std::uint64_t>(s));
  return platform::close_socket(static_cast<std::uint64_t>(s));
}

void TransportCore::on_socket_closing(std::uint64_t s) noexcept {
  closes_announced.erase(s);
  // libcurl removes the socket from its wishes before closing it; should it
  // not have, this is that removal (nothing is kept any more).
  if (socket_watches.count(s) != 0) {
    try {
      on_socket(nullptr, s, CURL_POLL_REMOVE);
    } catch (...) {
    }
    count_set(counters.socket_watches, socket_watches.size());
  }
  drop_parked(s);
}

void TransportCore::drop_parked(std::uint64_t s) noexcept {
  if (const auto it = parked_watches.find(s); it != parked_watches.end()) {
    it->second->end();
    parked_watches.erase(it);
  }
}

bool TransportCore::read_suppressed(std::uint64_t s) const {
  return read_suppressed_sockets.count(s) != 0;
}

void TransportCore::rearm_socket(std::uint64_t s) {
  if (const auto it = socket_watches.find(s); it != socket_watches.end()) {
    const std::shared_ptr<SockWatch> watch = it->second;
    arm(watch);
  }
}

void TransportCore::arm(const std::shared_ptr<SockWatch>& watch) {
  if (watch->removed || watch->failed || watch->parked) return;
  const bool reading = watch->want_read && !read_suppressed(watch->socket);
  const int wanted =
      (watch->want_write ? platform::write_events : 0) | (reading ? platform::read_events : 0);

  if (wanted != watch->selected_events) {
    // Every handler started for the old registration is stale from here on.
    watch->supersede_wait();
    const bool injected_fault =
        readiness_fault_for_testing && readiness_fault_for_testing(watch->socket);
    if (injected_fault || !watch->handle.select(wanted)) {
      watch->failed = true;
      fail_watches_later();
      return;
    }
    watch->selected_events = wanted;
  }
  if (wanted == 0) return;
  // A handler of the current generation is outstanding and will re-arm.
  if (watch->wait_pending) return;

  // Probe first: readiness that already exists is reported at once, and the
  // event wait only covers changes from here on. A wait that registers the
  // socket afresh needs none: registering reads the socket's present state,
  // so that wait reports the readiness itself.
  const int readiness = watch->handle.next_wait_sees_present_readiness() ? 0 : probe_watch(*watch);
  if (readiness < 0) return;
  watch->wait_pending = true;
  const std::uint64_t gen = watch->generation;
  if (readiness != 0) {
    // Queued, never run here: arm() runs inside libcurl calls.
    asio::post(strand, [self = shared_from_this(), watch, gen, readiness] {
      self->on_probe_ready(watch, gen, readiness);
    });
  } else {
    watch->handle.async_wait(asio::bind_executor(
        strand, [self = shared_from_this(), watch, gen](const asio::error_code& ec) {
          self->on_socket_signalled(watch, gen, ec);
        }));
    if (platform::write_wait_may_miss_writability && watch->want_write) {
      recheck_writable_later(watch, gen, first_write_recheck);
    } else if (platform::read_wait_may_miss_input && reading) {
      nudge_reader_later(watch, gen);
    }
  }
}

// A write wait on Windows is bounded. Winsock records FD_WRITE only once a
// send has failed with WSAEWOULDBLOCK, and libcurl's last send may have
// succeeded in part and left the buffer full: the probe then finds the
// socket not writable and no event ever comes. Other activity of the engine
// gives no chance to notice (a lone upload has no timer and no other socket),
// so while such a wait is outstanding the watch probes again after a quiet
// interval that doubles up to a cap: a lost wake-up costs one interval, a
// server that is really slow to read costs a few probes a second. Waits
// that probe as writable, read waits and the POSIX facility start no timer.
void TransportCore::recheck_writable_later(const std::shared_ptr<SockWatch>& watch,
                                           std::uint64_t gen, std::chrono::milliseconds after) {
  if (!watch->recheck) watch->recheck.emplace(io_context);
  watch->recheck->expires_after(after);  // cancels a recheck still pending
  watch->recheck->async_wait(asio::bind_executor(
      strand, [self = shared_from_this(), watch, gen, after](const asio::error_code& ec) {
        self->on_write_recheck(watch, gen, after, ec);
      }));
}

void TransportCore::on_write_recheck(const std::shared_ptr<SockWatch>& watch, std::uint64_t gen,
                                     std::chrono::milliseconds after, const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // superseded by a newer recheck or wait
  // Stale, or the wait already ended: nothing is waiting to be woken.
  if (watch->removed || watch->generation != gen || !watch->wait_pending) return;
  const int readiness = probe_watch(*watch);
  if (readiness < 0) return;
  if (readiness == 0) {
    recheck_writable_later(watch, gen, std::min(after * 2, last_write_recheck));
    return;
  }
  // The event wait is superseded: its completion is stale from here on.
  watch->supersede_wait();
  on_socket_event(watch, readiness);
}

// A read wait on Windows is bounded too. libcurl's Schannel backend reads
// and decrypts more than it hands on, and libcurl 7.88 can leave the rest of
// an HTTP/2 connection's input in its buffers while it waits for the socket,
// which has nothing left to signal: every stream on the connection stalls
// until its deadline. So a read wait that stays quiet for an interval hands
// libcurl a read anyway; with nothing held back libcurl finds the socket
// empty and asks for the same wait again. The interval doubles up to a cap
// while waits stay quiet and starts again after readiness the wait reported
// itself: an idle stream costs a read a second. POSIX starts no timer.
void TransportCore::nudge_reader_later(const std::shared_ptr<SockWatch>& watch, std::uint64_t gen) {
  if (!watch->recheck) watch->recheck.emplace(io_context);
  if (watch->read_nudge.count() == 0) watch->read_nudge = first_read_nudge;
  watch->recheck->expires_after(watch->read_nudge);  // cancels a nudge still pending
  watch->recheck->async_wait(asio::bind_executor(
      strand, [self = shared_from_this(), watch, gen](const asio::error_code& ec) {
        self->on_read_nudge(watch, gen, ec);
      }));
}

void TransportCore::on_read_nudge(const std::shared_ptr<SockWatch>& watch, std::uint64_t gen,
                                  const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // superseded by a newer nudge or wait
  // Stale, or the wait already ended: nothing is waiting to be woken.
  if (watch->removed || watch->generation != gen || !watch->wait_pending) return;
  watch->read_nudge = std::min(watch->read_nudge * 2, last_read_nudge);
  // The event wait is superseded: its completion is stale from here on.
  watch->supersede_wait();
  on_socket_event(watch, CURL_CSELECT_IN);
}

int TransportCore::probe_watch(SockWatch& watch) {
  const bool reading = watch.want_read && !read_suppressed(watch.socket);
  const int readiness = watch.handle.probe(reading, watch.want_write);
  if (readiness < 0) {
    watch.failed = true;
    fail_watches_later();
  }
  return readiness;
}

void TransportCore::on_probe_ready(const std::shared_ptr<SockWatch>& watch, std::uint64_t gen,
                                   int readiness) {
  if (watch->removed || watch->generation != gen) return;  // stale: the registration moved on
  watch->wait_pending = false;
  // Wishes may have changed while the handler was queued.
  if (!watch->want_read || read_suppressed(watch->socket)) readiness &= ~CURL_CSELECT_IN;
  if (!watch->want_write) readiness &= ~CURL_CSELECT_OUT;
  if (readiness != 0) {
    watch->read_nudge = {};  // the socket signals: the next quiet wait starts short
    on_socket_event(watch, readiness);
    return;
  }
  arm(watch);
}

void TransportCore::on_socket_signalled(const std::shared_ptr<SockWatch>& watch, std::uint64_t gen,
                                        const asio::error_code& ec) {
  if (watch->removed || watch->generation != gen) return;  // stale: the registration moved on
  watch->wait_pending = false;
  if (watch->recheck) watch->recheck->cancel();  // the wait it guarded has ended
  if (platform::SocketEvent::is_cancellation(ec)) return;
  if (ec) {
    watch->failed = true;
    fail_watches_later();
    return;
  }
  platform::NetworkEvents recorded;
  if (!watch->handle.enumerate(recorded)) {
    watch->failed = true;
    fail_watches_later();
    return;
  }
  using namespace platform;
  int readiness = 0;
  if (watch->want_read && !read_suppressed(watch->socket) &&
      (recorded.events & (net_read | net_close)) != 0) {
    readiness |= CURL_CSELECT_IN;
  }
  if (watch->want_write && (recorded.events & (net_write | net_connect | net_close)) != 0) {
    readiness |= CURL_CSELECT_OUT;
  }
  if (recorded.any_error()) readiness |= CURL_CSELECT_ERR;
  if (readiness != 0) {
    watch->read_nudge = {};  // the socket signals: the next quiet wait starts short
    on_socket_event(watch, readiness);
    return;
  }
  // Nothing usable was recorded (say, only reading while it is withheld):
  // re-arm, and the probe decides again.
  arm(watch);
}

void TransportCore::on_socket_event(const std::shared_ptr<SockWatch>& watch, int readiness) {
  if (multi == nullptr) return;  // shut down: stop without re-arming
  int running = 0;
  curl_multi_socket_action(multi, static_cast<curl_socket_t>(watch->socket), readiness, &running);
  check_multi_info();
  // libcurl may have removed the socket (or re-registered it, leaving a new
  // handler outstanding, which arm() then sees through wait_pending); a
  // removed watch kept for its connection is left as it is.
  if (!watch->removed) arm(watch);
}

void TransportCore::fail_watches_later() {
  if (stopped || watch_failure_pending) return;
  watch_failure_pending = true;
  // Several failures before the sweep runs schedule one sweep.
  asio::post(strand, [self = shared_from_this()] { self->fail_watches_now(); });
}

void TransportCore::fail_watches_now() {
  watch_failure_pending = false;
  if (stopped) return;
  finish_all(Status::failed, FailureKind::other, CURLE_FAILED_INIT,
             "socket readiness monitoring failed");
  // The engine keeps running: libcurl's next socket callbacks create fresh
  // watches.
  tear_down_watches();
}

void TransportCore::tear_down_watches() {
  for (const auto& entry : socket_watches) entry.second->end();
  socket_watches.clear();
  for (const auto& entry : parked_watches) entry.second->end();
  parked_watches.clear();
  count_set(counters.socket_watches, 0);
}

}  // namespace orv::transport
