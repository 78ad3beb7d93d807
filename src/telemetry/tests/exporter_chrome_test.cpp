/*
 * Checks the JSON array of trace events that the exporter writes from spans. Most tests build
 * spans at fixed times around a common base, run them through an exporter into a temporary file
 * and compare or search the text. Times in the events count in microseconds from that base, and
 * names for threads and processes follow as metadata events. The rest covers spans that are
 * skipped, escaping, a missing shut-down and a bad file name.
 */
#include "telemetry/exporter_chrome.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "telemetry_test_support.h"

namespace telemetry::exporter::chrome {
namespace {

using test::make_span;
using test::read_file;
using test::TempDir;

// The exporter's base time; spans start 1 ms after it unless they say otherwise.
constexpr auto kInit = std::chrono::seconds(100);

// Runs the exporter over the batches and gives the whole document.
std::string export_document(const std::vector<std::vector<SpanData>>& batches) {
  TempDir dir;
  const auto path = dir.path() / "trace.json";
  {
    // Lives in a block of its own, so that the exporter and its file are gone before the text is
    // read back.
    Exporter exporter(OutputFile::create(path, 8192).value(), SystemTime(kInit));
    for (const auto& batch : batches) EXPECT_TRUE(exporter.export_spans(batch).has_value());
    EXPECT_TRUE(exporter.shutdown().has_value());
  }
  return read_file(path);
}

// Both times are relative to the base, so `start` appears directly as `ts`: 1 ms becomes 1000.0. A
// negative start or length makes a span that the exporter has to refuse.
SpanData timed(std::string name, uint64_t id, std::vector<KeyValue> attributes, std::chrono::nanoseconds start,
               std::chrono::nanoseconds length) {
  return make_span(std::move(name), id, std::move(attributes), kInit + start, kInit + start + length);
}

// The process id expected in events of spans without a `pid` attribute.
const std::string kPid = std::to_string(getpid());

TEST(ChromeExporter, EmptyProfileIsAnEmptyArray) { EXPECT_EQ(export_document({}), "[]"); }

TEST(ChromeExporter, CompleteEventWithThreadMetadata) {
  // Starts at 100 s + 1 ms, which is 100001000000 ns, and ends 2500 µs later at 100003500000 ns,
  // giving `ts` 1000.0 and `dur` 2500.0. The attribute `trace_id` loses to the span's real trace
  // id. `cat` and `thread.name` leave the args, while `thread.id` stays there and also sets the
  // `tid`.
  const SpanData span = timed("run", 0x102,
                              {{"cat", std::string("Runtime")},
                               {"thread.id", int64_t{3}},
                               {"thread.name", std::string("main")},
                               {"uid", int64_t{7}},
                               {"trace_id", std::string("replaced")}},
                              std::chrono::milliseconds(1), std::chrono::microseconds(2500));
  EXPECT_EQ(export_document({{span}}),
            "[{\"args\":{\"end_ts\":\"100003500000\",\"parent_span_id\":\"0000000000000000\",\"span_id\":"
            "\"0000000000000102\",\"start_ts\":\"100001000000\",\"thread.id\":\"3\",\"trace_id\":"
            "\"00000000000000000000000000000001\",\"uid\":\"7\"},\"cat\":\"Runtime\",\"dur\":2500.0,\"name\":\"run\","
            "\"ph\":\"X\",\"pid\":" +
                kPid + ",\"tid\":3,\"ts\":1000.0}\n" +
                ",{\"args\":{\"name\":\"main\"},\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":" + kPid +
                ",\"tid\":3}\n" +
                ",{\"args\":{\"sort_index\":\"3\"},\"name\":\"thread_sort_index\",\"ph\":\"M\","
                "\"pid\":" +
                kPid + ",\"tid\":3}\n]");
}

TEST(ChromeExporter, AsynchronousSpansAndDeviceSpans) {
  // An asynchronous span becomes two events that share the span id: "b" at 2 µs and "e" at 2 + 3 =
  // 5 µs. Both have `tid` 0, although the span names thread 5.
  const SpanData async = timed("copy", 0xAB, {{"span_type", true}, {"thread.id", int64_t{5}}},
                               std::chrono::microseconds(2), std::chrono::microseconds(3));
  const SpanData device1 = timed("task", 1,
                                 {{"pid", std::string("1")},
                                  {"tid", std::string("26")},
                                  {"device_name", std::string("npu0pe0")},
                                  {"name", std::string("copy_from_host")}},
                                 {}, {});
  // A number given as text may have a plus sign: "+1" is process 1, the same as in `device1`, so
  // two device names compete for one process.
  const SpanData device2 =
      timed("task", 2,
            {{"pid", std::string("+1")}, {"tid", std::string("26")}, {"device_name", std::string("npu1pe0")}}, {}, {});
  const std::string document = export_document({{async}, {device1, device2}});
  const std::string common_args = "\"parent_span_id\":\"0000000000000000\",\"span_id\":\"00000000000000ab\",";
  EXPECT_NE(document.find("\"cat\":\"\",\"id\":\"00000000000000ab\",\"name\":\"copy\",\"ph\":\"b\",\"pid\":" + kPid +
                          ",\"tid\":0,\"ts\":2.0}"),
            std::string::npos)
      << document;
  EXPECT_NE(document.find("\"ph\":\"e\",\"pid\":" + kPid + ",\"tid\":0,\"ts\":5.0}"), std::string::npos) << document;
  // The `name` attribute takes the place of the span's own name, "task".
  EXPECT_NE(document.find("\"name\":\"copy_from_host\",\"ph\":\"X\",\"pid\":1,\"tid\":26,\"ts\":0.0}"),
            std::string::npos);
  // Names of threads nobody named, and the first device name seen for a process.
  EXPECT_NE(document.find("{\"args\":{\"name\":\"0x0\"},\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":" + kPid +
                          ",\"tid\":0}"),
            std::string::npos);
  // A thread without a name is labelled with its number in hexadecimal: 26 is 0x1A.
  EXPECT_NE(document.find("{\"args\":{\"name\":\"0x1A\"},\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":26}"),
            std::string::npos);
  EXPECT_NE(document.find("{\"args\":{\"name\":\"npu0pe0\"},\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1}"),
            std::string::npos);
  // The closing brace restricts the search to the end of an object, where a process name would
  // stand; the same text among a span's args is followed by more keys and does not match.
  EXPECT_EQ(document.find("npu1pe0\"}"), std::string::npos);
}

TEST(ChromeExporter, AZeroTidGivesWayToThreadIdWhateverTheOrder) {
  // The same two attributes in both orders, since a result that depended on which is read last
  // would pass with one of them.
  for (const auto& attributes : {std::vector<KeyValue>{{"tid", std::string("0")}, {"thread.id", int64_t{9}}},
                                 std::vector<KeyValue>{{"thread.id", int64_t{9}}, {"tid", std::string("0")}}}) {
    const auto events = TraceSpan::from_span(make_span("s", 1, attributes), SystemTime(), 1);
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ((*events)[0].tid, 9u);
  }
  // A `tid` other than 0 is kept: 4 wins over the thread id 9.
  const auto given =
      TraceSpan::from_span(make_span("s", 1, {{"thread.id", int64_t{9}}, {"tid", std::string("4")}}), SystemTime(), 1);
  EXPECT_EQ((*given)[0].tid, 4u);
}

// A span that breaks the conventions is skipped with a warning; the rest of the export goes on.
TEST(ChromeExporter, SkipsSpansThatBreakTheConventions) {
  struct Case {
    SpanData span;
    std::string warning;
  };
  const std::string label = "\"bad\" (0000000000000009)";
  // The numbers sit just past their limits: 4294967296 is 2^32 and 18446744073709551616 is 2^64.
  // The last three concern time, with the base at 100 s: an end 1 s before its start, a start at
  // 99 s, and an asynchronous span starting at 101 s whose attributes move its end to 1 s.
  const Case cases[] = {
      {make_span("bad", 9, {{"pid", std::string("-1")}}), "Invalid pid value"},
      {make_span("bad", 9, {{"pid", int64_t{4294967296}}}), "Invalid pid value"},
      {make_span("bad", 9, {{"thread.id", int64_t{-5}}}), "Invalid tid value"},
      {make_span("bad", 9, {{"tid", std::string("x")}}), "invalid digit found in string"},
      {make_span("bad", 9, {{"tid", std::string("")}}), "cannot parse integer from empty string"},
      {make_span("bad", 9, {{"tid", std::string("18446744073709551616")}}), "number too large to fit in target type"},
      {make_span("bad", 9, {{"span_start_sec", int64_t{1}}}), "Span time structure corrupted."},
      {timed("bad", 9, {}, std::chrono::seconds(2), -std::chrono::seconds(1)),
       "end time is eariler than start time: " + label},
      {timed("bad", 9, {}, -std::chrono::seconds(1), std::chrono::seconds(3)),
       "base time is eariler than start time: " + label},
      {timed("bad", 9,
             {{"span_type", std::string("async")}, {"span_end_sec", int64_t{1}}, {"span_end_nsec", int64_t{0}}},
             std::chrono::seconds(1), std::chrono::seconds(1)),
       "base time is eariler than end time: " + label},
  };
  for (const Case& c : cases) {
    test::EventCapture capture;
    // The good span follows the bad one in the same batch, so its presence shows that the export
    // went on after the skip.
    const std::string document = export_document({{c.span, timed("good", 1, {}, {}, {})}});
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"WARN velmora_telemetry::exporter::chrome: skipped span " +
                                                        label + ": " + c.warning});
    EXPECT_EQ(document.find("\"bad\""), std::string::npos) << document;
    EXPECT_NE(document.find("\"name\":\"good\""), std::string::npos);
    EXPECT_TRUE(document.ends_with("]"));
  }
}

