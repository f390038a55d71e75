#pragma once

// One-line JSON objects: results for --json, events for --sse.

#include <orv/transport/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace orv_fetch {

/// `text` as a JSON string, quotes included. Bytes that are not UTF-8
/// become U+FFFD, so the output is always valid JSON.
std::string json_quote(std::string_view text);

/// Builds `{"key":value,...}` in the order the fields are added.
class JsonObject {
 public:
  JsonObject& string(std::string_view key, std::string_view value);
  JsonObject& integer(std::string_view key, std::int64_t value);
  JsonObject& boolean(std::string_view key, bool value);
  /// A number with three decimals.
  JsonObject& decimal(std::string_view key, double value);
  /// `json` must already be a JSON value.
  JsonObject& raw(std::string_view key, std::string_view json);
  [[nodiscard]] std::string str() const { return text_ + "}"; }

 private:
  void key(std::string_view k);
  std::string text_ = "{";
};

/// A `Result` with every field, enumerators by name, preceded by the URL;
/// durations in milliseconds with three decimals.
std::string result_json(std::string_view url, const orv::transport::Result& r);

/// One event of --sse.
std::string event_json(std::string_view event, std::string_view data, std::string_view id);

}  // namespace orv_fetch
