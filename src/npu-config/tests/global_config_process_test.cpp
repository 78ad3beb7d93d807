// The process-wide configuration is built once per process from the environment, so each
// case runs in a fresh child process: this test binary re-executed with only the child body
// selected and the case's environment. The child records what its first call (made by
// several threads at once) and its second call to global_config() gave, and what was logged,
// in a file the parent reads back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/testing/child_process.h"
#include "config_test_support.h"
#include "npu-config/config_yaml.h"
#include "npu-config/global_config.h"

namespace npu_config {
namespace {

using test::builtin;
using test::TempDir;

constexpr const char* kChildOutput = "VL_CONFIG_CHILD_OUT";
constexpr std::string_view kPoisoned = "Once instance has previously been poisoned";

// What one call of global_config() gave: the record's written form, or the stop message.
struct Outcome {
  bool stopped = false;
  std::string text;
};

struct ChildReport {
  Outcome first;
  Outcome second;
  std::vector<std::string> log;  // messages of target npu_config::config
};

// --- child side ----------------------------------------------------------------------------

class LogCapture : public base::log::Subscriber {
 public:
  void on_event(const base::log::Event& event) override {
    if (event.target != "npu_config::config") return;
    const std::lock_guard lock(mutex_);
    messages_.push_back(fmt::format("{} {}", base::log::level_name(event.level), event.message));
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}

