// How every libcurl code a transfer can end with is classified, with the
// flags the callbacks leave behind.
#include "exchange/curl_failure_kind.hpp"

#include <gtest/gtest.h>

namespace ot = orv::transport;

namespace {

using K = ot::FailureKind;

// Each row pairs a libcurl result code with the flags the callbacks left on the operation and the
// kind that failure_kind_for must return. The flags decide only for codes whose meaning depends on
// how far the response got. For example, a receive error reads as receive, but once head_done is
// set it reads as truncated.
TEST(CurlFailureKind, EveryListedCodeAndItsFlags) {
  // A value-initialized EndFlags is the baseline. Each named set below turns on one or two of its
  // flags.
  const ot::EndFlags none{};
  ot::EndFlags head_done{};
  head_done.head_done = true;
  ot::EndFlags threw{};
  threw.callback_threw = true;
  threw.head_too_large = true;  // a throwing callback wins over the size limit
  ot::EndFlags too_large{};
  too_large.head_too_large = true;
  ot::EndFlags in_head{};
  in_head.in_head = true;
  // in_head_done copies in_head and adds head_done. The out-of-memory rows then show that running
  // out of memory counts as head_too_large only while the head is still being read, and as other
  // once it is done.
  ot::EndFlags in_head_done = in_head;
  in_head_done.head_done = true;
  ot::EndFlags refused{};
  refused.retry_refused = true;

  struct Case {
    CURLcode code;
    ot::EndFlags flags;
    K kind;
  };
  // The last two rows pass bare numeric codes that have no listed enumerator. They expect other
  // even with head_done set, so an unknown code never turns into truncated.
  const Case cases[] = {
      {CURLE_UNSUPPORTED_PROTOCOL, none, K::protocol},
      {CURLE_WEIRD_SERVER_REPLY, head_done, K::protocol},
      {CURLE_HTTP2, none, K::protocol},
      {CURLE_COULDNT_RESOLVE_PROXY, none, K::resolve},
      {CURLE_COULDNT_RESOLVE_HOST, none, K::resolve},
      {CURLE_COULDNT_CONNECT, none, K::connect},
      {CURLE_PARTIAL_FILE, none, K::truncated},
      {CURLE_PARTIAL_FILE, head_done, K::truncated},
      {CURLE_WRITE_ERROR, threw, K::callback_failed},
      {CURLE_WRITE_ERROR, too_large, K::head_too_large},
      {CURLE_WRITE_ERROR, none, K::receive},
      {CURLE_OUT_OF_MEMORY, in_head, K::head_too_large},
      {CURLE_OUT_OF_MEMORY, in_head_done, K::other},
      {CURLE_OUT_OF_MEMORY, none, K::other},
      {CURLE_SSL_CONNECT_ERROR, none, K::tls},
      {CURLE_SSL_CERTPROBLEM, none, K::tls},
      {CURLE_SSL_CIPHER, none, K::tls},
      {CURLE_PEER_FAILED_VERIFICATION, none, K::tls},
      {CURLE_SSL_CACERT_BADFILE, none, K::tls},
      {CURLE_SSL_ISSUER_ERROR, none, K::tls},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, none, K::tls},
      {CURLE_SSL_INVALIDCERTSTATUS, none, K::tls},
      {CURLE_ABORTED_BY_CALLBACK, refused, K::attempt_refused},
      {CURLE_ABORTED_BY_CALLBACK, none, K::other},
      {CURLE_GOT_NOTHING, none, K::receive},
      {CURLE_GOT_NOTHING, head_done, K::truncated},
      {CURLE_RECV_ERROR, none, K::receive},
      {CURLE_RECV_ERROR, head_done, K::truncated},
      {CURLE_HTTP2_STREAM, none, K::receive},
      {CURLE_HTTP2_STREAM, head_done, K::truncated},
      {CURLE_SEND_ERROR, none, K::send},
      {CURLE_HTTP3, none, K::protocol},
      {CURLE_HTTP3, head_done, K::truncated},
      {CURLE_QUIC_CONNECT_ERROR, none, K::connect},
      {CURLE_QUIC_CONNECT_ERROR, head_done, K::truncated},
      {CURLE_OPERATION_TIMEDOUT, none, K::other},
      {CURLE_FAILED_INIT, none, K::other},
      {CURLE_TOO_MANY_REDIRECTS, none, K::other},
      {static_cast<CURLcode>(97), none, K::other},
      {static_cast<CURLcode>(120), head_done, K::other},
  };
  // The failure message prints the numeric code and libcurl's own text for it, so a failing row
  // can be found in the table without counting rows.
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind, ot::failure_kind_for(c.code, c.flags))
        << "code " << static_cast<int>(c.code) << " (" << curl_easy_strerror(c.code) << ")";
  }
}

}  // namespace
