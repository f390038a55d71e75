// What libcurl sends for each form a URL can take: the request line and
// the Host and Authorization lines, as the scripted server received them.
#include "common/exchange_fixture.hpp"

#include <string>
#include <vector>

namespace ot = orv::transport;
using orv_test::request;
using orv_test::run;
using orv_test::servers;

namespace {

TEST(UrlForms, RequestLineAndHostAsSent) {
  ot::TransportOptions opts;
  opts.resolver = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
  ot::Transport t(std::move(opts));
  const std::string port = std::to_string(servers().scripted_port);
  struct Case {
    std::string url;
    std::string request_line;
    std::vector<std::string> lines;  // each must be in the head
  };
  const std::string ip_host = "Host: 127.0.0.1:" + port;
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/echo?q=a%20b&r=%2F",
       "GET /echo?q=a%20b&r=%2F HTTP/1.1",
       {ip_host}},
      // Dot segments are removed and the fragment never goes out.
      {"http://127.0.0.1:" + port + "/x/y/../.././echo?q#frag", "GET /echo?q HTTP/1.1", {ip_host}},
      {"HTTP://127.0.0.1:" + port + "/echo", "GET /echo HTTP/1.1", {ip_host}},
      // Short and percent-encoded IPv4 forms are normalised.
      {"http://127.1:" + port + "/echo", "GET /echo HTTP/1.1", {ip_host}},
      {"http://%31%32%37.0.0.1:" + port + "/echo", "GET /echo HTTP/1.1", {ip_host}},
      // A name keeps its letter case on the wire.
      {"http://Named.Test:" + port + "/echo", "GET /echo HTTP/1.1", {"Host: Named.Test:" + port}},
      // Credentials in the URL become basic authentication, decoded first.
      {"http://us%65r:pa%3Ass@127.0.0.1:" + port + "/echo",
       "GET /echo HTTP/1.1",
       {ip_host, "Authorization: Basic dXNlcjpwYTpzcw=="}},
  };
  // Each URL twice in a row: the second exchange takes the URL as the
  // first one parsed it, and the next URL must not.
  for (const Case& c : cases) {
    for (const char* exchange : {"first", "second"}) {
      SCOPED_TRACE(c.url + " (" + exchange + ")");
      const orv_test::Outcome o = run(t, request(c.url));
      EXPECT_EQ(ot::Status::ok, o.result.status) << o.result.message;
      EXPECT_EQ(200, o.result.http_status);
      const std::string head = o.body.substr(0, o.body.find("\r\n\r\n") + 2);
      EXPECT_EQ(0u, head.rfind(c.request_line + "\r\n", 0)) << head;
      for (const std::string& line : c.lines) {
        EXPECT_NE(std::string::npos, head.find("\r\n" + line + "\r\n")) << line << " in\n" << head;
      }
    }
  }
}

}  // namespace
