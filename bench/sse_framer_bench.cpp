// Throughput of the event-stream framer on a realistic stream, next to a plain memchr line
// split of the same bytes as the ceiling to compare with.
//
// Each stream (64 MiB, generated once from a fixed seed): events of one to four data lines of
// 20 to 200 bytes, some with an event or id line, comment lines between events, LF or CRLF
// endings per event. Three mixes of text: "mixed" has multi-byte UTF-8 in about one data line in
// eight (a quarter of that line's words), "ascii" none, "dense" in every data line (three
// quarters of its words). It is fed in 16 KiB chunks, as a network body would arrive.
#include <orv/transport/sse.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace ot = orv::transport;

constexpr std::size_t kStreamBytes = std::size_t{64} << 20;
constexpr std::size_t kChunkBytes = std::size_t{16} << 10;

struct Rng {
  std::uint64_t s = 0x2545F4914F6CDD1Du;
  std::uint64_t operator()() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>((*this)() % n); }
};

// How much multi-byte text a stream has: the share of data lines that have any, and the share
// of words in such a line that are multi-byte characters.
struct Mix {
  const char* name;
  std::size_t wide_lines_in_8;
  std::size_t wide_words_in_4;
};
constexpr Mix kMixes[] = {{"mixed", 1, 1}, {"ascii", 0, 0}, {"dense", 8, 3}};

std::string GenerateStream(const Mix& mix) {
  static constexpr std::string_view kWords[] = {
      "alpha", "beta", "gamma", "delta", "\"id\":", "42", "true", "{", "}", "[1,2,3]", "value"};
  static constexpr std::string_view kWide[] = {"\xC3\xA9", "\xE2\x82\xAC",
                                               "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80"};
  static constexpr std::string_view kTypes[] = {"update", "delta", "heartbeat", "status"};
  Rng rng;
  std::string out;
  out.reserve(kStreamBytes + 4096);
  std::uint64_t id = 0;
  while (out.size() < kStreamBytes) {
    const std::string_view eol = rng.below(4) == 0 ? "\r\n" : "\n";
    if (rng.below(10) == 0) {
      out.append(": keep-alive").append(eol);
    }
    if (rng.below(5) == 0) {
      out.append("event: ").append(kTypes[rng.below(std::size(kTypes))]).append(eol);
    }
    if (rng.below(3) == 0) {
      out.append("id: ").append(std::to_string(++id)).append(eol);
    }
    const std::size_t lines = 1 + rng.below(4);
    for (std::size_t l = 0; l < lines; ++l) {
      const std::size_t length = 20 + rng.below(181);
      const bool wide = rng.below(8) < mix.wide_lines_in_8;
      std::string line = "data: ";
      while (line.size() < length) {
        if (wide && rng.below(4) < mix.wide_words_in_4) {
          line.append(kWide[rng.below(std::size(kWide))]);
        } else {
          line.append(kWords[rng.below(std::size(kWords))]).push_back(' ');
        }
      }
      out.append(line).append(eol);
    }
    out.append(eol);
  }
  return out;
}

const std::string& Stream(std::int64_t mix) {
  static std::string streams[std::size(kMixes)];
  std::string& s = streams[mix];
  if (s.empty()) s = GenerateStream(kMixes[mix]);
  return s;
}

void BM_SseFramer(benchmark::State& state) {
  const std::string_view stream = Stream(state.range(0));
  state.SetLabel(kMixes[state.range(0)].name);
  std::size_t events = 0;
  std::size_t data_bytes = 0;
  const ot::SseFramer::EventHandler on_event = [&](const ot::SseFrame& frame) {
    ++events;
    data_bytes += frame.data.size();
    return true;
  };
  for (auto _ : state) {
    ot::SseFramer framer;
    for (std::size_t i = 0; i < stream.size(); i += kChunkBytes) {
      if (!framer.feed(stream.substr(i, kChunkBytes), on_event)) {
        state.SkipWithError("the framer closed");
        return;
      }
    }
    framer.finish();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
  benchmark::DoNotOptimize(data_bytes);
}
BENCHMARK(BM_SseFramer)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Lines found with memchr, chunk by chunk, touching nothing but the line ends.
void BM_MemchrLineSplit(benchmark::State& state) {
  const std::string_view stream = Stream(state.range(0));
  state.SetLabel(kMixes[state.range(0)].name);
  for (auto _ : state) {
    std::size_t lines = 0;
    std::size_t partial = 0;
    for (std::size_t i = 0; i < stream.size(); i += kChunkBytes) {
      const std::string_view chunk = stream.substr(i, kChunkBytes);
      const char* p = chunk.data();
      const char* const end = p + chunk.size();
      while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        const char* const next = static_cast<const char*>(lf) + 1;
        benchmark::DoNotOptimize(partial + static_cast<std::size_t>(next - p));
        partial = 0;
        ++lines;
        p = next;
      }
      partial += static_cast<std::size_t>(end - p);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemchrLineSplit)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
