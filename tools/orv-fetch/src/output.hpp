#pragma once

// Where bytes go: stdout, stderr or a file; and the progress line.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace orv_fetch {

/// A byte stream written in order. Failures are remembered, not thrown:
/// the first one stops further writes and its text stays in `error()`.
class Sink {
 public:
  static Sink standard_output();
  static Sink standard_error();
  /// Creates or truncates `path`; on failure `ok()` is false.
  static Sink file(const std::string& path);

  Sink(Sink&& other) noexcept;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  Sink& operator=(Sink&&) = delete;
  ~Sink();

  bool write(std::string_view bytes);
  bool flush();
  [[nodiscard]] bool ok() const { return error_.empty(); }
  /// Why the last operation failed, e.g. "out.bin: No space left on device".
  [[nodiscard]] const std::string& error() const { return error_; }
  /// The failure was a closed pipe: the reader went away, not worth a message.
  [[nodiscard]] bool broken_pipe() const { return broken_pipe_; }
  [[nodiscard]] bool is_terminal() const;

 private:
  Sink(std::FILE* f, std::string name, bool owned);
  void record_failure(int err);

  std::FILE* f_;
  std::string name_;
  bool owned_;
  bool broken_pipe_ = false;
  std::string error_;
};

/// "bytes, rate, elapsed" on one self-overwriting stderr line, drawn only
/// when enabled and only once a download has run for a while.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  Progress(Sink& err, bool enabled, Clock::time_point start);
  [[nodiscard]] bool enabled() const { return enabled_; }
  void add(std::uint64_t bytes) { bytes_ += bytes; }
  /// Redraws when due; returns when it next wants to be called.
  Clock::time_point tick(Clock::time_point now);
  /// Wipes the line so other stderr text starts on a clean line.
  void clear();
  /// Draws the final state and ends the line, if anything was drawn.
  void done(Clock::time_point now);

 private:
  void draw(Clock::time_point now);

  Sink& err_;
  bool enabled_;
  Clock::time_point start_;
  Clock::time_point next_draw_;
  std::uint64_t bytes_ = 0;
  bool shown_ = false;
};

}  // namespace orv_fetch
