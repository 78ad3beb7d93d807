#include "rt-core/compile_logs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/event.h"
#include "base/io_error.h"
#include "compiler/version.h"
#include "rt-common/versions.h"

namespace rt_core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCompileLogsTarget = "velmora::runtime";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBugGuide = "https://docs.velmora.dev/runtime/reporting-bugs";
constexpr std::string_view kNotAvailable = "not available";

// The system error as every I/O error of the runtime core prints: its text and " (os error N)".
std::string system_error_text(int code) { return fmt::format("{}", base::IoError::from_os_error(code)); }

std::optional<fs::path> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

// One directory below a shared base: made private, or an existing real directory of ours.
base::Result<void, std::string> make_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const int made = errno;
  if (made != EEXIST) return base::unexpected(system_error_text(made));
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return base::unexpected(system_error_text(errno));
  if (S_ISLNK(status.st_mode)) return base::unexpected(fmt::format("{} is a symbolic link", path.string()));
  if (!S_ISDIR(status.st_mode)) return base::unexpected(fmt::format("{} is not a directory", path.string()));
  if (status.st_uid != ::geteuid()) {
    return base::unexpected(fmt::format("{} belongs to another user", path.string()));
  }
  return {};
}

char random_character(std::mt19937& generator) {
  for (;;) {
    const uint32_t index = static_cast<uint32_t>(generator()) >> 26;
    if (index < kAlphabet.size()) return kAlphabet[index];
  }
}

const rt_common::RuntimeError* runtime_error_of(const rt_common::RuntimeCoreError& error) {
  const auto* runtime = std::get_if<rt_common::core_error::Runtime>(&error);
  return runtime == nullptr ? nullptr : &runtime->error;
}

}  // namespace

CompileLogDirectory compile_log_directory() {
  const fs::path below = fs::path("velmora") / "logs";
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && fs::path(state).is_absolute()) {
    return {fs::path(state) / below, false};
  }
  if (std::optional<fs::path> home = home_directory()) return {*home / ".local" / "state" / below, false};
  return {fs::path("/tmp") / below, true};
}

base::Result<void, std::string> make_compile_log_directory(const CompileLogDirectory& directory) {
  if (!directory.shared_base) {
    std::error_code error;
    fs::create_directories(directory.path, error);
    if (error) return base::unexpected(system_error_text(error.value()));
    return {};
  }
  // Each of "velmora" and "logs" in turn, below a base that must exist.
  const fs::path logs = directory.path;
  for (const fs::path& step : {logs.parent_path(), logs}) {
    if (auto made = make_private_directory(step); !made) return made;
  }
  return {};
}

std::string compile_log_file_name() {
  thread_local std::mt19937 generator{std::random_device{}()};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 16> stamp{};
  const size_t length = std::strftime(stamp.data(), stamp.size(), "%Y%m%d%H%M%S", &local);
  std::string name = "compiler-" + std::string(stamp.data(), length) + "-";
  for (int i = 0; i < 6; ++i) name += random_character(generator);
  return name + ".log";
}

std::optional<fs::path> compile_log_path_in(const CompileLogDirectory& directory) {
  if (auto made = make_compile_log_directory(directory); !made) {
    VL_ERROR(kCompileLogsTarget, "fail to create a compiler log directory at {}: {}", directory.path.string(), made.error());
    return std::nullopt;
  }
  for (;;) {
    fs::path path = directory.path / compile_log_file_name();
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file >= 0) {
      ::close(file);
      return path;
    }
    if (errno != EEXIST) {
      VL_ERROR(kCompileLogsTarget, "fail to create a compilation log file: {}", system_error_text(errno));
      return std::nullopt;
    }
  }
}

std::optional<fs::path> compile_log_path() { return compile_log_path_in(compile_log_directory()); }

std::string compile_failure_report_text(
    const std::optional<fs::path>& log,
    const base::Result<compiler::GetVersionResponse, std::string>& compiler_version) {
  const std::string rule(80, '=');
  const rt_common::VersionInfo& runtime = rt_common::runtime_version_info();
  std::string text = fmt::format("{0}\nCompilation Failure Report\n{0}\n", rule);
  text += fmt::format("- velmora-runtime version: {} (rev: {} built at {})\n", runtime.version,
                      runtime.git_hash.value_or(""), runtime.build_timestamp.value_or(""));
  if (compiler_version) {
    text += fmt::format("- velmora-compiler version: {} (rev: {} built at {})\n", compiler_version->version,
                        compiler_version->git_revision, compiler_version->build_time);
  } else {
    // The report goes on without the compiler: the compilation error is what matters here.
    text += fmt::format("- velmora-compiler version: {} (velmora-compiler is not installed: {})\n", kNotAvailable,
                        compiler_version.error());
  }
  // The device library tells none of its version, revision and build time here.
  text += fmt::format("- tarnex version: {0} (rev: {0} built at {0})\n", kNotAvailable);
  if (log) text += fmt::format("\nThe compiler log can be found at {}\n", log->string());
  text += fmt::format("\nIf you have a problem, please follow the bug reporting guide at\n{}\n{}\n", kBugGuide, rule);
  return text;
}

void compile_failure_report(const std::optional<fs::path>& log, std::FILE* out) {
  auto version = compiler::get_compiler_version();
  base::Result<compiler::GetVersionResponse, std::string> answer = base::unexpected(std::string());
  if (version) {
    answer = std::move(*version);
  } else {
    answer = base::unexpected(fmt::format("{}", version.error()));
  }
  const std::string text = compile_failure_report_text(log, answer);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

bool is_compilation_error(const rt_common::RuntimeCoreError& error) {
  const rt_common::RuntimeError* runtime = runtime_error_of(error);
  return runtime != nullptr && std::holds_alternative<rt_common::runtime_error::CompilerError>(*runtime);
}

bool is_device_not_found(const rt_common::RuntimeCoreError& error) {
  const rt_common::RuntimeError* runtime = runtime_error_of(error);
  return runtime != nullptr && std::holds_alternative<rt_common::runtime_error::FailToFindDevice>(*runtime);
}

}  // namespace rt_core
