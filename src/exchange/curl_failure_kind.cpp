/*
 * Maps a libcurl code other than CURLE_OK, plus the flags the exchange's callbacks left, to a
 * FailureKind. Codes whose meaning depends on how far the response got consult the flags, and
 * unlisted codes become other.
 */
#include "exchange/curl_failure_kind.hpp"

namespace orv::transport {

FailureKind failure_kind_for(CURLcode code, const EndFlags& flags) noexcept {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
      return FailureKind::protocol;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return FailureKind::resolve;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::connect;
    case CURLE_PARTIAL_FILE:
      return FailureKind::truncated;
    case CURLE_WRITE_ERROR:
      // header_cb returns 0 when the head limit is passed, which libcurl reports as a write error.
      // A throwing callback is checked first, then the head limit; otherwise it is a receive
      // failure.
      if (flags.callback_threw) return FailureKind::callback_failed;
      if (flags.head_too_large) return FailureKind::head_too_large;
      return FailureKind::receive;
    case CURLE_OUT_OF_MEMORY:
      // libcurl reports an oversized head this way too.
      return (flags.in_head && !flags.head_done) ? FailureKind::head_too_large : FailureKind::other;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return FailureKind::tls;
    case CURLE_ABORTED_BY_CALLBACK:
      // prereq_cb aborts a second send attempt, and libcurl reports that as
      // CURLE_ABORTED_BY_CALLBACK; any other abort is other.
      return flags.retry_refused ? FailureKind::attempt_refused : FailureKind::other;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
      // Once the final head reached the host, a cut stream means a truncated body; before that, it
      // is a receive failure.
      return flags.head_done ? FailureKind::truncated : FailureKind::receive;
    case CURLE_SEND_ERROR:
      return FailureKind::send;
    case CURLE_HTTP3:
      return flags.head_done ? FailureKind::truncated : FailureKind::protocol;
    case CURLE_QUIC_CONNECT_ERROR:
      return flags.head_done ? FailureKind::truncated : FailureKind::connect;
    default:
      return FailureKind::other;
  }
}

}  // namespace orv::transport
