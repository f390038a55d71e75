// The guard that lets a request go out only once: libcurl asks before every
// send attempt, and a second attempt is refused.
#include "exchange/operation_state.hpp"

namespace orv::transport {

int OperationState::prereq_cb(void* clientp, char*, char*, int, int) {
  OperationState& op = *static_cast<OperationState*>(clientp);
  ++op.attempts;
  if (op.attempts > 1) {
    // libcurl wants to send the same request again (say, after a reused
    // connection turned out to be closed): the request goes out only once.
    op.retry_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // libcurl loads the resolve entries before it connects: the share now
  // holds this exchange's entry.
  if (op.resolve_loaded != nullptr) *op.resolve_loaded = true;
  long connects = 1;  // a failing query counts as a new connection
  curl_easy_getinfo(op.easy, CURLINFO_NUM_CONNECTS, &connects);
  op.reused_connection = connects == 0;
  return CURL_PREREQFUNC_OK;
}

}  // namespace orv::transport
