// Compile-log files, their directory (private under a shared base) and the failure report.
#include "rt-core/compile_logs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "base/testing/temp_dir.h"
#include "rt-core/registration_retry.h"
#include "runtime_support.h"

namespace rt_core::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets or unsets environment variables for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. The old value is copied into a string first,
  // because the text getenv points to may change once the environment is modified.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was unset before the scope is unset again, not left as an empty string.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the scope; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// lstat reports on a symbolic link itself, not on its target. The mask drops the file type bits
// and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat status{};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

TEST(CompileLogs, DirectoryFollowsStateHomeThenHome) {
  // Null means unset. In the second row the state directory is relative, so it is passed over and
  // the path is built from HOME, just as when it is unset.
  const struct {
    const char* state;
    const char* home;
    std::string expected;
  } cases[] = {
      {"/var/state", "/home/u", "/var/state/velmora/logs"},
      {"state", "/home/u", "/home/u/.local/state/velmora/logs"},
      {nullptr, "/home/u", "/home/u/.local/state/velmora/logs"},
      // An empty HOME: the user's entry in the password database.
      {nullptr, "", fs::path(::getpwuid(::geteuid())->pw_dir) / ".local/state/velmora/logs"},
  };
  for (const auto& c : cases) {
    ScopedEnv state("XDG_STATE_HOME", c.state);
    ScopedEnv home("HOME", c.home);
    const CompileLogDirectory directory = compile_log_directory();
    EXPECT_EQ(directory.path, c.expected) << (c.state ? c.state : "unset");
    // A home was found in each of these cases, the password database included, so the directory is
    // not under a shared base.
    EXPECT_FALSE(directory.shared_base);
  }
}

TEST(CompileLogs, FilesAreNewEmptyAndDistinct) {
  const base::testing::TempDir temp;
  // None of the three levels under the temporary directory exists yet, so the call has to create
  // the parents too.
  const CompileLogDirectory directory{temp.path() / "a" / "velmora" / "logs", false};
  const std::regex name(R"(compiler-\d{14}-[A-Za-z0-9]{6}\.log)");
  std::set<fs::path> made;
  for (int i = 0; i < 50; ++i) {
    const std::optional<fs::path> path = compile_log_path_in(directory);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), directory.path);
    EXPECT_TRUE(std::regex_match(path->filename().string(), name)) << *path;
    // file_size throws for a missing path, so this also shows that the file was created and not
    // merely named.
    EXPECT_EQ(fs::file_size(*path), 0u);
    made.insert(*path);
  }
  // The set keeps equal paths once, so a single repeated name would leave fewer than 50.
  EXPECT_EQ(made.size(), 50u);
}

TEST(CompileLogs, AFileInTheWayIsAnErrorEventAndNoLog) {
  const base::testing::TempDir temp;
  // A regular file sits where a parent directory is needed, so creating "logs" beneath it fails
  // with ENOTDIR, which is error 20 on Linux.
  temp.write("velmora", "");
  EventCapture events;
  EXPECT_FALSE(compile_log_path_in({temp.path() / "velmora" / "logs", false}));
  const auto lines = events.lines_with("fail to create a compiler log directory at ");
  ASSERT_EQ(lines.size(), 1u);
  // The system error as the runtime core's I/O errors print it.
  EXPECT_EQ(lines[0], "ERROR velmora::runtime: fail to create a compiler log directory at " +
                          (temp.path() / "velmora" / "logs").string() + ": Not a directory (os error 20)");
}

TEST(CompileLogs, SharedBaseDirectoriesArePrivateAndRefuseLinksAndStrangers) {
  const base::testing::TempDir temp;
  const CompileLogDirectory fresh{temp.path() / "velmora" / "logs", true};
  // Under this mask a directory made with the default mode 0777 would come out as 0755, so the
  // 0700 checked below must be set by the code itself. The mask belongs to the whole process and
  // is put back after the call.
  const mode_t umask = ::umask(0022);
  EXPECT_TRUE(compile_log_path_in(fresh));
  ::umask(umask);
  EXPECT_EQ(mode_of(temp.path() / "velmora"), 0700u);
  EXPECT_EQ(mode_of(fresh.path), 0700u);

  const base::testing::TempDir linked;
  // The link's target already holds a usable "logs", so following the link would succeed; the
  // refusal can only come from noticing the link.
  fs::create_directories(temp.path() / "elsewhere" / "logs");
  fs::create_directory_symlink(temp.path() / "elsewhere", linked.path() / "velmora");
  const auto refused = make_compile_log_directory({linked.path() / "velmora" / "logs", true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (linked.path() / "velmora").string() + " is a symbolic link");
  EventCapture events;
  EXPECT_FALSE(compile_log_path_in({linked.path() / "velmora" / "logs", true}));
  // The capture began after the first refusal, so the one event belongs to the second call.
  EXPECT_EQ(events.lines_with("is a symbolic link").size(), 1u);
  // Nothing was written through the link either.
  EXPECT_TRUE(fs::is_empty(temp.path() / "elsewhere" / "logs"));

  // Giving a directory to another user needs root, so other users skip this part.
  if (::geteuid() == 0) {
    const base::testing::TempDir foreign;
    fs::create_directory(foreign.path() / "velmora");
    ASSERT_EQ(::chown((foreign.path() / "velmora").c_str(), 54321, 54321), 0);
    const auto stranger = make_compile_log_directory({foreign.path() / "velmora" / "logs", true});
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error(), (foreign.path() / "velmora").string() + " belongs to another user");
  }
}

