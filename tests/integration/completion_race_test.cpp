// A cancel that meets the exchange's own completion: whichever ending runs
// first on the engine decides the Result, the other does nothing, on_complete
// runs exactly once, and join returns what on_complete received. The server
// is held by the test, which sends the last body byte when it chooses.
#include "common/exchange_fixture.hpp"
#include "common/holding_server.hpp"
#include "common/transport_access.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ot = orv::transport;
using orv_test::request;

namespace {

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
constexpr std::string_view kBody = "0123456789";

::testing::AssertionResult same_result(const ot::Result& a, const ot::Result& b) {
  if (a.status == b.status && a.failure == b.failure && a.http_status == b.http_status &&
      a.curl_code == b.curl_code && a.message == b.message && a.attempt.stage == b.attempt.stage &&
      a.attempt.bytes_sent == b.attempt.bytes_sent &&
      a.attempt.reused_connection == b.attempt.reused_connection &&
      a.attempt.head_received == b.attempt.head_received &&
      a.attempt.extra_attempts == b.attempt.extra_attempts &&
      a.attempt.http_version == b.attempt.http_version && a.elapsed == b.elapsed) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << a.message << "\" vs \"" << b.message << "\"";
}

enum class CancelAt {
  last_byte_delivered,  // from on_body, as the bytes that complete the body arrive
  before_last_byte,     // from on_body, while the last byte has not been sent
  racing_last_byte,     // from the test thread, just as it sends the last byte
};

// The host side of one exchange: it cancels from its body callback when told
// to, and keeps every completion.
class Host {
 public:
  Host(CancelAt at, const std::atomic<ot::Operation*>& op) : at_(at), op_(op) {}

  ot::Callbacks callbacks() {
    ot::Callbacks cbs;
    cbs.on_body = [this](std::string_view chunk) {
      std::lock_guard<std::mutex> lock(mutex_);
      body_.append(chunk);
      const bool complete = body_.size() == kBody.size();
      if ((at_ == CancelAt::last_byte_delivered && complete) ||
          (at_ == CancelAt::before_last_byte && !complete)) {
        op_.load()->cancel();
      }
      cv_.notify_all();
      return true;
    };
    cbs.on_complete = [this](const ot::Result& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      completions_.push_back(r);
    };
    return cbs;
  }
  bool wait_for_body(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return body_.size() >= n; });
  }
  std::string body() {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_;
  }
  std::vector<ot::Result> completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }

 private:
  const CancelAt at_;
  const std::atomic<ot::Operation*>& op_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string body_;
  std::vector<ot::Result> completions_;
};

// Runs one exchange against the held server and checks the invariants of
// its ending; returns its Result.
ot::Result run_one(ot::Transport& t, orv_test::HoldingServer& server, std::size_t nth,
                   CancelAt at) {
  std::atomic<ot::Operation*> op{nullptr};
  Host host(at, op);
  ot::Operation operation = t.start(request(server.url("/race")), host.callbacks());
  op = &operation;  // before the server answers, so before any callback
  EXPECT_TRUE(server.wait_for_requests(nth));
  server.send(std::string(kHead) + std::string(kBody.substr(0, kBody.size() - 1)));
  if (at != CancelAt::before_last_byte) {
    EXPECT_TRUE(host.wait_for_body(kBody.size() - 1));
    server.send(kBody.substr(kBody.size() - 1));
    if (at == CancelAt::racing_last_byte) operation.cancel();
  }
  const ot::Result r = operation.join();
  // Whatever was posted to the engine before now has run, the losing
  // ending included.
  orv_test::on_strand(t, [](ot::TransportCore&) {});

  const std::vector<ot::Result> completions = host.completions();
  EXPECT_EQ(1u, completions.size());
  if (!completions.empty()) {
    EXPECT_TRUE(same_result(completions.front(), r));
    EXPECT_TRUE(same_result(completions.front(), operation.join()));
  }
  if (r.status == ot::Status::ok) {
    EXPECT_EQ(200, r.http_status);
    EXPECT_EQ(kBody, host.body());
  } else {
    EXPECT_EQ(ot::Status::cancelled, r.status);
    EXPECT_EQ(ot::FailureKind::none, r.failure);
    EXPECT_EQ(CURLE_OK, r.curl_code);
    EXPECT_EQ("cancelled", r.message);
  }
  return r;
}

TEST(CompletionRace, TheFirstEndingDecides) {
  struct Case {
    const char* name;
    CancelAt at;
    ot::Status expected;
  };
  // The completing bytes are handled, and the exchange finished, before a
  // cancel posted while handling them can run; a cancel posted before they
  // arrive runs first.
  const Case cases[] = {
      {"cancel posted as the last byte is delivered", CancelAt::last_byte_delivered,
       ot::Status::ok},
      {"cancel posted before the last byte is sent", CancelAt::before_last_byte,
       ot::Status::cancelled},
  };
  orv_test::HoldingServer server;
  ot::Transport t;
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, run_one(t, server, ++requests, c.at).status);
  }
}

TEST(CompletionRace, ACancelRacingTheLastByteEndsTheExchangeOnce) {
  // Either ending may win each time; every time exactly one counts.
  orv_test::HoldingServer server;
  ot::Transport t;
  int completed = 0;
  int cancelled = 0;
  for (std::size_t i = 1; i <= 200 && !HasFailure(); ++i) {
    const ot::Result r = run_one(t, server, i, CancelAt::racing_last_byte);
    (r.status == ot::Status::ok ? completed : cancelled) += 1;
  }
  RecordProperty("completed_first", completed);
  RecordProperty("cancelled_first", cancelled);
}

}  // namespace
