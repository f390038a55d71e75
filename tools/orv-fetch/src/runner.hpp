#pragma once

// Runs the exchanges of one command line on one Transport.

#include "options.hpp"
#include "output.hpp"

#include <orv/transport.hpp>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orv_fetch {

struct Slot;
struct Piece;

/// The engine's callbacks only queue what arrives and wake the main thread,
/// which does all the writing: a slow stdout or file never holds up the I/O
/// thread. A body that outruns its output, or --limit-rate, is paused
/// through `on_body` returning false and resumed from here.
class Runner {
 public:
  Runner(const Options& options, Sink& out, Sink& err);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  /// Runs every URL and returns the exit status. Returns only once every
  /// exchange it started has ended.
  int run(orv::transport::Transport& transport);

 private:
  void start(orv::transport::Transport& transport, Slot& s);
  void emit(Slot& s, std::vector<Piece>& batch);
  void conclude(Slot& s, const orv::transport::Result& r);
  void stop_exchange(Slot& s);
  void abort_all();
  void note_code(int code);

  const Options& opts_;
  Sink& out_;
  Sink& err_;
  Progress progress_;
  std::optional<Sink> write_out_sink_;  ///< Stdout for -w when -o took the bodies.

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Slot>> slots_;  ///< Each slot's fields say who may touch them.
  // Main thread only.
  std::size_t next_ = 0;   ///< Next slot to start.
  std::size_t turn_ = 0;   ///< Slot whose output is being written.
  std::size_t limit_ = 0;  ///< Slots that will run; shrinks on abort.
  bool aborted_ = false;
  int exit_code_ = 0;
};

}  // namespace orv_fetch
