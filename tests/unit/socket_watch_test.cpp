// Socket watches driven directly, on real sockets, with the event loop run
// by hand: registration only on change, probe before wait, one handler
// outstanding, stale completions ignored, and read interest withheld for a
// paused HTTP/1.x exchange. Then the readiness facility underneath, through
// its own interface.
//
// With no multi handle (the engine is never started), a handler that finds
// readiness stops without re-arming, while one that finds none re-arms:
// `wait_pending` going false and staying false is how these tests see that
// a handler reported readiness.
#include "common/test_socket.hpp"
#include "common/under_wine.hpp"
#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ot = orv::transport;
using ot::platform::read_events;
using ot::platform::write_events;
using namespace std::chrono_literals;

namespace {

// Our end of a connected pair, and its peer.
struct SocketPair {
  SocketPair() {
    EXPECT_TRUE(pair.first.set_nonblocking());
    EXPECT_TRUE(pair.second.set_nonblocking());
    forget_recorded();
  }
  std::uint64_t ours() const { return pair.first.id(); }
  // One byte from the peer, there to read on our end once this returns.
  void peer_writes() const {
    ASSERT_EQ(1, pair.second.send("x"));
    ASSERT_TRUE(pair.first.wait_readable(10s));
  }
  // Reads and drops what the facility recorded for our end while the pair
  // was made. Winsock under wine keeps the connection's completion
  // (FD_CONNECT) until a registration that wants writing reads it, so the
  // first write wait of a test would end on it at once.
  void forget_recorded() const {
    asio::io_context io;
    ot::platform::SocketEvent event(io, ours());
    ot::platform::NetworkEvents ignored;
    ASSERT_TRUE(event.select(write_events | read_events));
    ASSERT_TRUE(event.enumerate(ignored));
    event.unselect();
  }
  // Reads whatever is waiting on our end: no longer readable.
  void drain() const { drain(pair.first); }
  // The peer reads whatever has reached it, making room on our end.
  void peer_drains() const { drain(pair.second); }
  static void drain(const orv_test::Socket& s) {
    char buf[65536];
    while (s.recv(buf, sizeof buf) > 0) {
    }
  }
  // Sends until a send is taken only in part, then sends no more: our end
  // is full, yet no send has failed for want of room. False if no send was
  // cut short.
  bool fill_in_part() const {
    const std::string chunk(1 << 20, 'f');
    for (int i = 0; i < 64; ++i) {
      const long long n = pair.first.send(chunk);
      if (n < 0) return false;
      if (n < static_cast<long long>(chunk.size())) return true;
    }
    return false;
  }
  // Writes until our end would block: no longer writable while the peer
  // reads nothing.
  void fill() const {
    const std::string chunk(4096, 'f');
    while (pair.first.send(chunk) > 0) {
    }
    while (pair.first.send("f") > 0) {
    }
  }
  orv_test::SocketPair pair;
};

// Runs handlers as they become ready until `done()` holds; false if it
// still does not after `limit`.
template <typename Done>
bool run_until(asio::io_context& io, Done done, std::chrono::seconds limit = 10s) {
  io.restart();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.run_one_for(10ms);
  }
  return true;
}

// An engine that is never started: no multi handle, no threads. Handlers
// are run by hand, and find `multi` null where they would call libcurl.
struct Engine {
  Engine() : core(std::make_shared<ot::TransportCore>(ot::TransportOptions{})) {}
  ~Engine() {
    core->tear_down_watches();
    core->io_context.restart();
    core->io_context.poll();
  }
  std::shared_ptr<ot::TransportCore::SockWatch> watch(std::uint64_t s) {
    const auto it = core->socket_watches.find(s);
    return it == core->socket_watches.end() ? nullptr : it->second;
  }
  // Runs the handlers that are ready and those they make ready, up to a
  // bound: a watch that keeps re-queueing itself fails instead of hanging.
  std::size_t run_ready() {
    core->io_context.restart();
    std::size_t ran = 0;
    while (ran < 1000 && core->io_context.poll_one() != 0) ++ran;
    return ran;
  }
  std::shared_ptr<ot::TransportCore> core;
};

// An exchange whose easy handle names it, as libcurl's socket callback sees it.
std::shared_ptr<ot::OperationState> exchange_with_easy_handle() {
  ot::HttpRequest req;
  req.url = "http://127.0.0.1/";
  auto op = std::make_shared<ot::OperationState>(std::weak_ptr<ot::TransportCore>{}, std::move(req),
                                                 ot::Callbacks{}, 1024);
  op->setup();
  return op;
}

