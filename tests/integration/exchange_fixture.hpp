/*
 * Shared helpers for the integration tests: request builds a request with a sixty-second deadline,
 * run starts one exchange on a Transport and blocks in join, and unique_tag marks a request so its
 * server-side count can be read back later. run's callbacks write straight into one Outcome,
 * keeping every head in order, the body in arrival order and the number of completions, so a test
 * can compare what the host saw with the final Result.
 */
#pragma once

// Runs one exchange to completion and keeps what the host saw.

#include <orv/transport.hpp>

#include "support/test_servers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace orv_test {

// completions is kept apart from result so a test can check that on_complete ran exactly once, not
// merely that join returned.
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
  // A fixed deadline from now keeps a stalled exchange from hanging the test run.
  r.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  return r;
}

inline const TestServers& servers() { return TestServers::get(); }

// The process id plus a per-process counter keeps tags distinct across processes sharing the test
// servers and across calls within one process.
inline std::string unique_tag(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

}  // namespace orv_test
