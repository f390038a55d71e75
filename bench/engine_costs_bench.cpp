// Fixed costs the engine pays per exchange, apart from the network: parsing a
// response head, deciding its framing, building the address entry for a
// resolved name, setting up a libcurl handle, and a whole round through the
// engine (post, admission, finish, callbacks) for an exchange whose setup
// failed, so that libcurl never sees it.
#include "dns/resolve_entry.hpp"
#include "exchange/head_parser.hpp"
#include "exchange/operation_state.hpp"

#include <orv/transport.hpp>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ot = orv::transport;

namespace {

// A typical head from a web server: status line, ten fields, blank line.
constexpr std::string_view kHeadLines[] = {
    "HTTP/1.1 200 OK\r\n",
    "Server: nginx/1.22.1\r\n",
    "Date: Tue, 16 Dec 2025 17:20:08 GMT\r\n",
    "Content-Type: application/json; charset=utf-8\r\n",
    "Content-Length: 1234\r\n",
    "Last-Modified: Mon, 15 Dec 2025 09:12:44 GMT\r\n",
    "Connection: keep-alive\r\n",
    "ETag: \"693fd10c-4d2\"\r\n",
    "Cache-Control: max-age=60\r\n",
    "Vary: Accept-Encoding\r\n",
    "Accept-Ranges: bytes\r\n",
    "\r\n",
};

std::unique_ptr<ot::OperationState> detached_state(ot::HttpRequest req = {},
                                                   ot::Callbacks cbs = {}) {
  return std::make_unique<ot::OperationState>(std::weak_ptr<ot::TransportCore>{}, std::move(req),
                                              std::move(cbs), 1 << 20);
}

// One head per iteration, fed line by line as libcurl does, framing included.
// Arg 0: a host that takes the head, so every field is kept; 1: a host
// without on_head, for which only the lines that decide the framing are.
void BM_HeadParse12Lines(benchmark::State& state) {
  std::vector<std::string> lines(std::begin(kHeadLines), std::end(kHeadLines));
  const bool takes_head = state.range(0) == 0;
  ot::Callbacks cbs;
  if (takes_head) cbs.on_head = [](const ot::ResponseHead&) {};
  auto op = detached_state({}, std::move(cbs));
  for (auto _ : state) {
    op->head_done = false;
    op->head_bytes = 0;
    for (std::string& l : lines) ot::OperationState::header_cb(l.data(), 1, l.size(), op.get());
    benchmark::DoNotOptimize(op->head.framing);
  }
  const std::size_t kept = takes_head ? 10 : 1;
  if (op->head.framing != ot::BodyFraming::content_length || op->head.headers.size() != kept) {
    state.SkipWithError("the head was not parsed as expected");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeadParse12Lines)->Arg(0)->Arg(1);

ot::ResponseHead parsed_head(std::initializer_list<std::string_view> extra, ot::HttpVersion v) {
  std::vector<std::string> lines(std::begin(kHeadLines), std::end(kHeadLines) - 1);
  if (v == ot::HttpVersion::http2) lines[0] = "HTTP/2 200\r\n";
  for (std::string_view e : extra) lines.emplace_back(e);
  lines.emplace_back("\r\n");
  auto op = detached_state();
  for (std::string& l : lines) ot::OperationState::header_cb(l.data(), 1, l.size(), op.get());
  return op->head;
}

// Arg 0: one Content-Length; 1: Transfer-Encoding gzip, chunked besides it;
// 2: HTTP/2, decided by the version alone.
void BM_ClassifyFraming(benchmark::State& state) {
  static const ot::ResponseHead heads[] = {
      parsed_head({}, ot::HttpVersion::http1_1),
      parsed_head({"Transfer-Encoding: gzip, chunked\r\n"}, ot::HttpVersion::http1_1),
      parsed_head({}, ot::HttpVersion::http2),
  };
  static constexpr ot::BodyFraming expected[] = {
      ot::BodyFraming::content_length, ot::BodyFraming::chunked, ot::BodyFraming::protocol_framed};
  const auto i = static_cast<std::size_t>(state.range(0));
  const ot::ResponseHead& head = heads[i];
  ot::BodyFraming f{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(&head);
    f = ot::classify_framing(head, false);
    benchmark::DoNotOptimize(f);
  }
  if (f != expected[i]) state.SkipWithError("unexpected framing");
  state.SetLabel(i == 0 ? "content-length" : i == 1 ? "chunked" : "http2");
}
BENCHMARK(BM_ClassifyFraming)->Arg(0)->Arg(1)->Arg(2);

// Arg 0: one IPv4 address; 1: an IPv6 and an IPv4 address.
void BM_BuildResolveEntry(benchmark::State& state) {
  const std::string host = "backend.test";
  const std::string port = "443";
  const std::vector<std::string> addresses =
      state.range(0) == 0 ? std::vector<std::string>{"127.0.0.1"}
                          : std::vector<std::string>{"2001:db8::17", "192.0.2.17"};
  for (auto _ : state) {
    std::string entry = ot::build_resolve_entry(host, port, addresses);
    benchmark::DoNotOptimize(entry.data());
  }
  state.SetLabel(state.range(0) == 0 ? "one IPv4" : "IPv6 + IPv4");
}
BENCHMARK(BM_BuildResolveEntry)->Arg(0)->Arg(1);

// The floor of OperationState::setup: a libcurl handle made and freed. With
// CURLOPT_NOSIGNAL, as every exchange has it: without, the cleanup alone
// costs system calls (SIGPIPE's handler swapped out and back).
void BM_EasyInitCleanup(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_SSL);
  for (auto _ : state) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    benchmark::DoNotOptimize(e);
    curl_easy_cleanup(e);
  }
}
BENCHMARK(BM_EasyInitCleanup);

// The host-thread half of a start: a GET turned into a configured handle (URL
// parsed twice, by libcurl's setopt and by the URL API), then released.
void BM_SetupGet(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_SSL);
  const bool named = state.range(0) != 0;
  ot::HttpRequest req;
  req.url = named ? "https://backend.test:8443/data/100b.bin" : "http://127.0.0.1:8080/100b.bin";
  for (auto _ : state) {
    auto op = detached_state(req);
    op->setup();
    benchmark::DoNotOptimize(op->easy);
  }
  if (auto op = detached_state(req); op->setup(), !op->setup_error.empty()) {
    state.SkipWithError(op->setup_error.c_str());
  }
  state.SetLabel(named ? "https, named host" : "http, IP literal");
}
BENCHMARK(BM_SetupGet)->Arg(0)->Arg(1);

// Start to on_complete through a real engine for an exchange whose setup
// fails (a NUL in the URL): everything the engine does per exchange except
// libcurl's transfer. Batches of 64 keep the I/O thread busy.
void BM_FailedSetupRound(benchmark::State& state) {
  constexpr int batch = 64;
  ot::Transport t;
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  bool all_failed = true;
  const std::string url("http://127.0.0.1/\0x", 19);
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(m);
      done = 0;
    }
    for (int i = 0; i < batch; ++i) {
      ot::HttpRequest req;
      req.url = url;
      ot::Callbacks cbs;
      cbs.on_complete = [&](const ot::Result& r) {
        std::lock_guard<std::mutex> lock(m);
        all_failed = all_failed && r.message == "invalid URL";
        if (++done == batch) cv.notify_one();
      };
      t.start(std::move(req), std::move(cbs)).detach();
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done == batch; });
  }
  if (!all_failed) state.SkipWithError("an exchange did not fail with \"invalid URL\"");
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_FailedSetupRound)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
