#pragma once

#include "core/engine_counters.hpp"
#include "platform/socket_runtime.hpp"

#include <orv/transport/options.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orv::transport {

enum class SubmitResult : std::uint8_t {
  queued = 0,   // the job will run
  stopped = 1,  // the pool was stopped; the job was destroyed unrun
  failed = 2,   // queueing or starting the workers failed; the job was destroyed unrun
};

/// The resolver threads of one engine: blocking resolutions run here, in
/// the order they were submitted, never on an I/O thread.
///
/// The workers start all at once with the first job, are detached, and each
/// holds the pool (and through it the socket runtime) until it returns, so
/// a resolution still running after the engine is gone stays valid.
/// Thread safety: `submit` and `stop` may be called from any thread.
class ResolverPool : public std::enable_shared_from_this<ResolverPool> {
 public:
  /// Starts one thread running the given function; a seam for tests.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  ResolverPool(std::uint32_t count, Resolver resolver_fn, ThreadStarter starter = {});
  ResolverPool(const ResolverPool&) = delete;
  ResolverPool& operator=(const ResolverPool&) = delete;

  /// Queues `job`, starting the workers on the first call. The job is
  /// consumed in every case: queued, or destroyed before this returns.
  SubmitResult submit(std::function<void()> job);
  /// Refuses further jobs, destroys the queued ones, wakes every worker.
  /// Does not wait for a job that is running.
  void stop();

  std::shared_ptr<platform::SocketRuntime> socket_runtime;
  const std::uint32_t thread_count;
  const Resolver resolver;
  /// Jobs waiting for a worker, and jobs a worker is running; written under
  /// the pool's lock, read from any thread.
  Counter jobs_queued{0};
  Counter jobs_running{0};

 private:
  void worker_loop();

  ThreadStarter start_thread;
  std::mutex mutex;
  std::condition_variable job_ready;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  bool stopping = false;
  bool spawn_failed = false;
};

}  // namespace orv::transport
