// Near the process's descriptor limit, an exchange that cannot get a socket
// fails on its own: watching a socket takes no descriptor, so every exchange
// that got one completes, and nothing ends the others.
#include "common/exchange_fixture.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace ot = orv::transport;
using orv_test::request;
using orv_test::servers;

namespace {

// Lowers the soft descriptor limit of this process for one scope.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// The soft limit under which exactly `spare` descriptor numbers are free:
// new descriptors take the lowest free number, and must stay below it.
rlim_t limit_leaving(int spare) {
  const std::vector<int> open = open_descriptors();
  int limit = 0;
  for (;;) {
    const auto below = std::count_if(open.begin(), open.end(), [&](int fd) { return fd < limit; });
    if (limit - below == spare) return static_cast<rlim_t>(limit);
    ++limit;
  }
}

struct Ended {
  ot::Result result;
  std::string body;
  int completions = 0;
};

TEST(DescriptorLimit, OnlyExchangesWithoutASocketFail) {
  constexpr int exchanges = 70;
  // Responses are held back so that the exchanges overlap, each with its
  // own connection.
  const std::string url = servers().scripted("/slow?len=5&chunk=5&head_delay_ms=500");
  const struct {
    const char* name;
    int spare;
  } cases[] = {
      {"a socket for every exchange, not two", exchanges + 10},
      {"sockets for half of the exchanges", exchanges / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built first: the engine's own descriptors are in place before the
    // limit is counted.
    ot::Transport t;
    std::vector<Ended> ended(exchanges);
    std::mutex mutex;
    {
      const SoftDescriptorLimit limit(limit_leaving(c.spare));
      ASSERT_TRUE(limit.ok());
      std::vector<ot::Operation> ops;
      for (int i = 0; i < exchanges; ++i) {
        ot::Callbacks cbs;
        cbs.on_body = [&ended, i](std::string_view chunk) {
          ended[i].body.append(chunk);  // callbacks of one engine never overlap
          return true;
        };
        cbs.on_complete = [&ended, &mutex, i](const ot::Result&) {
          const std::lock_guard<std::mutex> lock(mutex);
          ++ended[i].completions;
        };
        ops.push_back(t.start(request(url), std::move(cbs)));
      }
      for (int i = 0; i < exchanges; ++i) ended[i].result = ops[i].join();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    int completed = 0;
    for (int i = 0; i < exchanges; ++i) {
      const Ended& e = ended[i];
      EXPECT_EQ(1, e.completions) << i;
      if (e.result.status == ot::Status::ok) {
        ++completed;
        EXPECT_EQ(orv_test::pattern(0, 5), e.body) << i;
        continue;
      }
      // The socket could not be made: no connection was ever there.
      EXPECT_EQ(ot::FailureKind::connect, e.result.failure) << i << ": " << e.result.message;
      EXPECT_LT(e.result.attempt.stage, ot::AttemptStage::connected) << i;
    }
    // Every free number went to a socket of an exchange that completed
    // (a connection kept for reuse still holds the one it was made for)
    // before any exchange could lack one.
    EXPECT_GE(completed, std::min(exchanges, c.spare));
  }
}

}  // namespace
