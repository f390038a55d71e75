// Response heads fed line by line, as libcurl delivers them, and the body
// framing decided from the final head.
#include "exchange/head_parser.hpp"
#include "exchange/operation_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ot = orv::transport;

namespace {

// Drives one OperationState through its static libcurl callbacks the way libcurl would. It records
// how many heads on_head saw, the last head seen, and the body bytes that reached on_body.
struct Feeder {
  // limit is the head byte limit handed to OperationState, one mebibyte (1 << 20) by default.
  // method is set on the request because framing depends on it. takes_head false leaves on_head
  // empty, to check that framing comes out the same without it.
  explicit Feeder(std::uint64_t limit = 1 << 20, std::string method = "GET",
                  bool takes_head = true) {
    ot::HttpRequest req;
    req.method = std::move(method);
    ot::Callbacks cbs;
    if (takes_head) {
      // The lambdas capture this, so a Feeder must stay where it was built for as long as op may
      // still call them.
      cbs.on_head = [this](const ot::ResponseHead& h) {
        ++heads;
        seen = h;
      };
    }
    cbs.on_body = [this](std::string_view chunk) {
      body.append(chunk);
      return true;
    };
    // An empty weak_ptr gives the state no transport core; these tests only drive its callbacks.
    op = std::make_unique<ot::OperationState>(std::weak_ptr<ot::TransportCore>{}, std::move(req),
                                              std::move(cbs), limit);
  }
  // Returns what the callback returned to libcurl.
  std::size_t line(std::string text) {
    // header_cb takes libcurl's size and nitems pair. With size 1, nitems is the byte count, and a
    // return other than text.size() is how the state refuses the line.
    return ot::OperationState::header_cb(text.data(), 1, text.size(), op.get());
  }
  // Stops at the first line the state does not fully accept. A false result means some line was
  // refused and the lines after it were never fed.
  bool lines(const std::vector<std::string>& all) {
    for (const std::string& l : all) {
      if (line(l) != l.size()) return false;
    }
    return true;
  }
  // Feeds the complete lines of raw bytes, each ending at LF, as libcurl
  // does; a last line without its LF is never delivered.
  bool raw(std::string_view bytes) {
    // Each pass hands one line, including its LF, to line() and drops it from the front. Bytes
    // after the last LF stay unfed, which is how a head cut mid-line is simulated. For "A\nB" the
    // only call gets "A\n".
    for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos;) {
      if (line(std::string(bytes.substr(0, end + 1))) != end + 1) return false;
      bytes.remove_prefix(end + 1);
    }
    return true;
  }
  std::size_t body_bytes(std::string text) {
    // write_cb uses the same calling convention. The body tests compare its return with the byte
    // count offered or with CURL_WRITEFUNC_ERROR.
    return ot::OperationState::write_cb(text.data(), 1, text.size(), op.get());
  }

  std::unique_ptr<ot::OperationState> op;
  int heads = 0;
  ot::ResponseHead seen;
  std::string body;
};