  std::vector<std::string> messages() {
    const std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

Outcome call_global_config(const Config** address = nullptr) {
  try {
    const Config& config = global_config();
    if (address != nullptr) *address = &config;
    return {false, write_config_yaml(config)};
  } catch (const base::Panic& stop) {
    return {true, stop.message()};
  }
}

// The first call, made by several threads at once: all of them wait for the one build and
// get the same record (or the same stop, except that the losers see the poisoned guard).
Outcome first_calls_from_threads(bool& agree) {
  constexpr int kThreads = 4;
  std::vector<Outcome> outcomes(kThreads);
  std::vector<const Config*> addresses(kThreads, nullptr);
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      outcomes[i] = call_global_config(&addresses[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  agree = true;
  for (int i = 1; i < kThreads; ++i) {
    agree = agree && addresses[i] == addresses[0] && outcomes[i].stopped == outcomes[0].stopped;
    if (!outcomes[0].stopped) agree = agree && outcomes[i].text == outcomes[0].text;
  }
  const auto built = std::ranges::find_if(outcomes, [](const Outcome& o) { return o.text != kPoisoned; });
  return built == outcomes.end() ? outcomes.front() : *built;
}

void write_item(std::ostream& out, std::string_view item) { out << item.size() << '\n' << item << '\n'; }

TEST(GlobalConfigChild, Run) {
  const char* output = std::getenv(kChildOutput);
  if (output == nullptr) GTEST_SKIP() << "the body of the GlobalConfigProcess cases, run in their child processes";
  const auto capture = std::make_shared<LogCapture>();
  base::log::set_subscriber(capture);
  base::log::set_max_level(base::log::LevelFilter::Debug);
  bool agree = false;
  const Outcome first = first_calls_from_threads(agree);
  const Outcome second = call_global_config();
  std::ofstream out(output, std::ios::binary);
  for (const Outcome& outcome : {first, second}) {
    write_item(out, outcome.stopped ? "stop" : "config");
    write_item(out, outcome.text);
  }
  write_item(out, agree ? "threads agree" : "threads disagree");
  for (const std::string& message : capture->messages()) write_item(out, message);
}

// --- parent side ---------------------------------------------------------------------------

std::optional<std::string> read_item(std::istream& in) {
  size_t size = 0;
  if (!(in >> size) || in.get() != '\n') return std::nullopt;
  std::string item(size, '\0');
  in.read(item.data(), static_cast<std::streamsize>(size));
  in.get();
  return item;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Variable {
  const char* name;
  std::string value;
};

// Runs the child body in `dir` with the configuration variables of `variables` only.
ChildReport run_child(const TempDir& dir, const std::vector<Variable>& variables) {
  const std::string output = (dir.path() / "child-report").string();
  std::vector<std::string> added;
  for (const Variable& variable : variables) added.push_back(fmt::format("{}={}", variable.name, variable.value));
  added.push_back(fmt::format("{}={}", kChildOutput, output));
  // The case sets the configuration variables itself.
  const base::testing::ChildRun run = base::testing::run_test_child(
      dir.path(), "GlobalConfigChild.Run",
      {"NPU_GLOBAL_CONFIG_PATH=", "ZIV_CONFIG_PATH=", std::string(kChildOutput) + "="}, added);
  if (!run.succeeded()) {
    ADD_FAILURE() << "child failed with status " << run.status << ":\n" << run.console;
    return {};
  }
  std::istringstream in(read_file(output));
  std::vector<std::string> items;
  while (auto item = read_item(in)) items.push_back(std::move(*item));
  if (items.size() < 5) {
    ADD_FAILURE() << "child wrote no report:\n" << run.console;
    return {};
  }
  EXPECT_EQ(items[4], "threads agree");
  return {{items[0] == "stop", items[1]}, {items[2] == "stop", items[3]}, {items.begin() + 5, items.end()}};
}

Config record_of(const Outcome& outcome) {
  EXPECT_FALSE(outcome.stopped) << outcome.text;
  auto config = read_config_yaml(outcome.text);
  if (!config) {
    ADD_FAILURE() << config.error().message;
    return {};
  }
  return *config;
}

TEST(GlobalConfigProcess, DefaultDocumentWhenNothingIsSet) {
  const TempDir dir;
  const ChildReport report = run_child(dir, {});
  const Config& expected = builtin("morvanth-s");
  EXPECT_EQ(record_of(report.first), expected);
  EXPECT_EQ(record_of(report.second), expected);
  EXPECT_EQ(report.log, (std::vector<std::string>{"DEBUG num_slices: 64",
                                                  "DEBUG global config:\n" + fmt::format("{:#?}", expected)}));
}

TEST(GlobalConfigProcess, LookupNamesFromTheEnvironment) {
  const struct {
    const char* name;
    std::vector<Variable> variables;
    const char* npu_id;
  } cases[] = {
      {"name", {{"NPU_GLOBAL_CONFIG_PATH", "morvanth-4pe"}}, "morvanth-4pe"},
      {"name in upper case", {{"NPU_GLOBAL_CONFIG_PATH", "MORVANTH-8PE"}}, "morvanth-8pe"},
      {"second variable", {{"ZIV_CONFIG_PATH", "morvanth-2pe"}}, "morvanth-2pe"},
      {"first variable wins",
       {{"NPU_GLOBAL_CONFIG_PATH", "morvanth-4pe"}, {"ZIV_CONFIG_PATH", "no such thing"}},
       "morvanth-4pe"},
      {"first variable not Unicode",
       {{"NPU_GLOBAL_CONFIG_PATH", "\xff"}, {"ZIV_CONFIG_PATH", "morvanth-2pe"}},
       "morvanth-2pe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const ChildReport report = run_child(dir, c.variables);
    EXPECT_EQ(record_of(report.first), builtin(c.npu_id));
    EXPECT_EQ(report.second.text, report.first.text);
  }
}

TEST(GlobalConfigProcess, FileOverDefaultDocument) {
  const TempDir dir;
  const ChildReport report =
      run_child(dir, {{"NPU_GLOBAL_CONFIG_PATH", dir.write("config.yaml", "num_slices: 128\n")}});
  Config expected = builtin("morvanth-s");
  expected.num_slices = 128;
  expected.version = {1, 0, 0};
  expected.valid_length = 184;
  EXPECT_EQ(record_of(report.first), expected);
  EXPECT_EQ(report.log.front(), "DEBUG num_slices: 128");
}

// A failed build stops the first call with its message and every later call as poisoned;
// the record is logged before it is checked.
TEST(GlobalConfigProcess, FailedBuildsStopAndPoison) {
  const TempDir dir;
  const struct {
    const char* name;
    std::string value;  // of NPU_GLOBAL_CONFIG_PATH
    std::string stop;
    size_t log_lines;
  } cases[] = {
      {"first generation", "tolvek", "not implemented: tolvek is deprecated", 2},
      {"newer minor version", dir.write("minor.yaml", "version: [1, 1, 0]\n"),
       "The given configuration file (w/ version 1.1.0) is not compatible with the current version(1.0.0).", 0},
      {"newer major version", dir.write("major.yaml", "version: [2, 0, 0]\n"),
       "assertion `left == right` failed: The given configuration file (w/ version 2.0.0) is not compatible with "
       "the current version(1.0.0).\n  left: \"2\"\n right: \"1\"",
       0},
      {"slices not a power of two", dir.write("slices.yaml", "num_slices: 96\n"),
       "assertion failed: self.num_slices.is_power_of_two()", 2},
      {"two clusters of two PEs", dir.write("clusters.yaml", "num_slices: 128\nnum_clusters: 2\n"),
       "assertion failed: self.num_fused_pe() % 4 == 0", 2},
      {"physical pages", dir.write("pages.yaml", "physical_pages: 32\n"),
       "assertion `left == right` failed\n  left: 4194304\n right: 2097152", 2},
      {"no cluster", dir.write("no-cluster.yaml", "num_clusters: 0\n"), "assertion failed: self.num_clusters >= 1", 2},
      {"no chip", dir.write("no-chip.yaml", "num_chips: 0\n"), "assertion failed: self.num_chips >= 1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildReport report = run_child(dir, {{"NPU_GLOBAL_CONFIG_PATH", c.value}});
    EXPECT_TRUE(report.first.stopped);
    EXPECT_EQ(report.first.text, c.stop);
    EXPECT_TRUE(report.second.stopped);
    EXPECT_EQ(report.second.text, kPoisoned);
    EXPECT_EQ(report.log.size(), c.log_lines);
  }
}

TEST(GlobalConfigProcess, LoadFailureShowsTheChain) {
  const TempDir dir;
  const struct {
    const char* name;
    std::string value;
    std::string cause;
  } cases[] = {
      {"empty value", "", "No such file or directory"},
      {"missing file", "/nonexistent/npu.yaml", "No such file or directory"},
      {"version as one number", dir.write("bad.yaml", "version: 3\n"),
       "version: invalid type: integer `3`, expected an array of length 3 at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildReport report = run_child(dir, {{"NPU_GLOBAL_CONFIG_PATH", c.value}});
    ASSERT_TRUE(report.first.stopped);
    const std::string expected = fmt::format(
        "called `Result::unwrap()` on an `Err` value: '{0}' is specified, but failed to load config\n\n"
        "Caused by:\n"
        "   0: cannot load config by npu id.\n"
        "   1: cannot load config from a file.\n"
        "   2: {0}\n"
        "   3: {1}\n\n"
        "Location:\n    ",
        c.value, c.cause);
    EXPECT_TRUE(report.first.text.starts_with(expected)) << report.first.text;
    EXPECT_EQ(report.second.text, kPoisoned);
  }
}

}  // namespace
}  // namespace npu_config
