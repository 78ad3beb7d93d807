// The finished-span record that exporters receive, the kinds and text forms of its attribute
// values, the hexadecimal id texts, and the resolution of a span's effective start and end
// from the time attributes its producer may set.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace telemetry {

using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using TraceId = unsigned __int128;

using AttributeArray =
    std::variant<std::vector<bool>, std::vector<int64_t>, std::vector<double>, std::vector<std::string>>;
using AttributeValue = std::variant<bool, int64_t, double, std::string, AttributeArray>;

// The text form: a text unchanged, "true" or "false", integers in decimal, floats in their
// shortest form without exponent ("2", "0.1", "NaN", "inf"), arrays as "[1,2]" with texts
// quoted and escaped.
void append_attribute_text(std::string& out, const AttributeValue& value);
std::string attribute_text(const AttributeValue& value);
// The debug form: the kind and the value, as in Bool(true), I64(5), F64(2.0), String("a"),
// Array(I64([1, 2])).
std::string attribute_debug(const AttributeValue& value);

struct KeyValue {
  std::string key;
  AttributeValue value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct SpanContext {
  TraceId trace_id = 0;
  uint64_t span_id = 0;
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

struct SpanEvent {
  std::string name;
  SystemTime time;
  std::vector<KeyValue> attributes;  // in field order; a key may repeat
  friend bool operator==(const SpanEvent&, const SpanEvent&) = default;
};

struct SpanData {
  std::string name;
  SpanContext span_context;
  uint64_t parent_span_id = 0;  // 0 for a root span
  SystemTime start_time;
  SystemTime end_time;
  std::vector<KeyValue> attributes;  // one per key
  std::vector<SpanEvent> events;     // in the order they were recorded

  // The value of the attribute `key`, or null.
  const AttributeValue* attribute(std::string_view key) const;
  friend bool operator==(const SpanData&, const SpanData&) = default;
};

// 32 and 16 lower-case hexadecimal digits, zero-padded.
std::string trace_id_hex(TraceId id);
std::string span_id_hex(uint64_t id);

// Whole nanoseconds since the Unix epoch, or nothing for a time before it.
std::optional<uint64_t> unix_nanos(SystemTime time);

// Why a span's time attributes do not give a time; each prints one fixed message.
enum class SpanTimeError : uint8_t { Structure, Seconds, Nanoseconds, Overflow };

// The span's start: "span_start_sec" with "span_start_nsec" (signed 64-bit integers) when it
// carries both, its own start when it carries neither; any other combination is an error.
// The end is the same with "span_end_sec", "span_end_nsec" and the span's own end.
base::Result<SystemTime, SpanTimeError> span_start_time(const SpanData& span);
base::Result<SystemTime, SpanTimeError> span_end_time(const SpanData& span);
// The Unix epoch plus the seconds and nanoseconds; nanoseconds of a second or more carry.
base::Result<SystemTime, SpanTimeError> span_time_from_parts(int64_t seconds, int64_t nanoseconds);

}  // namespace telemetry

template <>
struct fmt::formatter<telemetry::SpanTimeError> : fmt::formatter<std::string_view> {
  auto format(telemetry::SpanTimeError error, format_context& ctx) const -> format_context::iterator;
};
