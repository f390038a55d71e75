// Runs many exchanges at once on one Transport and collects their outcomes
// through callbacks instead of waiting on each handle.
//
//   orv_example_many_exchanges 50 http://127.0.0.1:8080/a http://127.0.0.1:8080/b
//
// Starts COUNT exchanges, taking the URLs in turn, and prints one line per
// exchange as it ends, then a summary. Exits 0 when every one ended ok.
#include <orv/transport.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ot = orv::transport;

namespace {

// What the callbacks share with main(). Callbacks of one Transport never
// run at the same time, but main() reads this from another thread, hence
// the lock.
struct Tally {
  std::mutex mu;
  std::condition_variable all_done;
  int remaining = 0;
  int ok = 0;
  std::uint64_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc >= 3 ? std::atoi(argv[1]) : 0;
  if (count <= 0) {
    std::cerr << "usage: " << argv[0] << " COUNT URL...\n";
    return 2;
  }
  const std::vector<std::string> urls(argv + 2, argv + argc);

  Tally tally;  // declared first: it must outlive the engine's callbacks
  tally.remaining = count;

  ot::TransportOptions options;
  options.max_host_connections = 8;  // beyond this, exchanges queue for a connection
  ot::Transport transport(std::move(options));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

  for (int i = 0; i < count; ++i) {
    ot::HttpRequest request;
    request.url = urls[static_cast<std::size_t>(i) % urls.size()];
    request.deadline = deadline;

    // Per-exchange state lives in the callbacks themselves; the engine
    // releases them after on_complete.
    auto received = std::make_shared<std::uint64_t>(0);
    ot::Callbacks callbacks;
    callbacks.on_head = [i](const ot::ResponseHead& head) {
      if (head.status >= 400) std::cerr << "#" << i << ": HTTP " << head.status << "\n";
    };
    callbacks.on_body = [received](std::string_view piece) {
      *received += piece.size();
      return true;
    };
    callbacks.on_complete = [&tally, received, i](const ot::Result& r) {
      std::lock_guard lock(tally.mu);
      std::cout << "#" << i << ": " << (r.status == ot::Status::ok ? "ok" : r.message) << ", "
                << *received << " bytes\n";
      if (r.status == ot::Status::ok) ++tally.ok;
      tally.bytes += *received;
      if (--tally.remaining == 0) tally.all_done.notify_one();
    };

    // No join: the exchange runs on without a handle and reports through
    // on_complete.
    transport.start(std::move(request), std::move(callbacks)).detach();
  }

  std::unique_lock lock(tally.mu);
  tally.all_done.wait(lock, [&] { return tally.remaining == 0; });
  std::cout << count << " exchanges: " << tally.ok << " ok, " << tally.bytes << " bytes\n";
  return tally.ok == count ? 0 : 1;
}
