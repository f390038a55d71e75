// The multi timer driven directly through set_timer, on an engine that was
// never started but holds a real multi handle. libcurl is given no timer
// callback, so only the test sets timeouts, and a transfer added to the
// handle starts (asks for its socket) only when the engine runs libcurl's
// timeout action.
#include "common/silent_listener.hpp"
#include "core/transport_core.hpp"

#include <gtest/gtest.h>
#include <asio/bind_executor.hpp>

#include <chrono>
#include <climits>
#include <cstdint>
#include <set>
#include <vector>

namespace ot = orv::transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class TimerEngine {
 public:
  TimerEngine() : core(std::make_shared<ot::TransportCore>(ot::TransportOptions{})) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    core->multi = curl_multi_init();
    curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &TimerEngine::on_socket);
    curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  }
  ~TimerEngine() {
    // Cancelled waits release their hold on the engine when they complete.
    core->multi_timer.cancel();
    run([] { return false; }, 0s);
    for (CURL* easy : easies_) {
      curl_multi_remove_handle(core->multi, easy);
      curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(core->multi);
    core->multi = nullptr;
    curl_global_cleanup();
  }
  TimerEngine(const TimerEngine&) = delete;
  TimerEngine& operator=(const TimerEngine&) = delete;

  // A transfer that nothing but the engine's timeout action can start.
  CURL* add_transfer() {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, silent_.url().c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    easies_.push_back(easy);
    EXPECT_EQ(CURLM_OK, curl_multi_add_handle(core->multi, easy));
    return easy;
  }
  bool started(CURL* easy) const { return asked_.count(easy) != 0; }

  // Runs only the handlers that are ready now (no waiting for timers).
  void run_ready() {
    core->io_context.restart();
    while (core->io_context.poll_one() != 0) {
    }
  }
  // Runs the loop until a marker due just after `due` has come through the
  // strand. Timer waits complete in the order they are due and their
  // handlers pass the same strand, so whatever a wait due by then drives
  // has happened when this returns.
  void run_past(Clock::time_point due) {
    asio::steady_timer marker(core->io_context, due + 1ms);
    bool passed = false;
    marker.async_wait(
        asio::bind_executor(core->strand, [&](const asio::error_code&) { passed = true; }));
    ASSERT_TRUE(run([&] { return passed; }, 10s));
  }

  std::shared_ptr<ot::TransportCore> core;

 private:
  static int on_socket(CURL* easy, curl_socket_t, int what, void* self, void*) {
    if (what != CURL_POLL_REMOVE) static_cast<TimerEngine*>(self)->asked_.insert(easy);
    return 0;
  }

  template <typename Done>
  bool run(Done done, Clock::duration limit) {
    core->io_context.restart();
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= end) {
        run_ready();
        return done();
      }
      core->io_context.run_one_for(10ms);
    }
    return true;
  }

  orv_test::SilentListener silent_;
  std::vector<CURL*> easies_;
  std::set<CURL*> asked_;
};

TEST(MultiTimer, TheLatestTimeoutAloneDecides) {
  struct Case {
    const char* name;
    long first;
    long second;
  };
  const Case cases[] = {
      {"-1 leaves nothing pending", 20, -1},
      {"a new timeout replaces the pending one", 200, 10},
      {"0 runs the timeout action once, from the strand queue", 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimerEngine e;
    CURL* a = e.add_transfer();
    // The time just after each call bounds when that call's wait is due.
    e.core->set_timer(c.first);
    const auto first = Clock::now();
    e.core->set_timer(c.second);
    const auto second = Clock::now();
    EXPECT_FALSE(e.started(a));  // never run inside set_timer, which runs inside libcurl
    if (c.second == 0) {
      e.run_ready();
      EXPECT_TRUE(e.started(a));
    } else if (c.second > 0) {
      e.run_past(second + std::chrono::milliseconds(c.second));
      EXPECT_TRUE(e.started(a));  // when it was due
    }
    // Neither the first wait nor its cancelled completion drives libcurl.
    CURL* b = e.add_transfer();
    e.run_past(first + std::chrono::milliseconds(c.first));
    EXPECT_EQ(c.second >= 0, e.started(a));
    EXPECT_FALSE(e.started(b));
  }
}

TEST(MultiTimer, TheLargestTimeoutsArmWithoutOverflowingTheClock) {
  for (const long timeout : {static_cast<long>(INT32_MAX), LONG_MAX}) {
    SCOPED_TRACE(timeout);
    TimerEngine e;
    CURL* a = e.add_transfer();
    const auto t0 = Clock::now();
    e.core->set_timer(timeout);
    EXPECT_GT(e.core->multi_timer.expiry(), t0 + 24 * 24h);
    e.run_past(t0 + 20ms);
    EXPECT_FALSE(e.started(a));
  }
}

}  // namespace
