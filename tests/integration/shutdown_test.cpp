// Destroying a Transport from inside a callback stops the engine at once:
// exchanges queued behind that callback are ended, never sent.
#include "common/completion_log.hpp"
#include "common/engine_release.hpp"
#include "common/exchange_fixture.hpp"

#include <memory>
#include <string>

namespace ot = orv::transport;
using orv_test::request;
using orv_test::servers;

namespace {

TEST(Shutdown, InsideOnHeadNothingQueuedBehindItIsSent) {
  constexpr int rounds = 20;
  constexpr int queued = 40;
  const auto& s = servers();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tag = orv_test::unique_tag("queued-behind-destroy");
    orv_test::CompletionLog first_log;
    orv_test::CompletionLog queued_log;
    orv_test::EngineRelease release;
    ot::TransportOptions opts;
    opts.io_threads = 1 + round % 2;
    opts.resolver = release.resolver();
    auto transport = std::make_unique<ot::Transport>(std::move(opts));

    ot::Callbacks first;
    first.on_head = [&](const ot::ResponseHead&) {
      for (int i = 0; i < queued; ++i) {
        ot::Callbacks cbs;
        cbs.on_complete = queued_log.callback();
        transport->start(request(s.scripted("/ok?tag=" + tag)), std::move(cbs)).detach();
      }
      transport.reset();  // on an I/O thread, right after queueing them
    };
    first.on_complete = first_log.callback();
    // The body never comes on its own: this exchange ends only by the shutdown.
    transport->start(request(s.scripted("/slow?len=2&chunk=1&delay_ms=60000")), std::move(first))
        .detach();

    ASSERT_TRUE(first_log.wait_for(1));
    ASSERT_TRUE(queued_log.wait_for(queued));
    EXPECT_EQ("transport shutdown", first_log.results()[0].message);
    for (const ot::Result& r : queued_log.results()) {
      EXPECT_EQ(ot::Status::cancelled, r.status) << r.message;
      EXPECT_EQ(ot::FailureKind::none, r.failure);
      EXPECT_EQ(CURLE_OK, r.curl_code);
      EXPECT_EQ("transport shutdown", r.message);
    }
    EXPECT_TRUE(release.wait()) << "the engine was never released";
    ot::Transport checker;
    EXPECT_EQ("0", orv_test::run(checker, request(s.scripted("/_requests?tag=" + tag))).body);
  }
}

}  // namespace
