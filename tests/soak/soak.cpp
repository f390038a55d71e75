// A soak and fault storm over one engine at a time: rounds of thousands of
// exchanges against nginx (HTTP/1.1, h2c, h2 over TLS) and the scripted
// server, with a host resolver that answers late, cancels at every stage an
// exchange can be in, dropped and detached handles, pause/resume storms
// resumed from another thread, deadlines, and servers that close at random
// points. Each round ends by destroying its Transport with a few hundred
// exchanges in flight: from a host thread in one round, from inside an
// on_complete in the next.
//
// Afterwards every exchange must have ended exactly once with a Result that
// fits what was done to it (and the body the server sent, byte for byte),
// every join must return that same Result, and once the Transport is gone
// the process must be back to the descriptors and threads it started with;
// memory must not grow from one round to the next.
//
// A fixed amount of work, not a timed test. What is random (the mix, the
// cut points, the delays) comes from one seed, printed first; pass it back
// with --seed to replay the same plan. A watchdog turns a hang into a
// failure that names the exchanges still open. Run with --help for the
// knobs.
#include "common/test_servers.hpp"
#include "common/transport_access.hpp"

#include <orv/transport.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
#define ORV_SOAK_HEAP_STATS 1
#endif

namespace ot = orv::transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------
// Settings

struct Settings {
  std::uint64_t seed = 0;
  int rounds = 4;
  int per_round = 5000;     // exchanges in each round's storm
  int burst = 300;          // exchanges in flight when each round's Transport is destroyed
  int max_in_flight = 200;  // bound on open exchanges during the storm
  int watchdog_seconds = 240;
  bool check_memory = true;
};

void usage() {
  std::printf(
      "usage: orv_soak [--seed N] [--rounds N] [--exchanges-per-round N] [--burst N]\n"
      "                [--max-in-flight N] [--watchdog-seconds N] [--no-memory-check]\n"
      "  --seed N                 replay the plan of an earlier run (default: from the clock)\n"
      "  --rounds N               rounds, each with its own Transport (default 4, at least 2)\n"
      "  --exchanges-per-round N  exchanges in each round's storm (default 5000)\n"
      "  --burst N                exchanges open when the Transport is destroyed (default 300)\n"
      "  --max-in-flight N        open exchanges at most during the storm (default 200)\n"
      "  --watchdog-seconds N     a round still running after this fails (default 240)\n"
      "  --no-memory-check        do not compare resident memory between rounds\n");
}

bool parse(int argc, char** argv, Settings& s) {
  s.seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto number = [&](auto& out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      const unsigned long long v = std::strtoull(argv[++i], &end, 0);
      if (end == argv[i] || *end != '\0') return false;
      out = static_cast<std::remove_reference_t<decltype(out)>>(v);
      return true;
    };
    bool ok = true;
    if (arg == "--seed") {
      ok = number(s.seed);
    } else if (arg == "--rounds") {
      ok = number(s.rounds) && s.rounds >= 2;
    } else if (arg == "--exchanges-per-round") {
      ok = number(s.per_round) && s.per_round >= 1;
    } else if (arg == "--burst") {
      ok = number(s.burst) && s.burst >= 10;
    } else if (arg == "--max-in-flight") {
      ok = number(s.max_in_flight) && s.max_in_flight >= 1;
    } else if (arg == "--watchdog-seconds") {
      ok = number(s.watchdog_seconds) && s.watchdog_seconds >= 1;
    } else if (arg == "--no-memory-check") {
      s.check_memory = false;
    } else {
      ok = false;
    }
    if (!ok) {
      usage();
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Small helpers

// splitmix64: tiny state, so every exchange can carry its own stream.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }  // inclusive
  bool percent(int p) { return below(100) < p; }
};

// The servers' body pattern, precomputed over whole periods so that a chunk
// is checked with memcmp.
class PatternCheck {
 public:
  PatternCheck() : ring_(orv_test::pattern(0, 2 * period)) {
    for (std::size_t i = 0; i < 5000; ++i) {
      if (orv_test::pattern_byte(period + i * 977) != orv_test::pattern_byte(i * 977)) {
        std::fprintf(stderr, "the body pattern's period is not %zu\n", period);
        std::abort();
      }
    }
  }
  bool matches(std::size_t offset, std::string_view chunk) const {
    while (!chunk.empty()) {
      const std::size_t n = std::min(chunk.size(), period);
      if (std::memcmp(ring_.data() + offset % period, chunk.data(), n) != 0) return false;
      offset += n;
      chunk.remove_prefix(n);
    }
    return true;
  }

 private:
  static constexpr std::size_t period = 384742;
  std::string ring_;
};

const PatternCheck& pattern_check() {
  static const PatternCheck check;
  return check;
}

template <typename Enum>
std::string name(Enum v) {
  return std::string(orv::transport::to_string(v));
}

// The entries of a /proc directory; none counted where there is no /proc.
std::optional<std::size_t> count_dir(const char* path) {
#ifdef _WIN32
  // Windows has none. Under wine the path reaches the Linux one, which lists
  // wine's own descriptors (cached and closed on wine's schedule) and
  // threads, not what the program holds.
  static_cast<void>(path);
  return std::nullopt;
#else
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
#endif
}

// What the extra entries are, for the failure message.
std::string describe_fds() {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    out += "  " + e.path().filename().string() + " -> " +
           std::filesystem::read_symlink(e.path(), lec).string() + "\n";
  }
  return out;
}

std::string describe_threads() {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out += "  " + e.path().filename().string() + " " + name + "\n";
  }
  return out;
}

// Bytes the allocator has handed out and not had back: unlike resident
// memory, this does not depend on how freed memory happens to lie in the
// allocator's arenas. -1 where it cannot be read (sanitizers bring their
// own allocator).
long heap_kib() {
#ifdef ORV_SOAK_HEAP_STATS
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
#else
  return -1;
#endif
}

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, len, key) == 0) return std::stol(line.substr(len));
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Timed actions on the host's handles, run on a thread of their own (the
// "other thread" that resumes, cancels and drops).

