// Socket watches driven directly, on real sockets, with the event loop run
// by hand: registration only on change, probe before wait, one handler
// outstanding, stale completions ignored, and read interest withheld for a
// paused HTTP/1.x exchange.
#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace ot = orv::transport;
using ot::platform::read_events;
using ot::platform::write_events;

namespace {

struct SocketPair {
  SocketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::uint64_t ours() const { return static_cast<std::uint64_t>(fds[0]); }
  void peer_writes() const { ASSERT_EQ(1, ::write(fds[1], "x", 1)); }
  int fds[2];
};

// An engine that is never started: no multi handle, no threads. Handlers
// are run by hand, and find `multi` null where they would call libcurl.
struct Engine {
  Engine() : core(std::make_shared<ot::TransportCore>(ot::TransportOptions{})) {}
  ~Engine() {
    for (auto& [s, w] : core->socket_watches) {
      w->removed = true;
      w->release_quiet();
    }
    core->socket_watches.clear();
    core->io_context.restart();
    core->io_context.poll();
  }
  std::shared_ptr<ot::TransportCore::SockWatch> watch(std::uint64_t s) {
    const auto it = core->socket_watches.find(s);
    return it == core->socket_watches.end() ? nullptr : it->second;
  }
  std::size_t run_ready() {
    core->io_context.restart();
    return core->io_context.poll();
  }
  std::shared_ptr<ot::TransportCore> core;
};

// An exchange whose easy handle names it, as libcurl's socket callback sees it.
std::shared_ptr<ot::OperationState> exchange_with_easy_handle() {
  ot::HttpRequest req;
  req.url = "http://127.0.0.1/";
  auto op = std::make_shared<ot::OperationState>(std::weak_ptr<ot::TransportCore>{},
                                                 std::move(req), ot::Callbacks{}, 1024);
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

TEST(SocketWatch, ExistingReadinessIsFoundByTheProbeWithoutWaiting) {
  Engine e;
  SocketPair p;
  p.peer_writes();
  e.core->on_socket(nullptr, p.ours(), CURL_POLL_IN);
  const auto w = e.watch(p.ours());
  EXPECT_TRUE(w->wait_pending);
  // The queued handler runs, finds no multi handle (engine never started)
  // and stops without re-arming.
  e.run_ready();
  EXPECT_FALSE(w->wait_pending);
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