// Interim 1xx heads, including a 103 with a header of its own, reach neither on_head nor the final
// header list. Only the 200 is delivered, carrying only its own content-length line.
TEST(HeadParser, InterimHeadsAreDroppedAndTheFinalHeadDelivered) {
  Feeder f;
  ASSERT_TRUE(f.lines({"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n",
                       "Link: </a>; rel=preload\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                       "Content-Length: 3\r\n", "\r\n"}));
  EXPECT_EQ(1, f.heads);
  EXPECT_EQ(200, f.seen.status);
  EXPECT_EQ(ot::HttpVersion::http1_1, f.seen.version);
  EXPECT_EQ(ot::BodyFraming::content_length, f.seen.framing);
  ASSERT_EQ(1u, f.seen.headers.size());
  EXPECT_EQ("content-length", f.seen.headers[0].name);
  EXPECT_TRUE(f.op->head_done);
  EXPECT_TRUE(f.op->response_started);
  // Trailers after the body are neither parsed nor counted.
  const std::uint64_t counted = f.op->head_bytes;
  // "X-Trail: 1\r\n" is 12 bytes. After the final head it must be accepted in full while leaving
  // both head_bytes and the header list unchanged.
  EXPECT_EQ(12u, f.line("X-Trail: 1\r\n"));
  EXPECT_EQ(counted, f.op->head_bytes);
  EXPECT_EQ(1u, f.op->head.headers.size());
}

// The status is read from the token after the first run of blanks. The version comes only from an
// exact match of the first token. A status below 200 counts as interim, so its head is never
// delivered.
TEST(HeadParser, StatusCodesFromTheSecondToken) {
  struct Case {
    const char* status_line;
    int status;
    ot::HttpVersion version;
    bool delivered;
  };
  // "2000" yields 200, so at most three leading digits are taken. "2xx" stops at the first
  // non-digit and gives 2, which is below 200 and therefore interim. "HTTP/2.0" is not a known
  // version text, so the version stays none while the 200 is still delivered.
  const Case cases[] = {
      {"HTTP/1.1 404\r\n", 404, ot::HttpVersion::http1_1, true},
      {"HTTP/1.0 2000 Big\r\n", 200, ot::HttpVersion::http1_0, true},
      {"HTTP/2 200\r\n", 200, ot::HttpVersion::http2, true},
      {"HTTP/3 204\r\n", 204, ot::HttpVersion::http3, true},
      {"HTTP/2.0 200 OK\r\n", 200, ot::HttpVersion::none, true},
      {"HTTP/1.1 \t 201 Created\r\n", 201, ot::HttpVersion::http1_1, true},
      {"HTTP/1.1 2xx\r\n", 2, ot::HttpVersion::http1_1, false},  // 2 < 200: interim
      {"HTTP/1.1 abc\r\n", 0, ot::HttpVersion::http1_1, false},
      {"HTTP/1.1\r\n", 0, ot::HttpVersion::http1_1, false},
      // The prefix in any letter case, as libcurl takes it; the version
      // token is not one of the version texts.
      {"http/1.1 200 OK\r\n", 200, ot::HttpVersion::none, true},
      {"Http/1.0 404\n", 404, ot::HttpVersion::none, true},
      {"hTTP/1.1 101 Switching Protocols\r\n", 101, ot::HttpVersion::none, false},
  };
  // A fresh Feeder per row keeps one row's head from affecting the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    Feeder f;
    ASSERT_TRUE(f.lines({c.status_line, "\r\n"}));
    EXPECT_EQ(c.status, f.op->head.status);
    EXPECT_EQ(c.version, f.op->head.version);
    EXPECT_EQ(c.delivered ? 1 : 0, f.heads);
    // A head is marked done exactly when it is delivered, so an interim or unparsable status
    // leaves head_done false.
    EXPECT_EQ(c.delivered, f.op->head_done);
  }
}

// Names are lower-cased and trimmed before the colon, and values are trimmed at both ends. Only
// the first colon splits a line, so the URL keeps its own colons. A line without a colon is
// skipped, and a continuation that comes before any header is dropped.
TEST(HeadParser, HeaderNamesValuesAndFolding) {
  Feeder f;
  ASSERT_TRUE(f.lines({"HTTP/1.1 200 OK\r\n", " folded before any header\r\n",
                       "X-Name  :   spaced value  \r\n", "X-Fold: 1\r\n", "\tmore text \r\n",
                       "X-Empty:\r\n", " continuation\r\n", "no colon here\r\n",
                       "X-Url: http://a:b/c\r\n", "\r\n"}));
  // A continuation is joined to the value before it with one space, as in "1 more text". When that
  // value is empty, as for X-Empty, the continuation becomes the whole value with no leading
  // space.
  const std::vector<ot::Header> expected = {
      {"x-name", "spaced value"},
      {"x-fold", "1 more text"},
      {"x-empty", "continuation"},
      {"x-url", "http://a:b/c"},
  };
  ASSERT_EQ(expected.size(), f.seen.headers.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].name, f.seen.headers[i].name);
    EXPECT_EQ(expected[i].value, f.seen.headers[i].value);
  }
}

