// The event-stream framer: framing, limits, UTF-8 validation and the closed state.
//
// Every table case runs whole, byte by byte and cut in two at every position, and each run is
// checked twice: against the expected events and state, and step by step against the plain
// byte-at-a-time framer of tests/common, which the fast paths must match exactly.
#include <orv/transport/sse.hpp>

#include "common/sse_callback_plan.hpp"
#include "common/sse_reference_framer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ot = orv::transport;
using namespace std::string_literals;
using orv_test::SseReferenceFramer;
using ot::SseError;
using ot::SseFramer;
using ot::SseLimits;

namespace {

struct Event {
  std::string event;
  std::string data;
  std::string id;
  bool operator==(const Event&) const = default;
};

// gtest finds this overload by argument-dependent lookup and uses it in failure messages;
// PrintToString escapes the NUL, control and high bytes several cases carry, so the three fields
// stay readable.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{event=" << testing::PrintToString(e.event) << " data=" << testing::PrintToString(e.data)
      << " id=" << testing::PrintToString(e.id) << "}";
}

// The type cases expect when no event line set one, or an empty one did
// (empty_event_type_is_message). An empty id stands for an event with no last id.
Event Msg(std::string data, std::string id = "") {
  return {"message", std::move(data), std::move(id)};
}

// Aggregate initialization is positional, so the arguments must follow the member order of
// SseLimits: line, event, stream.
SseLimits Limits(std::uint64_t line, std::uint64_t event, std::uint64_t stream) {
  return SseLimits{line, event, stream};
}
// The largest value stands for no limit; the default stream limit equals it, as the defaults test
// checks.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// Each helper sets one limit and lifts the other two, so a case can reach only the limit it names.
SseLimits LineLimit(std::uint64_t n) { return Limits(n, kNoLimit, kNoLimit); }
SseLimits EventLimit(std::uint64_t n) { return Limits(kNoLimit, n, kNoLimit); }
SseLimits StreamLimit(std::uint64_t n) { return Limits(kNoLimit, kNoLimit, n); }

using Act = orv_test::SseAct;
using CallbackPlan = orv_test::SseCallbackPlan;
using Thrown = orv_test::SseThrown;

// Everything observable about one run: the result of every call, the state after it and every
// event delivered, in order.
struct Trace {
  // Comparing these strings also compares the order of calls and the state after each one, so a
  // framer that ends in the same place but closes one call earlier or later still differs. Lines
  // the callback plan writes land between them.
  std::vector<std::string> steps;  // One line per feed/finish: result and state after it.
  std::vector<Event> events;
  // Set if any feed let the plan's exception out; later feeds still run and are recorded.
  bool threw = false;
  // Kept apart from error_finished so an error raised only by finish, such as a stream cut inside
  // a character, can be told from one raised while feeding.
  SseError error_fed = SseError::none;  // After the last feed...
  bool closed_fed = false;
  SseError error_finished = SseError::none;  // ...and after finish.
  bool operator==(const Trace&) const = default;
};

// Both framers run through this same code, so any difference in the traces comes from the framers
// alone. Framer must be constructible from SseLimits and offer feed, finish, error and closed.
template <typename Framer>
Trace Replay(SseLimits limits, const std::vector<std::string_view>& chunks, CallbackPlan plan) {
  // Built here, so every replay starts from a fresh framer and no state carries over between
  // chunkings.
  Framer framer(limits);
  Trace t;
  // Counted from 1 by the pre-increment, so a plan such as {Act::stop, 1} acts on the first event
  // delivered.
  int calls = 0;
  // The event is recorded before the plan runs, so an event whose callback stops or throws still
  // appears in the trace (callback_stops expects Msg("a")). The framer itself is handed to the
  // plan, which lets it feed or finish from inside the callback.
  const auto on_event = [&](const ot::SseFrame& f) {
    t.events.push_back({std::string(f.event), std::string(f.data), std::string(f.id)});
    return orv_test::run_sse_callback_plan(
        plan, ++calls, framer, [](const ot::SseFrame&) { return true; },
        [&](std::string line) { t.steps.push_back(std::move(line)); });
  };
  // std::to_string of a bool gives "0" or "1", so closed shows as a digit in each step.
  const auto state = [&] {
    return " error=" + std::string(ot::to_string(framer.error())) +
           " closed=" + std::to_string(framer.closed());
  };
  // Every chunk is fed, even after the framer has closed, so the refusals that follow a close are
  // part of the trace too.
  for (const std::string_view chunk : chunks) {
    std::string step = "feed " + std::to_string(chunk.size()) + ": ";
    // Only the plan's own exception type is caught; any other exception escapes and fails the
    // test.
    try {
      // The bool result prints as "1" or "0".
      step += std::to_string(framer.feed(chunk, on_event));
    } catch (const Thrown&) {
      step += "threw";
      t.threw = true;
    }
    t.steps.push_back(step + state());
  }
  // Taken before finish, which can still change the error.
  t.error_fed = framer.error();
  t.closed_fed = framer.closed();
  // finish is called even on a closed framer; the closed-state tests show it then leaves the
  // recorded error as it is.
  framer.finish();
  t.steps.push_back("finish" + state());
  t.error_finished = framer.error();
  return t;
}

