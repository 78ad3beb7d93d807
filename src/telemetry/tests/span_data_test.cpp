/*
 * Checks how a span's data is turned into the values an exporter writes: its start and end times,
 * the text of its attributes and its ids in hexadecimal. The time cases build a span with
 * make_span, resolve both ends and reduce each result to a string, so that a time and an error
 * message are compared in the same way. The attribute and id cases call the conversions directly
 * and share no state.
 */
#include "telemetry/span_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "telemetry_test_support.h"

namespace telemetry {
namespace {

using test::make_span;

// 9223372036854775807 nanoseconds is the latest time that fits: 9223372036 seconds and 854775807
// nanoseconds reach it exactly, and one nanosecond more overflows.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string outcome(const base::Result<SystemTime, SpanTimeError>& time) {
  if (!time) return fmt::format("{}", time.error());
  return std::to_string(time->time_since_epoch().count());
}

TEST(SpanTime, ResolvesPairsOrFallsBackToTheSpansOwnTimes) {
  struct Case {
    std::vector<KeyValue> attributes;
    std::string start;
    std::string end;
  };
  // The times make_span gives by default, 1 s and 2 s, in nanoseconds.
  const std::string own_start = "1000000000";
  const std::string own_end = "2000000000";
  // A pair counts only if both halves are present as integers; one half alone or of another type
  // is an error, not a fallback. The nanoseconds may exceed a second, up to 4294967295: 2 s and
  // 1500000000 ns give 3500000000. Seconds are checked first, so when both are negative the
  // seconds are reported.
  const Case cases[] = {
      {{}, own_start, own_end},
      {{{"span_start_sec", int64_t{2}}, {"span_start_nsec", int64_t{1'500'000'000}}}, "3500000000", own_end},
      {{{"span_end_sec", int64_t{5}}, {"span_end_nsec", int64_t{7}}}, own_start, "5000000007"},
      {{{"span_start_sec", int64_t{2}}}, "Span time structure corrupted.", own_end},
      {{{"span_start_sec", int64_t{2}}, {"span_start_nsec", std::string("5")}},
       "Span time structure corrupted.",
       own_end},
      {{{"span_end_nsec", 1.0}, {"span_end_sec", int64_t{1}}}, own_start, "Span time structure corrupted."},
      {{{"span_start_sec", int64_t{-1}}, {"span_start_nsec", int64_t{-1}}},
       "Span time corrupted: second precison is not representable in u64.",
       own_end},
      {{{"span_start_sec", int64_t{0}}, {"span_start_nsec", int64_t{-1}}},
       "Span time corrupted: nanosecond precision does not fit in u32.",
       own_end},
      {{{"span_start_sec", int64_t{0}}, {"span_start_nsec", int64_t{4294967296}}},
       "Span time corrupted: nanosecond precision does not fit in u32.",
       own_end},
      {{{"span_start_sec", int64_t{0}}, {"span_start_nsec", int64_t{4294967295}}}, "4294967295", own_end},
      // Our wall clock counts signed 64-bit nanoseconds.
      {{{"span_start_sec", kMax / 1'000'000'000}, {"span_start_nsec", int64_t{854'775'807}}},
       std::to_string(kMax),
       own_end},
      {{{"span_start_sec", kMax / 1'000'000'000}, {"span_start_nsec", int64_t{854'775'808}}},
       "Span time overflow.",
       own_end},
      {{{"span_start_sec", kMax}, {"span_start_nsec", int64_t{999'999'999}}}, "Span time overflow.", own_end},
  };
  for (const Case& c : cases) {
    const SpanData span = make_span("s", 1, c.attributes);
    // Each end is resolved by itself: a corrupted start leaves the end usable, and the other way
    // round.
    EXPECT_EQ(outcome(span_start_time(span)), c.start) << ::testing::PrintToString(c.start);
    EXPECT_EQ(outcome(span_end_time(span)), c.end);
  }
}

TEST(SpanAttributes, TextAndDebugForms) {
  struct Case {
    AttributeValue value;
    std::string_view text;
    std::string_view debug;
  };
  // The text form drops the fraction of a whole number and writes 1e21 out in full, where the
  // debug form keeps "2.0" and "1e21". A string is bare as text on its own but quoted and escaped
  // inside an array.
  const Case cases[] = {
      {std::string("a,b"), "a,b", "String(\"a,b\")"},
      {true, "true", "Bool(true)"},
      {int64_t{-7}, "-7", "I64(-7)"},
      {0.1, "0.1", "F64(0.1)"},
      {2.0, "2", "F64(2.0)"},
      {std::nan(""), "NaN", "F64(NaN)"},
      {-std::numeric_limits<double>::infinity(), "-inf", "F64(-inf)"},
      {1e21, "1000000000000000000000", "F64(1e21)"},
      {AttributeArray(std::vector<int64_t>{1, 2}), "[1,2]", "Array(I64([1, 2]))"},
      {AttributeArray(std::vector<bool>{true, false}), "[true,false]", "Array(Bool([true, false]))"},
      {AttributeArray(std::vector<double>{1.0, 0.5}), "[1,0.5]", "Array(F64([1.0, 0.5]))"},
      {AttributeArray(std::vector<std::string>{"a\"b", "c"}), R"(["a\"b","c"])", R"(Array(String(["a\"b", "c"])))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attribute_text(c.value), c.text);
    EXPECT_EQ(attribute_debug(c.value), c.debug);
  }
}

TEST(SpanIds, AreZeroPaddedLowerCaseHex) {
  EXPECT_EQ(trace_id_hex(1), "00000000000000000000000000000001");
  // The upper 64 bits come first, 16 digits for each half.
  EXPECT_EQ(trace_id_hex((TraceId{0xABCD} << 64) | 0xEF), "000000000000abcd00000000000000ef");
  EXPECT_EQ(span_id_hex(258), "0000000000000102");
  // A time before the epoch has no unsigned value, so the result is empty and does not wrap round.
  EXPECT_EQ(unix_nanos(SystemTime(std::chrono::nanoseconds(-1))), std::nullopt);
  EXPECT_EQ(unix_nanos(SystemTime(std::chrono::nanoseconds(5))), 5u);
}

}  // namespace
}  // namespace telemetry