// Only a bare line end closes a head; a line that starts with a blank is a
// continuation even with nothing else on it. Each head is also cut after
// every byte: it must complete once, at its real end, and no sooner.
TEST(HeadParser, OnlyABareLineEndEndsAHead) {
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::pair<std::string, std::string>> headers;
    ot::BodyFraming framing;
  };
  // Lines such as "\t\r\n", " \t \r\r\n" or "\r\r\n" are not bare line ends, so the head continues
  // past them. Where no length follows, or two lengths differ (5 and 6), the framing falls back to
  // close_delimited.
  const Case cases[] = {
      {"a tab alone",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n\t\r\nContent-Length: 5\r\n\r\n",
       {{"x-a", "1"}, {"content-length", "5"}},
       ot::BodyFraming::content_length},
      {"a space alone, LF line ends",
       "HTTP/1.1 200 OK\nX-A: 1\n \nContent-Length: 5\n\n",
       {{"x-a", "1"}, {"content-length", "5"}},
       ot::BodyFraming::content_length},
      {"blanks and a CR",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n \t \r\r\nContent-Length: 5\r\n\r\n",
       {{"x-a", "1"}, {"content-length", "5"}},
       ot::BodyFraming::content_length},
      {"an empty fold adds nothing, a later one does",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n\t\r\n more\r\n\r\n",
       {{"x-a", "1 more"}},
       ot::BodyFraming::close_delimited},
      {"a blank fold between two different lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\t\r\nContent-Length: 6\r\n\r\n",
       {{"content-length", "5"}, {"content-length", "6"}},
       ot::BodyFraming::close_delimited},
      {"CR CR LF is not a line end of its own",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\r\nContent-Length: 5\r\n\r\n",
       {{"x-a", "1"}, {"content-length", "5"}},
       ot::BodyFraming::content_length},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every proper prefix is fed, cut after each byte. Because raw drops an unfinished last line,
    // a prefix that stops inside the final bare line must not complete the head.
    for (std::size_t cut = 0; cut < c.head.size(); ++cut) {
      Feeder part;
      ASSERT_TRUE(part.raw(std::string_view(c.head).substr(0, cut)));
      EXPECT_EQ(0, part.heads) << "cut after " << cut << " bytes";
    }
    Feeder whole;
    ASSERT_TRUE(whole.raw(c.head));
    EXPECT_EQ(1, whole.heads);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const ot::Header& h : whole.seen.headers) headers.emplace_back(h.name, h.value);
    EXPECT_EQ(c.headers, headers);
    EXPECT_EQ(c.framing, whole.seen.framing);
    // Every line up to the real end counts against the limit.
    Feeder under(c.head.size() - 1);
    EXPECT_FALSE(under.raw(c.head));
    EXPECT_TRUE(under.op->head_too_large);
    EXPECT_EQ(0, under.heads);
  }
}

