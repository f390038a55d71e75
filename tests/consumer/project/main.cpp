// A program outside the library's tree, built against the installed package
// (CMake and pkg-config) and against the source tree (FetchContent).
#include <orv/transport.hpp>

#include <iostream>

int main() {
  orv::transport::Transport transport;
  orv::transport::HttpRequest request;
  request.url = "not a url";
  const orv::transport::Result result = transport.start(request).join();
  std::cout << "libcurl " << transport.runtime_info().curl_version << ": " << result.message
            << "\n";
  return result.message == "invalid URL" ? 0 : 1;
}
