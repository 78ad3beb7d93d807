/*
 * Checks how spans become rows of the span and argument tables, and what the exporter leaves on
 * disk. Spans go in as batches, each one is stored or skipped with a warning, and the shut-down
 * writes two Arrow files and a JSON text into the profile's directory. The handlers are tested on
 * their own first and then through the exporter, with its log lines captured. The last test covers
 * the parsing of the system files that describe the machine.
 */
#include "telemetry/exporter_arrow.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/json_parse.h"
#include "telemetry_test_support.h"

namespace telemetry::exporter::arrow {
namespace {

using test::make_span;
using test::read_file;
using test::TempDir;

TEST(ArrowSpanTable, RowsFromSpans) {
  SpanHandler handler;
  // The pair of start attributes replaces the span's own start: 2 s and 1'500'000'000 ns add up to
  // 3'500'000'000 ns, so the nanoseconds may exceed a full second. The end stays at 2'000'000'000;
  // a row is taken even if it ends before it starts.
  SpanData named = make_span("NPU Task", 0x102,
                             {{"name", std::string("copy_from_host")},
                              {"span_start_sec", int64_t{2}},
                              {"span_start_nsec", int64_t{1'500'000'000}}});
  named.parent_span_id = 7;
  ASSERT_TRUE(handler.add_span(named, 3).has_value());
  // Without a `name` attribute the span's own name fills the first column, and without a start
  // pair the span's own start is used.
  ASSERT_TRUE(handler.add_span(make_span("NPU Task", 1, {{"cat", std::string("npu")}}), 0).has_value());
  const uint32_t pid = static_cast<uint32_t>(getpid());
  EXPECT_EQ(
      handler.spans(),
      (std::vector<Span>{
          {"copy_from_host", "", 3'500'000'000, 2'000'000'000, pid, 3, "00000000000000000000000000000001", 258, 7},
          {"NPU Task", "npu", 1'000'000'000, 2'000'000'000, pid, 0, "00000000000000000000000000000001", 1, 0},
      }));
  // The seconds are an integer but the nanoseconds are a text, which spoils the pair.
  const auto broken =
      handler.add_span(make_span("x", 2, {{"span_end_nsec", std::string("1")}, {"span_end_sec", int64_t{1}}}), 0);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(fmt::format("{}", broken.error()), "Span time structure corrupted.");
  // The refused span has left no partial row behind.
  EXPECT_EQ(handler.spans().size(), 2u);
}

TEST(ArrowArgumentTable, AttributesFirstThenArgumentEvents) {
  ArgumentHandler handler;
  // `name`, `cat`, `thread.id` and `thread.name` give no argument rows. The others do, including
  // `category`, which merely begins like `cat`, and a `span_start_sec` without its nanoseconds, as
  // this table reads no times.
  SpanData span = make_span("s", 5,
                            {{"name", std::string("n")},
                             {"cat", std::string("c")},
                             {"thread.id", int64_t{1}},
                             {"thread.name", std::string("main")},
                             {"x", int64_t{5}},
                             {"category", 0.1},
                             {"span_start_sec", int64_t{2}},
                             {"list", AttributeArray(std::vector<int64_t>{1, 2})}});
  const auto event = [](std::string name, std::vector<KeyValue> attributes) {
    return SpanEvent{std::move(name), SystemTime(), std::move(attributes)};
  };
  // Only events named `__argument__` count. In the third, the integer key becomes the text "7" and
  // the first of the two values wins, 2.0 written as "2". The fourth has no value and gives no
  // row.
  span.events = {
      event("__argument__", {{"key", std::string("size")}, {"value", true}}),
      event("other", {{"key", std::string("ignored")}, {"value", true}}),
      event("__argument__", {{"key", int64_t{7}}, {"value", 2.0}, {"value", 3.0}}),
      event("__argument__", {{"key", std::string("no value")}}),
  };
  handler.add_span(span);
  // Both attributes are of the kinds left out above, so span 6 adds nothing.
  handler.add_span(make_span("only columns", 6, {{"name", std::string("n")}, {"cat", std::string("c")}}));
  EXPECT_EQ(handler.arguments(), (std::vector<Argument>{
                                     {5, "x", "5"},
                                     {5, "category", "0.1"},
                                     {5, "span_start_sec", "2"},
                                     {5, "list", "[1,2]"},
                                     {5, "size", "true"},
                                     {5, "7", "2"},
                                 }));
}

TEST(ArrowProfile, MetadataText) {
  const ProfileMetadata metadata{
      "a \"profile\"", 10, 12, {"node", "CPU", "16 kB", "OS", "6.1"}, {{3, "main"}, {26, "w"}}};
  // Thread numbers turn into texts here, since a JSON key has to be a string.
  EXPECT_EQ(
      metadata_json(metadata),
      R"({"profile_name":"a \"profile\"","start_timestamp":10,"end_timestamp":12,"system_info":{"node_name":"node",)"
      R"("cpu_name":"CPU","memory":"16 kB","os":"OS","kernel":"6.1"},"thread_info":{"3":"main","26":"w"}})");
  // Without threads the field is still there, as an empty object.
  EXPECT_TRUE(metadata_json(ProfileMetadata{}).ends_with(R"("thread_info":{}})"));
}

TEST(ArrowProfile, ShutDownWritesTheDirectoryAndSkippedSpansAreWarnedOf) {
  TempDir dir;
  // None of these three levels exists yet, so the parents have to be created too.
  const auto path = dir.path() / "profiles" / "1234" / "5678";
  // Installed before the exporter is made, so that its first line is captured as well.
  test::EventCapture capture;
  Exporter exporter("my profile", path);
  std::vector<SpanData> batch;
  batch.push_back(make_span("first", 1, {{"thread.id", int64_t{3}}, {"thread.name", std::string("main")}}));
  // A negative second cannot be held in an unsigned number. This span is dropped with a warning,
  // and export_spans still succeeds for the batch.
  batch.push_back(make_span("broken", 2, {{"span_start_sec", int64_t{-1}}, {"span_start_nsec", int64_t{0}}}));
  // A thread id that is a text brings a warning but does not cost the span its row: it is one of
  // the 3 items counted below. Its thread name is not recorded.
  batch.push_back(make_span("text thread", 3, {{"thread.id", std::string("x")}, {"thread.name", std::string("no")}}));
  // Thread 3 already has a name, and the first one stays: the metadata says "main".
  batch.push_back(make_span("renamed", 4, {{"thread.id", int64_t{3}}, {"thread.name", std::string("other")}}));
  ASSERT_TRUE(exporter.export_spans(std::move(batch)).has_value());
  ASSERT_TRUE(exporter.shutdown().has_value());
  EXPECT_EQ(
      capture.lines(),
      (std::vector<std::string>{
          "INFO velmora_telemetry::exporter::arrow: Profiling with velmora-telemetry is enabled",
          "WARN velmora_telemetry::exporter::arrow: skipped span \"broken\" (0000000000000002): Span time "
          "corrupted: second precison is not representable in u64.",
          "WARN velmora_telemetry::exporter::arrow: Unexpected type of thread_id value (String(\"x\")) was passed.",
          "INFO velmora_telemetry::exporter::arrow: Profiling has been finished. 3 items of data were collected. "
          "Write the results to the following path: " +
              path.string(),
          "INFO velmora_telemetry::exporter::arrow: Writing the results is complete.",
      }));
  // The length is spelled out because the mark ends in two NUL bytes, and a string built from the
  // literal alone would stop before them.
  EXPECT_TRUE(read_file(path / "span.arrow").starts_with(std::string("ARROW1\0\0", 8)));
  // An Arrow file repeats its mark at the very end, so this shows that the file was written to
  // completion.
  EXPECT_TRUE(read_file(path / "argument.arrow").ends_with("ARROW1"));
  const auto metadata = base::json::parse(read_file(path / "metadata.json"));
  ASSERT_TRUE(metadata.has_value());
  const base::json::Object root = metadata->root().as_object();
  EXPECT_EQ(root.find("profile_name")->as_string(), "my profile");
  EXPECT_EQ(root.find("thread_info")->as_object().find("3")->as_string(), "main");
  EXPECT_EQ(root.find("thread_info")->as_object().size(), 1u);
}

TEST(ArrowProfile, ThePathInTheLogHasItsControlCharactersEscaped) {
  TempDir dir;
  // A line feed and an escape character are legal in a Linux file name, but printed raw they would
  // break the log line or steer the terminal.
  const auto path = dir.path() / "line\nbreak\x1b[2J";
  test::EventCapture capture;
  Exporter exporter("p", path);
  ASSERT_TRUE(exporter.shutdown().has_value());
  EXPECT_EQ(capture.lines().at(1),
            "INFO velmora_telemetry::exporter::arrow: Profiling has been finished. 0 items of data were collected. "
            "Write the results to the following path: " +
                dir.path().string() + "/line\\nbreak\\u{1b}[2J");
  // Only the logged text is escaped; the directory itself bears the raw name.
  EXPECT_TRUE(std::filesystem::exists(path / "metadata.json"));
}

TEST(ArrowProfile, ADirectoryThatCannotBeMadeEndsTheShutDown) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating the directory fails with
  // ENOTDIR, which is 20 on Linux. The temporary stream closes the file at the end of this
  // statement.
  std::ofstream(dir.path() / "file") << "x";
  test::EventCapture capture;
  Exporter exporter("p", dir.path() / "file" / "profile");
  const auto result = exporter.shutdown();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Failed to create directory: Not a directory (os error 20)");
}

TEST(SystemInfo, FieldsFromTheSystemFiles) {
  // Two lines match the key, and the first has a second colon: the result comes from the first
  // line and stops before ": rev 1".
  const std::string cpuinfo = "processor\t: 0\r\nmodel name\t: Example CPU @ 2.0GHz: rev 1\nmodel name : second\n";
  EXPECT_EQ(colon_field(cpuinfo, "model name"), "Example CPU @ 2.0GHz");
  EXPECT_EQ(colon_field("MemTotal:       16318208 kB\n", "MemTotal"), "16318208 kB");
  EXPECT_EQ(colon_field("model name without colon\n", "model name"), "");
  EXPECT_EQ(colon_field("processor : 0\n", "model name"), "");
  // The bytes are U+00A0 and U+3000 in UTF-8: trimming covers Unicode white space and not just
  // ASCII blanks.
  EXPECT_EQ(colon_field("model name:\xC2\xA0 spaced \xE3\x80\x80\n", "model name"), "spaced");
  EXPECT_EQ(quoted_field("NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "PRETTY_NAME"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(quoted_field("PRETTY_NAME=Debian\n", "PRETTY_NAME"), "");
  // Blanks inside the quotes belong to the value and are kept, unlike those around a colon field.
  EXPECT_EQ(quoted_field("PRETTY_NAME=\" open to the end\n", "PRETTY_NAME"), " open to the end");
  // A carriage return ends a line only before a line feed.
  EXPECT_EQ(quoted_field("PRETTY_NAME=\"open\r\nNAME=x", "PRETTY_NAME"), "open");
  // No line feed follows, so the carriage return counts as part of the value.
  EXPECT_EQ(quoted_field("PRETTY_NAME=\"open\r", "PRETTY_NAME"), "open\r");
  EXPECT_EQ(quoted_field("PRETTY_NAME=\"a\rb\"\n", "PRETTY_NAME"), "a\rb");
  const auto info = collect_system_info();
  ASSERT_TRUE(info.has_value());
  // The machine running the test is unknown, so only the kernel text is checked; the fields taken
  // from files may rightly be empty.
  EXPECT_FALSE(info->kernel.empty());
}

}  // namespace
}  // namespace telemetry::exporter::arrow
