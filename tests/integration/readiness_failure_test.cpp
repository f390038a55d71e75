// A failure of the readiness machinery ends every active exchange once with
// "socket readiness monitoring failed", and the engine keeps working.
#include "common/exchange_fixture.hpp"
#include "common/holding_server.hpp"
#include "common/transport_access.hpp"

#include <atomic>

namespace ot = orv::transport;
using orv_test::request;
using orv_test::servers;

namespace {

TEST(ReadinessFailure, SweepEndsEveryActiveExchangeOnce) {
  orv_test::HoldingServer holding;
  std::vector<std::atomic<int>> completions(4);  // outlives the engine's last callback
  ot::Transport t;
  auto failing = std::make_shared<std::atomic<bool>>(false);
  orv_test::on_strand(t, [failing](ot::TransportCore& core) {
    core.readiness_fault_for_testing = [failing](std::uint64_t) { return failing->load(); };
  });

  // Three exchanges held open by a server that never answers.
  std::vector<ot::Operation> ops;
  for (int i = 0; i < 3; ++i) {
    ot::Callbacks cbs;
    cbs.on_complete = [&completions, i](const ot::Result&) { ++completions[i]; };
    ops.push_back(t.start(request(holding.url()), std::move(cbs)));
  }
  // Their requests have gone out, so their sockets are watched for the
  // answer: the sweep must end exchanges in the middle of their lives.
  ASSERT_TRUE(holding.wait_for_requests(3)) << "the held exchanges never sent their requests";

  // The next registration change fails: a fourth exchange makes one.
  failing->store(true);
  ot::Callbacks cbs;
  cbs.on_complete = [&completions](const ot::Result&) { ++completions[3]; };
  ops.push_back(t.start(request(holding.url()), std::move(cbs)));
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