TEST(ChromeExporter, EscapesTextsAndKeepsTheDocumentValidUtf8) {
  const std::string document = export_document({{make_span("quote\" back\\ tab\t nl\n bell\x07 ok\xC3\xA9 bad\xFF", 1,
                                                           {}, std::chrono::seconds(100), std::chrono::seconds(100))}});
  // The raw literal ends before the bytes, as escapes like \xC3 are not processed inside one. The
  // valid pair C3 A9 passes unchanged, while FF, which cannot occur in UTF-8, becomes U+FFFD, the
  // bytes EF BF BD.
  EXPECT_NE(document.find(R"("name":"quote\" back\\ tab\t nl\n bell\u0007 ok)"
                          "\xC3\xA9 bad\xEF\xBF\xBD\""),
            std::string::npos)
      << document;
}

TEST(ChromeExporter, WithoutShutDownTheDocumentStaysOpen) {
  TempDir dir;
  const auto path = dir.path() / "trace.json";
  {
    // Destroyed without a shut-down: the events still reach the file, but the closing bracket and
    // the thread metadata do not.
    Exporter exporter(OutputFile::create(path, 8192).value(), SystemTime(kInit));
    ASSERT_TRUE(exporter.export_spans({timed("s", 1, {}, {}, {})}).has_value());
  }
  const std::string document = read_file(path);
  EXPECT_TRUE(document.starts_with("[{\"args\""));
  EXPECT_TRUE(document.ends_with("}\n"));
}

TEST(OutputFile, RefusesANameWithANulByte) {
  TempDir dir;
  const auto path = dir.path() / "trace.json";
  // The length 3 keeps the NUL inside the string. A C call would read the name only up to it and
  // create "trace.json", which the last check rules out.
  const auto file = OutputFile::create(path.string() + std::string("\0.x", 3), 8192);
  ASSERT_FALSE(file);
  EXPECT_EQ(fmt::format("{}", file.error()), "file name contained an unexpected NUL byte");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace telemetry::exporter::chrome