TEST(SocketWatch, NoneRegistersNothingAndStartsNothing) {
  Engine e;
  SocketPair p;
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_NONE);
  const auto w = e.watch(p.ours());
  ASSERT_TRUE(w);
  EXPECT_EQ(0, w->selected_events);
  EXPECT_FALSE(w->wait_pending);
  EXPECT_EQ(0u, w->generation);
}

TEST(SocketWatch, SameWishTwiceRegistersOnceWithOneHandlerOutstanding) {
  Engine e;
  SocketPair p;
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  const auto w = e.watch(p.ours());
  EXPECT_EQ(read_events, w->selected_events);
  EXPECT_EQ(1u, w->generation);
  EXPECT_TRUE(w->wait_pending);  // nothing readable yet: an event wait
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  EXPECT_EQ(1u, w->generation);
  EXPECT_TRUE(w->wait_pending);

  // Going to read-and-write re-registers and makes the old wait stale.
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_INOUT);
  EXPECT_EQ(read_events | write_events, w->selected_events);
  EXPECT_EQ(2u, w->generation);
  EXPECT_TRUE(w->wait_pending);  // writable at once: a readiness handler is queued
  e.run_ready();                 // the stale cancelled wait and the handler run
  EXPECT_FALSE(w->removed);
}

TEST(SocketWatch, ReadinessPresentWhenReArmedIsReportedByTheProbe) {
  Engine e;
  SocketPair p;
  p.fill();  // never writable from here on
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_INOUT);
  const auto w = e.watch(p.ours());
  ASSERT_TRUE(w->wait_pending);  // nothing to report: a wait, with the socket registered
  // The byte arrives while nothing runs the loop; dropping the write wish
  // keeps the socket registered and probes before the next wait.
  p.peer_writes();
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  EXPECT_TRUE(w->wait_pending);  // queued, never run inside on_socket
  // Drained, the socket can no longer wake an event wait: only the handler
  // the probe queued can report the byte that was there when it was armed.
  p.drain();
  e.run_ready();
  EXPECT_FALSE(w->wait_pending);
}

TEST(SocketWatch, AWaitThatRegistersTheSocketReportsReadinessPresentBeforeIt) {
  // Where registering reads the socket's present state the first wait is
  // not probed: the byte that is there already must still be reported.
  Engine e;
  SocketPair p;
  p.peer_writes();
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  const auto w = e.watch(p.ours());
  EXPECT_TRUE(run_until(e.core->io_context, [&] { return !w->wait_pending; }));
}

TEST(SocketWatch, ReadinessArrivingAfterTheProbeWakesTheEventWait) {
  Engine e;
  SocketPair p;
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  const auto w = e.watch(p.ours());
  e.run_ready();
  EXPECT_TRUE(w->wait_pending);  // nothing to report: a wait, not a queued handler
  // The probe ran before the byte existed: only the wait can see it.
  p.peer_writes();
  EXPECT_TRUE(run_until(e.core->io_context, [&] { return !w->wait_pending; }));
}

TEST(SocketWatch, AWriteWaitWakesOnceWritableThoughNoSendFailed) {
  // Windows records a socket becoming writable only after a send failed for
  // want of room. Here the last send was taken in part, so no send failed:
  // the room the peer makes must still reach the watch.
  Engine e;
  SocketPair p;
  ASSERT_TRUE(p.fill_in_part());
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_OUT);
  const auto w = e.watch(p.ours());
  e.run_ready();
  ASSERT_TRUE(w->wait_pending);  // not writable: a wait
  EXPECT_TRUE(run_until(e.core->io_context, [&] {
    p.peer_drains();
    return !w->wait_pending;
  }));
}

TEST(SocketWatch, AQuietReadWaitReadsAnywayWhereInputCanWaitInsideLibcurl) {
  // Windows' TLS layer in libcurl can hold input back while the socket has
  // nothing more to signal: a read wait that stays quiet must still hand
  // libcurl a read, though no byte ever arrives.
  if (!ot::platform::read_wait_may_miss_input)
    GTEST_SKIP() << "a read wait here waits for the socket";
  Engine e;
  SocketPair p;
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  const auto w = e.watch(p.ours());
  e.run_ready();
  ASSERT_TRUE(w->wait_pending);  // nothing to read: a wait
  EXPECT_TRUE(run_until(e.core->io_context, [&] { return !w->wait_pending; }));
}

