// Differential fuzzing of the event-stream framer: the library's framer, with its bulk paths,
// against the byte-at-a-time reference in tests/common. From one input it derives the limits
// (small ones often, so they are hit), what the callback does, and how the bytes are cut into
// `feed` calls; then it drives both framers in lockstep and aborts at the first difference in
// a delivered event, a result, `error()` or `closed()`.
//
// Input layout: 7 header bytes, then the stream.
//   [0..2] limits (line, event, stream): the top two bits choose none, 0-63, up to 255 or up
//          to 4095, the low six bits the value
//   [3]    callback: bits 0-2 the action, bits 3-5 the event it happens at (0: never)
//   [4]    extra calls: bit 0 skips the final `finish`; bits 1-7 the odds of a `finish` or a
//          callback-less `feed` between two chunks
//   [5..6] seed of the chunk sizes
#include <orv/transport/sse.hpp>

#include "common/sse_callback_plan.hpp"
#include "common/sse_reference_framer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace ot = orv::transport;
using orv_test::SseReferenceFramer;

constexpr std::size_t kHeaderSize = 7;

std::uint64_t LimitFrom(std::uint8_t b) {
  const std::uint64_t low = b & 0x3F;
  switch (b >> 6) {
    case 0:
      return std::numeric_limits<std::uint64_t>::max();
    case 1:
      return low;
    case 2:
      return low << 2 | 3;
    default:
      return low << 6 | 63;
  }
}

using Act = orv_test::SseAct;

Act ActFrom(std::uint8_t b) {
  switch (b & 7) {
    case 3:
      return Act::stop;
    case 4:
      return Act::throw_up;
    case 5:
      return Act::feed_inside;
    case 6:
      return Act::finish_inside;
    default:
      return Act::go_on;
  }
}

std::string Escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

// One framer and its callback; every call returns a line describing what happened during it.
template <typename Framer>
class Side {
 public:
  Side(ot::SseLimits limits, Act act, int at) : framer_(limits), plan_{act, at} {}
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  std::string feed(std::string_view chunk, bool with_callback) {
    log_.clear();
    std::string result;
    try {
      result = framer_.feed(chunk, with_callback ? handler_ : Handler()) ? "true" : "false";
    } catch (const orv_test::SseThrown&) {
      result = "threw";
    }
    return log_ + (with_callback ? "feed " : "feed without callback ") +
           std::to_string(chunk.size()) + " -> " + result + state();
  }

  std::string finish() {
    log_.clear();
    framer_.finish();
    return "finish" + state();
  }

 private:
  using Handler = std::function<bool(const ot::SseFrame&)>;

  std::string state() const {
    return " error=" + std::string(ot::to_string(framer_.error())) +
           " closed=" + (framer_.closed() ? "1" : "0");
  }

  bool on_event(const ot::SseFrame& f) {
    log_ += "  event [" + Escape(f.event) + "] data [" + Escape(f.data) + "] id [" + Escape(f.id) +
            "]\n";
    return orv_test::run_sse_callback_plan(
        plan_, ++calls_, framer_, handler_,
        [this](const std::string& line) { log_ += "  " + line + "\n"; });
  }

  Framer framer_;
  orv_test::SseCallbackPlan plan_;
  int calls_ = 0;
  std::string log_;
  Handler handler_ = [this](const ot::SseFrame& f) { return on_event(f); };
};

struct Rng {
  std::uint32_t s;
  std::uint32_t operator()() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t header[kHeaderSize] = {};
  const std::size_t header_size = size < kHeaderSize ? size : kHeaderSize;
  for (std::size_t i = 0; i < header_size; ++i) header[i] = data[i];
  const std::string_view stream(reinterpret_cast<const char*>(data) + header_size,
                                size - header_size);

  const ot::SseLimits limits{LimitFrom(header[0]), LimitFrom(header[1]), LimitFrom(header[2])};
  const Act act = ActFrom(header[3]);
  const int at = (header[3] >> 3) & 7;
  const bool skip_finish = (header[4] & 1) != 0;
  const std::uint32_t extra_odds = header[4] >> 1;
  Rng rng{(static_cast<std::uint32_t>(header[5]) << 8 | header[6]) * 2654435761u + 1};

  Side<ot::SseFramer> mine(limits, act, at);
  Side<SseReferenceFramer> ref(limits, act, at);
  std::string history;
  const auto compare = [&](const std::string& a, const std::string& b) {
    if (a == b) {
      history += a + "\n";
      return;
    }
    std::fprintf(stderr,
                 "framer and reference differ\nlimits: line %llu event %llu stream %llu\n"
                 "stream: %s\nso far:\n%sframer:\n%s\nreference:\n%s\n",
                 static_cast<unsigned long long>(limits.max_line_bytes),
                 static_cast<unsigned long long>(limits.max_event_bytes),
                 static_cast<unsigned long long>(limits.max_stream_bytes), Escape(stream).c_str(),
                 history.c_str(), a.c_str(), b.c_str());
    std::abort();
  };

  for (std::size_t pos = 0; pos < stream.size();) {
    const std::uint32_t r = rng();
    std::size_t n = 0;
    switch (r % 16) {
      case 0:
        n = 0;
        break;
      case 1:
      case 2:
        n = r / 16 % 64;
        break;
      case 3:
        n = r / 16 % 1024;
        break;
      case 4:
        n = stream.size();
        break;
      default:
        n = 1 + r / 16 % 8;
        break;
    }
    if (n > stream.size() - pos) n = stream.size() - pos;

    // The library's framer reads the chunk from a buffer of its exact size, so that the
    // address sanitizer sees any read past the end of a chunk.
    const std::unique_ptr<char[]> copy(new char[n]);
    std::copy(stream.data() + pos, stream.data() + pos + n, copy.get());
    compare(mine.feed(std::string_view(copy.get(), n), true),
            ref.feed(stream.substr(pos, n), true));
    pos += n;

    if (extra_odds != 0 && rng() % 1024 < extra_odds) {
      if (rng() % 2 == 0) {
        compare(mine.finish(), ref.finish());
      } else {
        compare(mine.feed(stream.substr(pos, 1), false), ref.feed(stream.substr(pos, 1), false));
      }
    }
  }
  if (!skip_finish) {
    compare(mine.finish(), ref.finish());
    compare(mine.feed("data: after\n\n", true), ref.feed("data: after\n\n", true));
    compare(mine.finish(), ref.finish());
  }
  return 0;
}
