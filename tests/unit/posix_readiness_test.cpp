// The POSIX readiness facility on real sockets: which direction a wait
// reports, one completion per wait, cancellation, registration with the
// event loop's reactor that never outlives the watch and never closes the
// socket, and a number that a new socket took over unannounced.
#include "platform/readiness.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

namespace platform = orv::transport::platform;

namespace {

struct SocketPair {
  SocketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
  ~SocketPair() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::uint64_t ours() const { return static_cast<std::uint64_t>(fds[0]); }
  void peer_writes() const { ASSERT_EQ(1, ::write(fds[1], "x", 1)); }
  // Fills our side's send buffer, so that it is not writable.
  void fill_ours() const {
    ASSERT_EQ(0, ::fcntl(fds[0], F_SETFL, O_NONBLOCK));
    const std::string chunk(4096, 'x');
    while (::write(fds[0], chunk.data(), chunk.size()) > 0) {
    }
  }
  void peer_drains() const {
    ASSERT_EQ(0, ::fcntl(fds[1], F_SETFL, O_NONBLOCK));
    char buf[4096];
    while (::read(fds[1], buf, sizeof buf) > 0) {
    }
  }
  int fds[2] = {-1, -1};
};

// Whether any epoll instance of this process has `fd` in its interest list.
bool in_an_epoll_set(int fd) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0 ||
        std::string(target) != "anon_inode:[eventpoll]") {
      continue;
    }
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    for (std::string word; info >> word;) {
      if (word == "tfd:" && info >> word && word == std::to_string(fd)) found = true;
    }
  }
  ::closedir(dir);
  return found;
}

struct Wait {
  int calls = 0;
  asio::error_code ec;
};

std::shared_ptr<Wait> start(platform::SocketEvent& ev) {
  auto w = std::make_shared<Wait>();
  ev.async_wait([w](const asio::error_code& ec) {
    ++w->calls;
    w->ec = ec;
  });
  return w;
}

// Runs the loop until nothing is left to do; the bound only matters when a
// wait that should complete never does.
void run(asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::seconds(10));
}

std::shared_ptr<Wait> select_and_wait(asio::io_context& io, platform::SocketEvent& ev, int events) {
  EXPECT_TRUE(ev.select(events));
  auto w = start(ev);
  run(io);
  return w;
}

TEST(PosixReadiness, AReadAndWriteWaitReportsTheDirectionThatBecameReadyOnce) {
  const struct {
    const char* name;
    void (*peer)(const SocketPair&);
    int events;
  } cases[] = {
      {"peer writes", [](const SocketPair& p) { p.peer_writes(); }, platform::net_read},
      {"peer drains", [](const SocketPair& p) { p.peer_drains(); },
       platform::net_write | platform::net_connect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SocketPair p;
    p.fill_ours();
    platform::SocketEvent ev(io, p.ours());
    ASSERT_TRUE(ev.select(platform::read_events | platform::write_events));
    ASSERT_EQ(0, ev.probe(true, true));
    const auto w = start(ev);
    c.peer(p);
    run(io);  // the other direction's wait is ended too: nothing is left
    EXPECT_EQ(1, w->calls);
    EXPECT_FALSE(w->ec);
    platform::NetworkEvents seen;
    ASSERT_TRUE(ev.enumerate(seen));
    EXPECT_EQ(c.events, seen.events);
    ASSERT_TRUE(ev.enumerate(seen));
    EXPECT_EQ(0, seen.events);  // read and reset
  }
}

TEST(PosixReadiness, CancelOrCloseEndsTheWaitAndLeavesTheSocketOpenAndUnregistered) {
  asio::io_context io;
  SocketPair p;
  const int fd = p.fds[0];
  {
    platform::SocketEvent ev(io, p.ours());
    ASSERT_TRUE(ev.select(platform::read_events));
    const auto cancelled = start(ev);
    EXPECT_TRUE(in_an_epoll_set(fd));
    ev.cancel();
    p.peer_writes();  // readiness after the cancel is not recorded
    run(io);
    EXPECT_EQ(1, cancelled->calls);
    EXPECT_TRUE(platform::SocketEvent::is_cancellation(cancelled->ec));
    platform::NetworkEvents seen;
    ASSERT_TRUE(ev.enumerate(seen));
    EXPECT_EQ(0, seen.events);

    // An empty selection unregisters as well.
    EXPECT_EQ(1, select_and_wait(io, ev, platform::read_events)->calls);
    EXPECT_TRUE(in_an_epoll_set(fd));
    ASSERT_TRUE(ev.select(0));
    EXPECT_FALSE(in_an_epoll_set(fd));

    ASSERT_TRUE(ev.select(platform::write_events));
    const auto closed = start(ev);
    ev.close();
    EXPECT_FALSE(in_an_epoll_set(fd));
    run(io);
    EXPECT_EQ(1, closed->calls);
    EXPECT_TRUE(platform::SocketEvent::is_cancellation(closed->ec));
    platform::NetworkEvents after_close;
    EXPECT_FALSE(ev.enumerate(after_close));
    EXPECT_FALSE(ev.select(platform::read_events));
  }
  EXPECT_NE(-1, ::fcntl(fd, F_GETFD));  // the socket stays its owner's
}

TEST(PosixReadiness, LeavingAWriteOnlyWishWatchesTheSocketNowBehindTheNumber) {
  asio::io_context io;
  SocketPair first;
  SocketPair second;
  const int fd = first.fds[0];
  platform::SocketEvent ev(io, first.ours());
  ASSERT_EQ(1, select_and_wait(io, ev, platform::write_events)->calls);

  // The connect attempt is abandoned without a word and a new socket takes
  // its number: the registration left behind is for the closed socket.
  ASSERT_EQ(fd, ::dup2(second.fds[0], fd));
  ::close(second.fds[0]);
  second.fds[0] = -1;

  second.peer_writes();
  const auto reading = select_and_wait(io, ev, platform::read_events);
  EXPECT_EQ(1, reading->calls);
  EXPECT_FALSE(reading->ec);
  platform::NetworkEvents seen;
  ASSERT_TRUE(ev.enumerate(seen));
  EXPECT_EQ(platform::net_read, seen.events);
}

}  // namespace