// Used only to build failure messages: every step, then every event, one per indented line.
std::string Describe(const Trace& t) {
  std::string s;
  for (const auto& step : t.steps) s += "  " + step + "\n";
  for (const auto& e : t.events) s += "  event " + testing::PrintToString(e) + "\n";
  return s;
}

// The chunkings every case runs under: whole, one byte per call, and two chunks cut at each
// position (a CR and its LF, a UTF-8 sequence, a BOM or a limit split between calls).
std::vector<std::pair<std::string, std::vector<std::string_view>>> Chunkings(std::string_view in) {
  // For an input of n bytes this gives n + 1 chunkings: for "ab", whole ["ab"], byte by byte
  // ["a","b"] and cut at 1 ["a","b"]. An empty input gives one empty chunk and an empty byte list.
  // All views alias `in`, so the caller's string must outlive the result.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> out;
  out.push_back({"whole", {in}});
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
  out.push_back({"byte by byte", bytes});
  // Cuts start at 1 and stop before the size, so neither piece is ever empty.
  for (std::size_t cut = 1; cut < in.size(); ++cut) {
    out.push_back({"cut at " + std::to_string(cut), {in.substr(0, cut), in.substr(cut)}});
  }
  return out;
}

// Member order fixes the brace form the tables use: {{Msg("a")}, kLimit, true} sets events, error
// and closed, and leaves the rest at their defaults.
struct Expected {
  std::vector<Event> events;
  SseError error = SseError::none;  // After every byte was fed.
  bool closed = false;
  // Given only where finish is expected to change the error, such as a stream that ends inside a
  // character.
  std::optional<SseError> error_after_finish = std::nullopt;  // Same as `error` unless given.
  bool threw = false;
};

// Runs `input` under every chunking, against `want` and against the reference framer.
void CheckAllChunkings(std::string_view input, SseLimits limits, CallbackPlan plan,
                       const Expected& want) {
  // ASSERT stops at the first failing chunking, and the trace label names which one it was.
  for (const auto& [how, chunks] : Chunkings(input)) {
    SCOPED_TRACE(how);
    const Trace got = Replay<SseFramer>(limits, chunks, plan);
    const Trace ref = Replay<SseReferenceFramer>(limits, chunks, plan);
    // The reference comparison comes first and prints both full traces. Once it passes, the checks
    // below bind the reference to the expectations as well.
    ASSERT_EQ(ref, got) << "reference:\n" << Describe(ref) << "framer:\n" << Describe(got);
    ASSERT_EQ(want.events, got.events);
    // Compared as text so a failure shows the error's name rather than an enum value.
    ASSERT_EQ(ot::to_string(want.error), ot::to_string(got.error_fed));
    ASSERT_EQ(want.closed, got.closed_fed);
    ASSERT_EQ(ot::to_string(want.error_after_finish.value_or(want.error)),
              ot::to_string(got.error_finished));
    ASSERT_EQ(want.threw, got.threw);
  }
}

