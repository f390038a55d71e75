/*
 * Turns text and transport results into single-line JSON. json_quote escapes quotes, backslashes
 * and control bytes, copies well-formed UTF-8 through unchanged and replaces any other byte with
 * U+FFFD, using utf8_sequence to measure each multi-byte character. JsonObject keeps its text
 * starting with an opening brace, and every field setter goes through key(), which adds the comma
 * and the quoted key before the value is appended; str() adds the closing brace without changing
 * the object. result_json builds the attempt and timings objects first and nests them with raw(),
 * while event_json writes event, data and id as strings.
 */
#include "json.hpp"

#include <chrono>
#include <cstdio>

namespace orv_fetch {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if none.
std::size_t utf8_sequence(std::string_view s) {
  // Reads bytes as unsigned so that comparisons with 0x80 and above work where char is signed.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t need = 0;
  // lo and hi bound the first continuation byte; E0, ED, F0 and F4 narrow them, following UTF-8's
  // rules against overlong forms, surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is rejected: E2 82 needs two continuation bytes but
  // has only one, so the size 2 is not above need 2.
  if (s.size() <= need) return 0;
  for (std::size_t i = 1; i <= need; ++i) {
    if (b(i) < lo || b(i) > hi) return 0;
    // Only the first continuation byte has narrowed bounds; the rest take the full 80 to BF range.
    // For ED A0 80 the first check sees A0 above 9F and returns 0.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    std::size_t len = 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else if ((len = utf8_sequence(text)) != 0) {
          out.append(text.substr(0, len));
        } else {
          // Only the bad byte is replaced and skipped; with C3 41 the 41 is then read on its own
          // and printed as A.
          out += "\\ufffd";
          len = 1;
        }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

void JsonObject::key(std::string_view k) {
  // text_ starts as the single brace, so a longer text means a field already exists and needs a
  // comma first; duplicate keys are not checked.
  if (text_.size() > 1) text_.push_back(',');
  text_ += json_quote(k);
  text_.push_back(':');
}

JsonObject& JsonObject::string(std::string_view k, std::string_view value) {
  key(k);
  text_ += json_quote(value);
  return *this;
}

JsonObject& JsonObject::integer(std::string_view k, std::int64_t value) {
  key(k);
  text_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view k, bool value) {
  key(k);
  text_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::decimal(std::string_view k, double value) {
  key(k);
  char buf[64];
  // Always three decimals: 1.23456 prints as 1.235.
  std::snprintf(buf, sizeof buf, "%.3f", value);
  text_ += buf;
  return *this;
}

JsonObject& JsonObject::raw(std::string_view k, std::string_view json) {
  key(k);
  text_ += json;
  return *this;
}

std::string result_json(std::string_view url, const orv::transport::Result& r) {
  const auto& a = r.attempt;
  const std::string attempt = JsonObject()
                                  .string("stage", orv::transport::to_string(a.stage))
                                  .integer("bytes_sent", a.bytes_sent)
                                  .boolean("reused_connection", a.reused_connection)
                                  .boolean("head_received", a.head_received)
                                  .integer("extra_attempts", a.extra_attempts)
                                  .string("http_version", orv::transport::to_string(a.http_version))
                                  .str();
  // Converts nanoseconds to fractional milliseconds: 1500000 ns gives 1.5, which decimal() prints
  // as 1.500.
  const auto ms = [](std::chrono::nanoseconds t) {
    return std::chrono::duration<double, std::milli>(t).count();
  };
  const auto& t = r.timings;
  const std::string timings = JsonObject()
                                  .decimal("queued", ms(t.queued))
                                  .decimal("resolved", ms(t.resolved))
                                  .decimal("connected", ms(t.connected))
                                  .decimal("tls_done", ms(t.tls_done))
                                  .decimal("request_sent", ms(t.request_sent))
                                  .decimal("first_byte", ms(t.first_byte))
                                  .decimal("head", ms(t.head))
                                  .decimal("done", ms(t.done))
                                  .decimal("paused", ms(t.paused))
                                  .str();
  const double elapsed_ms = ms(r.elapsed);
  return JsonObject()
      .string("url", url)
      .string("status", orv::transport::to_string(r.status))
      .string("failure", orv::transport::to_string(r.failure))
      .integer("http_status", r.http_status)
      .integer("curl_code", static_cast<std::int64_t>(r.curl_code))
      .string("message", r.message)
      .decimal("elapsed_ms", elapsed_ms)
      .raw("attempt", attempt)
      .raw("timings", timings)
      .str();
}

std::string event_json(std::string_view event, std::string_view data, std::string_view id) {
  return JsonObject().string("event", event).string("data", data).string("id", id).str();
}

}  // namespace orv_fetch
