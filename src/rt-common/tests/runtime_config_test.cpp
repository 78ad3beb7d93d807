// The checks of a runtime configuration, against the compiler executable's stand-in.
#include "rt-common/runtime_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/async/task.h"
#include "base/event.h"
#include "base/testing/panic_message.h"
#include "rt-common/versions.h"

namespace rt_common {
namespace {

// Collects the messages of WARN events for as long as it lives, by installing itself as the log
// subscriber and putting the former one back at its end.
class WarnCapture : public base::log::Subscriber {
 public:
  WarnCapture() {
    // The deleter does nothing because the capture is a local of the test; an ordinary shared
    // pointer would try to delete it.
    previous_ = base::log::set_subscriber(std::shared_ptr<Subscriber>(this, [](Subscriber*) {}));
  }
  ~WarnCapture() override { base::log::set_subscriber(previous_); }
  void on_event(const base::log::Event& event) override {
    if (event.level == base::log::Level::Warn) messages.push_back(event.message);
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}
  std::vector<std::string> messages;

 private:
  std::shared_ptr<Subscriber> previous_;
};

class RuntimeConfigTest : public ::testing::Test {
 protected:
  // Puts the test compiler's directory first on PATH, so that it is found ahead of an installed
  // one. The usual system directories stand in when PATH is unset.
  static void SetUpTestSuite() {
    const char* path = std::getenv("PATH");
    ::setenv("PATH", fmt::format("{}:{}", VL_COMPILER_BRIDGE_DIR, path ? path : "/usr/bin:/bin").c_str(), 1);
  }
  // Runs after each test of the fixture, also after one that stopped at a failed ASSERT, so a
  // chosen version does not leak into the next.
  void TearDown() override { ::unsetenv("VELMORA_BRIDGE_STANDIN_VERSION"); }

