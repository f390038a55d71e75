// orv-bench: load on one Transport through the public API, exactly C
// exchanges in flight until N have completed (or, with --hold, C slow
// exchanges held open to weigh their resident memory).
#include "../load/load.hpp"

#include <orv/transport.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ot = orv::transport;
using Clock = std::chrono::steady_clock;

// Maps the command line's protocol onto the engine's policy; --http2 and the default both become
// the engine's automatic policy.
ot::VersionPolicy policy(orv_load::Protocol p) {
  switch (p) {
    case orv_load::Protocol::http1_1:
      return ot::VersionPolicy::http1_1;
    case orv_load::Protocol::http2_prior_knowledge:
      return ot::VersionPolicy::http2_prior_knowledge;
    case orv_load::Protocol::http2:
    case orv_load::Protocol::automatic:
      break;
  }
  return ot::VersionPolicy::automatic;
}

// Formats a failed result as "status/failure: message"; these texts become Tally's failure keys,
// so equal failures are counted together.
std::string describe(const ot::Result& r) {
  return std::string(ot::to_string(r.status)) + "/" + std::string(ot::to_string(r.failure)) + ": " +
         r.message;
}

// A resolver that knows only the --resolve names.
ot::Resolver table_resolver(std::vector<std::pair<std::string, std::string>> table) {
  // The table is moved into the closure; a host gets every address listed for it, in command-line
  // order, and an unknown host gets an empty list.
  return [table = std::move(table)](const std::string& host) {
    std::vector<std::string> out;
    for (const auto& [name, addr] : table) {
      if (name == host) out.push_back(addr);
    }
    return out;
  };
}

// Keeps exactly C exchanges in flight: each completion starts the next until N are claimed, and
// the host thread only waits for the last one.
class LoadRun {
 public:
  LoadRun(ot::Transport& t, const orv_load::Options& o) : t_(t), o_(o), tally_(o.requests) {}

  int run() {
    first_start_ = Clock::now();
    // The initial burst; completions arriving meanwhile also call claim_and_start, which is why
    // claims go through an atomic.
    for (std::uint32_t i = 0; i < o_.concurrency; ++i) claim_and_start();
    std::unique_lock<std::mutex> lock(mutex_);
    // complete writes last_done_ before taking mutex_ to set done_, so the read after this wait
    // sees it.
    done_cv_.wait(lock, [this] { return done_; });
    tally_.print(last_done_ - first_start_);
    return tally_.failed() == 0 ? 0 : 1;
  }

 private:
  // Any thread: the host's initial burst races the first completions.
  void claim_and_start() {
    // fetch_add hands out each claim number once, so at most N exchanges start however many
    // threads race here; a caller drawing N or above starts nothing.
    if (claimed_.fetch_add(1, std::memory_order_relaxed) >= o_.requests) return;
    ot::HttpRequest req;
    req.url = o_.url;
    req.http_version = policy(o_.protocol);
    req.ca_file = o_.ca_file;
    // Taken before start, so latency includes the engine's setup and queueing as well as the
    // network.
    const Clock::time_point started = Clock::now();
    ot::Callbacks cbs;
    cbs.on_body = [this](std::string_view bytes) {
      body_bytes_ += bytes.size();
      return true;
    };
    cbs.on_complete = [this, started](const ot::Result& r) { complete(r, started); };
    t_.start(std::move(req), std::move(cbs)).detach();
  }

  // On an I/O thread; the engine runs these one at a time.
  void complete(const ot::Result& r, Clock::time_point started) {
    orv_load::Outcome out;
    // A benchmark that measured error pages would mislead: only 2xx counts.
    out.ok = r.status == ot::Status::ok && r.http_status >= 200 && r.http_status < 300;
    if (!out.ok) {
      out.failure =
          r.status == ot::Status::ok ? "HTTP status " + std::to_string(r.http_status) : describe(r);
    }
    // Counts a new connection only when the attempt reached at least connected without reusing
    // one, so an exchange that failed before connecting is counted as neither.
    out.new_connection =
        !r.attempt.reused_connection && r.attempt.stage >= ot::AttemptStage::connected;
    // The cast keeps the numeric value, so the engine's version enum must list versions in the
    // order of orv_load::Version.
    out.version = static_cast<orv_load::Version>(r.attempt.http_version);
    // Holds whatever arrived since the previous completion, possibly from other exchanges; summed
    // over the run it still equals every body byte received.
    out.body_bytes = body_bytes_;
    body_bytes_ = 0;
    out.latency = Clock::now() - started;
    tally_.record(out);
    // With fewer than N complete, a replacement is started, which claim_and_start drops once all N
    // are claimed; only the completion that brings the count to N ends the run.
    if (tally_.completed() < o_.requests) {
      claim_and_start();
      return;
    }
    last_done_ = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    done_cv_.notify_one();
  }

