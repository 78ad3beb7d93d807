// Writes profiles for the Python tests, which read them back with pyarrow, json and csv:
// tests/python/test_telemetry_profiles.py runs this case with VL_PROFILE_FIXTURE_DIR set.
//   profile/   an Arrow profile of three spans          empty/      one without spans
//   trace.json a Chrome trace recorded through a profiler spans.csv  a CSV record file
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "telemetry/exporter_arrow.h"
#include "telemetry/exporter_chrome.h"
#include "telemetry/exporter_csv.h"
#include "telemetry/profiler.h"
#include "telemetry_test_support.h"

namespace telemetry {
namespace {

using base::log::Level;
using base::log::Span;
using test::make_span;

std::vector<SpanData> fixed_spans() {
  SpanData task = make_span("NPU Task", 0x0102,
                            {{"name", std::string("copy_from_host")},
                             {"cat", std::string("npu")},
                             {"thread.id", int64_t{3}},
                             {"thread.name", std::string("main")},
                             {"span_start_sec", int64_t{2}},
                             {"span_start_nsec", int64_t{1'500'000'000}},
                             {"ratio", 0.1},
                             {"scale", 2.0}});
  SpanData child =
      make_span("host, \"step\"", 0x0103, {{"x", int64_t{5}}}, std::chrono::seconds(4), std::chrono::seconds(5));
  child.parent_span_id = 0x0102;
  child.events.push_back(SpanEvent{"__argument__", SystemTime(), {{"key", std::string("size")}, {"value", true}}});
  SpanData other_thread =
      make_span("NPU Task", 0x0104, {{"thread.id", int64_t{-1}}, {"x", std::string("a, \"quoted\"\nline")}});
  return {task, child, other_thread};
}

TEST(ProfileFixture, WritesFilesForPython) {
  const char* dir_text = std::getenv("VL_PROFILE_FIXTURE_DIR");
  if (dir_text == nullptr) GTEST_SKIP() << "writes the files of the Python profile tests";
  const std::filesystem::path dir(dir_text);
  test::EventCapture quiet;

  exporter::arrow::Exporter profile("fixture", dir / "profile");
  ASSERT_TRUE(profile.export_spans(fixed_spans()).has_value());
  ASSERT_TRUE(profile.shutdown().has_value());
  exporter::arrow::Exporter empty("empty", dir / "empty");
  ASSERT_TRUE(empty.shutdown().has_value());

  auto csv = exporter::CsvExporter::create(OutputFile::create(dir / "spans.csv", 0).value(), {}, {"x", "name"}).value();
  ASSERT_TRUE(csv->export_spans(fixed_spans()).has_value());

  // A Chrome trace recorded through a profiler, with a span on a thread without a name.
  const auto registry = std::make_shared<DynamicRegistryLayer>();
  test::ScopedSubscriber installed(registry);
  auto chrome = std::make_unique<exporter::chrome::Exporter>(OutputFile::create(dir / "trace.json", 8192).value());
  auto guard = enable(registry, TelemetryProfiler::create(std::move(chrome), BatchSettings{})).value();
  {
    auto run = Span(Level::Info, "Runtime", "run").field("cat", "Runtime").field("model", "mnist \"v1\"").enter();
    std::thread([] { auto work = Span(Level::Info, "Sprinter", "work").enter(); }).join();
  }
  guard.reset();
}

}  // namespace
}  // namespace telemetry