TEST(SocketWatch, CompletionsOfAnEarlierRegistrationDoNothing) {
  Engine e;
  SocketPair p;
  p.fill();  // never writable from here on
  // Registered, and waiting: the next change of wish is probed.
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_INOUT);
  const auto w = e.watch(p.ours());
  ASSERT_EQ(1u, w->generation);
  p.peer_writes();
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  ASSERT_EQ(2u, w->generation);
  ASSERT_TRUE(w->wait_pending);  // readable: a handler carrying IN is queued

  // A new registration whose probe finds nothing: it waits.
  p.drain();
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_INOUT);
  EXPECT_EQ(3u, w->generation);
  // The queued handler still carries IN, which is still wanted; it belongs
  // to the old registration and must neither report it nor disturb the wait.
  e.run_ready();
  EXPECT_TRUE(w->wait_pending);

  // Another change cancels that wait; its cancelled completion is stale too
  // and leaves the new wait outstanding.
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  EXPECT_EQ(4u, w->generation);
  e.run_ready();
  EXPECT_TRUE(w->wait_pending);
}

TEST(SocketWatch, RemoveTearsDownAndResetsTheReader) {
  Engine e;
  SocketPair p;
  ot::OperationState op({}, ot::HttpRequest{}, ot::Callbacks{}, 1024);
  op.read_socket = p.ours();
  op.suppressing_read = true;
  e.core->read_suppressed_sockets.insert(p.ours());
  e.core->socket_readers[p.ours()] = &op;
  // No watch exists for the socket: the bookkeeping is still cleared.
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_REMOVE);
  EXPECT_FALSE(e.core->read_suppressed(p.ours()));
  EXPECT_EQ(ot::no_socket, op.read_socket);
  EXPECT_FALSE(op.suppressing_read);
  EXPECT_EQ(0u, e.core->socket_readers.count(p.ours()));

  // A reader that moved on to another socket keeps its fields.
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  const auto w = e.watch(p.ours());
  e.core->socket_readers[p.ours()] = &op;
  op.read_socket = 12345;
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_REMOVE);
  EXPECT_TRUE(w->removed);
  EXPECT_FALSE(e.watch(p.ours()));
  EXPECT_EQ(12345u, op.read_socket);
  e.run_ready();  // the cancelled wait of the removed watch does nothing
}

TEST(SocketWatch, AnIdleConnectionKeepsItsWatchUntilLibcurlClosesTheSocket) {
  if (!ot::platform::keeps_idle_registration) GTEST_SKIP() << "watches end at every removal here";
  Engine e;
  SocketPair p;
  // libcurl opened the socket for a connection: it announces the close.
  ot::TransportCore::sockopt_cb(e.core.get(), static_cast<curl_socket_t>(p.ours()),
                                CURLSOCKTYPE_IPCXN);
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  const auto w = e.watch(p.ours());
  ASSERT_TRUE(w);
  const std::uint64_t gen = w->generation;

  // Idle between exchanges: out of the watches, registration kept, its
  // handlers stale.
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_REMOVE);
  EXPECT_FALSE(e.watch(p.ours()));
  EXPECT_FALSE(w->removed);
  EXPECT_EQ(read_events, w->selected_events);
  EXPECT_GT(w->generation, gen);
  EXPECT_FALSE(w->wait_pending);
  p.peer_writes();
  e.run_ready();
  EXPECT_FALSE(w->wait_pending);  // nothing was armed while idle

  // The next exchange on the connection takes the same watch; the byte that
  // arrived while it was idle is probed and reported.
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  EXPECT_EQ(w, e.watch(p.ours()));
  EXPECT_TRUE(w->wait_pending);
  p.drain();
  e.run_ready();
  EXPECT_FALSE(w->wait_pending);

  // libcurl closes the socket: the watch ends with it, kept or not.
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_REMOVE);
  e.core->on_socket_closing(p.ours());
  EXPECT_TRUE(w->removed);
  EXPECT_EQ(0, w->selected_events);
  EXPECT_TRUE(e.core->parked_watches.empty());
  EXPECT_TRUE(e.core->closes_announced.empty());

  // A socket whose close is not announced loses its watch at removal.
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  const auto unannounced = e.watch(p.ours());
  ASSERT_TRUE(unannounced);
  EXPECT_NE(w, unannounced);
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_REMOVE);
  EXPECT_TRUE(unannounced->removed);
  EXPECT_TRUE(e.core->parked_watches.empty());
}

