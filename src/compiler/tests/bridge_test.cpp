// The exchanges against the compiler executable's stand-in, found on PATH.
#include "compiler/bridge.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "compiler/version.h"

namespace compiler {
namespace {

using namespace std::chrono_literals;

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* path = std::getenv("PATH");
    ::setenv("PATH", fmt::format("{}:{}", VL_COMPILER_BRIDGE_DIR, path ? path : "/usr/bin:/bin").c_str(), 1);
  }

  void SetUp() override {
    // The process id keeps test processes that run side by side from sharing a record. Tests
    // within one process can get the same path, so each must leave it removed.
    record_ = std::filesystem::temp_directory_path() /
              fmt::format("compiler-bridge-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
  }
  // Removing a file that does not exist is no error, so tests that record nothing need no special
  // case.
  void TearDown() override { std::filesystem::remove(record_); }

  // The stand-in's settings, and the file where it records the request it read.
  Environment settings(std::initializer_list<std::pair<const std::string, std::string>> entries = {}) {
    Environment environment;
    // An entry {"EXIT", "1"} becomes VELMORA_BRIDGE_STANDIN_EXIT=1. No PATH is set here, so the
    // program is found through the PATH of this process.
    for (const auto& [name, value] : entries) environment["VELMORA_BRIDGE_STANDIN_" + name] = value;
    environment["VELMORA_BRIDGE_STANDIN_RECORD"] = record_.string();
    return environment;
  }
  // Gives an empty string when no request was recorded, since the stream then fails to open.
  std::string recorded() const {
    std::ifstream in(record_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::string error_text(const CompilerBridgeError& error) { return fmt::format("{}", error); }

  std::filesystem::path record_;
};

const BridgeRequest kVersionQuery{GetVersionRequest{}};

TEST_F(BridgeTest, VersionExchange) {
  Environment environment = settings({{"PREFIX", "progress 1/2\nprogress 2/2\n"}});
  auto response = compiler_bridge_get_version(kVersionQuery, &environment);
  ASSERT_TRUE(response.has_value()) << error_text(response.error());
  EXPECT_EQ(response->version, "0.11.0-dev");
  EXPECT_EQ(response->git_revision, "c5be5877b");
  // The request is framed by its length as eight bytes, highest first: seven zeros and 2, then the
  // two bytes of the message.
  EXPECT_EQ(recorded(), std::string("\0\0\0\0\0\0\0\x02\x0A\x00", 10));
}

TEST_F(BridgeTest, CompileExchangeSendsTheConfiguration) {
  CompileConfig config = default_compile_config();
  config.set_target_npu("morvanth").set_target_ir(TargetIr::Edf).set_skip_aten_kernelization(false);
  config.environment.merge(settings());
  // The bytes 0x01 and 0xFF are not text, and 0xFF is not valid UTF-8, so this also shows that a
  // model passes through unchanged.
  const std::string model("\x01\xFFmodel", 7);
  const std::string_view models[] = {model};
  auto result = compiler_bridge_compile(config, models);
  ASSERT_TRUE(result.has_value()) << error_text(result.error());
  EXPECT_EQ(result->output, model);
  EXPECT_EQ(result->number_of_models, 1);
  EXPECT_EQ(result->target_ir, TargetIr::Edf);
  // The options take 5 + 10 + 2 = 17 bytes (0x11); with their key and length, the model's 9 bytes
  // and the flag's 2 that makes 30 (0x1E), and 32 with the outer key and length.
  const std::string message(
      "\x12\x1E"
      "\x0A\x11\x0A\x03"
      "edf"
      "\x3A\x08"
      "morvanth"
      "\x78\x01"
      "\x22\x07\x01\xFFmodel"
      "\x28\x00",
      32);
  EXPECT_EQ(recorded(), std::string(7, '\0') + std::string(1, 32) + message);
}

TEST_F(BridgeTest, FailedExchanges) {
  struct Case {
    std::string name;
    std::string value;
    // Empty where the exchange must succeed, as in the VERSION row, which shows that passing a
    // setting does not by itself cause a failure.
    std::string text;
  };
  const Case cases[] = {
      {"EXIT", "1", "Failed to decode the compiler response"},
      {"NO_FRAME", "1", "failed to fill whole buffer"},
      {"GARBAGE", "1", "Failed to decode the compiler response"},
      {"ANNOUNCE", "72057594037927935",
       "the compiler announced a reply of 72057594037927935 bytes, more than the limit of 1073741824"},
      {"VERSION", "0.11.0-dev", ""},
  };
  for (const Case& c : cases) {
    Environment environment = settings({{c.name, c.value}});
    auto response = compiler_bridge_get_version(kVersionQuery, &environment);
    if (c.text.empty()) {
      EXPECT_TRUE(response.has_value()) << c.name;
    } else {
      ASSERT_FALSE(response.has_value()) << c.name;
      EXPECT_EQ(error_text(response.error()), c.text) << c.name;
    }
  }
  // GARBAGE and EXIT give the same text in the table, so the error's alternative is checked too:
  // an undecodable reply is ResponseDecode and carries one cause, a failed exit is BadResponse.
  Environment garbage = settings({{"GARBAGE", "1"}});
  auto decode = compiler_bridge_get_version(kVersionQuery, &garbage);
  ASSERT_TRUE(std::holds_alternative<bridge_error::ResponseDecode>(decode.error()));
  EXPECT_EQ(error_causes(decode.error()).size(), 1u);
  Environment exit_code = settings({{"EXIT", "1"}});
  EXPECT_TRUE(std::holds_alternative<bridge_error::BadResponse>(
      compiler_bridge_get_version(kVersionQuery, &exit_code).error()));
}

TEST_F(BridgeTest, MissingCompiler) {
  Environment environment{{"PATH", "/nonexistent"}};
  auto response = compiler_bridge_get_version(kVersionQuery, &environment);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(error_text(response.error()), "velmora-compiler not found");
}

// A directory of the program's name, or a file that may not be run, on the search path is
// passed over as the shell passes it over; when nothing else is found, it gives the
// permission error.
TEST_F(BridgeTest, SearchPathPassesOverWhatCannotRun) {
  // A sibling of the record file, which TearDown does not remove, hence the remove_all at the end.
  const std::filesystem::path dirs = record_.string() + ".path";
  std::filesystem::create_directories(dirs / "dir" / kBridgeProgram);
  std::filesystem::create_directories(dirs / "file");
  std::ofstream(dirs / "file" / kBridgeProgram) << "#!/bin/sh\n";
  // Replaces the whole mode, leaving no execute bit for anyone, so that running the file is
  // refused even to root.
  std::filesystem::permissions(dirs / "file" / kBridgeProgram, std::filesystem::perms::owner_read);
  for (const char* blocker : {"dir", "file"}) {
    const std::string first = (dirs / blocker).string();
    Environment later{{"PATH", fmt::format("{}:{}", first, VL_COMPILER_BRIDGE_DIR)}};
    auto response = compiler_bridge_get_version(kVersionQuery, &later);
    EXPECT_TRUE(response.has_value()) << blocker << ": " << error_text(response.error());
    Environment alone{{"PATH", first}};
    auto refused = compiler_bridge_get_version(kVersionQuery, &alone);
    ASSERT_FALSE(refused.has_value()) << blocker;
    EXPECT_EQ(error_text(refused.error()), "Permission denied (os error 13)") << blocker;
  }
  std::filesystem::remove_all(dirs);
}

// A child that writes much more after its frame than a pipe holds still finishes.
TEST_F(BridgeTest, ChatterAfterTheFrameIsDrained) {
  // 4 << 20 is 4 MiB, while a Linux pipe holds 64 KiB by default: a child nobody reads from would
  // block in its write until the deadline.
  Environment environment = settings({{"CHATTER", std::to_string(4 << 20)}});
  EXPECT_TRUE(compiler_bridge_get_version(kVersionQuery, &environment, {.deadline = 20s}).has_value());
}

// A compiler that leaves a process behind holding its standard output, as a wrapper script
// that starts one in the background does, is done once it has exited.
TEST_F(BridgeTest, OutputHeldOpenAfterTheExitIsNotWaitedFor) {
  const std::filesystem::path dir = record_.string() + ".wrapper";
  const std::filesystem::path lingering = dir / "lingering";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / kBridgeProgram) << fmt::format("#!/bin/sh\nsleep 30 &\necho $! > {}\nexec {}/{}\n",
                                                     lingering.string(), VL_COMPILER_BRIDGE_DIR, kBridgeProgram);
  std::filesystem::permissions(dir / kBridgeProgram, std::filesystem::perms::owner_all);
  // The rest of PATH stays, since the script needs it to find sleep.
  Environment environment{{"PATH", fmt::format("{}:{}", dir.string(), std::getenv("PATH"))}};
  // The deadline must stay below the 30 seconds of the sleep; otherwise waiting for the end of the
  // output would pass unnoticed.
  auto response = compiler_bridge_get_version(kVersionQuery, &environment, {.deadline = 5s});
  ASSERT_TRUE(std::filesystem::exists(lingering));
  EXPECT_TRUE(response.has_value()) << error_text(response.error());
  pid_t pid = 0;
  std::ifstream(lingering) >> pid;
  // The pid stays 0 if the file could not be read, and kill with 0 would signal this test's whole
  // process group.
  if (pid > 0) ::kill(pid, SIGKILL);
  std::filesystem::remove_all(dir);
}

TEST_F(BridgeTest, HangEndsAtTheDeadline) {
  Environment environment = settings({{"HANG", "1"}});
  auto response = compiler_bridge_get_version(kVersionQuery, &environment, {.deadline = 200ms});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(error_text(response.error()), "the compiler did not finish within 200 ms");
}

TEST_F(BridgeTest, CompileErrorCodes) {
  const std::string model = "m";
  const std::string_view models[] = {model};
  // Code 17 is the last one with a text of its own; 18 covers the fallback for a number outside
  // the enumeration.
  for (int code = 0; code <= 18; ++code) {
    CompileConfig config = default_compile_config();
    config.environment = settings({{"COMPILE_ERROR", std::to_string(code)}});
    auto result = compiler_bridge_compile(config, models);
    ASSERT_FALSE(result.has_value());
    const std::string expected = code <= 17 ? std::string(compile_error_code_text(static_cast<CompileErrorCode>(code)))
                                            : "unknown compile error code 18";
    EXPECT_EQ(error_text(result.error()), expected);
  }
  // The loop takes its expected texts from the function that the error may use itself, so one code
  // is also compared with a literal.
  CompileConfig config = default_compile_config();
  config.environment = settings({{"COMPILE_ERROR", "8"}});
  EXPECT_EQ(error_text(compiler_bridge_compile(config, models).error()), "Out of SRAM");
}

TEST_F(BridgeTest, ConfigurationRefusedBeforeAnyChild) {
  CompileConfig config = default_compile_config();
  config.environment = settings();
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it.
  config.request_text_6 = std::string("\xC3\x28", 2);
  EXPECT_EQ(error_text(compiler_bridge_compile(config, {}).error()),
            "Every string in the configuration should be UTF-8");
  CompileConfig cyclic = default_compile_config();
  cyclic.environment = settings();
  cyclic.compiler_config = YAML::Load("&top {a: 1, self: *top}");
  EXPECT_EQ(error_text(compiler_bridge_compile(cyclic, {}).error()),
            "Failed to parse a YAML compiler config, the configuration contains itself at self");
  // Both configurations name the record file, so its absence shows that no child got as far as
  // recording a request.
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// The count includes the descriptor that the iteration itself opens, so only the difference
// between two calls means something.
int open_descriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Children of this process, over all of its threads, that have exited but not been reaped.
int zombie_children() {
  int zombies = 0;
  // Linux lists children under the thread that started them, so the main thread's list alone would
  // miss those of other threads.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The program name stands in parentheses and may hold spaces or a ")" itself, so the state
      // letter is looked up after the last one: in "7 (a) b) Z 1" it is two characters further on.
      // A process that is already gone gives an empty text and is not counted.
      const auto close = text.rfind(')');
      if (close != std::string::npos && text.substr(close + 2, 1) == "Z") ++zombies;
    }
  }
  return zombies;
}

TEST_F(BridgeTest, ParallelExchangesLeaveNothingBehind) {
  const int before = open_descriptors();
  // None of the three environments names a record file, which the parallel children would
  // otherwise all share. They are only read, and they outlive the threads.
  Environment ok;
  Environment hang{{"VELMORA_BRIDGE_STANDIN_HANG", "1"}};
  Environment fail{{"VELMORA_BRIDGE_STANDIN_EXIT", "1"}};
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 100; ++i) {
    const Environment* environment = i % 10 == 0 ? &hang : (i % 10 == 1 ? &fail : &ok);
    // The environment pointer and i are captured by value because the loop changes them while
    // earlier threads still run.
    threads.emplace_back([&, environment, i] {
      auto response = compiler_bridge_get_version(
          kVersionQuery, environment,
          {.deadline = i % 10 == 0 ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(20s)});
      if (!response) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Of each ten exchanges one hangs until its deadline of one second and one exits with a failure:
  // 2 * 10 = 20. The joins above must come first, or running exchanges would still hold children
  // and descriptors.
  EXPECT_EQ(failures, 20);
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_EQ(open_descriptors(), before);
}

// A caller that stops waiting ends the exchange, and its child, long before the deadline.
TEST_F(BridgeTest, AnAbandonedExchangeEndsItsChild) {
  Environment environment = settings({{"HANG", "1"}});
  // Atomic because one thread sets it while the exchange asks for it.
  std::atomic<bool> gone = false;
  std::thread caller([&] {
    std::this_thread::sleep_for(100ms);
    gone = true;
  });
  auto response = compiler_bridge_get_version(kVersionQuery, &environment,
                                              {.deadline = 60s, .abandoned = [&] { return gone.load(); }});
  // Joined before the assertion, which returns from the test on failure: destroying a thread that
  // is still joinable ends the process.
  caller.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(error_text(response.error()), "the caller stopped waiting for the compiler");
  // The child must be reaped as well as stopped.
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(BridgeTest, VersionCheckOfTheAnsweringCompiler) {
  const auto toolchain = *VersionRequirement::parse(kToolchainRequirement);
  Environment old = settings({{"VERSION", "0.10.9"}, {"REVISION", "abc"}});
  auto response = get_compiler_version({}, &old);
  ASSERT_TRUE(response.has_value());
  auto checked = check_compiler_version(*response, toolchain, true);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(error_text(checked.error()), "Incompatible Compiler: 0.11.0-dev#c5be5877b required, but 0.10.9#abc found.");
  Environment current = settings();
  EXPECT_TRUE(check_compiler_version(*get_compiler_version({}, &current), toolchain, true).has_value());
}

}  // namespace
}  // namespace compiler
