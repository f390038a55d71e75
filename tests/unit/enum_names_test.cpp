// The names `to_string` gives the public enumerations: hosts and orv-fetch's
// JSON print them, so each is pinned here, and a value outside its
// enumeration reads "unknown" instead of failing.
#include <orv/transport.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ot = orv::transport;

namespace {

// One row of the table: an enumeration picked by its name, a raw value to cast into it, and the
// exact text that to_string must give back.
struct Case {
  std::string_view enumeration;
  // Holds raw values, including ones past the last enumerator of the chosen enumeration, so the
  // unknown fallback can be reached.
  unsigned value;
  std::string_view name;
};

// The name of `value` of the enumeration named `enumeration`.
std::string_view NameOf(std::string_view enumeration, unsigned value) {
  // Dispatches on the enumeration's name to the matching to_string overload. The cast lets a value
  // with no enumerator reach to_string, which is how the unknown rows are exercised.
  if (enumeration == "Status") return ot::to_string(static_cast<ot::Status>(value));
  if (enumeration == "FailureKind") return ot::to_string(static_cast<ot::FailureKind>(value));
  if (enumeration == "VersionPolicy") return ot::to_string(static_cast<ot::VersionPolicy>(value));
  if (enumeration == "HttpVersion") return ot::to_string(static_cast<ot::HttpVersion>(value));
  if (enumeration == "BodyFraming") return ot::to_string(static_cast<ot::BodyFraming>(value));
  if (enumeration == "AttemptStage") return ot::to_string(static_cast<ot::AttemptStage>(value));
  if (enumeration == "SseError") return ot::to_string(static_cast<ot::SseError>(value));
  // ADD_FAILURE records a misspelled enumeration name without ending the test, so the remaining
  // rows are still checked.
  ADD_FAILURE() << "no enumeration " << enumeration;
  return {};
}

// Each enumeration is listed from zero with no gaps, followed by the value just past its last
// enumerator, which must read unknown. FailureKind and SseError also check a value far beyond
// their range.
TEST(EnumNames, EveryEnumeratorHasItsNameAndOthersAreUnknown) {
  const std::vector<Case> cases = {
      {"Status", 0, "ok"},
      {"Status", 1, "cancelled"},
      {"Status", 2, "deadline_exceeded"},
      {"Status", 3, "failed"},
      {"Status", 4, "unknown"},
      {"FailureKind", 0, "none"},
      {"FailureKind", 1, "resolve"},
      {"FailureKind", 2, "connect"},
      {"FailureKind", 3, "tls"},
      {"FailureKind", 4, "send"},
      {"FailureKind", 5, "receive"},
      {"FailureKind", 6, "truncated"},
      {"FailureKind", 7, "protocol"},
      {"FailureKind", 8, "attempt_refused"},
      {"FailureKind", 9, "head_too_large"},
      {"FailureKind", 10, "callback_failed"},
      {"FailureKind", 11, "usage"},
      {"FailureKind", 12, "other"},
      {"FailureKind", 13, "unknown"},
      {"FailureKind", 255, "unknown"},
      {"VersionPolicy", 0, "automatic"},
      {"VersionPolicy", 1, "http1_1"},
      {"VersionPolicy", 2, "http2_prior_knowledge"},
      {"VersionPolicy", 3, "prefer_http3"},
      {"VersionPolicy", 4, "http3_only"},
      {"VersionPolicy", 5, "unknown"},
      {"HttpVersion", 0, "none"},
      {"HttpVersion", 1, "http1_0"},
      {"HttpVersion", 2, "http1_1"},
      {"HttpVersion", 3, "http2"},
      {"HttpVersion", 4, "http3"},
      {"HttpVersion", 5, "unknown"},
      {"BodyFraming", 0, "none"},
      {"BodyFraming", 1, "content_length"},
      {"BodyFraming", 2, "chunked"},
      {"BodyFraming", 3, "close_delimited"},
      {"BodyFraming", 4, "protocol_framed"},
      {"BodyFraming", 5, "unknown"},
      {"AttemptStage", 0, "none"},
      {"AttemptStage", 1, "resolved"},
      {"AttemptStage", 2, "connected"},
      {"AttemptStage", 3, "request_started"},
      {"AttemptStage", 4, "response_started"},
      {"AttemptStage", 5, "unknown"},
      {"SseError", 0, "none"},
      {"SseError", 1, "limit_exceeded"},
      {"SseError", 2, "invalid_utf8"},
      {"SseError", 3, "misuse"},
      {"SseError", 4, "unknown"},
      {"SseError", 70000, "unknown"},
  };
  // The trace names both the enumeration and the raw value, so a failing row points at its exact
  // case.
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, NameOf(c.enumeration, c.value)) << c.enumeration << "(" << c.value << ")";
  }
}

}  // namespace
