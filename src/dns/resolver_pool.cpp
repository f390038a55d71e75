#include "dns/resolver_pool.hpp"

#include <utility>
#include <vector>

namespace orv::transport {

ResolverPool::ResolverPool(std::uint32_t count, Resolver resolver_fn, ThreadStarter starter)
    : thread_count(count > 1 ? count : 1u),
      resolver(std::move(resolver_fn)),
      start_thread(starter ? std::move(starter) : ThreadStarter([](std::function<void()> fn) {
        return std::thread(std::move(fn));
      })) {}

SubmitResult ResolverPool::submit(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex);
  if (stopping) {
    const SubmitResult refused = spawn_failed ? SubmitResult::failed : SubmitResult::stopped;
    lock.unlock();
    job = nullptr;  // its captured references go before we return
    return refused;
  }
  if (!started) {
    std::vector<std::thread> created;
    try {
      created.reserve(thread_count);
      for (std::uint32_t i = 0; i < thread_count; ++i) {
        created.push_back(start_thread([self = shared_from_this()] { self->worker_loop(); }));
      }
      for (std::thread& t : created) t.detach();
      started = true;
    } catch (...) {
      // The pool never tries again: every later submit fails too.
      stopping = true;
      spawn_failed = true;
      jobs.clear();
      count_set(jobs_queued, 0);
      job_ready.notify_all();
      lock.unlock();
      for (std::thread& t : created) {
        if (t.joinable()) t.join();  // they find `stopping` set and return at once
      }
      job = nullptr;
      return SubmitResult::failed;
    }
  }
  try {
    jobs.push_back(std::move(job));
    count_set(jobs_queued, jobs.size());
  } catch (...) {
    lock.unlock();
    job = nullptr;
    return SubmitResult::failed;
  }
  job_ready.notify_one();
  return SubmitResult::queued;
}

void ResolverPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    dropped.swap(jobs);
    count_set(jobs_queued, 0);
    job_ready.notify_all();
  }
  // Queued jobs are destroyed unrun, outside the lock.
}

void ResolverPool::worker_loop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    job_ready.wait(lock, [this] { return stopping || !jobs.empty(); });
    if (stopping) return;  // even if jobs are queued
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    count_set(jobs_queued, jobs.size());
    count_up(jobs_running);
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; the worker must survive it.
    }
    job = nullptr;
    lock.lock();
    count_down(jobs_running);
  }
}

}  // namespace orv::transport