  // Validation inside a task, where a task runtime is running.
  static base::Result<void, RuntimeCoreError> validate_in_task(RuntimeConfig config) {
    base::async::Runtime runtime(1);
    // The configuration travels as a parameter, which the coroutine keeps in its own frame. The
    // lambda captures nothing, so the task does not depend on the temporary lambda object.
    return base::async::block_on(runtime,
                                 [](RuntimeConfig c) -> base::async::Task<base::Result<void, RuntimeCoreError>> {
                                   co_return validate(c);
                                 }(std::move(config)));
  }
  static std::string failure(const base::Result<void, RuntimeCoreError>& result) {
    return result ? "<ok>" : fmt::format("{}", result.error());
  }
};

// The common start of the version failures; each expectation appends the version that was found.
const std::string kIncompatible =
    "incompatible toolchain. (velmora-compiler version might be old): 0.11.0-dev#c5be5877b required, but ";

TEST_F(RuntimeConfigTest, ChecksInOrder) {
  RuntimeConfig config;
  EXPECT_EQ(failure(validate_in_task(config)), "<ok>");
  config.commit_batch_size = 25;
  EXPECT_EQ(failure(validate_in_task(config)),
            "invalid runtime config: commit_batch_size must be less than or equal 24");
  config.commit_batch_size = 24;
  config.commit_handler_pinning_policy = cpu_pinning::RoundRobin{0, 2};
  EXPECT_EQ(failure(validate_in_task(config)),
            "invalid runtime config: CpuPinningPolicy of CommitEventHandler doesn't allow the RoundRobin policy");
  // The compiler check comes first.
  ::setenv("VELMORA_BRIDGE_STANDIN_VERSION", "0.10.9", 1);
  // The configuration still has the refused round-robin policy for the commit handler, yet the
  // version failure is what comes back, which shows the order.
  EXPECT_EQ(failure(validate_in_task(config)), kIncompatible + "0.10.9#c5be5877b found");
  ::unsetenv("VELMORA_BRIDGE_STANDIN_VERSION");

  // Without a running task runtime only a dedicated thread will do.
  RuntimeConfig outside;
  // Called directly on the test's thread, where no task runs, unlike the calls through
  // validate_in_task.
  EXPECT_EQ(failure(validate(outside)),
            "invalid runtime config: use_dedicated_thread should be set if no running task runtime exists");
  outside.use_dedicated_thread = true;
  EXPECT_EQ(failure(validate(outside)), "<ok>");
}

TEST_F(RuntimeConfigTest, RefusesWhatCannotBeUsed) {
  RuntimeConfig no_channel;
  no_channel.request_channel_size = 0;
  EXPECT_EQ(failure(validate_in_task(no_channel)), "invalid runtime config: request_channel_size must be at least 1");
  RuntimeConfig empty_range;
  // The range excludes its end, so {4, 4} contains no CPU.
  empty_range.io_thread_pinning_policy = cpu_pinning::RoundRobin{4, 4};
  EXPECT_EQ(failure(validate_in_task(empty_range)),
            "invalid runtime config: the round-robin range of io_thread_pinning_policy must end after its start");
}

TEST_F(RuntimeConfigTest, UnbalancedPinningOnlyWarns) {
  // Over three CPUs, 4 threads leave a remainder of 1 and draw one warning; 6 threads divide
  // evenly and draw none.
  for (const auto& [threads, warnings] : {std::pair{4u, 1u}, std::pair{6u, 0u}}) {
    // A new capture for each round keeps the count of the first out of the second.
    WarnCapture capture;
    RuntimeConfig config;
    config.io_thread_num = threads;
    config.io_thread_pinning_policy = cpu_pinning::RoundRobin{0, 3};
    EXPECT_EQ(failure(validate_in_task(config)), "<ok>");
    // ASSERT and not EXPECT, because the next check indexes the list.
    ASSERT_EQ(capture.messages.size(), warnings) << threads;
    if (warnings > 0) {
      EXPECT_TRUE(capture.messages[0].starts_with("io_thread_num % the count of round-robin range of\n"));
    }
  }
}

TEST_F(RuntimeConfigTest, CompilerVersions) {
  struct Case {
    const char* version;
    std::string failure;
  };
  // The range starts at 0.11.0-dev, and pre-releases order by their text: "rc.1" comes after "dev"
  // and passes, "alpha" comes before it and fails. A pre-release of a later patch, 0.11.2-rc.1, is
  // refused although 0.11.7 is accepted, and so is 0.12.0-dev. Text that is no version at all ends
  // in the general diagnosis.
  const Case cases[] = {
      {"0.11.0-dev", "<ok>"},
      {"0.11.0", "<ok>"},
      {"0.11.7", "<ok>"},
      {"0.11.0-rc.1", "<ok>"},
      {"0.11.0-alpha", kIncompatible + "0.11.0-alpha#c5be5877b found"},
      {"0.11.2-rc.1", kIncompatible + "0.11.2-rc.1#c5be5877b found"},
      {"0.12.0-dev", kIncompatible + "0.12.0-dev#c5be5877b found"},
      {"0.10.9", kIncompatible + "0.10.9#c5be5877b found"},
      {"eleven", "other fatal error: invalid compiler version"},
  };
  for (const Case& c : cases) {
    ::setenv("VELMORA_BRIDGE_STANDIN_VERSION", c.version, 1);
    EXPECT_EQ(failure(check_compiler({})), c.failure) << c.version;
  }
  // Copied into a string, because the setenv that follows may invalidate the pointer getenv
  // returned. PATH belongs to the whole process, so it is put back for later tests.
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  // With no compiler on PATH the failure must be the diagnosis that asks to install it, not a
  // version mismatch.
  EXPECT_EQ(failure(check_compiler({})), "velmora-compiler not found. Please install velmora-compiler");
  ::setenv("PATH", saved_path.c_str(), 1);
}

TEST(RequiredVersions, CurrentRow) {
  const RequiredVersions& row = required_versions();
  // Comparing addresses shows that both versions select the very same row, not merely one with
  // equal contents; a patch release and a pre-release of 2025.2 share it.
  EXPECT_EQ(&row, &required_versions_for("2025.2.5"));
  EXPECT_EQ(&row, &required_versions_for("2025.2.0-dev"));
  EXPECT_NE(&row, &required_versions_for("0.11.3"));
  const auto v = [](const char* text) { return *compiler::SemVersion::parse(text); };
  EXPECT_TRUE(row.toolchain.matches(v("0.11.0-dev")));
  EXPECT_FALSE(row.toolchain.matches(v("0.12.0-dev")));
  EXPECT_FALSE(row.rt.matches(v("2025.3.0")));
  // A version that no row covers is a panic, not a fallback to the nearest row.
  EXPECT_EQ(base::testing::panic_message([] { required_versions_for("2025.3.0"); }), "No required versions found");
}

TEST(VersionInfoText, Forms) {
  EXPECT_EQ(fmt::format("{}", runtime_version_info()), "v2025.2.0, rev: f6be11cbc, built at: 2025-04-22T07:55:05Z");
  EXPECT_EQ(fmt::format("{}", VersionInfo::make("1.0").with_git_hash("").with_build_timestamp("2025")), "v1.0");
  // Without a build timestamp that part is left out together with its label and comma.
  EXPECT_EQ(fmt::format("{}", VersionInfo::make("1.0").with_git_hash("abc")), "v1.0, rev: abc");
}

}  // namespace
}  // namespace rt_common
