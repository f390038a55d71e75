// Back-pressure: a body callback that returns false pauses the exchange;
// on HTTP/1.x the socket is then not read until resume, and the bytes the
// host finally accepts are exactly what the server sent.
//
// libcurl 7.88 itself stops asking to read for a paused HTTP/1.x transfer
// and removes its socket, so on a live exchange here the engine never gets
// to withhold reading from a watched socket. That withholding, for a libcurl
// that keeps the socket registered, is shown by driving the watches by hand:
// SocketWatch.PausedHttp1ExchangeWithholdsReadingUntilResume and
// SocketWatch.ReadSocketOfAPausedExchangeIsWithheldWhenLibcurlNamesIt.
#include "common/exchange_fixture.hpp"
#include "common/transport_access.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ot = orv::transport;
using namespace std::chrono_literals;
using orv_test::request;
using orv_test::servers;

namespace {

// A host that refuses every `refuse_every`-th chunk and waits for the test
// to look at the engine before resuming.
class PausingHost {
 public:
  explicit PausingHost(int refuse_every) : refuse_every_(refuse_every) {}

  ot::Callbacks callbacks() {
    ot::Callbacks cbs;
    cbs.on_head = [this](const ot::ResponseHead& h) { version_ = h.version; };
    cbs.on_body = [this](std::string_view chunk) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      if (!refused_.empty()) {
        // A redelivery starts again at the first refused byte.
        if (chunk.substr(0, refused_.size()) != refused_.substr(0, chunk.size())) {
          mismatch_ = true;
        }
        refused_.clear();
      } else if (calls_ % refuse_every_ == 0) {
        refused_ = std::string(chunk);
        paused_ = true;
        cv_.notify_all();
        return false;
      }
      body_.append(chunk);
      return true;
    };
    cbs.on_complete = [this](const ot::Result& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      result_ = r;
      done_ = true;
      cv_.notify_all();
    };
    return cbs;
  }

  // Waits until the host has refused a chunk (true) or the exchange ended.
  bool wait_paused() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, 60s, [&] { return paused_ || done_; });
    return paused_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void resumed() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
  }
  ot::Result wait_done() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, 120s, [&] { return done_; });
    return result_;
  }

  std::string body_;
  bool mismatch_ = false;
  ot::HttpVersion version_ = ot::HttpVersion::none;

 private:
  const int refuse_every_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool paused_ = false;
  bool done_ = false;
  std::string refused_;
  ot::Result result_;
};

struct SocketState {
  bool paused = false;
  bool watched = false;        // some socket is watched
  bool read_interest = false;  // some socket is registered for reading
  bool withheld = false;       // the engine withholds reading on some socket
};

// The engine runs only the one exchange under test.
SocketState socket_state(ot::Transport& t) {
  return orv_test::on_strand(t, [](ot::TransportCore& core) {
    SocketState s;
    for (const auto& entry : core.active) s.paused = entry.second->paused;
    s.withheld = !core.read_suppressed_sockets.empty();
    s.watched = !core.socket_watches.empty();
    for (const auto& entry : core.socket_watches) {
      s.read_interest =
          s.read_interest || (entry.second->selected_events & ot::platform::read_events) != 0;
    }
    return s;
  });
}

enum class Expect { no_reading, not_withheld };

void pause_and_resume_through(ot::Transport& t, ot::HttpRequest req, std::size_t length,
                              Expect expect) {
  PausingHost host(5);
  ot::Operation op = t.start(std::move(req), host.callbacks());
  int pauses = 0;
  while (host.wait_paused()) {
    ++pauses;
    const SocketState s = socket_state(t);
    EXPECT_TRUE(s.paused);
    if (expect == Expect::no_reading) {
      // On HTTP/1.x not even a peer close is watched while the host holds
      // the body back. A socket still watched is withheld by the engine; a
      // socket libcurl removed leaves nothing withheld behind.
      EXPECT_FALSE(s.read_interest);
      EXPECT_EQ(s.watched, s.withheld);
    } else {
      // HTTP/2 multiplexes other streams on the socket: never withheld.
      EXPECT_FALSE(s.withheld);
    }
    // While paused, nothing more is delivered.
    const int calls = host.calls();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, host.calls());
    host.resumed();
    op.resume();
  }
  const ot::Result r = host.wait_done();
  EXPECT_EQ(ot::Status::ok, r.status) << r.message;
  EXPECT_GT(pauses, 3);
  EXPECT_FALSE(host.mismatch_);
  EXPECT_EQ(length, host.body_.size());
  EXPECT_TRUE(host.body_ == orv_test::pattern(0, length)) << "body differs from what was sent";
}

