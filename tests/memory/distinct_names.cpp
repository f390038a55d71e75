// A long-running host that talks to ever new host names: 20,000 exchanges,
// each to a name of its own, against one loopback server. Neither the
// engine's name cache nor libcurl's DNS entries may grow with the number of
// names seen: resident memory after 10,000 and after 20,000 exchanges stays
// within 10%, and the engine's name tables stay small.
//
// A fixed amount of work with a bounded time, not a timed test: at most 16
// exchanges are open at once, so what must stay alive does not depend on
// how fast the machine is. The cache TTL is 0, so every resolution is stale
// as soon as it is stored.
#include "common/test_servers.hpp"
#include "common/transport_access.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

namespace ot = orv::transport;

namespace {

constexpr int total = 20'000;
constexpr int checkpoint = 10'000;
constexpr int window = 16;

// Resident memory of this process; -1 when it cannot be read.
long resident_kib() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize / 1024);
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
#endif
}

// Starts exchanges [from, to) with at most `window` open, waits for all.
class Runner {
 public:
  explicit Runner(ot::Transport& t) : transport_(t) {}

  void run(int from, int to) {
    const auto& servers = orv_test::TestServers::get();
    for (int i = from; i < to; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return open_ < window; });
        ++open_;
      }
      ot::HttpRequest req;
      req.url = servers.http1("/small.txt", "host-" + std::to_string(i) + ".distinct-names.test");
      req.headers = {{"Connection", "close"}};  // the server closes: no idle connections pile up
      req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      ot::Callbacks cbs;
      cbs.on_complete = [this](const ot::Result& r) { ended(r); };
      transport_.start(std::move(req), std::move(cbs)).detach();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return open_ == 0; });
  }

  int failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  std::string first_failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_failure_;
  }

 private:
  void ended(const ot::Result& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (r.status != ot::Status::ok && failures_++ == 0) first_failure_ = r.message;
    --open_;
    changed_.notify_all();
  }

  ot::Transport& transport_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int open_ = 0;
  int failures_ = 0;
  std::string first_failure_;
};

struct Tables {
  std::size_t cached;
  std::size_t shares;
};

Tables tables(ot::Transport& t) {
  return orv_test::on_strand(t, [](ot::TransportCore& core) {
    return Tables{core.dns_cache.size(), core.resolve_shares.size()};
  });
}

}  // namespace

int main() {
  ot::TransportOptions opts;
  opts.dns_ttl_seconds = 0;
  opts.resolver_threads = 1;
  opts.resolver = [](const std::string& name) {
    const bool test_name = name.size() > 5 && name.compare(name.size() - 5, 5, ".test") == 0;
    return test_name ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
  };
  ot::Transport t(std::move(opts));
  Runner runner(t);

  runner.run(0, checkpoint);
  const long rss_half = resident_kib();
  const Tables half = tables(t);
  runner.run(checkpoint, total);
  const long rss_full = resident_kib();
  const Tables full = tables(t);

  std::printf("resident: %ld KiB after %d exchanges, %ld KiB after %d\n", rss_half, checkpoint,
              rss_full, total);
  std::printf("name cache: %zu then %zu entries; libcurl DNS caches: %zu then %zu\n", half.cached,
              full.cached, half.shares, full.shares);

  int failed = 0;
  if (runner.failures() != 0) {
    std::printf("FAIL: %d exchanges did not end ok, the first with \"%s\"\n", runner.failures(),
                runner.first_failure().c_str());
    ++failed;
  }
  if (rss_half <= 0 || rss_full > rss_half + rss_half / 10 || rss_half > rss_full + rss_full / 10) {
    std::printf("FAIL: resident memory differs by more than 10%%\n");
    ++failed;
  }
  // Far below the number of names seen, whatever the sweep's exact sizes.
  for (const Tables& seen : {half, full}) {
    if (seen.cached > 1000 || seen.shares > 1000) {
      std::printf("FAIL: the name tables grow with the names seen\n");
      ++failed;
      break;
    }
  }
  return failed == 0 ? 0 : 1;
}
