// The set-up installs process-wide state once per process, so its cases run in fresh child
// processes: this test binary re-executed with one child body selected and the case's
// environment. A child checks what it can itself (a failed check fails its exit status);
// the parent checks what the child printed.
#include "telemetry/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json_parse.h"
#include "base/testing/child_process.h"
#include "base/testing/panic_message.h"
#include "telemetry/log_output.h"
#include "telemetry_test_support.h"

namespace telemetry {
namespace {

using base::log::Level;
using base::log::Span;
using test::read_file;
using test::TempDir;

// Chooses the one TelemetryChild body that does its work; the others skip, as they all do when the
// variable is unset.
constexpr const char* kTelemetryChildVariable = "VL_TELEMETRY_CHILD";

TEST(TraceOutputPath, TheExtensionBecomesJson) {
  // Only the part after the last dot of the file name is replaced, so "run.1.json" stays as it is.
  // A leading dot starts no extension, hence ".hidden.json". A path with no file name, such as
  // "a/..", is unchanged, and "run.json/" keeps its separator because its extension is right
  // already.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"trace", "trace.json"},      {"trace.txt", "trace.json"},
      {"trace.JSON", "trace.json"}, {"run.1.json", "run.1.json"},
      {"a/b/c.json", "a/b/c.json"}, {"out/trace", "out/trace.json"},
      {".hidden", ".hidden.json"},  {"", ""},
      // The file name comes before trailing separators and "." components.
      {"out/", "out.json"},         {"trace/.//", "trace.json"},
      {"run.json/", "run.json/"},   {"a/..", "a/.."},
      {"./", "./"},                 {"/", "/"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(trace_output_path(given), expected) << given;
}

TEST(TargetFilter, TheSettingIsSearchedForTheTarget) {
  EXPECT_TRUE(target_in("telemetry_core", "telemetry_core"));
  // A plain substring search, with the setting first and the target second: "telemetry" passes
  // because it occurs inside "telemetry_core". Swapping the arguments gives a different answer, as
  // the fifth check shows.
  EXPECT_TRUE(target_in("telemetry_core", "telemetry"));
  EXPECT_TRUE(target_in("telemetry_core", ""));
  EXPECT_FALSE(target_in("telemetry_core", "telemetry_backend"));
  EXPECT_FALSE(target_in("telemetry", "telemetry_core"));
  EXPECT_TRUE(target_in("telemetry_core,telemetry_backend", "telemetry_backend"));
}

// --- child side -----------------------------------------------------------------------------

bool in_telemetry_child(std::string_view name) { return test::in_child(kTelemetryChildVariable, name); }

// The names of the complete events of a trace document.
std::vector<std::string> event_names(const std::string& document) {
  std::vector<std::string> names;
  const auto parsed = base::json::parse(document);
  EXPECT_TRUE(parsed.has_value()) << document;
  // EXPECT_TRUE records the failure but does not stop, so this return keeps the loop from using a
  // missing document.
  if (!parsed) return names;
  for (const base::json::Value& record : parsed->root().as_array()) {
    const base::json::Object object = record.as_object();
    // Complete events have the phase "X"; records of other phases are passed over. Each record
    // must have a "ph" member, since the result of find is used directly.
    if (object.find("ph")->as_string() == "X") names.emplace_back(object.find("name")->as_string());
  }
  return names;
}

TEST(TelemetryChild, TracesTheTelemetryTargetsOnceForEachFile) {
  if (!in_telemetry_child("trace")) GTEST_SKIP() << "run in its child process by TelemetrySetup";
  // Appends rather than replaces, which gives the same name as trace_output_path only because the
  // parent passes a path without an extension: "out/trace" becomes "out/trace.json".
  const std::filesystem::path file = std::filesystem::path(std::getenv("VELMORA_PROFILER_OUTPUT_PATH")) += ".json";
  std::shared_ptr<DynamicLayerGuard> first = init_telemetry();
  std::shared_ptr<DynamicLayerGuard> second = init_telemetry();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);  // one exporter for the file
  {
    auto kept = Span(Level::Info, "telemetry_core", "kept").enter();
    // Logged while "kept" is entered, so the text line carries the span's name; the parent checks
    // that form. The debug event after it falls below the default level.
    VL_INFO("velmora::test", "hello").field("n", 1);
    VL_DEBUG("velmora::test", "hidden");
  }
  {
    auto dropped = Span(Level::Info, "telemetry_backend", "dropped").enter();
  }
  {
    // A debug span is traced although debug events are kept out of the text log: the log's level
    // does not limit the trace. Its target passes as a part of "telemetry_core".
    auto part = Span(Level::Debug, "telemetry", "part of the setting").enter();
  }
  first.reset();
  // Both handles share one exporter, so the file is complete only once the second has gone too.
  second.reset();
  EXPECT_EQ(event_names(read_file(file)), (std::vector<std::string>{"kept", "part of the setting"}));
  // Once closed, the next trace starts the file anew.
  init_telemetry().reset();
  // A trace without events is still a whole JSON document, and the earlier events are gone from
  // it.
  EXPECT_EQ(read_file(file), "[]");
}

TEST(TelemetryChild, ReportsADirectoryThatCannotBeMade) {
  if (!in_telemetry_child("directory")) GTEST_SKIP() << "run in its child process by TelemetrySetup";
  // The failure comes back as a null guard, not as a panic; the reason is printed for the parent
  // to check.
  EXPECT_EQ(init_telemetry(), nullptr);
  EXPECT_TRUE(telemetry_target_filter("telemetry_backend"));
  EXPECT_TRUE(telemetry_target_filter("telemetry_core"));
  // The parent sets the filter to "telemetry_core,telemetry_backend", in which "Runtime" does not
  // occur.
  EXPECT_FALSE(telemetry_target_filter("Runtime"));
}

TEST(TelemetryChild, AJsonNameWithATrailingSeparatorMakesNoDirectoryOfIt) {
  if (!in_telemetry_child("separator")) GTEST_SKIP() << "run in its child process by TelemetrySetup";
  EXPECT_EQ(init_telemetry(), nullptr);
}

TEST(TelemetryChild, EnableInstallsTheRegistryAboveTheSubscriberInPlace) {
  if (!in_telemetry_child("enable")) GTEST_SKIP() << "run in its child process by TelemetrySetup";
  // Starts from a level other than Trace, so that both the raise made by enable and the return to
  // Warn afterwards can be seen.
  base::log::set_max_level(base::log::LevelFilter::Warn);
  const auto log = std::make_shared<test::ExportLog>();
  auto guard = enable(TelemetryProfiler::create(std::make_unique<test::CollectingExporter>(log), std::nullopt)).value();
  EXPECT_EQ(base::log::max_level(), base::log::LevelFilter::Trace);
  {
    // Below Warn, yet it must reach the exporter, because the level is raised for the registry
    // while the text log keeps its own threshold.
    auto span = Span(Level::Debug, "t", "debug span").enter();
  }
  VL_INFO("velmora::test", "not in the text log");
  VL_WARN("velmora::test", "in the text log");
  guard.reset();
  // Counted only after the guard is released. The log is held by a shared pointer of its own, so
  // it can be read whatever became of the exporter.
  EXPECT_EQ(log->spans().size(), 1u);
  EXPECT_EQ(base::log::max_level(), base::log::LevelFilter::Warn);
  EXPECT_FALSE(install_log_subscriber(LogOutput{}));  // one installation per process

  // Kept for the end of the body, since it takes away the subscriber that the checks above depend
  // on.
  base::log::set_subscriber(nullptr);
  EXPECT_EQ(base::testing::panic_message([] { process_registry(); }), "`DynamicRegistryLayer` is not registered");
}

// --- parent side ----------------------------------------------------------------------------

// Runs the child body `name` in `dir` with the telemetry variables of `variables` only; gives
// what it wrote to standard output and error.
std::string run_telemetry_child(const TempDir& dir, const std::string& name,
                                const std::vector<std::string>& variables) {
  std::vector<std::string> added = variables;
  added.push_back(std::string(kTelemetryChildVariable) + "=" + name);
  const base::testing::ChildRun run =
      base::testing::run_test_child(dir.path(), "TelemetryChild.*", {"VELMORA_", "NO_COLOR="}, added);
  EXPECT_TRUE(run.succeeded()) << "child " << name << " failed:\n" << run.console;
  return run.console;
}

TEST(TelemetrySetup, TracesTheTelemetryTargetsOnceForEachFile) {
  TempDir dir;
  // The directory "out" does not exist yet, so this also covers its creation. NO_COLOR keeps
  // escape sequences out of the line searched for below.
  const std::string output = run_telemetry_child(
      dir, "trace", {"VELMORA_PROFILER_OUTPUT_PATH=" + (dir.path() / "out" / "trace").string(), "NO_COLOR=1"});
  EXPECT_NE(output.find(" INFO kept: velmora::test: hello n=1\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("hidden"), std::string::npos);
  EXPECT_EQ(output.find('\x1b'), std::string::npos);
}

TEST(TelemetrySetup, ReportsADirectoryThatCannotBeMade) {
  TempDir dir;
  // An ordinary file stands where the directory is needed, so making the directory fails with the
  // system's error 20.
  std::ofstream(dir.path() / "file") << "x";
  const std::string output =
      run_telemetry_child(dir, "directory",
                          {"VELMORA_PROFILER_OUTPUT_PATH=" + (dir.path() / "file" / "trace").string(),
                           "VELMORA_TELEMETRY_TARGET=telemetry_core,telemetry_backend"});
  EXPECT_NE(output.find("fail to create a profiler output directory at " + (dir.path() / "file").string() +
                        ": Not a directory (os error 20)\n"),
            std::string::npos)
      << output;
}

// The directory made is the one that holds the path's last component, as for "out/trace".
TEST(TelemetrySetup, AJsonNameWithATrailingSeparatorMakesNoDirectoryOfIt) {
  TempDir dir;
  // The separator is added to the string so that it reaches the child. The path then stays as
  // given, "out" is made, and opening a name that ends in a separator fails with error 21.
  const std::string given = (dir.path() / "out" / "run.json").string() + "/";
  const std::string output = run_telemetry_child(dir, "separator", {"VELMORA_PROFILER_OUTPUT_PATH=" + given});
  EXPECT_NE(output.find("fail to create a profiler output file at " + given + ": Is a directory (os error 21)\n"),
            std::string::npos)
      << output;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "out"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "run.json"));
}

TEST(TelemetrySetup, EnableInstallsTheRegistryAboveTheSubscriberInPlace) {
  TempDir dir;
  const std::string output = run_telemetry_child(dir, "enable", {});
  // The target in front matters: "in the text log" alone is also the tail of the message that must
  // stay hidden.
  EXPECT_NE(output.find(" WARN velmora::test: in the text log"), std::string::npos) << output;
  EXPECT_EQ(output.find("not in the text log"), std::string::npos) << output;
}

}  // namespace
}  // namespace telemetry
