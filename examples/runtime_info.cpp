// Starts and stops a Transport and prints what the linked libcurl offers.
#include <orv/transport.hpp>

#include <iostream>

int main() {
  // The transport is constructed only to query it, and it stays alive until main returns.
  orv::transport::Transport transport;
  const orv::transport::RuntimeInfo info = transport.runtime_info();
  // The first line comes from a compile-time macro; the others are read at run time, and an empty
  // TLS version prints as "(none)".
  std::cout << "orv_transport " << ORV_TRANSPORT_VERSION_STRING << "\n"
            << "libcurl      " << info.curl_version << "\n"
            << "TLS          " << (info.ssl_version.empty() ? "(none)" : info.ssl_version) << "\n"
            << "HTTP/2       " << (info.http2 ? "yes" : "no") << "\n"
            << "HTTP/3       " << (info.http3 ? "yes" : "no") << "\n"
            << "async DNS    " << (info.async_dns ? "yes" : "no") << "\n"
            << "I/O threads  " << transport.io_threads() << "\n";
  // Missing features never change the exit status.
  return 0;
}
