// Fetches one URL and waits for its outcome.
//
//   orv_example_fetch_one http://127.0.0.1:8080/index.html > body.out
//
// The body goes to stdout, a summary to stderr.
#include <orv/transport.hpp>

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

namespace ot = orv::transport;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " URL\n";
    return 2;
  }

  // Callbacks run on the engine's I/O thread. `body` is read only after
  // join(), which returns once the last callback has run.
  std::string body;

  ot::Transport transport;  // its own event loop and I/O thread

  ot::HttpRequest request;
  request.url = argv[1];
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);

  ot::Callbacks callbacks;
  callbacks.on_body = [&body](std::string_view piece) {
    body.append(piece);
    return true;  // keep going; false would pause the exchange
  };

  ot::Operation op = transport.start(std::move(request), std::move(callbacks));
  const ot::Result result = op.join();

  if (result.status != ot::Status::ok) {
    // Failures are values, never exceptions: a status, a kind, a message.
    std::cerr << "failed: " << result.message << "\n";
    return 1;
  }
  std::cout << body;
  std::cerr << "HTTP " << result.http_status << ", " << body.size() << " bytes in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(result.elapsed).count()
            << " ms\n";
  return 0;
}
