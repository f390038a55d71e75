// The resolver pool: lazy start of all workers, order, stop, and a thread
// that cannot be started.
#include "dns/resolver_pool.hpp"
#include "dns/default_resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

namespace ot = orv::transport;
using namespace std::chrono_literals;

namespace {

// Counts the threads a pool starts, and can refuse to start one.
struct Starter {
  // The counter is shared so that the copies inside the returned starter keep counting on worker
  // threads after this Starter is gone. It counts attempts, including the one that throws.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  // The default of -1 never matches, because indices start at 0.
  int fail_at = -1;  // the index of the thread that cannot be started
  ot::ResolverPool::ThreadStarter fn() {
    // fail_at is captured by value when fn() is called, so it must be set before that call to take
    // effect.
    return [started = started, fail_at = fail_at](std::function<void()> body) {
      // The index is the count before the increment. With fail_at = 1, the second call throws, and
      // the counter already reads 2 by then.
      const int index = started->fetch_add(1);
      if (index == fail_at) {
        // std::thread reports a thread it cannot create with this same error.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    };
  }
};

// A gate that jobs wait on.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers spurious wakeups and a release that comes before the wait. The gate is
    // never closed again, so each Gate serves once.
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(ResolverPool, StartsAllWorkersWithTheFirstJob) {
  // Asking for zero workers still gives one. No thread exists until the first submit.
  for (const auto& [asked, expected] : {std::pair{0u, 1}, {1u, 1}, {4u, 4}}) {
    Starter starter;
    auto pool = std::make_shared<ot::ResolverPool>(asked, ot::Resolver{}, starter.fn());
    EXPECT_EQ(0, starter.started->load());
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    EXPECT_EQ(ot::SubmitResult::queued, pool->submit([ran] { ran->set_value(); }));
    // Once the first job has run, every expected start has happened, so the count can be checked
    // without racing.
    done.wait();
    EXPECT_EQ(expected, starter.started->load());
    EXPECT_EQ(ot::SubmitResult::queued, pool->submit([] {}));
    EXPECT_EQ(expected, starter.started->load());  // never started again
    pool->stop();
  }
}

TEST(ResolverPool, JobsRunInSubmissionOrder) {
  // Shared with the worker, which may still be unwinding when the test ends.
  struct Shared {
    Gate gate;
    std::mutex m;
    std::vector<int> order;
    std::promise<void> last;
  };
  auto shared = std::make_shared<Shared>();
  auto future = shared->last.get_future();
  auto pool = std::make_shared<ot::ResolverPool>(1, ot::Resolver{});
  // With one worker blocked at the gate, jobs 2 and 3 are queued behind it. The result 1, 2, 3
  // then shows first-in, first-out order.
  pool->submit([shared] {
    shared->gate.wait();
    std::lock_guard<std::mutex> lock(shared->m);
    shared->order.push_back(1);
  });
  pool->submit([shared] {
    std::lock_guard<std::mutex> lock(shared->m);
    shared->order.push_back(2);
  });
  pool->submit([shared] {
    {
      std::lock_guard<std::mutex> lock(shared->m);
      shared->order.push_back(3);
    }
    // The promise is set after the lock is released, so the main thread can lock and read order at
    // once.
    shared->last.set_value();
  });
  shared->gate.release();
  future.wait();
  {
    std::lock_guard<std::mutex> lock(shared->m);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), shared->order);
  }
  pool->stop();
}

TEST(ResolverPool, StopRefusesLaterJobsAndDropsQueuedOnes) {
  auto pool = std::make_shared<ot::ResolverPool>(1, ot::Resolver{});
  auto gate = std::make_shared<Gate>();
  auto running = std::make_shared<std::promise<void>>();
  auto started = running->get_future();
  pool->submit([gate, running] {
    running->set_value();
    gate->wait();
  });
  // Waiting here ensures the worker is inside the first job, so the next submit is queued rather
  // than run.
  started.wait();
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> queued_alive = queued_ran;
  pool->submit([queued_ran] { queued_ran->store(true); });
  // The local reference is dropped, so the weak pointer expires only when the pool lets go of its
  // own copy.
  queued_ran.reset();

  pool->stop();                         // returns while the worker is inside its job
  EXPECT_TRUE(queued_alive.expired());  // destroyed unrun

  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> late_alive = late;
  EXPECT_EQ(ot::SubmitResult::stopped, pool->submit([late] { (void)late; }));
  late.reset();
  EXPECT_TRUE(late_alive.expired());  // released before submit returned
  // Lets the worker leave the job that stop did not wait for.
  gate->release();
}

TEST(ResolverPool, AThreadThatCannotStartFailsEveryLaterSubmit) {
  Starter starter;
  // Starts 0 and 1 are attempted. The third worker is never tried, because the failure ends the
  // starting.
  starter.fail_at = 1;  // the second of three
  auto pool = std::make_shared<ot::ResolverPool>(3, ot::Resolver{}, starter.fn());
  std::atomic<bool> ran{false};
  EXPECT_EQ(ot::SubmitResult::failed, pool->submit([&] { ran = true; }));
  EXPECT_EQ(ot::SubmitResult::failed, pool->submit([&] { ran = true; }));
  pool->stop();
  // After a failed start, submit reports failed even once the pool is stopped, never stopped.
  EXPECT_EQ(ot::SubmitResult::failed, pool->submit([&] { ran = true; }));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(2, starter.started->load());  // no second try
}

TEST(DefaultResolver, LocalhostInBothFamiliesWithoutDuplicates) {
  const std::vector<std::string> addresses = ot::default_resolver("localhost");
  ASSERT_FALSE(addresses.empty());
  // Any address with a colon is IPv6 and must come bracketed. No address may appear twice.
  EXPECT_NE(addresses.end(), std::find(addresses.begin(), addresses.end(), "127.0.0.1"));
  for (const std::string& a : addresses) {
    EXPECT_EQ(1, std::count(addresses.begin(), addresses.end(), a)) << a;
    if (a.find(':') != std::string::npos) {
      EXPECT_EQ('[', a.front()) << a;
      EXPECT_EQ(']', a.back()) << a;
    }
  }
  EXPECT_TRUE(ot::default_resolver("name.that.does.not.exist.invalid").empty());
}

// A host resolver that wraps the exported one gets the built-in answers.
TEST(DefaultResolver, ExportedAsSystemResolver) {
  // Both names give identical lists, including the empty list for a name that does not exist.
  EXPECT_EQ(ot::default_resolver("localhost"), ot::system_resolver("localhost"));
  EXPECT_TRUE(ot::system_resolver("name.that.does.not.exist.invalid").empty());
}

}  // namespace
