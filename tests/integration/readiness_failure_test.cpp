// A failure of the readiness machinery ends every active exchange once with
// "socket readiness monitoring failed", and the engine keeps working.
#include "common/silent_listener.hpp"
#include "common/transport_access.hpp"
#include "integration/exchange_fixture.hpp"

#include <atomic>

namespace ot = orv::transport;
using orv_test::request;
using orv_test::servers;

namespace {

TEST(ReadinessFailure, SweepEndsEveryActiveExchangeOnce) {
  orv_test::SilentListener silent;
  ot::Transport t;
  auto failing = std::make_shared<std::atomic<bool>>(false);
  orv_test::on_strand(t, [failing](ot::TransportCore& core) {
    core.readiness_fault_for_testing = [failing](std::uint64_t) { return failing->load(); };
  });

  // Three exchanges held open by a server that never answers.
  std::vector<std::atomic<int>> completions(4);
  std::vector<ot::Operation> ops;
  for (int i = 0; i < 3; ++i) {
    ot::Callbacks cbs;
    cbs.on_complete = [&completions, i](const ot::Result&) { ++completions[i]; };
    ops.push_back(t.start(request(silent.url()), std::move(cbs)));
  }
  // Wait until all three have sent their requests (their sockets are watched).
  for (int i = 0; i < 2000; ++i) {
    const bool all_waiting = orv_test::on_strand(t, [](ot::TransportCore& core) {
      int reading = 0;
      for (const auto& [ptr, op] : core.active) reading += op->attempts > 0 ? 1 : 0;
      return reading == 3;
    });
    if (all_waiting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The next registration change fails: a fourth exchange makes one.
  failing->store(true);
  ot::Callbacks cbs;
  cbs.on_complete = [&completions](const ot::Result&) { ++completions[3]; };
  ops.push_back(t.start(request(silent.url()), std::move(cbs)));
  for (ot::Operation& op : ops) {
    const ot::Result r = op.join();
    EXPECT_EQ(ot::Status::failed, r.status);
    EXPECT_EQ(ot::FailureKind::other, r.failure);
    EXPECT_EQ(CURLE_FAILED_INIT, r.curl_code);
    EXPECT_EQ("socket readiness monitoring failed", r.message);
  }
  for (auto& c : completions) EXPECT_EQ(1, c.load());
  EXPECT_TRUE(orv_test::on_strand(t, [](ot::TransportCore& core) {
    return core.socket_watches.empty() && core.active.empty();
  }));

  // The engine keeps working.
  failing->store(false);
  const orv_test::Outcome o = orv_test::run(t, request(servers().http1("/small.txt")));
  EXPECT_EQ(ot::Status::ok, o.result.status) << o.result.message;
  EXPECT_EQ(orv_test::kSmallText, o.body);
}

}  // namespace
