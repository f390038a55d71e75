#include "runner.hpp"

#include "event_printer.hpp"
#include "json.hpp"
#include "report.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace orv_fetch {

namespace ot = orv::transport;
using Clock = std::chrono::steady_clock;

namespace {

// Body bytes held per exchange before it is paused. Exchanges waiting for
// their turn in the output fill up to this and then wait, paused.
constexpr std::uint64_t kQueueCap = std::uint64_t{1} << 20;
constexpr std::uint64_t kResumeBelow = kQueueCap / 2;

int code_for(ot::Status s) {
  switch (s) {
    case ot::Status::ok:
      return exit_code::ok;
    case ot::Status::cancelled:
      return exit_code::cancelled;
    case ot::Status::deadline_exceeded:
      return exit_code::deadline_exceeded;
    case ot::Status::failed:
      return exit_code::failed;
  }
  return exit_code::failed;
}

}  // namespace

struct Piece {
  bool is_head = false;
  ot::ResponseHead head;
  std::string bytes;
};

struct Slot {
  explicit Slot(std::string u) : url(std::move(u)) {}

  const std::string url;

  // Guarded by Runner::mu_; written by the callbacks.
  std::vector<Piece> pieces;
  std::uint64_t queued = 0;         ///< Body bytes in `pieces`.
  bool paused = false;              ///< `on_body` returned false; needs a resume.
  bool discard = false;             ///< Output is no longer wanted: drop the body.
  Clock::time_point rate_next{};    ///< --limit-rate: earliest time for the next piece.
  std::uint64_t size_download = 0;  ///< Body bytes received, for -w.
  bool done = false;
  ot::Result result;

  // Main thread only.
  ot::HttpRequest request;  ///< For -v; without the body.
  std::optional<ot::Operation> op;
  std::unique_ptr<EventPrinter> events;
  bool announced = false;
  bool stopped = false;  ///< We cancelled it ourselves.
  int local_code = 0;    ///< Overrides the status-based exit code.
};

Runner::Runner(const Options& options, Sink& out, Sink& err)
    : opts_(options),
      out_(out),
      err_(err),
      progress_(err, !options.output_path.empty() && !options.sse && err.is_terminal(),
                Clock::now()) {
  for (const std::string& url : opts_.urls) slots_.push_back(std::make_unique<Slot>(url));
  limit_ = slots_.size();
  // -w goes to stdout even when the bodies go to a file.
  if (opts_.write_out && !opts_.output_path.empty())
    write_out_sink_.emplace(Sink::standard_output());
}

Runner::~Runner() = default;

