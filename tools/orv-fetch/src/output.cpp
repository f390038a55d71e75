/*
 * Sink wraps a FILE* for stdout, stderr or a file. It records the first failure as text instead of
 * throwing, and makes every later write or flush return false without touching the stream.
 * Progress writes its self-overwriting stderr line through such a Sink. It draws first one second
 * after start, then at most every 250 ms, whenever tick is called.
 */
#include "output.hpp"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace orv_fetch {
namespace {

bool terminal(std::FILE* f) {
#ifdef _WIN32
  return _isatty(_fileno(f)) != 0;
#else
  return isatty(fileno(f)) != 0;
#endif
}

// Divides by 1024 until below 1024 or at TiB. Example: 500 gives '500 B', 1536 gives '1.5 KiB'.
std::string human_bytes(double n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t u = 0;
  while (n >= 1024 && u + 1 < sizeof kUnits / sizeof kUnits[0]) {
    n /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, kUnits[u]);
  return buf;
}

}  // namespace

Sink::Sink(std::FILE* f, std::string name, bool owned)
    : f_(f), name_(std::move(name)), owned_(owned) {}

// The source gives up f_ and ownership, so only the new Sink closes the file.
Sink::Sink(Sink&& other) noexcept
    : f_(other.f_),
      name_(std::move(other.name_)),
      owned_(other.owned_),
      broken_pipe_(other.broken_pipe_),
      error_(std::move(other.error_)) {
  other.f_ = nullptr;
  other.owned_ = false;
}

// Only Sinks made by file() own their stream, so stdout and stderr are never closed here.
Sink::~Sink() {
  if (owned_ && f_ != nullptr) std::fclose(f_);
}

Sink Sink::standard_output() {
#ifdef _WIN32
  // Binary mode stops Windows from translating newlines in the body bytes.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  return Sink(stdout, "stdout", false);
}

Sink Sink::standard_error() { return Sink(stderr, "stderr", false); }

// The Sink is returned even when fopen fails, carrying the error text, and ok() is then false.
Sink Sink::file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  Sink s(f, path, true);
  if (f == nullptr) s.record_failure(errno);
  return s;
}

// Keeps only the first failure. An errno of 0 still yields a message: '<name>: write failed'.
void Sink::record_failure(int err) {
  if (!error_.empty()) return;
#ifdef EPIPE
  broken_pipe_ = err == EPIPE;
#endif
  error_ = name_ + ": " + (err != 0 ? std::strerror(err) : "write failed");
}

bool Sink::write(std::string_view bytes) {
  if (!ok()) return false;
  if (bytes.empty()) return true;
  // Cleared first so a leftover errno is not blamed for a short write.
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size()) {
    record_failure(errno);
    return false;
  }
  return true;
}

bool Sink::flush() {
  if (!ok()) return false;
  errno = 0;
  if (std::fflush(f_) != 0) {
    record_failure(errno);
    return false;
  }
  return true;
}

bool Sink::is_terminal() const { return f_ != nullptr && terminal(f_); }

Progress::Progress(Sink& err, bool enabled, Clock::time_point start)
    : err_(err), enabled_(enabled), start_(start), next_draw_(start + std::chrono::seconds(1)) {}

// Returns time_point::max() when disabled, so the caller never has to wake for it.
Progress::Clock::time_point Progress::tick(Clock::time_point now) {
  if (!enabled_) return Clock::time_point::max();
  if (now >= next_draw_) {
    draw(now);
    next_draw_ = now + std::chrono::milliseconds(250);
  }
  return next_draw_;
}

void Progress::draw(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
  // Elapsed time is shown as m:ss; 75.4 seconds gives whole 75, printed as '1:15'.
  const auto whole = static_cast<long long>(seconds);
  char line[128];
  std::snprintf(line, sizeof line, "\r%12s  %12s/s  %lld:%02lld ",
                human_bytes(static_cast<double>(bytes_)).c_str(), human_bytes(rate).c_str(),
                whole / 60, whole % 60);
  err_.write(line);
  err_.flush();
  shown_ = true;
}

void Progress::clear() {
  if (!shown_) return;
  // Carriage return plus the ANSI erase-to-end-of-line sequence.
  err_.write("\r\033[K");
  err_.flush();
  // The next tick draws again.
  next_draw_ = Clock::time_point::min();
}

// Nothing happens unless something was drawn, so short downloads leave stderr untouched.
void Progress::done(Clock::time_point now) {
  if (!enabled_ || !shown_) return;
  draw(now);
  err_.write("\n");
  err_.flush();
  shown_ = false;
}

}  // namespace orv_fetch
