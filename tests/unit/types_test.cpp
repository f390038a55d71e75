// The public records: fixed enumerator values, one-byte enums, and defaults
// that make a default-built value usable.
#include <orv/transport.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <type_traits>

namespace ot = orv::transport;

namespace {

// Requires both a size of one and uint8_t as the underlying type; size alone would also accept a
// signed char base.
template <typename E>
constexpr bool one_byte_enum =
    sizeof(E) == 1 && std::is_same_v<std::underlying_type_t<E>, std::uint8_t>;

static_assert(one_byte_enum<ot::Status>);
static_assert(one_byte_enum<ot::FailureKind>);
static_assert(one_byte_enum<ot::VersionPolicy>);
static_assert(one_byte_enum<ot::HttpVersion>);
static_assert(one_byte_enum<ot::BodyFraming>);
static_assert(one_byte_enum<ot::AttemptStage>);

// Each check pins one enumerator's number, so inserting or reordering enumerators before it fails
// the test.
TEST(Types, EnumeratorValuesAreFixed) {
  EXPECT_EQ(3, static_cast<int>(ot::Status::failed));
  EXPECT_EQ(2, static_cast<int>(ot::Status::deadline_exceeded));
  EXPECT_EQ(8, static_cast<int>(ot::FailureKind::attempt_refused));
  EXPECT_EQ(12, static_cast<int>(ot::FailureKind::other));
  EXPECT_EQ(4, static_cast<int>(ot::VersionPolicy::http3_only));
  EXPECT_EQ(4, static_cast<int>(ot::HttpVersion::http3));
  EXPECT_EQ(4, static_cast<int>(ot::BodyFraming::protocol_framed));
  EXPECT_EQ(4, static_cast<int>(ot::AttemptStage::response_started));
}

TEST(Types, DefaultResultIsFailedWithNoKind) {
  const ot::Result r;
  // A Result nobody filled reads as failed, not ok, while its failure kind stays none.
  EXPECT_EQ(ot::Status::failed, r.status);
  EXPECT_EQ(ot::FailureKind::none, r.failure);
  EXPECT_EQ(0, r.http_status);
  EXPECT_EQ(CURLE_OK, r.curl_code);
  EXPECT_TRUE(r.message.empty());
  EXPECT_EQ(ot::AttemptStage::none, r.attempt.stage);
  EXPECT_EQ(0u, r.attempt.extra_attempts);
  EXPECT_EQ(std::chrono::nanoseconds{0}, r.elapsed);
}

TEST(Types, DefaultRequestAndOptionsAreUsable) {
  const ot::HttpRequest req;
  EXPECT_EQ("GET", req.method);
  // The deadline defaults to the largest time point, so a default request never reaches it.
  EXPECT_EQ(std::chrono::steady_clock::time_point::max(), req.deadline);
  EXPECT_EQ(ot::VersionPolicy::automatic, req.http_version);

  const ot::TransportOptions opt;
  EXPECT_EQ(1u, opt.io_threads);
  EXPECT_EQ(0, opt.max_host_connections);
  EXPECT_EQ(0u, opt.connection_cache_size);
  EXPECT_EQ(256u * 1024u, opt.max_header_bytes);
  EXPECT_EQ(2u, opt.resolver_threads);
  EXPECT_EQ(60, opt.dns_ttl_seconds);
  // No custom resolver is set by default; the function is empty.
  EXPECT_FALSE(static_cast<bool>(opt.resolver));
}

TEST(Types, MovedRequestLeavesStringsEmpty) {
  ot::HttpRequest a;
  a.method = "POST";
  a.url = "http://127.0.0.1/";
  a.headers = {{"x", "y"}};
  a.body = "body";
  // Pins that moving leaves the source's url and headers empty, which std::string and the standard
  // containers do not promise in general.
  ot::HttpRequest b = std::move(a);
  EXPECT_EQ("POST", b.method);
  EXPECT_EQ(1u, b.headers.size());
  EXPECT_TRUE(a.url.empty());      // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(a.headers.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
