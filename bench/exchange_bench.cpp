// Exchanges per second over keep-alive HTTP/1.1 to the local nginx: to an IP
// literal, and to a made-up name served from a warm resolver cache. The two
// should be within a few percent: a cache hit is a hash lookup and one
// resolve entry on the strand, with no thread hop.
//
// Starts the test servers itself (tests/support/test-servers) in a scratch
// directory and stops them at exit.
#include <orv/transport.hpp>

#include "common/test_servers.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ot = orv::transport;

namespace {

class Servers {
 public:
  Servers() {
    char dir_template[] = "/tmp/orv-bench-XXXXXX";
    const char* made = ::mkdtemp(dir_template);
    if (made == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = std::string(made) + "/servers";
    run("start");
    port_ = orv_test::TestServers::load(dir_).http1_port;
  }
  ~Servers() { run("stop"); }
  int port() const { return port_; }

 private:
  void run(const char* verb) {
    const std::string cmd = std::string(ORV_SOURCE_DIR "/tests/support/test-servers ") + verb +
                            " '" + dir_ + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd);
  }
  std::string dir_;
  int port_ = 0;
};

Servers& servers() {
  static Servers s;
  return s;
}

ot::Transport& transport() {
  static ot::Transport t([] {
    ot::TransportOptions o;
    o.resolver = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
    o.dns_ttl_seconds = 3600;
    return o;
  }());
  return t;
}

void exchanges(benchmark::State& state, const std::string& host) {
  constexpr int batch = 32;
  const std::string url = "http://" + host + ":" + std::to_string(servers().port()) + "/small.txt";
  ot::Transport& t = transport();
  ot::HttpRequest warm;
  warm.url = url;
  if (t.start(warm).join().status != ot::Status::ok) state.SkipWithError("warm-up failed");
  std::vector<ot::Operation> ops;
  ops.reserve(batch);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      ot::HttpRequest req;
      req.url = url;
      ops.push_back(t.start(std::move(req)));
    }
    for (ot::Operation& op : ops) {
      if (op.join().status != ot::Status::ok) state.SkipWithError("exchange failed");
    }
    ops.clear();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_ExchangesToIpLiteral(benchmark::State& state) { exchanges(state, "127.0.0.1"); }
void BM_ExchangesToCachedName(benchmark::State& state) { exchanges(state, "backend.test"); }

BENCHMARK(BM_ExchangesToIpLiteral)->MinTime(1.0)->Repetitions(6)->UseRealTime();
BENCHMARK(BM_ExchangesToCachedName)->MinTime(1.0)->Repetitions(6)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the two interleaved, so both see the same machine noise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