  ot::Transport& t_;
  const orv_load::Options& o_;
  orv_load::Tally tally_;
  std::atomic<std::uint64_t> claimed_{0};
  std::uint64_t body_bytes_ = 0;  // since the last completion; bodies are not told apart
  Clock::time_point first_start_;
  Clock::time_point last_done_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// Opens C exchanges, waits up to 120 s for every head, samples resident memory over --hold
// seconds, then cancels them all and waits until each has ended.
class HoldRun {
 public:
  HoldRun(ot::Transport& t, const orv_load::Options& o) : t_(t), o_(o) {}

  int run() {
    // Sampled before any exchange exists, as the baseline print_hold subtracts.
    const std::uint64_t base = orv_load::resident_bytes();
    std::vector<ot::Operation> ops;
    ops.reserve(o_.concurrency);
    for (std::uint32_t i = 0; i < o_.concurrency; ++i) {
      ot::HttpRequest req;
      req.url = o_.url;
      req.http_version = policy(o_.protocol);
      req.ca_file = o_.ca_file;
      ot::Callbacks cbs;
      cbs.on_head = [this](const ot::ResponseHead&) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (++heads_ == o_.concurrency) cv_.notify_one();
      };
      cbs.on_complete = [this](const ot::Result& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Before the release every end is early; only the first is described, for the error
        // message, while ended_ counts every end so the cancellation below can be awaited.
        if (!releasing_ && early_ends_++ == 0) first_early_end_ = describe(r);
        ++ended_;
        cv_.notify_one();
      };
      ops.push_back(t_.start(std::move(req), std::move(cbs)));
    }
    bool all_open = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // wait_for returns the predicate's value, so a timeout yields false; an early end also stops
      // the wait but leaves all_open false.
      all_open = cv_.wait_for(lock, std::chrono::seconds(120), [this] {
        return heads_ == o_.concurrency || early_ends_ != 0;
      }) && early_ends_ == 0;
    }
    std::uint64_t held = orv_load::resident_bytes();
    if (all_open) {
      // Sampled again at the end: anything allocated lazily while held counts.
      std::this_thread::sleep_for(std::chrono::duration<double>(o_.hold_seconds));
      held = std::max(held, orv_load::resident_bytes());
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      releasing_ = true;
    }
    ops.clear();  // cancels every exchange still open
    {
      // The callbacks capture this, so run must not return before each exchange has called
      // on_complete.
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return ended_ == o_.concurrency; });
    }
    if (!all_open) {
      std::fprintf(stderr, "orv-bench: only %u of %u heads arrived%s%s\n", heads_, o_.concurrency,
                   early_ends_ != 0 ? "; first early end: " : "", first_early_end_.c_str());
      return 1;
    }
    orv_load::print_hold(o_.concurrency, base, held, o_.hold_seconds);
    return 0;
  }

 private:
  ot::Transport& t_;
  const orv_load::Options& o_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint32_t heads_ = 0;
  std::uint32_t ended_ = 0;
  std::uint32_t early_ends_ = 0;
  bool releasing_ = false;
  std::string first_early_end_;
};

int run(int argc, char** argv) {
  orv_load::Options o;
  int status = 0;
  if (!orv_load::take_command_line(argc, argv, orv_load::Tool::orv_bench, o, status)) {
    return status;
  }
  ot::TransportOptions topts;
  topts.io_threads = o.io_threads;
  topts.dns_ttl_seconds = 24 * 3600;  // one resolution per name for the whole run
  // Without --resolve the engine keeps its own resolver.
  if (!o.resolve.empty()) topts.resolver = table_resolver(o.resolve);
  // optional lets the Transport be built inside try while it outlives that block; a throwing
  // constructor ends the tool with status 1.
  std::optional<ot::Transport> transport;
  try {
    transport.emplace(std::move(topts));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orv-bench: cannot start the engine: %s\n", e.what());
    return 1;
  }
  // hold_seconds is -1 when --hold is absent, so any given value, 0 included, selects hold mode.
  if (o.hold_seconds >= 0) return HoldRun(*transport, o).run();
  return LoadRun(*transport, o).run();
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