class Scheduler {
 public:
  Scheduler() : thread_([this] { run(); }) {}
  ~Scheduler() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void at(Clock::time_point when, std::function<void()> action) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push(Item{when, seq_++, std::move(action)});
    }
    cv_.notify_all();
  }
  void after(std::chrono::milliseconds delay, std::function<void()> action) {
    at(Clock::now() + delay, std::move(action));
  }

  // Runs everything still queued now and returns once the queue is empty
  // and no action is running.
  void flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    flushing_ = true;
    cv_.notify_all();
    idle_cv_.wait(lock, [&] { return queue_.empty() && !running_; });
    flushing_ = false;
  }

 private:
  struct Item {
    Clock::time_point when;
    std::uint64_t seq;
    std::function<void()> action;
    bool operator>(const Item& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (quit_) return;
      if (queue_.empty()) {
        idle_cv_.notify_all();
        cv_.wait(lock);
        continue;
      }
      if (!flushing_ && queue_.top().when > Clock::now()) {
        // Timing is the point here: the actions land at random moments.
        // (A copy: the queue may grow, and move, while we wait.)
        const Clock::time_point when = queue_.top().when;
        cv_.wait_until(lock, when);
        continue;
      }
      std::function<void()> action = std::move(const_cast<Item&>(queue_.top()).action);
      queue_.pop();
      running_ = true;
      lock.unlock();
      action();
      action = nullptr;
      lock.lock();
      running_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
  std::uint64_t seq_ = 0;
  bool quit_ = false;
  bool flushing_ = false;
  bool running_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// One exchange: what the host plans, what the callbacks see, the handle.

enum class Kind : std::uint8_t {
  normal,         // complete body; maybe detached; maybe a pause storm
  large,          // 1 MiB body, usually with a pause storm
  slow_ok,        // slow body well within its deadline
  slow_deadline,  // slow body, deadline far too short (sometimes paused past it)
  cancel,         // cancelled at a chosen moment (see Moment)
  drop,           // handle destroyed at a random moment
  drop_before,    // server closes without a byte
  drop_mid_head,  // server closes inside the head
  drop_mid_body,  // server closes inside the body
  proxy_drop,     // the same over h2 through nginx
  retry_trap,     // connection the server poisons for its next request
  no_such_name,   // resolver has no address
  late,           // deadline passed before the engine takes it up
  followup,       // started from inside another exchange's on_complete
  held,           // final burst: cannot end before the Transport is destroyed
  quick,          // final burst: may end before or be ended by the destruction
  trigger,        // final burst: the on_complete that destroys the Transport
  count_
};
constexpr std::array<const char*, static_cast<std::size_t>(Kind::count_)> kind_names = {
    "normal",      "large",         "slow_ok",       "slow_deadline", "cancel",     "drop",
    "drop_before", "drop_mid_head", "drop_mid_body", "proxy_drop",    "retry_trap", "no_such_name",
    "late",        "followup",      "held",          "quick",         "trigger"};

enum class Moment : std::uint8_t {
  none,
  immediate,      // right after start, before the engine has done anything with it
  resolving,      // while the resolver is still working on its name
  awaiting_head,  // request sent, the server holds the head back
  on_head,        // from on_head
  mid_body,       // from on_body, while more body is on its way
  paused,         // while on_body holds the exchange paused
  count_
};
constexpr std::array<const char*, static_cast<std::size_t>(Moment::count_)> moment_names = {
    "-", "immediate", "resolving", "awaiting_head", "on_head", "mid_body", "paused"};

// Outcomes an exchange may legitimately end with.
enum : std::uint32_t {
  may_ok = 1,
  may_cancel = 2,    // cancelled, "cancelled"
  may_shutdown = 4,  // cancelled, "transport shutdown"
  may_deadline = 8,
  may_fail = 16,  // with a kind in `kinds`
};

constexpr std::uint32_t kind_bit(ot::FailureKind k) { return 1u << static_cast<unsigned>(k); }

struct Round;

struct Slot {
  // --- the plan, fixed before the exchange starts
  int index = 0;
  Kind kind = Kind::normal;
  Moment moment = Moment::none;
  std::string url;
  ot::VersionPolicy version_policy = ot::VersionPolicy::automatic;
  bool tls = false;
  Clock::time_point deadline = Clock::time_point::max();
  std::string_view text;        // expected body when not the pattern
  bool pattern = false;         // the body is pattern(0, length)
  bool body_unchecked = false;  // an nginx error page
  std::size_t length = 0;       // expected body length
  std::size_t cut_body = 0;     // drop_mid_body: bytes sent before the close
  int want_status = 200;
  ot::HttpVersion want_version = ot::HttpVersion::none;
  std::uint32_t outcomes = may_ok;
  std::uint32_t kinds = 0;
  bool detach = false;
  int pause_percent = 0;  // chance per chunk to refuse it
  int max_pauses = 0;
  bool hold_paused = false;     // refuse the first chunk and never resume
  bool late_poke = false;       // cancel and resume again once it has ended
  int moment_delay_ms = 0;      // delay before the cancel or drop lands
  bool watch_progress = false;  // fails when it makes no progress (see stall_limit)
  Slot* child = nullptr;        // started from this one's on_complete
  Rng rng{0};                   // callbacks' own randomness

  // --- what the callbacks saw (atomics: the watchdog reads them at any time)
  std::atomic<int> heads{0};
  std::atomic<int> completions{0};
  std::atomic<int> pauses{0};
  std::atomic<bool> paused_now{false};
  std::atomic<std::size_t> received{0};
  std::atomic<bool> body_bad{false};
  std::atomic<bool> late_callback{false};
  // Start or latest callback, in Clock ticks; 0 until started.
  std::atomic<Clock::rep> last_progress{0};
  std::atomic<bool> stalled{false};  // no progress for stall_limit at some point
  bool moment_armed = false;         // strand only
  ot::Result result;                 // written by on_complete, read after it

  // --- the handle; the host and the scheduler both act on it
  std::mutex mutex;
  bool handed_over = false;
  std::optional<ot::Operation> op;
  std::vector<std::function<void(std::optional<ot::Operation>&)>> waiting;

  // Runs `fn` on the handle now, or once the host has handed it over.
  void act(std::function<void(std::optional<ot::Operation>&)> fn) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!handed_over) {
      waiting.push_back(std::move(fn));
      return;
    }
    fn(op);
  }
  void progressed() { last_progress.store(Clock::now().time_since_epoch().count()); }
  void hand_over(std::optional<ot::Operation> handle) {
    std::lock_guard<std::mutex> lock(mutex);
    op = std::move(handle);
    handed_over = true;
    for (auto& fn : waiting) fn(op);
    waiting.clear();
  }
};

void cancel_op(std::optional<ot::Operation>& op) {
  if (op) op->cancel();
}
void resume_op(std::optional<ot::Operation>& op) {
  if (op) op->resume();
}
void drop_op(std::optional<ot::Operation>& op) { op.reset(); }

// ---------------------------------------------------------------------------
// The host resolver: *.test is 127.0.0.1 after 0-20 ms; anything else has
// no address. A name the host registered in `cancel_on_lookup` also has its
// exchange cancelled while the lookup is under way.

struct ResolverContext {
  std::mutex mutex;
  Rng rng{0};
  std::map<std::string, Slot*> cancel_on_lookup;  // name -> exchange to cancel meanwhile
  std::atomic<std::uint64_t> calls{0};
  Scheduler* scheduler = nullptr;
};

struct Round {
  Round(int n, Scheduler& sch) : number(n), scheduler(sch) {}

  const int number;
  Scheduler& scheduler;
  std::unique_ptr<ot::Transport> transport;
  std::deque<Slot> slots;  // grows on the host thread only; elements never move