TEST(SocketWatch, PausedHttp1ExchangeWithholdsReadingUntilResume) {
  Engine e;
  SocketPair p;
  p.peer_writes();
  ot::OperationState op({}, ot::HttpRequest{}, ot::Callbacks{}, 1024);
  op.head.version = ot::HttpVersion::http1_1;
  op.read_socket = p.ours();
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  const auto w = e.watch(p.ours());
  ASSERT_TRUE(w->wait_pending);  // readable: a handler is queued

  op.paused = true;
  e.core->note_pause(op);
  EXPECT_TRUE(op.suppressing_read);
  EXPECT_TRUE(e.core->read_suppressed(p.ours()));
  EXPECT_EQ(0, w->selected_events);  // not even a peer close is watched
  const std::uint64_t gen = w->generation;
  e.run_ready();  // the queued handler is stale: no readiness reaches libcurl
  EXPECT_EQ(gen, w->generation);
  EXPECT_FALSE(w->wait_pending);

  // HTTP/2 never withholds.
  ot::OperationState h2({}, ot::HttpRequest{}, ot::Callbacks{}, 1024);
  h2.head.version = ot::HttpVersion::http2;
  h2.read_socket = p.ours();
  e.core->note_pause(h2);
  EXPECT_FALSE(h2.suppressing_read);

  e.core->note_resume(op);
  EXPECT_FALSE(op.suppressing_read);
  EXPECT_FALSE(e.core->read_suppressed(p.ours()));
  EXPECT_EQ(read_events, w->selected_events);
  EXPECT_TRUE(w->wait_pending);  // probed at once, still readable
}

TEST(SocketWatch, ReadSocketOfAPausedExchangeIsWithheldWhenLibcurlNamesIt) {
  Engine e;
  SocketPair p;
  const auto op = exchange_with_easy_handle();
  op->head.version = ot::HttpVersion::http1_0;
  op->paused = true;
  e.core->on_socket(op->easy, p.ours(), CURL_POLL_IN);
  EXPECT_EQ(p.ours(), op->read_socket);
  EXPECT_EQ(op.get(), e.core->socket_readers.at(p.ours()));
  EXPECT_TRUE(op->suppressing_read);
  EXPECT_EQ(0, e.watch(p.ours())->selected_events);
  // CURL_POLL_OUT alone never looks the exchange up.
  e.core->on_socket(op->easy, p.ours(), CURL_POLL_OUT);
  EXPECT_EQ(write_events, e.watch(p.ours())->selected_events);
}

TEST(SocketWatch, FailuresScheduleOneSweep) {
  Engine e;
  SocketPair a;
  SocketPair b;
  int completions = 0;
  ot::Callbacks cbs;
  cbs.on_complete = [&](const ot::Result& r) {
    ++completions;
    EXPECT_EQ("socket readiness monitoring failed", r.message);
  };
  auto op = std::make_shared<ot::OperationState>(std::weak_ptr<ot::TransportCore>{},
                                                 ot::HttpRequest{}, std::move(cbs), 1024);
  e.core->active.emplace(op.get(), op);
  e.core->readiness_fault_for_testing = [](std::uint64_t) { return true; };
  e.core->on_socket(nullptr, a.ours(), CURL_POLL_IN);
  e.core->on_socket(nullptr, b.ours(), CURL_POLL_OUT);
  EXPECT_TRUE(e.watch(a.ours())->failed);
  EXPECT_TRUE(e.watch(b.ours())->failed);
  EXPECT_TRUE(e.core->watch_failure_pending);
  e.run_ready();
  EXPECT_EQ(1, completions);  // one sweep, one completion
  EXPECT_FALSE(e.core->watch_failure_pending);
  EXPECT_TRUE(e.core->socket_watches.empty());
}

}  // namespace

namespace {

TEST(SocketWatch, AnExchangeMovingToAnotherReadSocketLeavesNoStaleReader) {
  Engine e;
  SocketPair first;
  SocketPair second;
  const auto op = exchange_with_easy_handle();
  e.core->on_socket(op->easy, first.ours(), CURL_POLL_IN);
  e.core->on_socket(op->easy, second.ours(), CURL_POLL_IN);
  EXPECT_EQ(second.ours(), op->read_socket);
  EXPECT_EQ(0u, e.core->socket_readers.count(first.ours()));
  EXPECT_EQ(op.get(), e.core->socket_readers.at(second.ours()));
}

}  // namespace

