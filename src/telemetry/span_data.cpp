/*
 * Turns span attribute values into text and works out a span's effective start and end. Both text
 * forms visit the value's variant, and an array is a variant inside it, so it takes a second
 * visit. The time functions look up a pair of attributes by key, check their types and pass the
 * numbers to one range-checked conversion, whose errors come back as SpanTimeError and print
 * through the formatter at the end. No state is kept between calls.
 */
#include "telemetry/span_data.h"

#include <limits>
#include <type_traits>

#include "base/debug.h"
#include "base/float_text.h"

namespace telemetry {

namespace {

template <class T>
void append_element_text(std::string& out, const T& element) {
  if constexpr (std::is_same_v<T, bool>) {
    out += element ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    base::append_float_display(out, element);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += base::debug_string(element);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", element);
  }
}

struct ArrayKind {
  std::string_view operator()(const std::vector<bool>&) const { return "Bool"; }
  std::string_view operator()(const std::vector<int64_t>&) const { return "I64"; }
  std::string_view operator()(const std::vector<double>&) const { return "F64"; }
  std::string_view operator()(const std::vector<std::string>&) const { return "String"; }
};

// An alternative added to AttributeValue needs its own overload here, since an implicit
// conversion, say to bool, could otherwise pick a wrong kind.
struct ValueKind {
  std::string_view operator()(bool) const { return "Bool"; }
  std::string_view operator()(int64_t) const { return "I64"; }
  std::string_view operator()(double) const { return "F64"; }
  std::string_view operator()(const std::string&) const { return "String"; }
  std::string_view operator()(const AttributeArray&) const { return "Array"; }
};

// Doubles go through a separate routine so that 2.0 stays "2.0" here, where the text form gives
// "2".
std::string scalar_debug(const auto& value) {
  using T = std::decay_t<decltype(value)>;
  if constexpr (std::is_same_v<T, double>) {
    return base::float_debug_text(value);
  } else {
    return base::debug_string(value);
  }
}

// The pair (`seconds_key`, `nanos_key`) of the span, or `own` when it carries neither.
base::Result<SystemTime, SpanTimeError> time_from_pair(const SpanData& span, std::string_view seconds_key,
                                                       std::string_view nanos_key, SystemTime own) {
  const AttributeValue* seconds = span.attribute(seconds_key);
  const AttributeValue* nanos = span.attribute(nanos_key);
  if (seconds == nullptr && nanos == nullptr) return own;
  // The null tests come first because the type tests dereference both pointers. A value of another
  // kind, such as the double 5.0, is not converted but gives Structure.
  if (seconds == nullptr || nanos == nullptr || !std::holds_alternative<int64_t>(*seconds) ||
      !std::holds_alternative<int64_t>(*nanos)) {
    return base::unexpected(SpanTimeError::Structure);
  }
  return span_time_from_parts(std::get<int64_t>(*seconds), std::get<int64_t>(*nanos));
}

}  // namespace

void append_attribute_text(std::string& out, const AttributeValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Only a text standing alone is copied raw. Inside an array it is quoted, so the comma
          // in ["a,b"] cannot be taken for a separator.
          out += v;
        } else if constexpr (std::is_same_v<T, AttributeArray>) {
          std::visit(
              [&](const auto& elements) {
                out += '[';
                for (size_t i = 0; i < elements.size(); ++i) {
                  if (i > 0) out += ',';
                  // The cast makes an element of vector<bool> a plain bool, whatever its
                  // operator[] returns, so that the bool branch is chosen.
                  append_element_text(out,
                                      static_cast<typename std::decay_t<decltype(elements)>::value_type>(elements[i]));
                }
                out += ']';
              },
              v);
        } else {
          append_element_text(out, v);
        }
      },
      value);
}

std::string attribute_text(const AttributeValue& value) {
  std::string out;
  append_attribute_text(out, value);
  return out;
}