void Runner::start(ot::Transport& transport, Slot& s) {
  ot::HttpRequest req;
  req.method = !opts_.method.empty() ? opts_.method : (opts_.body ? "POST" : "GET");
  req.url = s.url;
  req.headers = opts_.headers;
  if (opts_.max_time) req.deadline = Clock::now() + *opts_.max_time;
  req.http_version = opts_.version;
  req.ca_file = opts_.ca_file;
  s.request = req;
  if (opts_.body) req.body = *opts_.body;
  if (opts_.sse) s.events = std::make_unique<EventPrinter>(out_);

  Slot* slot = &s;
  const std::uint64_t rate = opts_.limit_rate;
  ot::Callbacks cb;
  cb.on_head = [this, slot](const ot::ResponseHead& head) {
    std::lock_guard lock(mu_);
    if (slot->discard) return;
    Piece p;
    p.is_head = true;
    p.head = head;
    slot->pieces.push_back(std::move(p));
    cv_.notify_one();
  };
  cb.on_body = [this, slot, rate](std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (slot->discard) {
      slot->size_download += bytes.size();
      return true;
    }
    if (slot->queued >= kQueueCap) {
      slot->paused = true;
      cv_.notify_one();
      return false;
    }
    if (rate != 0) {
      // The piece is taken whole and the next one waits until this one's
      // share of time has passed, so the average never exceeds the rate.
      const Clock::time_point now = Clock::now();
      if (now < slot->rate_next) {
        slot->paused = true;
        cv_.notify_one();
        return false;
      }
      slot->rate_next =
          now + std::chrono::nanoseconds(bytes.size() * std::uint64_t{1'000'000'000} / rate);
    }
    if (slot->pieces.empty() || slot->pieces.back().is_head) slot->pieces.emplace_back();
    slot->pieces.back().bytes.append(bytes);
    slot->queued += bytes.size();
    slot->size_download += bytes.size();
    cv_.notify_one();
    return true;
  };
  cb.on_complete = [this, slot](const ot::Result& r) {
    std::lock_guard lock(mu_);
    slot->result = r;
    slot->done = true;
    // Notified under the lock: once it is released, run() may return and
    // the Runner may be gone.
    cv_.notify_one();
  };
  s.op.emplace(transport.start(std::move(req), std::move(cb)));
}

void Runner::note_code(int code) {
  if (exit_code_ == exit_code::ok) exit_code_ = code;
}

void Runner::stop_exchange(Slot& s) {
  {
    std::lock_guard lock(mu_);
    s.discard = true;
    s.pieces.clear();
    s.queued = 0;
  }
  s.stopped = true;
  s.op->cancel();
}

void Runner::abort_all() {
  // The output is gone: end everything still running and start nothing new.
  if (aborted_) return;
  aborted_ = true;
  limit_ = next_;
  for (std::size_t i = turn_; i < next_; ++i) stop_exchange(*slots_[i]);
}

void Runner::emit(Slot& s, std::vector<Piece>& batch) {
  if (!s.announced) {
    s.announced = true;
    if (opts_.verbose) {
      progress_.clear();
      err_.write(request_text(s.request, opts_.body ? opts_.body->size() : 0));
    }
  }
  for (Piece& p : batch) {
    if (s.stopped) return;
    if (p.is_head) {
      if (opts_.include || opts_.verbose) {
        progress_.clear();
        err_.write(head_text(p.head, opts_.verbose ? "< " : ""));
        err_.flush();
      }
      continue;
    }
    if (s.events) {
      if (!s.events->feed(p.bytes)) {
        if (!out_.ok()) break;
        s.local_code = exit_code::event_stream;
        err_.write("orv-fetch: " + s.url + ": event stream stopped: " + s.events->framer_error() +
                   "\n");
        err_.flush();
        stop_exchange(s);
        return;
      }
      continue;
    }
    out_.write(p.bytes);
    progress_.add(p.bytes.size());
  }
  out_.flush();
  if (!out_.ok()) {
    s.local_code = exit_code::local_error;
    if (!out_.broken_pipe()) {
      progress_.clear();
      err_.write("orv-fetch: writing the output failed: " + out_.error() + "\n");
      err_.flush();
    }
    abort_all();
  }
}

void Runner::conclude(Slot& s, const ot::Result& r) {
  if (s.events && !s.stopped && !aborted_ && !s.events->finish() && r.status == ot::Status::ok) {
    s.local_code = exit_code::event_stream;
    err_.write("orv-fetch: " + s.url + ": event stream stopped: " + s.events->framer_error() +
               "\n");
  }
  if (opts_.verbose || opts_.json) progress_.clear();
  if (opts_.verbose) err_.write(outcome_text(r));
  if (opts_.json) err_.write(result_json(s.url, r) + "\n");
  err_.flush();
  if (opts_.write_out) {
    // The callbacks are over: size_download is no longer written.
    Sink& sink = write_out_sink_ ? *write_out_sink_ : out_;
    sink.write(opts_.write_out->render(WriteOutFacts{s.url, r, s.size_download}));
    sink.flush();
  }
  note_code(s.local_code != 0 ? s.local_code : code_for(r.status));
}

int Runner::run(ot::Transport& transport) {
  // --stats with --parallel and -v: a line every second while running.
  const bool periodic_stats = opts_.stats && opts_.verbose && opts_.parallel > 1;
  Clock::time_point next_stats =
      periodic_stats ? Clock::now() + std::chrono::seconds(1) : Clock::time_point::max();
  std::unique_lock lock(mu_);
  while (turn_ < limit_) {
    // A slot counts against --parallel until its output is written, so with
    // the default of 1 each exchange starts after the previous one is done.
    while (!aborted_ && next_ < limit_ && next_ - turn_ < opts_.parallel) {
      Slot& s = *slots_[next_++];
      lock.unlock();
      start(transport, s);
      lock.lock();
    }

    Slot& cur = *slots_[turn_];
    if (!cur.pieces.empty()) {
      std::vector<Piece> batch;
      batch.swap(cur.pieces);
      cur.queued = 0;
      lock.unlock();
      emit(cur, batch);
      lock.lock();
      continue;
    }
    if (cur.done) {
      const ot::Result r = cur.result;
      lock.unlock();
      if (!cur.announced) {
        std::vector<Piece> none;
        emit(cur, none);
      }
      conclude(cur, r);
      lock.lock();
      ++turn_;
      continue;
    }

    const Clock::time_point now = Clock::now();
    Clock::time_point wake = Clock::time_point::max();
    for (std::size_t i = turn_; i < next_; ++i) {
      Slot& s = *slots_[i];
      if (!s.paused || s.done) continue;
      if (s.queued >= kResumeBelow) continue;  // resumed once its output drains
      if (now < s.rate_next) {
        wake = std::min(wake, s.rate_next);
        continue;
      }
      s.paused = false;
      s.op->resume();
    }
    wake = std::min(wake, progress_.tick(now));
    if (now >= next_stats) {
      progress_.clear();
      err_.write(statistics_text(transport.statistics()));
      err_.flush();
      next_stats = now + std::chrono::seconds(1);
    }
    wake = std::min(wake, next_stats);
    if (wake == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, wake);
    }
  }
  lock.unlock();
  progress_.done(Clock::now());
  return exit_code_;
}

}  // namespace orv_fetch