  std::mutex mutex;
  std::condition_variable changed;
  int open = 0;         // reserved and not yet completed
  int held_paused = 0;  // burst exchanges paused for good (or ended early)

  void ended_one() {
    std::lock_guard<std::mutex> lock(mutex);
    --open;
    changed.notify_all();
  }
};

std::vector<std::string> resolve(ResolverContext& ctx, const std::string& name) {
  ctx.calls.fetch_add(1, std::memory_order_relaxed);
  int delay_ms;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    delay_ms = ctx.rng.between(0, 20);
    const auto it = ctx.cancel_on_lookup.find(name);
    if (it != ctx.cancel_on_lookup.end()) {
      Slot* slot = it->second;
      ctx.cancel_on_lookup.erase(it);
      ctx.scheduler->after(0ms, [slot] { slot->act(cancel_op); });
      delay_ms = std::max(delay_ms, 15);  // the cancel lands while we still work
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  const bool test_name = name.size() > 5 && name.compare(name.size() - 5, 5, ".test") == 0;
  return test_name ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
}

// ---------------------------------------------------------------------------
// Planning

const orv_test::TestServers& servers() { return orv_test::TestServers::get(); }

// The host part of an http URL this program built.
std::string lookup_name(const std::string& url) {
  const std::size_t from = url.find("://") + 3;
  return url.substr(from, url.find(':', from) - from);
}

// A host name for a plain-http exchange: the IP literal, or one of a few
// dozen names (cache hits, coalesced lookups, expiring entries).
std::string plain_host(Rng& rng) {
  if (rng.percent(40)) return "127.0.0.1";
  return "soak-" + std::to_string(rng.below(48)) + ".test";
}

// A host for an https exchange: the IP literal, or a name the certificate
// holds. Given a CA file, Schannel compares only the certificate's DNS names
// with the host, never its addresses, so Windows always takes the name (the
// draw still happens: a seed picks the same plan everywhere).
std::string tls_host(Rng& rng) {
  const bool literal = rng.percent(50);
#ifdef _WIN32
  static_cast<void>(literal);
  return "backend.test";
#else
  return literal ? "127.0.0.1" : "backend.test";
#endif
}

void pattern_body(Slot& s, std::size_t n) {
  s.pattern = true;
  s.length = n;
}
void text_body(Slot& s, std::string_view t) {
  s.text = t;
  s.length = t.size();
}

// One of the complete, well-formed responses, over any of the protocols.
void plan_complete(Slot& s, Rng& rng) {
  const auto& sv = servers();
  const int len = rng.below(100) < 10 ? 0 : rng.between(1, 200'000);
  const std::string n = std::to_string(len);
  switch (rng.below(10)) {
    case 0:
      s.url = sv.http1("/small.txt", plain_host(rng));
      text_body(s, orv_test::kSmallText);
      break;
    case 1:
      s.url = sv.http1(rng.percent(50) ? "/empty.txt" : "/no-content", plain_host(rng));
      s.want_status = s.url.find("no-content") != std::string::npos ? 204 : 200;
      text_body(s, "");
      break;
    case 2:
      s.url = sv.scripted("/ok?len=" + n, plain_host(rng));
      pattern_body(s, static_cast<std::size_t>(len));
      break;
    case 3:
      s.url = sv.scripted("/chunked?len=" + n + "&chunk=" + std::to_string(rng.between(1, 9000)),
                          plain_host(rng));
      pattern_body(s, static_cast<std::size_t>(len));
      break;
    case 4:
      s.url = sv.scripted("/status/404", plain_host(rng));
      s.want_status = 404;
      text_body(s, "status 404\n");
      break;
    case 5:
      s.url = sv.h2c("/small.txt", plain_host(rng));
      s.version_policy = ot::VersionPolicy::http2_prior_knowledge;
      text_body(s, orv_test::kSmallText);
      break;
    case 6:
      s.url = sv.h2c(rng.percent(50) ? "/empty.txt" : "/no-content", plain_host(rng));
      s.want_status = s.url.find("no-content") != std::string::npos ? 204 : 200;
      s.version_policy = ot::VersionPolicy::http2_prior_knowledge;
      text_body(s, "");
      break;
    case 7:
    case 8:
      s.tls = true;
      if (rng.percent(50)) {
        s.url = sv.https("/small.txt", tls_host(rng));
        text_body(s, orv_test::kSmallText);
      } else {
        s.url = sv.https("/proxy/ok?len=" + n, tls_host(rng));
        pattern_body(s, static_cast<std::size_t>(len));
      }
      break;
    default:
      s.url = sv.http1("/proxy/ok?len=" + n, plain_host(rng));
      pattern_body(s, static_cast<std::size_t>(len));
      break;
  }
}

ot::HttpVersion version_of(const Slot& s) {
  if (s.version_policy == ot::VersionPolicy::http1_1) return ot::HttpVersion::http1_1;
  return s.tls || s.version_policy == ot::VersionPolicy::http2_prior_knowledge
             ? ot::HttpVersion::http2
             : ot::HttpVersion::http1_1;
}

// A slow body of `len` bytes in pieces of `chunk`, `delay` ms apart, over
// HTTP/1.1 straight from the scripted server or over h2 through nginx.
//
// Not over h2c: libcurl 7.88.1 can leave frames it has already read off an
// h2c socket unprocessed (its check for buffered input compares the wrong
// way round), and in multi-socket mode it then waits for the drained
// socket until the server closes the connection; seen with plain libcurl
// too. h2c carries only bodies that arrive in one read here.
void plan_slow(Slot& s, Rng& rng, int len, int chunk, int delay, int head_delay = 0) {
  const auto& sv = servers();
  std::string path = "/slow?len=" + std::to_string(len) + "&chunk=" + std::to_string(chunk) +
                     "&delay_ms=" + std::to_string(delay);
  if (head_delay > 0) path += "&head_delay_ms=" + std::to_string(head_delay);
  if (rng.percent(50)) {
    s.url = sv.scripted(path, plain_host(rng));
  } else {
    s.tls = true;
    s.url = sv.https("/proxy" + path, tls_host(rng));
  }
  pattern_body(s, static_cast<std::size_t>(len));
}

void pause_storm(Slot& s, Rng& rng) {
  s.pause_percent = rng.between(10, 50);
  s.max_pauses = rng.between(1, 12);
}

// An exchange the engine forgot must fail here instead of being rescued by
// a server closing its idle connection (nginx: after 60 s); a slow one must
// not fail. On a busy machine, and far more under an emulator, a stream can
// take minutes: one HTTP/2 connection carries a hundred of them, and with
// libcurl 7.88 a paused stream holds up the connection's input until it is
// resumed. So the check watches progress: a storm exchange that sees no
// callback for `stall_limit` fails. Its deadline lies beyond the round's
// watchdog, armed only so that deadlines are set and cancelled at scale.
constexpr auto stall_limit = 30s;
constexpr auto far_deadline = 10min;

void plan_storm(Slot& s, Rng& rng, int round_no) {
  const auto& sv = servers();
  s.deadline = Clock::now() + far_deadline;
  s.watch_progress = true;
  const int roll = rng.below(1000);
  if (roll < 330) {
    s.kind = Kind::normal;
    plan_complete(s, rng);
    if (rng.percent(25)) {
      s.detach = true;
    } else if (rng.percent(35)) {
      pause_storm(s, rng);
    }
    if (rng.percent(10)) s.deadline = Clock::time_point::max();
  } else if (roll < 360) {
    s.kind = Kind::large;
    if (rng.percent(50)) {
      s.url = sv.http1("/1m.bin", plain_host(rng));
    } else {
      s.tls = true;
      s.url = sv.https("/1m.bin", tls_host(rng));
    }
    pattern_body(s, 1u << 20);
    if (rng.percent(70)) pause_storm(s, rng);
  } else if (roll < 410) {
    s.kind = Kind::slow_ok;
    plan_slow(s, rng, rng.between(500, 3000), rng.between(100, 700), rng.between(1, 10));
    if (rng.percent(40)) pause_storm(s, rng);
  } else if (roll < 470) {
    s.kind = Kind::slow_deadline;
    // 10 s of body against a deadline of at most 300 ms: should the
    // machine stall the engine past its deadline, the body is still far
    // from complete when the deadline's handler comes.
    plan_slow(s, rng, 20'000, 200, 100);
    s.deadline = Clock::now() + std::chrono::milliseconds(rng.between(30, 300));
    s.outcomes = may_deadline;
    if (rng.percent(30)) {
      s.hold_paused = true;  // the deadline passes while the host holds the body
    } else if (rng.percent(40)) {
      pause_storm(s, rng);
    }
  } else if (roll < 690) {
    s.kind = Kind::cancel;
    s.outcomes = may_cancel;
    s.moment = static_cast<Moment>(rng.between(1, static_cast<int>(Moment::count_) - 1));
    s.moment_delay_ms = rng.between(0, 20);
    switch (s.moment) {
      case Moment::immediate:
        // Held back by the server, so that the cancel decides even when
        // the host is slow to send it.
        plan_slow(s, rng, 1000, 100, 10, 20'000);
        break;
      case Moment::resolving:
        // Its own name: the lookup is neither cached nor shared.
        s.url =
            sv.scripted("/slow?head_delay_ms=20000", "cancel-" + std::to_string(round_no) + "-" +
                                                         std::to_string(s.index) + ".test");
        break;
      case Moment::awaiting_head:
        plan_slow(s, rng, 1000, 100, 10, 20'000);
        s.moment_delay_ms = rng.between(0, 60);  // before or after the request went out
        break;
      case Moment::on_head:
      case Moment::mid_body:
        plan_slow(s, rng, 20'000, 200, 100);  // 10 s: the cancel always comes first
        break;
      default:
        if (rng.percent(50)) {
          plan_slow(s, rng, 20'000, 500, 100);
        } else {
          s.url = rng.percent(50) ? sv.http1("/1m.bin", plain_host(rng))
                                  : sv.https("/1m.bin", tls_host(rng));
          s.tls = s.url.rfind("https", 0) == 0;
          pattern_body(s, 1u << 20);
        }
        break;
    }
  } else if (roll < 740) {
    s.kind = Kind::drop;
    plan_slow(s, rng, rng.between(200, 3000), 100, rng.between(0, 5));
    s.outcomes = may_ok | may_cancel;
    s.moment_delay_ms = rng.between(0, 30);
    if (rng.percent(30)) pause_storm(s, rng);
  } else if (roll < 790) {
    s.kind = Kind::drop_before;
    s.url = sv.scripted("/drop/before", plain_host(rng));
    s.outcomes = may_fail;
    s.kinds = kind_bit(ot::FailureKind::receive) | kind_bit(ot::FailureKind::attempt_refused);
  } else if (roll < 840) {
    s.kind = Kind::drop_mid_head;
    s.url =
        sv.scripted("/drop/mid-head?cut=" + std::to_string(rng.between(1, 64)), plain_host(rng));
    s.outcomes = may_fail;
    s.kinds = kind_bit(ot::FailureKind::receive) | kind_bit(ot::FailureKind::protocol) |
              kind_bit(ot::FailureKind::truncated);
  } else if (roll < 900) {
    s.kind = Kind::drop_mid_body;
    const int len = rng.between(1, 300'000);
    const int sent = rng.below(len);
    s.url =
        sv.scripted("/drop/mid-body?len=" + std::to_string(len) + "&sent=" + std::to_string(sent),
                    plain_host(rng));
    pattern_body(s, static_cast<std::size_t>(len));
    s.cut_body = static_cast<std::size_t>(sent);
    s.outcomes = may_fail;
    s.kinds = kind_bit(ot::FailureKind::truncated);
    if (rng.percent(40)) pause_storm(s, rng);
  } else if (roll < 930) {
    s.kind = Kind::proxy_drop;
    s.tls = true;
    if (rng.percent(50)) {
      // Headers already went out: the stream is cut.
      const int len = rng.between(2, 300'000);
      const int sent = rng.between(1, len - 1);
      s.url = sv.https(
          "/proxy/drop/mid-body?len=" + std::to_string(len) + "&sent=" + std::to_string(sent),
          tls_host(rng));
      pattern_body(s, static_cast<std::size_t>(len));
      s.cut_body = static_cast<std::size_t>(sent);
      s.outcomes = may_fail;
      // nginx may reset the stream before it has passed the head on.
      s.kinds = kind_bit(ot::FailureKind::truncated) | kind_bit(ot::FailureKind::receive);
    } else {
      s.url = sv.https("/proxy/drop/before", tls_host(rng));
      s.want_status = 502;  // nginx answers for the upstream that vanished
      s.body_unchecked = true;
    }
  } else if (roll < 960) {
    s.kind = Kind::retry_trap;
    // Only trap requests use this name, so only they meet a poisoned
    // connection.
    s.url = sv.scripted("/retry-trap", "trap.test");
    text_body(s, "trap armed\n");
    s.outcomes = may_ok | may_fail;
    s.kinds = kind_bit(ot::FailureKind::attempt_refused);
  } else if (roll < 975) {
    s.kind = Kind::no_such_name;
    s.url = sv.http1("/small.txt", "nowhere-" + std::to_string(rng.below(8)) + ".invalid");
    s.outcomes = may_fail;
    s.kinds = kind_bit(ot::FailureKind::resolve);
  } else {
    s.kind = Kind::late;
    plan_complete(s, rng);
    s.deadline = Clock::now() - 1ms;
    s.outcomes = may_deadline;
  }
  s.want_version = version_of(s);
  s.late_poke = !s.detach && s.kind != Kind::drop && rng.percent(30);
}

// ---------------------------------------------------------------------------
// Running one exchange

void start_slot(Round& round, Slot& s);

ot::Callbacks callbacks_for(Round& round, Slot& s) {
  ot::Callbacks cbs;
  cbs.on_head = [&round, &s](const ot::ResponseHead&) {
    if (s.completions.load() != 0) s.late_callback = true;
    s.progressed();
    s.heads.fetch_add(1);
    if (s.moment == Moment::on_head && !s.moment_armed) {
      s.moment_armed = true;
      round.scheduler.after(std::chrono::milliseconds(s.moment_delay_ms),
                            [&s] { s.act(cancel_op); });
    }
  };
  cbs.on_body = [&round, &s](std::string_view chunk) {
    if (s.completions.load() != 0) s.late_callback = true;
    s.progressed();
    s.paused_now = false;
    const std::size_t at = s.received.load();
    if (!s.body_unchecked) {
      const bool fits =
          at + chunk.size() <= s.length && (s.pattern ? pattern_check().matches(at, chunk)
                                                      : s.text.substr(at, chunk.size()) == chunk);
      if (!fits) s.body_bad = true;
    }
    if (s.moment == Moment::mid_body && !s.moment_armed) {
      s.moment_armed = true;
      round.scheduler.after(std::chrono::milliseconds(s.moment_delay_ms),
                            [&s] { s.act(cancel_op); });
    }
    const bool pause_for_cancel = s.moment == Moment::paused && !s.moment_armed;
    if (pause_for_cancel) {
      s.moment_armed = true;
      s.paused_now = true;
      round.scheduler.after(std::chrono::milliseconds(s.moment_delay_ms),
                            [&s] { s.act(cancel_op); });
      return false;
    }
    if (s.hold_paused) {
      s.paused_now = true;
      if (s.pauses.fetch_add(1) == 0 && s.kind == Kind::held) {
        std::lock_guard<std::mutex> lock(round.mutex);
        ++round.held_paused;
        round.changed.notify_all();
      }
      return false;
    }
    if (s.pause_percent > 0 && s.pauses.load() < s.max_pauses && s.rng.percent(s.pause_percent)) {
      s.pauses.fetch_add(1);
      s.paused_now = true;
      // A storm: one to three resumes at random moments; the later ones
      // find the exchange running, or paused again.
      const int resumes = s.rng.between(1, 3);
      for (int k = 0; k < resumes; ++k) {
        round.scheduler.after(std::chrono::milliseconds(s.rng.between(0, 5)),
                              [&s] { s.act(resume_op); });
      }
      return false;
    }
    s.received.fetch_add(chunk.size());
    return true;
  };
  cbs.on_complete = [&round, &s](const ot::Result& r) {
    s.result = r;
    s.completions.fetch_add(1);
    if (s.late_poke) {
      // Lands after the end: the Result that join returns must not change.
      round.scheduler.after(std::chrono::milliseconds(s.rng.between(0, 3)), [&s] {
        s.act(cancel_op);
        s.act(resume_op);
      });
    }
    if (s.kind == Kind::held && s.hold_paused && s.pauses.load() == 0) {
      // Ended before it could pause (a failure the check reports): the
      // host must not wait for it.
      std::lock_guard<std::mutex> lock(round.mutex);
      ++round.held_paused;
    }
    if (s.child != nullptr) start_slot(round, *s.child);   // from an I/O thread
    if (s.kind == Kind::trigger) round.transport.reset();  // from inside a callback
    round.ended_one();
  };
  return cbs;
}

void start_slot(Round& round, Slot& s) {
  ot::HttpRequest req;
  req.url = s.url;
  req.deadline = s.deadline;
  req.http_version = s.version_policy;
  if (s.tls) req.ca_file = servers().ca_file;
  s.progressed();
  ot::Operation op = round.transport->start(std::move(req), callbacks_for(round, s));
  if (s.detach) {
    op.detach();
    s.hand_over(std::nullopt);
    return;
  }
  s.hand_over(std::move(op));
  switch (s.moment) {
    case Moment::immediate:
      s.act(cancel_op);
      break;
    case Moment::awaiting_head:
      round.scheduler.after(std::chrono::milliseconds(s.moment_delay_ms),
                            [&s] { s.act(cancel_op); });
      break;
    default:
      break;
  }
  if (s.kind == Kind::drop) {
    round.scheduler.after(std::chrono::milliseconds(s.moment_delay_ms), [&s] { s.act(drop_op); });
  }
}

// ---------------------------------------------------------------------------
// Checking one exchange

std::string check_slot(Slot& s, const std::optional<ot::Result>& joined) {
  const int n = s.completions.load();
  if (n != 1) return "on_complete ran " + std::to_string(n) + " times";
  if (s.stalled) {
    return "no progress for " + std::to_string(stall_limit.count()) + " s, then ended \"" +
           s.result.message + "\"";
  }
  const ot::Result& r = s.result;
  if (joined) {
    const ot::Result& j = *joined;
    if (j.status != r.status || j.failure != r.failure || j.message != r.message ||
        j.curl_code != r.curl_code || j.http_status != r.http_status || j.elapsed != r.elapsed ||
        j.attempt.stage != r.attempt.stage) {
      return "join returned another Result (" + name(j.status) + " \"" + j.message +
             "\") than on_complete";
    }
  }
  if (s.late_callback) return "a callback ran after on_complete";
  if (s.heads.load() > 1) return "on_head ran " + std::to_string(s.heads.load()) + " times";
  if (r.attempt.head_received != (s.heads.load() == 1)) {
    return "head_received disagrees with the on_head calls";
  }
  if (s.body_bad) {
    return "body bytes differ from what the server sent (at or after offset " +
           std::to_string(s.received.load()) + ")";
  }
  const std::size_t got = s.received.load();
  switch (r.status) {
    case ot::Status::ok:
      if ((s.outcomes & may_ok) == 0) return "ended ok";
      if (r.failure != ot::FailureKind::none || !r.message.empty()) return "ok with a reason";
      if (r.http_status != s.want_status) return "HTTP status " + std::to_string(r.http_status);
      if (r.attempt.http_version != s.want_version) return "unexpected HTTP version";
      if (!s.body_unchecked && got != s.length) {
        return "ok with " + std::to_string(got) + " of " + std::to_string(s.length) + " body bytes";
      }
      if (s.kind == Kind::retry_trap && r.attempt.reused_connection) {
        return "a reused trapped connection ended ok";
      }
      return {};
    case ot::Status::cancelled:
      if (r.failure != ot::FailureKind::none || r.curl_code != CURLE_OK) {
        return "cancelled with a failure kind or code";
      }
      if (r.message == "cancelled" && (s.outcomes & may_cancel) != 0) return {};
      if (r.message == "transport shutdown" && (s.outcomes & may_shutdown) != 0) return {};
      return "cancelled: \"" + r.message + "\"";
    case ot::Status::deadline_exceeded:
      if ((s.outcomes & may_deadline) == 0) return "deadline exceeded: \"" + r.message + "\"";
      if (s.kind == Kind::late
              ? r.message != "deadline exceeded before start"
              : r.message != "deadline exceeded" && r.message != "deadline exceeded before start") {
        return "deadline with message \"" + r.message + "\"";
      }
      return {};
    case ot::Status::failed:
      if (r.failure == ot::FailureKind::attempt_refused) {
        // libcurl sends again only after a reused connection failed before
        // any response: a server may close an idle connection at any time
        // (nginx after its keep-alive timeout), so any exchange may meet this.
        if (!r.attempt.reused_connection || r.attempt.extra_attempts != 1 ||
            r.attempt.head_received || r.curl_code != CURLE_ABORTED_BY_CALLBACK) {
          return "attempt refused without a reused connection, or not once";
        }
        if (s.kind != Kind::late && s.kind != Kind::no_such_name) return {};
      }
      if ((s.outcomes & may_fail) == 0 || (s.kinds & kind_bit(r.failure)) == 0) {
        return "failed (" + name(r.failure) + ", curl " +
               std::to_string(static_cast<int>(r.curl_code)) + "): \"" + r.message + "\"";
      }
      // A request that reaches a reused connection the server drops is
      // retried by libcurl, which the engine refuses; on a new connection
      // the failure is the receiving.
      if (s.kind == Kind::drop_before || s.kind == Kind::retry_trap) {
        const bool refused = r.failure == ot::FailureKind::attempt_refused;
        if (refused != r.attempt.reused_connection ||
            r.attempt.extra_attempts != (refused ? 1u : 0u)) {
          return name(r.failure) + " with reused_connection " +
                 (r.attempt.reused_connection ? "true" : "false") + " and " +
                 std::to_string(r.attempt.extra_attempts) + " extra attempts";
        }
      }
      if (s.kind == Kind::drop_mid_head && s.heads.load() != 0) return "head of a cut head";
      if (s.kind == Kind::drop_mid_body && got != s.cut_body) {
        return "cut after " + std::to_string(s.cut_body) + " bytes, " + std::to_string(got) +
               " delivered";
      }
      if (s.kind == Kind::proxy_drop) {
        if (got > s.cut_body) return "more body than was sent";
        if ((r.failure == ot::FailureKind::receive) == r.attempt.head_received) {
          return "a cut h2 stream failed as receive after its head, or truncated before it";
        }
      }
      return {};
  }
  return "unknown status";
}

// ---------------------------------------------------------------------------
// Watchdog: a round that does not finish in time fails loudly, naming the
// exchanges still open, instead of hanging ctest.

// One thread for the whole run (so that it is part of the process's
// starting threads), watching one round at a time.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void watch(Round* round) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      round_ = round;
      phase_ = "storm";
      expires_ = Clock::now() + limit_;
    }
    cv_.notify_all();
  }
  void phase(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = name;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (quit_) return;
      if (round_ == nullptr) {
        cv_.wait(lock);
        continue;
      }
      const Round* watched = round_;
      if (cv_.wait_until(lock, expires_, [&] { return quit_ || round_ != watched; })) continue;
      report(*round_);
    }
  }

  // Racy reads of a round that is stuck anyway; the process ends here.
  void report(Round& round) {
    std::printf("FAIL: round %d still running after %lld s, in phase \"%s\"\n", round.number,
                static_cast<long long>(limit_.count()), phase_);
    int shown = 0;
    std::size_t open = 0;
    for (Slot& s : round.slots) {
      if (s.completions.load() != 0) continue;
      ++open;
      if (shown++ >= 20) continue;
      std::printf("  open: #%d %s moment=%s heads=%d received=%zu pauses=%d%s %s\n", s.index,
                  kind_names[static_cast<std::size_t>(s.kind)],
                  moment_names[static_cast<std::size_t>(s.moment)], s.heads.load(),
                  s.received.load(), s.pauses.load(), s.paused_now ? " (paused)" : "",
                  s.url.c_str());
    }
    std::printf("  %zu exchanges without on_complete\n", open);
    std::fflush(stdout);
    std::_Exit(3);
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Round* round_ = nullptr;
  const char* phase_ = "";
  Clock::time_point expires_{};
  bool quit_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Resources

struct Resources {
  std::optional<std::size_t> fds;
  std::optional<std::size_t> threads;
  static Resources now() { return {count_dir("/proc/self/fd"), count_dir("/proc/self/task")}; }
};

// Waits until descriptors and threads are back at `base`. The engine ends
// its I/O threads before the Transport's destructor returns, but two kinds
// of thread are detached by design and end on their own a moment later:
// resolver workers (once the resolver call they are in returns) and, when
// the Transport was destroyed inside a callback, the thread that stops the
// engine (the engine's event loop descriptors go with it). So this polls,
// with a bound.
std::string await_resources(const Resources& base) {
  const auto give_up = Clock::now() + 20s;
  for (;;) {
    const Resources r = Resources::now();
    const bool fds_back = !base.fds || r.fds == base.fds;
    const bool threads_back = !base.threads || r.threads == base.threads;
    if (fds_back && threads_back) return {};
    if (Clock::now() > give_up) {
      std::string why;
      if (!fds_back) {
        why += "descriptors: " + std::to_string(*r.fds) + ", were " + std::to_string(*base.fds) +
               "\n" + describe_fds();
      }
      if (!threads_back) {
        why += "threads: " + std::to_string(*r.threads) + ", were " +
               std::to_string(*base.threads) + "\n" + describe_threads();
      }
      return why;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// ---------------------------------------------------------------------------
// A round

struct RoundReport {
  int failures = 0;
  std::size_t exchanges = 0;
  double storm_seconds = 0;
  long rss_kib = 0;
  long heap_kib = -1;
};

// Host thread only: the slots grow there. A stalled exchange is cancelled,
// when the host still holds it, so that the round goes on to report it.
void flag_stalls(Round& round) {
  const Clock::rep limit = std::chrono::duration_cast<Clock::duration>(stall_limit).count();
  const Clock::rep now = Clock::now().time_since_epoch().count();
  for (Slot& s : round.slots) {
    if (!s.watch_progress || s.stalled.load() || s.completions.load() != 0) continue;
    const Clock::rep last = s.last_progress.load();
    if (last == 0 || now - last < limit) continue;
    s.stalled = true;
    s.act(cancel_op);
  }
}

// Waits for `ready`, checking every second that the storm's exchanges still
// make progress.
void wait_until(Round& round, const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(round.mutex);
  while (!round.changed.wait_for(lock, 1s, ready)) {
    lock.unlock();
    flag_stalls(round);
    lock.lock();
  }
}

// The final burst: exchanges that cannot end on their own before the
// Transport goes, a few that may, and (for the in-callback round) the one
// whose on_complete destroys it.
void plan_burst(Slot& s, Rng& rng, int k, int held_count, bool with_trigger) {
  const auto& sv = servers();
  // Ended by the Transport's destruction, which the round's watchdog guards.
  s.deadline = Clock::now() + far_deadline;
  s.outcomes = may_shutdown;
  s.kind = Kind::held;
  if (with_trigger && k == held_count) {
    s.kind = Kind::trigger;  // cancelled by the host; its on_complete destroys the Transport
    s.url = sv.scripted("/slow?head_delay_ms=60000", plain_host(rng));
    s.outcomes = may_cancel;
  } else if (k > held_count) {
    s.kind = Kind::quick;
    plan_complete(s, rng);
    s.outcomes = may_ok | may_shutdown;
  } else {
    switch (k % 4) {
      case 0:  // paused for good, mid-body
        s.url =
            k % 8 == 0 ? sv.http1("/1m.bin", plain_host(rng)) : sv.https("/1m.bin", tls_host(rng));
        s.tls = s.url.rfind("https", 0) == 0;
        // The first of them (k = 4) over HTTP/2, the rest over HTTP/1.1 on
        // TLS. With libcurl 7.88 a stream paused for good can stop its
        // connection's input once its buffer is full, and a stream started
        // beside it later would never get the first chunk this burst waits
        // for.
        if (s.tls && k != 4) s.version_policy = ot::VersionPolicy::http1_1;
        pattern_body(s, 1u << 20);
        s.hold_paused = true;
        break;
      case 1:  // waiting for a head
        plan_slow(s, rng, 1000, 100, 10, 60'000);
        break;
      case 2:  // in the middle of a slow body
        plan_slow(s, rng, 100'000, 100, 50);
        break;
      default:  // name still resolving or just resolved; the head never comes
        s.url = sv.scripted("/slow?head_delay_ms=60000", "burst-" + std::to_string(k) + ".test");
        break;
    }
  }
  s.detach = s.kind != Kind::trigger && rng.percent(30);
  s.want_version = version_of(s);
}

RoundReport run_round(const Settings& settings, int number, bool destroy_in_callback,
                      Scheduler& scheduler, Watchdog& watchdog,
                      const std::shared_ptr<ResolverContext>& resolver, const Resources& base) {
  RoundReport report;
  Round round(number, scheduler);
  Rng rng{settings.seed * 0x100000001B3ull + static_cast<std::uint64_t>(number)};
  watchdog.watch(&round);

  ot::TransportOptions opts;
  opts.io_threads = 4;
  opts.resolver_threads = 2;
  opts.dns_ttl_seconds = 1;  // names expire during the round and are looked up again
  opts.resolver = [resolver](const std::string& name) { return resolve(*resolver, name); };
  round.transport = std::make_unique<ot::Transport>(std::move(opts));

  // Every request carries its round and number, so the servers' logs name it.
  auto tag = [number](Slot& s) {
    s.url += s.url.find('?') == std::string::npos ? "?" : "&";
    s.url += "tag=soak" + std::to_string(number) + "-" + std::to_string(s.index);
  };
  auto new_slot = [&](int index) -> Slot& {
    Slot& s = round.slots.emplace_back();
    s.index = index;
    s.rng = Rng{rng.next()};
    return s;
  };

  // --- the storm
  const auto storm_start = Clock::now();
  for (int i = 0; i < settings.per_round; ++i) {
    wait_until(round, [&] { return round.open < settings.max_in_flight; });
    Slot& s = new_slot(static_cast<int>(round.slots.size()));
    plan_storm(s, rng, number);
    tag(s);
    if (s.moment == Moment::resolving) {
      std::lock_guard<std::mutex> lock(resolver->mutex);
      resolver->cancel_on_lookup[lookup_name(s.url)] = &s;
    }
    int reserve = 1;
    if (s.kind == Kind::normal && s.detach && rng.percent(10)) {
      Slot& child = new_slot(static_cast<int>(round.slots.size()));
      child.kind = Kind::followup;
      plan_complete(child, rng);
      child.detach = true;
      child.deadline = Clock::now() + far_deadline;
      child.watch_progress = true;
      child.want_version = version_of(child);
      tag(child);
      s.child = &child;
      reserve = 2;
    }
    {
      std::lock_guard<std::mutex> lock(round.mutex);
      round.open += reserve;
    }
    start_slot(round, s);
  }
  wait_until(round, [&] { return round.open == 0; });
  report.storm_seconds = std::chrono::duration<double>(Clock::now() - storm_start).count();

  {
    // Every such lookup ran: its exchange could end no other way.
    std::lock_guard<std::mutex> lock(resolver->mutex);
    if (!resolver->cancel_on_lookup.empty()) {
      std::printf("FAIL: round %d: %zu names never reached the resolver\n", number,
                  resolver->cancel_on_lookup.size());
      ++report.failures;
      resolver->cancel_on_lookup.clear();
    }
  }

  // With nothing open the engine holds no exchange anywhere.
  struct Tables {
    std::size_t active, readers, suppressed, watches;
  };
  const Tables t = orv_test::on_strand(*round.transport, [](ot::TransportCore& core) {
    return Tables{core.active.size(), core.socket_readers.size(),
                  core.read_suppressed_sockets.size(), core.socket_watches.size()};
  });
  if (t.active != 0 || t.readers != 0 || t.suppressed != 0) {
    std::printf(
        "FAIL: round %d: with every exchange ended the engine still holds %zu active, "
        "%zu socket readers, %zu withheld sockets\n",
        number, t.active, t.readers, t.suppressed);
    ++report.failures;
  }

  // --- the burst, then the Transport goes
  watchdog.phase("burst");
  const int held = settings.burst * 8 / 10;
  int held_paused_wanted = 0;
  Slot* trigger = nullptr;
  for (int k = 0; k < settings.burst; ++k) {
    Slot& s = new_slot(static_cast<int>(round.slots.size()));
    plan_burst(s, rng, k, held, destroy_in_callback);
    tag(s);
    if (s.kind == Kind::trigger) trigger = &s;
    if (s.hold_paused) ++held_paused_wanted;
    {
      std::lock_guard<std::mutex> lock(round.mutex);
      ++round.open;
    }
    start_slot(round, s);
  }
  // Destroy once every exchange meant to be paused mid-body is (or ended).
  wait_until(round, [&] { return round.held_paused == held_paused_wanted; });
  std::size_t burst_open = 0;
  {
    std::lock_guard<std::mutex> lock(round.mutex);
    burst_open = static_cast<std::size_t>(round.open);
  }

  watchdog.phase("destroying the Transport");
  if (destroy_in_callback) {
    trigger->act(cancel_op);  // its on_complete destroys the Transport
    wait_until(round, [&] { return round.open == 0; });
  } else {
    round.transport.reset();
    // From a host thread, every exchange has had its on_complete by now.
    std::lock_guard<std::mutex> lock(round.mutex);
    if (round.open != 0) {
      std::printf(
          "FAIL: round %d: the Transport's destructor returned with %d exchanges "
          "not yet completed\n",
          number, round.open);
      ++report.failures;
    }
  }
  wait_until(round, [&] { return round.open == 0; });

  // --- check every exchange
  watchdog.phase("checking");
  scheduler.flush();  // late resumes, cancels and drops find ended exchanges
  std::map<std::string, int> outcomes;
  std::map<std::string, int> cancel_stages;
  int shown = 0;
  for (Slot& s : round.slots) {
    std::optional<ot::Result> joined;
    std::optional<ot::Operation> handle;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      handle = std::move(s.op);
    }
    if (handle && handle->attached()) joined = handle->join();
    const std::string why = check_slot(s, joined);
    if (!why.empty()) {
      ++report.failures;
      if (shown++ < 20) {
        std::printf(
            "FAIL: round %d #%d %s moment=%s pauses=%d heads=%d received=%zu stage=%s "
            "after %.3f s %s: %s\n",
            number, s.index, kind_names[static_cast<std::size_t>(s.kind)],
            moment_names[static_cast<std::size_t>(s.moment)], s.pauses.load(), s.heads.load(),
            s.received.load(), name(s.result.attempt.stage).c_str(),
            std::chrono::duration<double>(s.result.elapsed).count(), s.url.c_str(), why.c_str());
      }
    }
    const ot::Result& r = s.result;
    std::string key =
        std::string(kind_names[static_cast<std::size_t>(s.kind)]) + " " + name(r.status);
    if (r.status == ot::Status::failed) key += "/" + name(r.failure);
    ++outcomes[key];
    if (s.kind == Kind::cancel) {
      ++cancel_stages[std::string(moment_names[static_cast<std::size_t>(s.moment)]) + "@" +
                      name(r.attempt.stage)];
    }
  }
  report.exchanges = round.slots.size();
  if (shown > 20) std::printf("  ... and %d more\n", shown - 20);

  // --- the process is back where it started
  watchdog.phase("waiting for descriptors and threads");
  const std::string leftover = await_resources(base);
  if (!leftover.empty()) {
    std::printf(
        "FAIL: round %d: not back to the starting resources once the Transport is "
        "gone:\n%s",
        number, leftover.c_str());
    ++report.failures;
  }
#ifdef ORV_SOAK_HEAP_STATS
  // Hands the arenas' free pages back first, so that resident memory counts
  // what the round left in use rather than how freed blocks happened to lie.
  malloc_trim(0);
#endif
  report.rss_kib = status_kib("VmRSS:");
  report.heap_kib = heap_kib();
  watchdog.watch(nullptr);

  std::printf(
      "round %d: %zu exchanges (storm %.1f s, %.0f/s), burst of %d with %zu open at "
      "destruction (%s), idle watches %zu, resident %ld KiB, heap in use %ld KiB\n",
      number, report.exchanges, report.storm_seconds, settings.per_round / report.storm_seconds,
      settings.burst, burst_open, destroy_in_callback ? "inside on_complete" : "host thread",
      t.watches, report.rss_kib, report.heap_kib);
  std::string line = "  outcomes:";
  for (const auto& [k, v] : outcomes) line += " " + k + "=" + std::to_string(v);
  std::printf("%s\n", line.c_str());
  line = "  cancels by moment@stage:";
  for (const auto& [k, v] : cancel_stages) line += " " + k + "=" + std::to_string(v);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    usage();
    return 0;
  }
  if (!parse(argc, argv, settings)) return 2;
  std::printf(
      "seed %llu (replay with --seed %llu): %d rounds of %d exchanges, burst %d, at "
      "most %d in flight\n",
      static_cast<unsigned long long>(settings.seed),
      static_cast<unsigned long long>(settings.seed), settings.rounds, settings.per_round,
      settings.burst, settings.max_in_flight);
  std::fflush(stdout);
  servers();  // fails here, clearly, when the servers are not running
  pattern_check();

  Scheduler scheduler;
  Watchdog watchdog(std::chrono::seconds(settings.watchdog_seconds));
  auto resolver = std::make_shared<ResolverContext>();
  resolver->rng = Rng{settings.seed ^ 0x5EED5EEDull};
  resolver->scheduler = &scheduler;

  const Resources base = Resources::now();
  std::printf(
      "descriptors at start: %s, threads: %s\n",
      base.fds ? std::to_string(*base.fds).c_str() : "not counted (no /proc/self/fd)",
      base.threads ? std::to_string(*base.threads).c_str() : "not counted (no /proc/self/task)");

  int failures = 0;
  std::vector<long> rss;
  std::vector<long> heap;
  std::size_t exchanges = 0;
  double storm_seconds = 0;
  for (int n = 0; n < settings.rounds; ++n) {
    const RoundReport r = run_round(settings, n, n % 2 == 1, scheduler, watchdog, resolver, base);
    failures += r.failures;
    rss.push_back(r.rss_kib);
    heap.push_back(r.heap_kib);
    exchanges += static_cast<std::size_t>(settings.per_round);
    storm_seconds += r.storm_seconds;
    if (r.failures != 0) break;  // later rounds would only repeat the noise
  }

  std::printf(
      "%zu storm exchanges in %.1f s: %.0f exchanges/s; %llu resolver calls; peak "
      "resident %ld KiB\n",
      exchanges, storm_seconds, static_cast<double>(exchanges) / storm_seconds,
      static_cast<unsigned long long>(resolver->calls.load()), status_kib("VmHWM:"));
  if (failures == 0 && settings.check_memory && rss.size() >= 2) {
    // A round's work is bounded (the same counts, at most so many open at
    // once), and each round ends with its Transport gone, so a round may
    // not leave more memory behind than the one before it. The heap in use
    // is exact give or take the living threads' caches; resident memory
    // also holds whatever free memory the allocator keeps in its arenas,
    // which varies with how the threads happened to interleave, so it is
    // held against the most an earlier round reached, with room to spare.
    const std::size_t n = rss.size();
    if (heap[n - 1] >= 0) {
      std::printf("heap in use after the last two rounds: %ld KiB, %ld KiB\n", heap[n - 2],
                  heap[n - 1]);
      if (heap[n - 1] > heap[n - 2] + std::max(heap[n - 2] / 20, 512L)) {
        std::printf("FAIL: the heap in use grew from one round to the next\n");
        ++failures;
      }
    }
    // The first round's threads make the allocator's arenas: it is the
    // warm-up, and resident memory is compared from the second round on.
    if (n >= 3) {
      const long earlier = *std::max_element(rss.begin() + 1, rss.end() - 1);
      std::printf("resident after the last round: %ld KiB, at most %ld KiB before\n", rss.back(),
                  earlier);
      if (earlier <= 0 || rss.back() > earlier + earlier / 10) {
        std::printf("FAIL: resident memory grew beyond what earlier rounds needed\n");
        ++failures;
      }
    }
  }
  std::printf(failures == 0 ? "PASS\n" : "FAIL: %d problems\n", failures);
  return failures == 0 ? 0 : 1;
}