// The readiness facility behind the watches, through its own interface: what
// any backend must do for the watch logic above to hold.
namespace {

using ot::platform::NetworkEvents;
using ot::platform::SocketEvent;

// A loopback TCP connection, for what a socket pair cannot do (reset,
// refused connect).
struct Tcp {
  // Starts a non-blocking connect to the listener, or, with `refused`, to a
  // port nobody listens on.
  void connect(bool refused) {
    if (refused) listener.close();
    client = orv_test::connect_nonblocking(listener.port());
  }
  // The peer aborts the connection: a reset reaches the client.
  void peer_resets() {
    orv_test::Socket accepted = listener.accept();
    ASSERT_TRUE(accepted.valid());
    accepted.abort();
  }
  std::uint64_t ours() const { return client.id(); }
  orv_test::Listener listener{1};
  orv_test::Socket client;
};

struct Wait {
  bool done = false;
  asio::error_code ec;
  void start(SocketEvent& ev) {
    ev.async_wait([this](const asio::error_code& e) {
      done = true;
      ec = e;
    });
  }
};

TEST(ReadinessFacility, ProbeReportsWhatIsAskedForAndPresentOnly) {
  struct Case {
    const char* name;
    bool readable;
    bool full;  // our end cannot take more bytes
    bool ask_read;
    bool ask_write;
    int expected;
  };
  const Case cases[] = {
      {"readable, reading asked", true, false, true, false, CURL_CSELECT_IN},
      {"readable, only writing asked", true, false, false, true, CURL_CSELECT_OUT},
      {"idle, reading asked", false, false, true, false, 0},
      {"idle and full, both asked", false, true, true, true, 0},
      {"readable and full, both asked", true, true, true, true, CURL_CSELECT_IN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SocketPair p;
    if (c.readable) p.peer_writes();
    if (c.full) p.fill();
    SocketEvent ev(io, p.ours());
    EXPECT_EQ(c.expected, ev.probe(c.ask_read, c.ask_write));
  }
}

// Our end of a socket pair registered for reading, with a wait started.
struct WaitingToRead {
  WaitingToRead() {
    EXPECT_TRUE(ev.select(read_events));
    wait.start(ev);
  }
  asio::io_context io;
  SocketPair p;
  SocketEvent ev{io, p.ours()};
  Wait wait;
};

TEST(ReadinessFacility, AWaitWakesOnARegisteredEventWhichIsReadOnce) {
  WaitingToRead w;
  auto& [io, p, ev, wait] = w;
  io.poll();
  EXPECT_FALSE(wait.done);

  p.peer_writes();
  ASSERT_TRUE(run_until(io, [&] { return wait.done; }));
  EXPECT_FALSE(wait.ec) << wait.ec.message();
  NetworkEvents recorded;
  ASSERT_TRUE(ev.enumerate(recorded));
  EXPECT_NE(0, recorded.events & ot::platform::net_read);
  EXPECT_EQ(0, recorded.error_codes[0]);

  // Read and consumed: nothing is left to report.
  p.drain();
  ASSERT_TRUE(ev.enumerate(recorded));
  EXPECT_EQ(0, recorded.events);
}

TEST(ReadinessFacility, CancelAndCloseEndAWaitAsCancelled) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancel");
    WaitingToRead w;
    auto& [io, p, ev, wait] = w;
    if (close) {
      ev.close();
    } else {
      ev.cancel();
    }
    ASSERT_TRUE(run_until(io, [&] { return wait.done; }));
    EXPECT_TRUE(SocketEvent::is_cancellation(wait.ec)) << wait.ec.message();
  }
}

TEST(ReadinessFacility, FailedConnectionsAreRecordedWithAnErrorCode) {
  struct Case {
    const char* name;
    bool refused;
    int registered;
    int event;  // the network event expected, and its error-code index
    int index;
  };
  const Case cases[] = {
      {"connect refused, writing registered", true, write_events, ot::platform::net_connect, 4},
      {"reset by the peer, reading registered", false, read_events, ot::platform::net_close, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Tcp tcp;
    tcp.connect(c.refused);
    if (!c.refused) tcp.peer_resets();
    SocketEvent ev(io, tcp.ours());
    ASSERT_TRUE(ev.select(c.registered));
    Wait wait;
    wait.start(ev);
    ASSERT_TRUE(run_until(io, [&] { return wait.done; }));
    EXPECT_FALSE(wait.ec) << wait.ec.message();
    NetworkEvents recorded;
    ASSERT_TRUE(ev.enumerate(recorded));
#ifdef _WIN32
    EXPECT_NE(0, recorded.events & c.event);
    // wine records a peer's reset as an orderly close, without its error.
    if (c.refused || !orv_test::under_wine()) {
      EXPECT_NE(0, recorded.error_codes[c.index]);
    }
#else
    // The POSIX wait learns only the direction that became ready; reading
    // the socket's error would clear it before libcurl's own connect or read
    // check sees it. The probe still reports the error condition.
    EXPECT_NE(0, recorded.events & c.registered);
    EXPECT_EQ(0, recorded.error_codes[c.index]);
    EXPECT_NE(
        0, ev.probe(c.registered & ot::platform::net_read, c.registered & ot::platform::net_write) &
               CURL_CSELECT_ERR);
#endif
  }
}

}  // namespace