TEST(CompileLogs, FailureReport) {
  const std::string rule(80, '=');
  const std::string head = rule + "\nCompilation Failure Report\n" + rule +
                           "\n- velmora-runtime version: 2025.2.0 (rev: f6be11cbc built at 2025-04-22T07:55:05Z)\n";
  // The tail brings its own leading newline, so leaving out the paragraph about the log still
  // leaves exactly one blank line before it.
  const std::string tail =
      "\nIf you have a problem, please follow the bug reporting guide at\n"
      "https://docs.velmora.dev/runtime/reporting-bugs\n" +
      rule + "\n";
  const compiler::GetVersionResponse version{"0.11.0-dev", "c5be5877b", "2025-04-22T07:52:49Z"};
  EXPECT_EQ(compile_failure_report_text(fs::path("/s/compiler-1.log"), version),
            head +
                "- velmora-compiler version: 0.11.0-dev (rev: c5be5877b built at 2025-04-22T07:52:49Z)\n"
                "- tarnex version: not available (rev: not available built at not available)\n"
                "\nThe compiler log can be found at /s/compiler-1.log\n" +
                tail);
  // Without a log and without a compiler the report is still whole.
  EXPECT_EQ(compile_failure_report_text(std::nullopt, base::unexpected(std::string("no such file"))),
            head +
                "- velmora-compiler version: not available (velmora-compiler is not installed: no such file)\n"
                "- tarnex version: not available (rev: not available built at not available)\n" +
                tail);
}

TEST(CompileLogs, FailureReportWithoutACompilerOnPath) {
  // No program can be found through this PATH, so the version lookup fails whether or not a
  // compiler is installed.
  ScopedEnv path("PATH", "/nonexistent");
  std::FILE* out = std::tmpfile();
  compile_failure_report(std::nullopt, out);
  // A stream that was written must be repositioned before it is read.
  std::rewind(out);
  std::string text(4096, '\0');
  // Cuts the buffer to the bytes read; a report longer than 4096 bytes would be truncated here.
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  // The cause after the colon is left open.
  EXPECT_NE(text.find("- velmora-compiler version: not available (velmora-compiler is not installed: "),
            std::string::npos)
      << text;
}

// A registration that fails with these errors, one per attempt, then succeeds.
struct Attempts {
  std::vector<rt_common::RuntimeError> errors;
  size_t made = 0;
  // With two errors, calls 0 and 1 fail and call 2 returns 2, so the value tells how many attempts
  // failed before it.
  Task<base::Result<int, RuntimeCoreError>> operator()() {
    const size_t index = made++;
    if (index < errors.size()) co_return base::unexpected(rt_common::into_runtime_core_error(errors[index]));
    co_return static_cast<int>(index);
  }
};

rt_common::RuntimeError missing(std::string cause) { return rt_common::runtime_error::FailToFindDevice{cause}; }

class RegistrationRetry : public RuntimeTest {};

TEST_F(RegistrationRetry, RetriesOnlyAMissingDeviceUntilTheDeadline) {
  const RetryBounds bounds{100ms, 300ms};
  in_task([&]() -> Task<void> {
    Attempts found{{missing("a"), missing("b")}};
    // Passed by reference, so that the attempts are counted in this object and can be read
    // afterwards.
    auto finding = retry_while_device_missing(std::ref(found), bounds);
    const auto succeeded = co_await std::move(finding);
    EXPECT_EQ(succeeded.value(), 2);

    // The second error could be retried, but it is never reached: the compilation error ends the
    // loop at the first attempt.
    Attempts compile{{rt_common::runtime_error::CompilerError{"bad"}, missing("b")}};
    auto compiling = retry_while_device_missing(std::ref(compile), bounds);
    const auto failed = co_await std::move(compiling);
    EXPECT_EQ(compile.made, 1u);
    EXPECT_EQ(text(failed.error()), "runtime error: Compilation error: bad");

    Attempts never;
    // Far more errors than the deadline leaves room for, so the loop cannot end by succeeding.
    for (int i = 0; i < 100; ++i) never.errors.push_back(missing(std::to_string(i)));
    const auto start = std::chrono::steady_clock::now();
    auto waiting = retry_while_device_missing(std::ref(never), bounds);
    const auto timed_out = co_await std::move(waiting);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Ticks at 0, 100 and 200 ms; the one due with the deadline loses to it.
    EXPECT_EQ(never.made, 3u);
    // The last attempt starts near 200 ms and fails at once, yet the result comes only at the
    // deadline.
    EXPECT_GE(elapsed, 300ms);
    // The error returned is that of the last attempt, index 2, not of the first.
    EXPECT_EQ(text(timed_out.error()), "runtime error: Fail to find device: 2");
  }());
}

TEST_F(RegistrationRetry, AnAttemptPastTheDeadlineDecidesAlone) {
  in_task([&]() -> Task<void> {
    size_t made = 0;
    auto slow = [&]() -> Task<base::Result<int, RuntimeCoreError>> {
      ++made;
      // The attempt outlasts the 200 ms deadline but is not cut short: its own error is the
      // outcome, and no second attempt follows.
      co_await base::async::sleep_for(250ms);
      co_return base::unexpected(rt_common::into_runtime_core_error(missing("late")));
    };
    auto retrying = retry_while_device_missing(slow, RetryBounds{100ms, 200ms});
    const auto outcome = co_await std::move(retrying);
    EXPECT_EQ(made, 1u);
    EXPECT_EQ(text(outcome.error()), "runtime error: Fail to find device: late");
  }());
}

}  // namespace
}  // namespace rt_core::test
