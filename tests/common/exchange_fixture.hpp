#pragma once

// Runs one exchange to completion and keeps what the host saw.

#include <orv/transport.hpp>

#include "common/test_process.hpp"
#include "common/test_servers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

namespace orv_test {

struct Outcome {
  orv::transport::Result result;
  std::vector<orv::transport::ResponseHead> heads;
  std::string body;
  int completions = 0;
};

inline Outcome run(orv::transport::Transport& t, orv::transport::HttpRequest req) {
  Outcome out;
  orv::transport::Callbacks cbs;
  cbs.on_head = [&out](const orv::transport::ResponseHead& h) { out.heads.push_back(h); };
  cbs.on_body = [&out](std::string_view chunk) {
    out.body.append(chunk);
    return true;
  };
  cbs.on_complete = [&out](const orv::transport::Result&) { ++out.completions; };
  out.result = t.start(std::move(req), std::move(cbs)).join();
  return out;
}

inline orv::transport::HttpRequest request(std::string url, std::string method = "GET") {
  orv::transport::HttpRequest r;
  r.url = std::move(url);
  r.method = std::move(method);
  r.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  return r;
}

inline const TestServers& servers() { return TestServers::get(); }

// HTTPS tests name the server by a host name its certificate holds: given a
// CA file, Schannel compares only the certificate's DNS names with the host,
// never its addresses. Tests whose point is an address literal use that.
inline constexpr std::string_view kTlsHost = "localhost";

// A tag no other request to the shared servers carries, in this program or
// any other of the run. Process ids alone repeat (wine hands out the same
// few to programs that follow each other), hence the random part.
inline std::string unique_tag(const char* prefix) {
  static const std::string program =
      std::to_string(process_id()) + "." + std::to_string(std::random_device{}());
  static std::atomic<int> counter{0};
  return std::string(prefix) + "-" + program + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace orv_test