TEST(FlowControl, Http1PauseStopsReadingUntilResume) {
  ot::Transport t;
  constexpr std::size_t length = 4 << 20;
  pause_and_resume_through(t, request(servers().scripted("/large?len=" + std::to_string(length))),
                           length, Expect::no_reading);
}

ot::HttpRequest https(std::string_view path) {
  ot::HttpRequest req = request(servers().https(path, orv_test::kTlsHost));
  req.ca_file = servers().ca_file;
  return req;
}

TEST(FlowControl, Http2PauseAndResumeKeepsTheBodyIntact) {
  ot::Transport t;
  pause_and_resume_through(t, https("/8m.bin"), 8 << 20, Expect::not_withheld);
}

TEST(FlowControl, Http2PausedStreamLeavesTheConnectionReadable) {
  ot::Transport t;
  // One stream waits for its answer on the connection (the server holds its
  // head back for a second) when another stream beside it is paused; libcurl
  // keeps the shared socket registered for it, and so must the engine.
  const std::string tag = orv_test::unique_tag("beside-paused");
  std::string waiting_body;
  ot::Callbacks waiting_cbs;
  waiting_cbs.on_body = [&waiting_body](std::string_view chunk) {
    waiting_body.append(chunk);
    return true;
  };
  ot::Operation waiting =
      t.start(https("/proxy/slow?len=1000&chunk=1000&head_delay_ms=1000&tag=" + tag),
              std::move(waiting_cbs));
  ASSERT_EQ(1u, servers().scripted_entries("tag=" + tag, 1).size());

  // 1 MiB: the other streams keep the socket read, so this body piles up in
  // libcurl's pause buffer, and every resume copies what is left of it again.
  PausingHost paused(3);
  ot::Operation a = t.start(https("/1m.bin"), paused.callbacks());
  ASSERT_TRUE(paused.wait_paused());
  EXPECT_FALSE(socket_state(t).withheld);
  const ot::Result w = waiting.join();
  EXPECT_EQ(ot::Status::ok, w.status) << w.message;
  EXPECT_TRUE(waiting_body == orv_test::pattern(0, 1000));

  // A stream started while it is paused runs to its end as well.
  const orv_test::Outcome b = orv_test::run(t, https("/1m.bin"));
  EXPECT_EQ(ot::Status::ok, b.result.status) << b.result.message;
  EXPECT_TRUE(b.result.attempt.reused_connection);
  EXPECT_TRUE(b.body == orv_test::pattern(0, 1 << 20));
  paused.resumed();
  a.resume();
  while (paused.wait_paused()) {
    paused.resumed();
    a.resume();
  }
  const ot::Result r = paused.wait_done();
  EXPECT_EQ(ot::Status::ok, r.status);
  EXPECT_TRUE(r.attempt.reused_connection);
  EXPECT_TRUE(paused.body_ == orv_test::pattern(0, 1 << 20));
}

TEST(FlowControl, DeadlineWhilePausedEndsTheExchange) {
  ot::Transport t;
  ot::HttpRequest req = request(servers().scripted("/large?len=8388608"));
  req.deadline = std::chrono::steady_clock::now() + 500ms;
  PausingHost host(1);  // refuses the first chunk and is never resumed
  ot::Operation op = t.start(std::move(req), host.callbacks());
  const ot::Result r = host.wait_done();
  EXPECT_EQ(ot::Status::deadline_exceeded, r.status);
  EXPECT_EQ("deadline exceeded", r.message);
  EXPECT_TRUE(orv_test::on_strand(t, [](ot::TransportCore& c) {
    return c.read_suppressed_sockets.empty() && c.active.empty();
  }));
}

TEST(FlowControl, PausingAgainDuringRedelivery) {
  // Every chunk is refused once: each resume redelivers it and the host
  // pauses again on the next one from inside that redelivery.
  ot::Transport t;
  constexpr std::size_t length = 200000;
  PausingHost host(2);
  ot::Operation op =
      t.start(request(servers().scripted("/ok?len=" + std::to_string(length))), host.callbacks());
  while (host.wait_paused()) {
    host.resumed();
    op.resume();
  }
  EXPECT_EQ(ot::Status::ok, host.wait_done().status);
  EXPECT_FALSE(host.mismatch_);
  EXPECT_TRUE(host.body_ == orv_test::pattern(0, length));
}

}  // namespace