std::string attribute_debug(const AttributeValue& value) {
  const std::string_view kind = std::visit(ValueKind{}, value);
  const std::string inner = std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AttributeArray>) {
          // For the integers 1 and 2 this gives "I64([1, 2])", which the last line wraps in the
          // outer kind "Array".
          return fmt::format("{}({})", std::visit(ArrayKind{}, v),
                             std::visit([](const auto& elements) { return base::debug_string(elements); }, v));
        } else {
          return scalar_debug(v);
        }
      },
      value);
  return fmt::format("{}({})", kind, inner);
}

// Linear search in which the first match wins. The pointer refers into `attributes` and dangles
// once that vector is changed or destroyed.
const AttributeValue* SpanData::attribute(std::string_view key) const {
  for (const KeyValue& entry : attributes) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

std::string trace_id_hex(TraceId id) {
  // The high half is printed first and the second cast keeps the low 64 bits, so id 1 gives 31
  // zeros and a 1.
  return fmt::format("{:016x}{:016x}", static_cast<uint64_t>(id >> 64), static_cast<uint64_t>(id));
}

std::string span_id_hex(uint64_t id) { return fmt::format("{:016x}", id); }

std::optional<uint64_t> unix_nanos(SystemTime time) {
  const int64_t count = time.time_since_epoch().count();
  // The epoch itself passes and gives 0; a negative count would wrap to a huge value in the
  // unsigned cast.
  if (count < 0) return std::nullopt;
  return static_cast<uint64_t>(count);
}

base::Result<SystemTime, SpanTimeError> span_time_from_parts(int64_t seconds, int64_t nanoseconds) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  if (seconds < 0) return base::unexpected(SpanTimeError::Seconds);
  if (nanoseconds < 0 || nanoseconds > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return base::unexpected(SpanTimeError::Nanoseconds);
  }
  // The wall clock counts signed 64-bit nanoseconds: it reaches into the year 2262.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Bounds the seconds before the addition below, which therefore cannot overflow: the carry is at
  // most 4, from 4294967295 nanoseconds.
  if (seconds > kMax / kNanosPerSecond) return base::unexpected(SpanTimeError::Overflow);
  // 1 second and 2500000000 nanoseconds become 3 whole seconds and a rest of 500000000.
  const int64_t whole_seconds = seconds + nanoseconds / kNanosPerSecond;
  const int64_t rest = nanoseconds % kNanosPerSecond;
  // Tests the final sum without computing it. With 9223372036 seconds, a rest of 854775807 lands
  // exactly on the maximum and passes; one nanosecond more lowers the quotient to 9223372035 and
  // gives Overflow.
  if (whole_seconds > (kMax - rest) / kNanosPerSecond) return base::unexpected(SpanTimeError::Overflow);
  return SystemTime(std::chrono::nanoseconds(whole_seconds * kNanosPerSecond + rest));
}

base::Result<SystemTime, SpanTimeError> span_start_time(const SpanData& span) {
  return time_from_pair(span, "span_start_sec", "span_start_nsec", span.start_time);
}

base::Result<SystemTime, SpanTimeError> span_end_time(const SpanData& span) {
  return time_from_pair(span, "span_end_sec", "span_end_nsec", span.end_time);
}

}  // namespace telemetry

// The table must keep the order of the enumerators and hold a text for each, or the index picks
// the wrong text or runs past the end.
auto fmt::formatter<telemetry::SpanTimeError>::format(telemetry::SpanTimeError error, format_context& ctx) const
    -> format_context::iterator {
  // Indexed by the error.
  static constexpr std::string_view kTexts[] = {
      "Span time structure corrupted.",
      "Span time corrupted: second precison is not representable in u64.",
      "Span time corrupted: nanosecond precision does not fit in u32.",
      "Span time overflow.",
  };
  return fmt::format_to(ctx.out(), "{}", kTexts[static_cast<size_t>(error)]);
}