// The default limits are those of SseLimits, which the defaults test pins at 1 MiB per line and 4
// MiB per event.
struct Case {
  std::string name;
  std::string input;
  Expected want;
  SseLimits limits = {};
  CallbackPlan plan = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kBom = "\xEF\xBB\xBF";
const SseError kLimit = SseError::limit_exceeded;
const SseError kUtf8 = SseError::invalid_utf8;
const SseError kMisuse = SseError::misuse;

// Each row gives name, input, expected {events, error, closed, error after finish, threw}, then
// limits and plan. Worked numbers: "data:abc" is 8 bytes, so LineLimit(8) admits it and
// "data:abcd" fails. Under EventLimit(5), "ab\ncd" is 5 bytes counting its joiner. "data: abc\n"
// is 10 bytes, so it passes StreamLimit(10) and the 11th byte closes the framer.
const std::vector<Case> kFramingCases = {
    // Lines, fields and dispatch.
    {"two_data_lines_joined", "data: a\ndata: b\n\n", {{Msg("a\nb")}}},
    {"crlf_ends_lines", "data:x\r\n\r\n", {{Msg("x")}}},
    {"cr_ends_lines", "data:x\r\r", {{Msg("x")}}},
    {"mixed_line_ends", "data:a\rdata:b\r\ndata:c\n\r\n", {{Msg("a\nb\nc")}}},
    {"cr_cr_lf_is_two_line_ends", "data:a\r\r\ndata:b\n\n", {{Msg("a"), Msg("b")}}},
    {"lf_cr_is_two_line_ends", "data:a\n\rdata:b\n\n", {{Msg("a"), Msg("b")}}},
    {"field_without_colon", "data\n\n", {{Msg("")}}},
    {"empty_value", "data:\n\n", {{Msg("")}}},
    {"empty_data_lines_join", "data\ndata\n\n", {{Msg("\n")}}},
    {"blank_line_without_data_delivers_nothing", "\n\n\r\n", {}},
    {"blank_line_without_data_resets_type", "event: x\n\ndata: y\n\n", {{Msg("y")}}},
    {"event_type_applies_to_one_event",
     "event: update\ndata: 1\n\ndata: 2\n\n",
     {{{"update", "1", ""}, Msg("2")}}},
    {"last_event_line_wins", "event: a\nevent: b\ndata\n\n", {{{"b", "", ""}}}},
    {"empty_event_type_is_message", "event: a\nevent\ndata\n\n", {{Msg("")}}},
    {"id_carries_over", "id: 7\n\ndata: a\n\ndata: b\n\n", {{Msg("a", "7"), Msg("b", "7")}}},
    {"id_with_nul_ignored", "id: 7\nid: a\0b\ndata: x\n\n"s, {{Msg("x", "7")}}},
    {"empty_id_clears", "id: 7\ndata: a\n\nid\ndata: b\n\n", {{Msg("a", "7"), Msg("b")}}},
    {"id_set_before_blank_line_applies",
     "data: a\nid: 1\n\ndata: b\nid: 2\n\n",
     {{Msg("a", "1"), Msg("b", "2")}}},
    {"comments_and_unknown_fields_ignored",
     ": comment\nretry: 100\nDATA: no\ndatax: no\nData: no\n:\ndata: yes\n\n",
     {{Msg("yes")}}},
    {"only_first_colon_splits", "data: a:b: c\n\n", {{Msg("a:b: c")}}},
    {"one_leading_space_removed", "data:  x\ndata:\ty\n\n", {{Msg(" x\n\ty")}}},
    {"colon_in_field_name_position", "data :x\n\ndata\n\n", {{Msg("")}}},
    {"control_bytes_and_nul_are_text", "data: \0\x01\x7f\x1b\n\n"s, {{Msg("\0\x01\x7f\x1b"s)}}},
    {"unfinished_event_dropped_by_finish", "data: a\n\ndata: b\n", {{Msg("a")}}},
    {"unterminated_line_dropped_by_finish",
     "data: a\n\ndata: b\n\ndata: c",
     {{Msg("a"), Msg("b")}}},
    {"long_stream_of_events",
     "event:e\nid:1\ndata:x\n\n:c\r\ndata:y\r\ndata:z\r\n\r\nid\ndata\n\n",
     {{{"e", "x", "1"}, Msg("y\nz", "1"), Msg("")}}},

    // Byte order mark.
    {"leading_bom_dropped", kBom + "data: a\n\n", {{Msg("a")}}},
    {"second_bom_is_text", kBom + kBom + "data: a\n\ndata: b\n\n", {{Msg("b")}}},
    {"bom_later_is_text", "data: \xEF\xBB\xBF\n\n", {{Msg("\xEF\xBB\xBF")}}},
    {"bom_only_first_character", "\n" + kBom + "data: a\n\ndata: b\n\n", {{Msg("b")}}},
    {"near_bom_is_text", "\xEF\xBB\xBE"s + "data: a\n\ndata: b\n\n", {{Msg("b")}}},
    {"bom_then_line_end", "\xEF\xBB\xBF\r\ndata: a\r\n\r\n", {{Msg("a")}}},

    // Multi-byte text in every part of a line.
    {"utf8_in_value_and_id",
     "event: \xC3\xA9v\nid: \xE2\x82\xAC\ndata: \xF0\x9F\x98\x80 \xE4\xB8\xAD\n\n",
     {{{"\xC3\xA9v", "\xF0\x9F\x98\x80 \xE4\xB8\xAD", "\xE2\x82\xAC"}}}},
    {"utf8_field_name_ignored", "d\xC3\xA4ta: x\ndata: y\n\n", {{Msg("y")}}},

    // Line limit: the terminator is not counted; a character must fit whole.
    {"line_at_limit", "data:abc\n\n", {{Msg("abc")}}, LineLimit(8)},
    {"line_at_limit_crlf", "data:abc\r\n\r\n", {{Msg("abc")}}, LineLimit(8)},
    {"line_one_over", "data:a\n\ndata:abcd\n\n", {{Msg("a")}, kLimit, true}, LineLimit(8)},
    {"comment_over_line_limit", ":123456789\n", {{}, kLimit, true}, LineLimit(8)},
    {"multibyte_at_line_limit", "data:\xE2\x82\xAC\n\n", {{Msg("\xE2\x82\xAC")}}, LineLimit(8)},
    {"multibyte_over_line_limit", "data:a\xE2\x82\xAC\n\n", {{}, kLimit, true}, LineLimit(8)},
    {"zero_line_limit_allows_blank_lines", "\n\r\n\r", {}, LineLimit(0)},
    {"zero_line_limit_refuses_text", "\nx", {{}, kLimit, true}, LineLimit(0)},
    {"bom_not_counted_in_line", kBom + "data\n\n", {{Msg("")}}, LineLimit(4)},

    // Event limit: data (with its joiners), event type and last id together.
    {"data_at_event_limit", "data: abcde\n\n", {{Msg("abcde")}}, EventLimit(5)},
    {"data_one_over_event_limit", "data: abcdef\n\n", {{}, kLimit, true}, EventLimit(5)},
    {"joiner_counts", "data: ab\ndata: cd\n\n", {{Msg("ab\ncd")}}, EventLimit(5)},
    {"joiner_one_over", "data: ab\ndata: cde\n\n", {{}, kLimit, true}, EventLimit(5)},
    {"event_and_data_at_limit", "event: ab\ndata: abc\n\n", {{{"ab", "abc", ""}}}, EventLimit(5)},
    {"event_then_data_over", "event: abc\ndata: abc\n\n", {{}, kLimit, true}, EventLimit(5)},
    {"data_then_event_over", "data: abc\nevent: abc\n\n", {{}, kLimit, true}, EventLimit(5)},
    {"data_then_id_at_limit", "data: abc\nid: ab\n\n", {{Msg("abc", "ab")}}, EventLimit(5)},
    {"data_then_id_over", "data: abc\nid: abc\n\n", {{}, kLimit, true}, EventLimit(5)},
    {"id_carries_into_next_event",
     "id: ab\n\ndata: abc\n\ndata: abcd\n\n",
     {{Msg("abc", "ab")}, kLimit, true},
     EventLimit(5)},
    {"new_id_replaces_old_in_count",
     "id: abcde\nid: ab\ndata: abc\n\n",
     {{Msg("abc", "ab")}},
     EventLimit(5)},
    {"new_event_replaces_old_in_count",
     "event: abcde\nevent: a\ndata: abcd\n\n",
     {{{"a", "abcd", ""}}},
     EventLimit(5)},
    {"event_state_reset_after_dispatch",
     "event: ab\ndata: abc\n\ndata: abcde\n\n",
     {{{"ab", "abc", ""}, Msg("abcde")}},
     EventLimit(5)},
    {"nul_id_not_counted", "id: abcdef\0\ndata: abcde\n\n"s, {{Msg("abcde")}}, EventLimit(5)},
    {"zero_event_limit_empty_data", "data\n\n", {{Msg("")}}, EventLimit(0)},
    {"zero_event_limit_joiner_over", "data\ndata\n\n", {{}, kLimit, true}, EventLimit(0)},
    {"zero_event_limit_empty_id_and_type", "id\nevent\ndata:\n\n", {{Msg("")}}, EventLimit(0)},

    // Stream limit: every byte counts, the next one after the limit fails.
    {"stream_at_limit", "data: abc\n", {{}, SseError::none, false}, StreamLimit(10)},
    {"stream_one_over", "data: abc\n\n", {{}, kLimit, true}, StreamLimit(10)},
    {"stream_limit_at_line_end", "data: abc\n", {{}, kLimit, true}, StreamLimit(9)},
    {"stream_limit_at_cr_of_crlf",
     "data:a\n\ndata:b\r\n",
     {{Msg("a")}, kLimit, true},
     StreamLimit(14)},
    {"event_delivered_at_stream_limit", "data:a\n\n", {{Msg("a")}}, StreamLimit(8)},
    {"event_kept_when_stream_over", "data:a\n\nx", {{Msg("a")}, kLimit, true}, StreamLimit(8)},
    {"stream_cr_dispatches_before_its_lf",
     "data:a\r\n\r\n",
     {{Msg("a")}, kLimit, true},
     StreamLimit(9)},
    {"stream_limit_mid_utf8", "data:\xE2\x82\xAC\n\n", {{}, kLimit, true}, StreamLimit(7)},
    {"bom_counts_in_stream", kBom + "d", {{}, kLimit, true}, StreamLimit(3)},
    {"zero_stream_limit", "d", {{}, kLimit, true}, StreamLimit(0)},

    // The callback steers the stream.
    {"callback_stops",
     "data:a\n\ndata:b\n\n",
     {{Msg("a")}, SseError::none, true},
     {},
     {Act::stop, 1}},
    {"callback_stops_at_last_event",
     "data:a\n\ndata:b\n\n",
     {{Msg("a"), Msg("b")}, SseError::none, true},
     {},
     {Act::stop, 2}},
    {"callback_throws",
     "data:a\n\ndata:b\n\n",
     {{Msg("a")}, SseError::none, true, std::nullopt, true},
     {},
     {Act::throw_up, 1}},
    {"callback_feeds",
     "data:a\n\ndata:b\n\n",
     {{Msg("a")}, kMisuse, true},
     {},
     {Act::feed_inside, 1}},
    {"callback_finishes",
     "data:a\n\ndata:b\n\n",
     {{Msg("a")}, kMisuse, true},
     {},
     {Act::finish_inside, 1}},
    {"callback_finishes_mid_character",
     "data:a\n\n\xE2\x82",
     {{Msg("a")}, kMisuse, true},
     {},
     {Act::finish_inside, 1}},
};

// Empty; it exists only so TEST_P can take a Case parameter.
class SseFraming : public testing::TestWithParam<Case> {};

TEST_P(SseFraming, MatchesExpectationAndReferenceUnderEveryChunking) {
  const Case& c = GetParam();
  CheckAllChunkings(c.input, c.limits, c.plan, c.want);
}

// Each case name becomes the test name, so names must be unique and contain only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SseFraming, testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return info.param.name; });

// UTF-8: each sequence is tried as the stream's first character (where the byte order mark is
// looked for), as the first character after a CR (where an LF is looked for) and inside a line.
struct Utf8Case {
  // True only if the whole byte sequence is well formed.
  std::string name;
  std::string bytes;
  bool valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Utf8Case> kUtf8Cases = {
    {"two_byte_lowest", "\xC2\x80", true},
    {"two_byte_highest", "\xDF\xBF", true},
    {"three_byte_lowest", "\xE0\xA0\x80", true},
    {"euro_sign", "\xE2\x82\xAC", true},
    {"below_surrogates", "\xED\x9F\xBF", true},
    {"above_surrogates", "\xEE\x80\x80", true},
    {"three_byte_highest", "\xEF\xBF\xBF", true},
    {"four_byte_lowest", "\xF0\x90\x80\x80", true},
    {"four_byte_emoji", "\xF0\x9F\x98\x80", true},
    {"four_byte_plane_4", "\xF1\x80\x80\x80", true},
    {"four_byte_highest", "\xF4\x8F\xBF\xBF", true},
    {"overlong_two_byte_c0", "\xC0\x80", false},
    {"overlong_two_byte_c1", "\xC1\xBF", false},
    {"overlong_three_byte", "\xE0\x80\x80", false},
    {"overlong_three_byte_high", "\xE0\x9F\xBF", false},
    {"surrogate_low", "\xED\xA0\x80", false},
    {"surrogate_high", "\xED\xBF\xBF", false},
    {"overlong_four_byte", "\xF0\x80\x80\x80", false},
    {"overlong_four_byte_high", "\xF0\x8F\xBF\xBF", false},
    {"above_max_code_point", "\xF4\x90\x80\x80", false},
    {"lead_f5", "\xF5\x80\x80\x80", false},
    {"lead_ff", "\xFF", false},
    {"lead_fe", "\xFE", false},
    {"lone_continuation_80", "\x80", false},
    {"lone_continuation_bf", "\xBF", false},
    {"ascii_in_two_byte", "\xC2\x41", false},
    {"ascii_in_three_byte", "\xE2\x28\xA1", false},
    {"line_end_in_three_byte", "\xE2\x82\n", false},
    {"lead_in_three_byte", "\xE2\xE2\x82\xAC", false},
    {"high_continuation_in_four_byte", "\xF0\x90\xC0\x80", false},
    {"extra_continuation", "\xC3\xA9\x80", false},
    // Each side of every bound, with every lead that has its own.
    {"three_byte_e0_highest", "\xE0\xBF\xBF", true},
    {"three_byte_e1_lowest", "\xE1\x80\x80", true},
    {"three_byte_ec_highest", "\xEC\xBF\xBF", true},
    {"three_byte_ed_lowest", "\xED\x80\x80", true},
    {"four_byte_f0_highest", "\xF0\xBF\xBF\xBF", true},
    {"four_byte_f3_highest", "\xF3\xBF\xBF\xBF", true},
    {"four_byte_f4_lowest", "\xF4\x80\x80\x80", true},
    {"overlong_three_byte_slash", "\xE0\x80\xAF", false},
    {"overlong_four_byte_euro", "\xF0\x82\x82\xAC", false},
    {"surrogate_pair_as_two_characters", "\xED\xA0\xBD\xED\xB2\xA9", false},
    {"above_max_lead_f7", "\xF7\xBF\xBF\xBF", false},
    {"five_byte_form", "\xF8\x88\x80\x80\x80", false},
    {"six_byte_form", "\xFC\x84\x80\x80\x80\x80", false},
    {"second_above_bf", "\xC3\xC0", false},
    {"third_above_bf", "\xE1\x80\xC0", false},
    {"fourth_above_bf", "\xF1\x80\x80\xC0", false},
    {"ascii_as_fourth", "\xF0\x9F\x98\x41", false},
};

class SseUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(SseUtf8, ValidatedInEveryPosition) {
  const Utf8Case& c = GetParam();
  const SseError error = c.valid ? SseError::none : kUtf8;
  {
    SCOPED_TRACE("inside a line");
    // The "ok" event first shows the framer was working before the sequence arrives. The framer
    // must close exactly when the sequence is invalid.
    Expected want{{Msg("ok")}, error, !c.valid};
    // A valid sequence must reach the data byte for byte, between its 'a' and 'b'.
    if (c.valid) want.events.push_back(Msg("a" + c.bytes + "b"));
    CheckAllChunkings("data: ok\n\ndata: a" + c.bytes + "b\n\n", {}, {}, want);
  }
  {
    SCOPED_TRACE("first character of the stream");
    // Here the sequence begins a line whose field name is unknown, so a valid one delivers nothing
    // and only the following "x" event appears.
    Expected want{{}, error, !c.valid};
    if (c.valid) want.events.push_back(Msg("x"));
    CheckAllChunkings(c.bytes + "\ndata: x\n\n", {}, {}, want);
  }
  {
    SCOPED_TRACE("first character after a CR");
    // The second CR dispatches "ok", and the sequence then starts the next line while an LF might
    // still be due. That line is never followed by a blank line, so no second event comes.
    CheckAllChunkings("data: ok\r\r" + c.bytes + "\n", {}, {}, {{Msg("ok")}, error, !c.valid});
  }
}

// Past the first non-ASCII byte of a line the framer validates eight bytes at a time. Put
// behind another multi-byte character, each sequence lands at every place in such a word,
// across word edges, in the bytes left after the last whole word, and after a word of plain
// ASCII that is passed over at once.
TEST_P(SseUtf8, ValidatedAtEveryOffsetOfALongLine) {
  const Utf8Case& c = GetParam();
  // Seventeen offsets, 0 through 16, span more than two eight-byte words, so the sequence starts
  // at every position within a word at least twice.
  for (std::size_t offset = 0; offset < 17; ++offset) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    // The thirteen trailing bytes leave ASCII after the sequence, both in whole words and in a
    // remainder.
    const std::string value = "\xC3\xA9" + std::string(offset, 'a') + c.bytes + "bbbbbbbbbbbbb";
    Expected want{{Msg("ok")}, c.valid ? SseError::none : kUtf8, !c.valid};
    if (c.valid) want.events.push_back(Msg(value));
    CheckAllChunkings("data: ok\n\ndata: " + value + "\n\n", {}, {}, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SseUtf8, testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return info.param.name; });

// A stream that ends inside a character is malformed however far the character got.
class SseUtf8CutShort : public testing::TestWithParam<Utf8Case> {};

TEST_P(SseUtf8CutShort, ByTheEndOfTheStream) {
  const Utf8Case& c = GetParam();
  // Only proper prefixes are taken: a three-byte sequence yields cuts of 1 and 2 bytes. With no
  // line end, the cut text never dispatches, so "ok" is the only event.
  for (std::size_t size = 1; size < c.bytes.size(); ++size) {
    SCOPED_TRACE("first " + std::to_string(size) + " bytes");
    CheckAllChunkings("data: ok\n\ndata: a" + c.bytes.substr(0, size), {}, {},
                      {{Msg("ok")}, SseError::none, false, kUtf8});
  }
}

// Every proper prefix of a valid sequence could still begin a character. That is why the expected
// result, open until finish and then invalid, is asserted only for these.
std::vector<Utf8Case> WellFormedCases() {
  std::vector<Utf8Case> out;
  for (const Utf8Case& c : kUtf8Cases) {
    if (c.valid) out.push_back(c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, SseUtf8CutShort, testing::ValuesIn(WellFormedCases()),
                         [](const auto& info) { return info.param.name; });

TEST(SseUtf8Finish, StreamEndingInsideACharacterFailsAtFinish) {
  // The cut bytes include the first two bytes of kBom.
  for (const std::string& cut : {"\xC3"s, "\xE2\x82"s, "\xF0\x9F\x98"s, "\xEF\xBB"s}) {
    SCOPED_TRACE(testing::PrintToString(cut));
    // Open and error-free until the stream ends, then invalid.
    CheckAllChunkings("data: a\n\ndata: " + cut, {}, {},
                      {{Msg("a")}, SseError::none, false, kUtf8});
    // Alone, the cut bytes start the stream, where the framer is still looking for a byte order
    // mark.
    CheckAllChunkings(cut, {}, {}, {{}, SseError::none, false, kUtf8});
  }
}

// Every byte value at each place of a sequence, one byte per call, against the reference:
// each bound of the framer's UTF-8 is met from both sides, and a byte refused one call too
// early or too late shows in the results.
TEST(SseUtf8Sweep, EveryByteAtEachPlaceOfACharacterMatchesTheReference) {
  // Lockstep, one byte per call; lighter than a full replay, as this runs some 80 000 times.
  const auto check = [](std::initializer_list<int> sequence) {
    // The tested bytes fill the value of one data line, and the blank line that follows dispatches
    // it.
    std::string input = "data:";
    for (const int b : sequence) input += static_cast<char>(b);
    input += "\n\n";
    // Both framers use the default limits, so only the UTF-8 checks can close them.
    SseFramer framer;
    SseReferenceFramer reference;
    std::string got;
    std::string want;
    // Each handler keeps the data of the last event it saw; the comma expression then returns
    // true.
    const SseFramer::EventHandler to_got = [&](const ot::SseFrame& f) {
      return got = f.data, true;
    };
    const SseReferenceFramer::EventHandler to_want = [&](const ot::SseFrame& f) {
      return want = f.data, true;
    };
    const auto state = [](const auto& f) {
      return std::string(ot::to_string(f.error())) + (f.closed() ? " closed" : "");
    };
    // The extra pass at i == input.size() calls finish, so the state after finish is compared too.
    for (std::size_t i = 0; i <= input.size(); ++i) {
      if (i == input.size()) {
        framer.finish();
        reference.finish();
      } else {
        const std::string_view byte = std::string_view(input).substr(i, 1);
        // Results are compared for each byte, so a byte refused one call too early or too late
        // fails here.
        ASSERT_EQ(reference.feed(byte, to_want), framer.feed(byte, to_got))
            << testing::PrintToString(input) << " byte " << i;
      }
      ASSERT_EQ(state(reference), state(framer)) << testing::PrintToString(input) << " byte " << i;
    }
    // Both stay empty if neither framer delivered an event.
    ASSERT_EQ(want, got) << testing::PrintToString(input);
  };
  // Each side of the bounds a continuation byte can have.
  constexpr int kContinuations[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF};
  // Per value of b: 128 leads in second place, 21 leads × 6 seconds in third place, and for the 5
  // leads from 0xF0, 6 × 2 more in fourth. That is 314 checks, or 80 384 over all 256 values.
  for (int b = 0; b <= 0xFF; ++b) {
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
      // Every byte at or above 0x80 serves as the lead, with b as the second byte.
      ASSERT_NO_FATAL_FAILURE(check({lead, b, 0x80, 0x80}));
    }
    for (int lead = 0xE0; lead <= 0xF4; ++lead) {
      for (const int second : kContinuations) {
        ASSERT_NO_FATAL_FAILURE(check({lead, second, b, 0x80}));
        // Three-byte leads end here; only four-byte leads also get b in fourth place.
        if (lead < 0xF0) continue;
        for (const int third : {0x80, 0xBF}) {
          ASSERT_NO_FATAL_FAILURE(check({lead, second, third, b}));
        }
      }
    }
  }
}

TEST(SseLimitsDefaults, AdmitAMebibyteLineAndNoMore) {
  const SseLimits defaults;
  EXPECT_EQ(1048576u, defaults.max_line_bytes);
  EXPECT_EQ(4194304u, defaults.max_event_bytes);
  EXPECT_EQ(kNoLimit, defaults.max_stream_bytes);

  // Six bytes of "data: " plus 1 048 570 of value make a line of exactly 1 048 576 bytes, the
  // default line limit. The line fed to `over` is one byte longer.
  const std::string value(defaults.max_line_bytes - 6, 'v');
  // 1 << 30 exceeds the input, so everything goes in one call; 4096 and 7 split the line across
  // many calls, and 7 does not divide it evenly.
  for (const std::size_t chunk : {std::size_t{1} << 30, std::size_t{4096}, std::size_t{7}}) {
    SCOPED_TRACE(chunk);
    const auto feed_in_chunks = [&](SseFramer& f, std::string_view in, auto& on_event) {
      bool ok = true;
      // Feeding stops at the first false result.
      for (std::size_t i = 0; i < in.size() && ok; i += chunk)
        ok = f.feed(in.substr(i, chunk), on_event);
      return ok;
    };
    std::vector<std::size_t> sizes;
    auto on_event = [&](const ot::SseFrame& f) {
      sizes.push_back(f.data.size());
      return true;
    };
    SseFramer at_limit;
    EXPECT_TRUE(feed_in_chunks(at_limit, "data: " + value + "\n\n", on_event));
    // The at-limit line reaches the event as one piece, all of its value.
    EXPECT_EQ(std::vector<std::size_t>{value.size()}, sizes);

    SseFramer over;
    EXPECT_FALSE(feed_in_chunks(over, "data: " + value + "v\n\n", on_event));
    EXPECT_EQ(SseError::limit_exceeded, over.error());
    // The shared list holds only the earlier event: the over-limit framer delivered nothing.
    EXPECT_EQ(1u, sizes.size());
  }
}

// The closed state and misuse, call by call.
TEST(SseClosedState, FeedWithoutCallbackIsMisuse) {
  SseFramer f;
  // An empty callback is refused as misuse, and the framer closes.
  EXPECT_FALSE(f.feed("data: a\n\n", {}));
  EXPECT_EQ(SseError::misuse, f.error());
  EXPECT_TRUE(f.closed());
  int events = 0;
  // Once closed, even a call with a real callback is refused and delivers nothing.
  EXPECT_FALSE(f.feed("data: a\n\n", [&](auto&) { return ++events, true; }));
  EXPECT_EQ(0, events);
}

TEST(SseClosedState, AfterFinishNothingIsAcceptedAndNoErrorRecorded) {
  SseFramer f;
  int events = 0;
  const auto count = [&](const ot::SseFrame&) { return ++events, true; };
  // An empty feed before finish succeeds and changes nothing.
  EXPECT_TRUE(f.feed("", count));
  // The event is never completed by a blank line, so finish drops it and no event is delivered.
  EXPECT_TRUE(f.feed("data: a\n", count));
  f.finish();
  EXPECT_TRUE(f.closed());
  EXPECT_EQ(SseError::none, f.error());
  // After a plain finish, feeds are refused, yet no error is recorded.
  EXPECT_FALSE(f.feed("\ndata: b\n\n", count));
  EXPECT_FALSE(f.feed("", count));
  EXPECT_FALSE(f.feed("x", {}));  // Closed comes first: no misuse recorded.
  f.finish();
  EXPECT_EQ(SseError::none, f.error());
  EXPECT_EQ(0, events);
}

TEST(SseClosedState, FirstErrorIsKept) {
  // A limit of 2 would also be broken by "abc".
  SseFramer f(LineLimit(2));
  const auto ignore = [](const ot::SseFrame&) { return true; };
  // A continuation byte is due, and 'a' is not one.
  EXPECT_FALSE(f.feed("\xE2\x82"s + "abc", ignore));
  EXPECT_EQ(SseError::invalid_utf8, f.error());
  // A misuse on a closed framer does not replace the first error.
  EXPECT_FALSE(f.feed("x", {}));
  f.finish();
  EXPECT_EQ(SseError::invalid_utf8, f.error());

  SseFramer g(LineLimit(2));
  EXPECT_FALSE(g.feed("abc\xE2\x82", ignore));
  EXPECT_EQ(SseError::limit_exceeded, g.error());
  g.finish();  // Mid-character, but the framer closed at the limit already.
  EXPECT_EQ(SseError::limit_exceeded, g.error());
}

TEST(SseClosedState, EmptyFeedAtStreamLimitSucceeds) {
  // A zero stream limit still admits an empty feed, since no byte is consumed; the first real byte
  // then breaks it.
  SseFramer f(StreamLimit(0));
  const auto ignore = [](const ot::SseFrame&) { return true; };
  EXPECT_TRUE(f.feed("", ignore));
  EXPECT_FALSE(f.closed());
  EXPECT_FALSE(f.feed("\n", ignore));
  EXPECT_EQ(SseError::limit_exceeded, f.error());
}

TEST(SseCallback, ThrowingClosesAndReachesTheCaller) {
  SseFramer f;
  int calls = 0;
  const auto throwing = [&](const ot::SseFrame& frame) -> bool {
    ++calls;
    EXPECT_EQ("a", frame.data);
    // Thrown on the first event, so the second is never delivered.
    throw std::runtime_error("host failure");
  };
  EXPECT_THROW(f.feed("data: a\n\ndata: b\n\n", throwing), std::runtime_error);
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(f.closed());
  // The framer closes, but the exception is the caller's failure and no framer error is recorded.
  EXPECT_EQ(SseError::none, f.error());
  // `feed` is no longer in progress: a further call is refused as closed, not as re-entry.
  EXPECT_FALSE(f.feed("data: c\n\n", throwing));
  EXPECT_EQ(SseError::none, f.error());
  EXPECT_EQ(1, calls);
}

TEST(SseCallback, ReentryIsRefusedAndTheOuterFeedStops) {
  SseFramer f;
  std::vector<std::string> seen;
  bool nested_feed = true;
  const auto on_event = [&](const ot::SseFrame& frame) {
    seen.emplace_back(frame.data);
    // A feed from inside the callback returns false, records misuse and closes the framer.
    nested_feed = f.feed("data: nested\n\n", [&](auto&) { return true; });
    EXPECT_TRUE(f.closed());
    EXPECT_EQ(SseError::misuse, f.error());
    f.finish();  // Also refused; the error stays the first one.
    return true;
  };
  // After the callback returns, the outer feed also reports false, and "b" is never delivered.
  EXPECT_FALSE(f.feed("data: a\n\ndata: b\n\n", on_event));
  EXPECT_FALSE(nested_feed);
  EXPECT_EQ(std::vector<std::string>{"a"}, seen);
  EXPECT_EQ(SseError::misuse, f.error());
}

// Longer generated streams with small limits and irregular chunks, against the reference: the
// bulk paths meet limits, line ends and cut characters at every offset.
std::uint64_t Next(std::uint64_t& s) {
  // One xorshift step. A state of zero would stay zero, so the seed must be nonzero. The sequence
  // depends only on the seed, so a failing round repeats on every run.
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Whole pieces are appended until `size` is reached, so the result can exceed it by up to one
// piece, 11 bytes at most.
std::string GenerateStream(std::uint64_t& s, std::size_t size) {
  static const char* const kPieces[] = {
      "data: ",
      "data:",
      "event: ",
      "id: ",
      "id\n",
      ": note",
      "retry: 5",
      "\n",
      "\r",
      "\r\n",
      "\n\n",
      "\r\n\r\n",
      "abc",
      "hello world",
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xEF\xBB\xBF",
      "x:y",
      " ",
      "0123456789",
  };
  std::string out;
  while (out.size() < size) {
    const std::uint64_t r = Next(s);
    // About one draw in 97 appends a single byte of any value instead of a piece.
    if (r % 97 == 0) {
      out += static_cast<char>(Next(s) & 0xFF);  // Now and then a byte of any value.
    } else {
      out += kPieces[r % std::size(kPieces)];
    }
  }
  return out;
}

TEST(SseDifferential, GeneratedStreamsMatchTheReference) {
  std::uint64_t s = 0x9E3779B97F4A7C15u;
  for (int round = 0; round < 300; ++round) {
    // Input lengths run from 64 to 2111 bytes.
    const std::string input = GenerateStream(s, 64 + Next(s) % 2048);
    // One draw in four lifts the limit; otherwise the limit falls in 0 to 95, small enough for
    // generated lines and events to reach it.
    const auto small = [&] { return Next(s) % 4 == 0 ? kNoLimit : Next(s) % 96; };
    // A braced list evaluates its elements left to right, so the draws for the limits come in a
    // fixed order and each round is reproducible.
    const SseLimits limits{small(), small(), Next(s) % 3 == 0 ? Next(s) % 4096 : kNoLimit};
    std::vector<std::string_view> chunks;
    for (std::size_t i = 0; i < input.size();) {
      // One chunk in four is up to 299 bytes long; the others are up to 8. A length of 0 yields an
      // empty feed, and std::min keeps the last chunk inside the input.
      const std::size_t n =
          std::min<std::size_t>(input.size() - i, Next(s) % 4 == 0 ? Next(s) % 300 : Next(s) % 9);
      chunks.push_back(std::string_view(input).substr(i, n));
      i += n;
    }
    // One plan in five stops at the drawn call count; the others use go_on.
    const CallbackPlan plan{Next(s) % 5 == 0 ? Act::stop : Act::go_on,
                            static_cast<int>(Next(s) % 8)};
    const Trace got = Replay<SseFramer>(limits, chunks, plan);
    const Trace ref = Replay<SseReferenceFramer>(limits, chunks, plan);
    // The round number and the full input are printed, so a failing round can be rebuilt from the
    // fixed seed.
    ASSERT_EQ(ref, got) << "round " << round << "\ninput " << testing::PrintToString(input)
                        << "\nreference:\n"
                        << Describe(ref) << "framer:\n"
                        << Describe(got);
  }
}

}  // namespace