// Body bytes that arrive before any final head are refused with CURL_WRITEFUNC_ERROR, set
// body_before_head, and never reach on_body. This covers no head at all, bytes after a 101 whose
// head is not delivered, and bytes in the middle of a head.
TEST(HeadParser, BodyBytesBeforeTheFinalHeadAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no head at all", {}},
      {"after a 101", {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: x\r\n", "\r\n"}},
      {"after a lower-case 101", {"http/1.1 101 Switching Protocols\r\n", "\r\n"}},
      {"inside a head", {"HTTP/1.1 200 OK\r\n", "X-A: 1\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder f;
    ASSERT_TRUE(f.lines(c.lines));
    EXPECT_EQ(0u, f.body_bytes(""));  // nothing offered, nothing refused
    EXPECT_FALSE(f.op->body_before_head);
    EXPECT_EQ(CURL_WRITEFUNC_ERROR, f.body_bytes("upgraded bytes"));
    EXPECT_TRUE(f.op->body_before_head);
    EXPECT_EQ("", f.body);
    EXPECT_EQ(0, f.heads);
  }
  // Once a final 200 head is complete, write_cb passes the chunk on and reports all five bytes as
  // taken.
  Feeder f;
  ASSERT_TRUE(f.lines({"HTTP/1.1 200 OK\r\n", "\r\n"}));
  EXPECT_EQ(5u, f.body_bytes("hello"));
  EXPECT_EQ("hello", f.body);
  EXPECT_FALSE(f.op->body_before_head);
}

// A status line in the middle of a head discards what was gathered so far. Only the 201 and its
// X-B header are delivered.
TEST(HeadParser, ANewStatusLineStartsOver) {
  Feeder f;
  ASSERT_TRUE(f.lines(
      {"HTTP/1.1 200 OK\r\n", "X-A: 1\r\n", "HTTP/1.1 201 Created\r\n", "X-B: 2\r\n", "\r\n"}));
  EXPECT_EQ(201, f.seen.status);
  ASSERT_EQ(1u, f.seen.headers.size());
  EXPECT_EQ("x-b", f.seen.headers[0].name);
}

// The limit covers interim heads too. The 100 Continue head counts, so a limit equal to the sum of
// all line lengths passes and one byte less fails.
TEST(HeadParser, SizeLimitCountsEveryByteOfEveryHead) {
  const std::vector<std::string> lines = {"HTTP/1.1 100 Continue\r\n", "\r\n",
                                          "HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "\r\n"};
  // The line lengths are 23 + 2 + 17 + 19 + 2, giving a total of 63.
  const std::size_t total =
      std::accumulate(lines.begin(), lines.end(), std::size_t{0},
                      [](std::size_t n, const std::string& l) { return n + l.size(); });
  {
    Feeder exact(total);
    EXPECT_TRUE(exact.lines(lines));
    EXPECT_FALSE(exact.op->head_too_large);
    EXPECT_EQ(1, exact.heads);
  }
  {
    Feeder under(total - 1);
    EXPECT_FALSE(under.lines(lines));  // the blank line of the final head is refused
    EXPECT_TRUE(under.op->head_too_large);
    EXPECT_EQ(0, under.heads);
  }
  {
    // A zero limit refuses even the first line, returning 0, which libcurl takes as an error.
    Feeder zero(0);
    EXPECT_EQ(0u, zero.line("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(zero.op->head_too_large);
  }
}

// When on_head throws, the blank line that triggered it gets 0 back and callback_threw is
// recorded. head_done is still set, because the head was complete before the callback ran.
TEST(HeadParser, ThrowingOnHeadRefusesTheLineButCountsTheHead) {
  ot::HttpRequest req;
  ot::Callbacks cbs;
  cbs.on_head = [](const ot::ResponseHead&) { throw std::runtime_error("host failure"); };
  // A limit of 1024 leaves room for both lines, so the only cause left for the refusal is the
  // throw.
  ot::OperationState op(std::weak_ptr<ot::TransportCore>{}, std::move(req), std::move(cbs), 1024);
  std::string status = "HTTP/1.1 200 OK\r\n";
  std::string blank = "\r\n";
  EXPECT_EQ(status.size(), ot::OperationState::header_cb(status.data(), 1, status.size(), &op));
  EXPECT_EQ(0u, ot::OperationState::header_cb(blank.data(), 1, blank.size(), &op));
  EXPECT_TRUE(op.callback_threw);
  EXPECT_TRUE(op.head_done);
}

// The method is matched in any letter case, as the lower-case "head" shows. Over HTTP/1.1 a HEAD
// reply has no body whatever its length; over HTTP/2 its framing is protocol_framed.
TEST(HeadParser, HeadRequestsHaveNoBodyExceptOverHttp2) {
  Feeder h1(1 << 20, "head");
  ASSERT_TRUE(h1.lines({"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "\r\n"}));
  EXPECT_EQ(ot::BodyFraming::none, h1.seen.framing);
  Feeder h2(1 << 20, "HEAD");
  ASSERT_TRUE(h2.lines({"HTTP/2 200\r\n", "content-length: 10\r\n", "\r\n"}));
  EXPECT_EQ(ot::BodyFraming::protocol_framed, h2.seen.framing);
}

// A host without on_head gets the same framing: the lines that decide it,
// continuations included, are read the same way, and a continuation of
// any other line never reaches them.
TEST(Framing, TheSameWhetherOrNotTheHostTakesTheHead) {
  using F = ot::BodyFraming;
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // between the status line and the blank line
    F expected;
  };
  // A continuation joins the last header that had a colon. " 4" after Content-Length turns "3"
  // into an invalid length even when a colon-less line sits between them. After X-A, the same
  // continuation belongs to X-A, leaving the length or the codings untouched. Names match in any
  // letter case, even with a blank before the colon.
  const Case cases[] = {
      {"a length among other lines",
       {"Server: x\r\n", "Content-Length: 3\r\n", "Date: today\r\n"},
       F::content_length},
      {"a length continued", {"Content-Length: 3\r\n", " 4\r\n"}, F::close_delimited},
      {"another line continued after the length",
       {"Content-Length: 3\r\n", "X-A: 1\r\n", " 4\r\n"},
       F::content_length},
      {"a length after a line without a colon",
       {"Content-Length: 3\r\n", "junk\r\n", " 4\r\n"},
       F::close_delimited},
      {"codings continued", {"Transfer-Encoding: gzip,\r\n", "\tchunked\r\n"}, F::chunked},
      {"another line continued after the codings",
       {"TRANSFER-encoding : gzip\r\n", "X-A: 1\r\n", " chunked\r\n"},
       F::close_delimited},
      {"a name in any letter case", {"content-LENGTH: 3\r\n"}, F::content_length},
      {"a longer name is another line", {"Content-Length-X: 3\r\n"}, F::close_delimited},
  };
  for (const Case& c : cases) {
    // Each row runs twice, with and without on_head, and both runs must end with the same framing.
    for (const bool takes_head : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (takes_head ? ", with on_head" : ", without on_head"));
      Feeder f(1 << 20, "GET", takes_head);
      ASSERT_TRUE(f.lines({"HTTP/1.1 200 OK\r\n"}));
      ASSERT_TRUE(f.lines(c.lines));
      ASSERT_TRUE(f.lines({"\r\n"}));
      EXPECT_TRUE(f.op->head_done);
      EXPECT_EQ(c.expected, f.op->head.framing);
    }
  }
}

// classify_framing is called on a head built directly. A length must be one to eighteen plain
// digits, identical byte for byte across headers and comma lists. chunked as the last coding wins
// over a length, while chunked followed by another coding makes the body close-delimited. 204 and
// 304 have no body.
TEST(Framing, TransferEncodingAndContentLengthRules) {
  using F = ot::BodyFraming;
  struct Case {
    const char* name;
    int status;
    std::vector<ot::Header> headers;
    F expected;
  };
  const Case cases[] = {
      {"one length", 200, {{"content-length", "10"}}, F::content_length},
      {"two equal lengths",
       200,
       {{"content-length", "10"}, {"content-length", "10"}},
       F::content_length},
      {"two different lengths",
       200,
       {{"content-length", "10"}, {"content-length", "11"}},
       F::close_delimited},
      {"a list of equal lengths", 200, {{"content-length", "10, 10"}}, F::content_length},
      {"a list with an empty element", 200, {{"content-length", "10,,10"}}, F::close_delimited},
      {"a trailing comma", 200, {{"content-length", "10,"}}, F::close_delimited},
      {"18 digits", 200, {{"content-length", "123456789012345678"}}, F::content_length},
      {"19 digits", 200, {{"content-length", "1234567890123456789"}}, F::close_delimited},
      {"a sign", 200, {{"content-length", "+10"}}, F::close_delimited},
      {"leading zero differs byte for byte",
       200,
       {{"content-length", "10"}, {"content-length", "010"}},
       F::close_delimited},
      {"no length at all", 200, {}, F::close_delimited},
      {"chunked", 200, {{"transfer-encoding", "chunked"}}, F::chunked},
      {"gzip, chunked in one header", 200, {{"transfer-encoding", "gzip, Chunked"}}, F::chunked},
      {"gzip then chunked in two headers",
       200,
       {{"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}},
       F::chunked},
      {"chunked then gzip beats a valid length",
       200,
       {{"transfer-encoding", "chunked, gzip"}, {"content-length", "10"}},
       F::close_delimited},
      {"chunked with a length",
       200,
       {{"content-length", "10"}, {"transfer-encoding", "chunked"}},
       F::chunked},
      {"204", 204, {{"content-length", "10"}}, F::none},
      {"304", 304, {{"transfer-encoding", "chunked"}}, F::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ot::ResponseHead head;
    head.status = c.status;
    head.version = ot::HttpVersion::http1_1;
    head.headers = c.headers;
    EXPECT_EQ(c.expected, ot::classify_framing(head, false));
  }
}

}  // namespace
