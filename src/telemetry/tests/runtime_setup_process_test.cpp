// The runtime's set-up is process-wide and once per process: each case runs in a child process
// (this test binary again, one child body selected, the case's environment); the parent reads
// what the child printed.
#include "telemetry/runtime_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "base/testing/child_process.h"
#include "base/testing/panic_message.h"
#include "telemetry/log_output.h"
#include "telemetry/setup.h"
#include "telemetry_test_support.h"

namespace telemetry {
namespace {

// Names the body to run. The parent's filter selects every RuntimeSetupChild test, and each body
// compares this variable with its own name and skips unless they match. In an ordinary run of the
// binary the variable is unset, so they all skip and touch no process-wide state.
constexpr const char* kRuntimeSetupChildVariable = "VL_RUNTIME_SETUP_CHILD";

bool in_runtime_setup_child(std::string_view name) { return test::in_child(kRuntimeSetupChildVariable, name); }

TEST(RuntimeSetupChild, LogsAtTheLevelOfTheEnvironment) {
  if (!in_runtime_setup_child("log")) GTEST_SKIP() << "run in its child process by RuntimeSetup";
  set_up_logging();
  // The second call must get through like the first: a failure here fails the child and so the
  // parent's case.
  set_up_logging();
  VL_WARN("velmora::test", "warn line");
  VL_INFO("velmora::test", "info line");
  VL_DEBUG("velmora::test", "debug line");
}

TEST(RuntimeSetupChild, ARefusedLevelRefusesEveryCall) {
  if (!in_runtime_setup_child("refused")) GTEST_SKIP() << "run in its child process by RuntimeSetup";
  // The message quotes the level as VL_EXPECTED_LEVEL spells it, not as it was set: " info" is
  // reported as " INFO". The parent must pass both variables, since std::getenv gives null for an
  // unset one.
  const std::string expected = std::string("invalid log level \"") + std::getenv("VL_EXPECTED_LEVEL") +
                               "\" in the environment variable `VELMORA_LOG_LEVEL`";
  EXPECT_EQ(base::testing::panic_message([] { set_up_logging(); }), expected);
  // A refused set-up must not count as done, so the second call has to fail with the same text.
  EXPECT_EQ(base::testing::panic_message([] { set_up_logging(); }), expected);
}

TEST(RuntimeSetupChild, WarnsWhenASubscriberIsInstalled) {
  if (!in_runtime_setup_child("installed")) GTEST_SKIP() << "run in its child process by RuntimeSetup";
  LogOutput output;
  output.ansi_colours = false;
  // Has to come before set_up_logging, which must then find the place taken and only warn. Colours
  // are off so that no escape sequence can split the text the parent searches for.
  ASSERT_TRUE(install_log_subscriber(output));
  set_up_logging();
}

TEST(RuntimeSetupChild, TracesEverySpanUntilTheFirstStop) {
  if (!in_runtime_setup_child("trace")) GTEST_SKIP() << "run in its child process by RuntimeSetup";
  const std::string path = std::getenv("VELMORA_PROFILER_OUTPUT_PATH");
  start_process_profiler_from_environment();
  start_process_profiler_from_environment();  // the trace started once
  {
    // The inner scope ends the span before the trace is stopped. Its target is an arbitrary one
    // because the process trace, unlike the per-call trace, takes spans of any target.
    auto span = base::log::Span(base::log::Level::Info, "any target", "kept").enter();
  }
  stop_process_profiler();
  {
    auto span = base::log::Span(base::log::Level::Info, "any target", "after the stop").enter();
  }
  stop_process_profiler();
  start_process_profiler_from_environment();  // never again in this process
  // Read after the last start on purpose: had that call begun the file anew, "kept" would be gone
  // from it.
  const std::string trace = test::read_file(path);
  EXPECT_NE(trace.find("\"name\":\"kept\""), std::string::npos) << trace;
  EXPECT_EQ(trace.find("after the stop"), std::string::npos) << trace;
  EXPECT_EQ(trace.back(), ']');
}

// The process trace and a per-call trace of one file, begun in the order VL_PROCESS_FIRST says.
TEST(RuntimeSetupChild, SharesItsFileWithAPerCallTrace) {
  if (!in_runtime_setup_child("shared")) GTEST_SKIP() << "run in its child process by RuntimeSetup";
  const std::string path = std::getenv("VELMORA_PROFILER_OUTPUT_PATH");
  // Only the presence of the variable counts, not its value, so the parent leaves it out to get
  // the other order.
  const bool process_first = std::getenv("VL_PROCESS_FIRST") != nullptr;
  std::shared_ptr<DynamicLayerGuard> per_call;
  if (process_first) start_process_profiler_from_environment();
  per_call = init_telemetry();
  if (!process_first) start_process_profiler_from_environment();
  ASSERT_NE(per_call, nullptr);
  {
    // The target has to pass the per-call trace's filter too, which "telemetry_core" does when
    // VELMORA_TELEMETRY_TARGET is unset.
    auto span = base::log::Span(base::log::Level::Info, "telemetry_core", "in both").enter();
  }
  stop_process_profiler();
  // Both traces are ended before the file is read, as the checks below are on the finished
  // document.
  per_call.reset();
  const std::string trace = test::read_file(path);
  EXPECT_EQ(trace.front(), '[');
  EXPECT_EQ(trace.back(), ']');
  // One document: the closing bracket once, at the end.
  EXPECT_EQ(trace.find("\n]"), trace.size() - 2) << trace;
  EXPECT_NE(trace.find("\"name\":\"in both\""), std::string::npos) << trace;
}

TEST(RuntimeSetupChild, ReportsATraceFileThatCannotBeMade) {
  if (!in_runtime_setup_child("unwritable")) GTEST_SKIP() << "run in its child process by RuntimeSetup";
  // Nothing is checked in the child beyond both calls returning; the parent looks for the report
  // in the output.
  start_process_profiler_from_environment();
  stop_process_profiler();
}

// Takes the variables by value to append the one that selects the body. The name must match a body
// exactly: with no match they all skip, which googletest does not count as a failure. A failed
// child is recorded with EXPECT, so its output still reaches the caller's own checks.
std::string run_runtime_setup_child(const test::TempDir& dir, const std::string& name,
                                    std::vector<std::string> variables) {
  variables.push_back(std::string(kRuntimeSetupChildVariable) + "=" + name);
  const base::testing::ChildRun run =
      base::testing::run_test_child(dir.path(), "RuntimeSetupChild.*", {"VELMORA_", "NO_COLOR="}, variables);
  EXPECT_TRUE(run.succeeded()) << "child " << name << " failed:\n" << run.console;
  return run.console;
}

TEST(RuntimeSetup, TheLevelGovernsTheTextLog) {
  struct Case {
    std::vector<std::string> variables;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  // With no level set, info is the threshold. The name is read without regard to case, as "dEbUg"
  // shows, and "off" silences even warnings.
  const Case cases[] = {
      {{}, {"warn line", "info line"}, {"debug line"}},
      {{"VELMORA_LOG_LEVEL=dEbUg"}, {"info line", "debug line"}, {}},
      {{"VELMORA_LOG_LEVEL=warn"}, {"warn line"}, {"info line"}},
      {{"VELMORA_LOG_LEVEL=off"}, {}, {"warn line", "info line", "debug line"}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    std::vector<std::string> variables = c.variables;
    variables.push_back("NO_COLOR=1");
    const std::string output = run_runtime_setup_child(dir, "log", variables);
    for (const std::string& text : c.shown) EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
    for (const std::string& text : c.hidden) EXPECT_EQ(output.find(text), std::string::npos) << text << "\n" << output;
    // Looks at everything the child printed, not at the log lines alone.
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
  }
  test::TempDir dir;
  EXPECT_TRUE(
      std::regex_search(run_runtime_setup_child(dir, "log", {"NO_COLOR=1"}),
                        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN velmora::test: warn line\n)")));
  // An empty NO_COLOR leaves the colours on.
  EXPECT_NE(run_runtime_setup_child(dir, "log", {"NO_COLOR="}).find('\x1b'), std::string::npos);
}

TEST(RuntimeSetup, RefusedLevels) {
  // Each pair is the value set and the form the message shows. The value is upper-cased but not
  // trimmed, so " info" is refused for its leading blank, and "trace" is refused although the log
  // library has such a level.
  for (const auto& [value, shown] : std::vector<std::pair<std::string, std::string>>{
           {"trace", "TRACE"}, {"", ""}, {" info", " INFO"}, {"verbose", "VERBOSE"}}) {
    test::TempDir dir;
    run_runtime_setup_child(dir, "refused", {"VELMORA_LOG_LEVEL=" + value, "VL_EXPECTED_LEVEL=" + shown});
  }
}

TEST(RuntimeSetup, AnInstalledSubscriberIsKeptWithAWarning) {
  test::TempDir dir;
  const std::string output = run_runtime_setup_child(dir, "installed", {"NO_COLOR=1"});
  EXPECT_NE(output.find("WARN velmora::runtime: do not set up logging"), std::string::npos) << output;
}

TEST(RuntimeSetup, TheTraceFileIsNamedExactly) {
  test::TempDir dir;
  // The process trace uses the path as given, where the per-call trace would turn "trace" into
  // "trace.json". The child reads the exact path itself, so only the absence of the other name is
  // left to check here.
  run_runtime_setup_child(dir, "trace", {"VELMORA_PROFILER_OUTPUT_PATH=" + (dir.path() / "trace").string()});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "trace.json"));
}

TEST(RuntimeSetup, TheProcessTraceAndAPerCallTraceOfOneFileWriteOneDocument) {
  for (const bool process_first : {true, false}) {
    test::TempDir dir;
    // The name must already end in ".json": the per-call trace would change any other extension,
    // and the two traces would then write different files.
    std::vector<std::string> variables{"VELMORA_PROFILER_OUTPUT_PATH=" + (dir.path() / "trace.json").string()};
    if (process_first) variables.push_back("VL_PROCESS_FIRST=1");
    run_runtime_setup_child(dir, "shared", variables);
  }
}

TEST(RuntimeSetup, ATraceFileThatCannotBeMadeIsReported) {
  test::TempDir dir;
  // The process trace does not make the directory "missing", so creating the file fails with the
  // system's error 2, which the message carries.
  const std::string output = run_runtime_setup_child(
      dir, "unwritable", {"VELMORA_PROFILER_OUTPUT_PATH=" + (dir.path() / "missing" / "trace").string()});
  EXPECT_NE(output.find("fail to create a profiler output file at " + (dir.path() / "missing" / "trace").string() +
                        ": No such file or directory (os error 2)\n"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace telemetry
