// Test support: the emulated platform of platform/npu-emulator as tests of the device layer
// meet it. Emulated device trees built by the emulator's tool in fresh directories, the
// emulator's libraries on the library search path (the test binary runs itself again with
// the path set when it was started without: library_path.h), and cases run in child
// processes whose environment differs (no library found, another stand-in).
//
// The build names the tool and the library folders, relative to the test's folder:
// VL_EMU_MKDEV, VL_EMU_LIB_DIR and VL_EMU_LIB_WITHOUT_IPC_WRITE_DIR.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/build_paths.h"
#include "base/testing/temp_dir.h"
#include "hal2/testing/library_path.h"

extern char** environ;

namespace hal2::testing {

namespace fs = std::filesystem;

inline const std::string kMkdev = base::testing::beside_executable(VL_EMU_MKDEV);
inline const std::string kLibDir = base::testing::beside_executable(VL_EMU_LIB_DIR);
inline const std::string kLibWithoutIpcWriteDir = base::testing::beside_executable(VL_EMU_LIB_WITHOUT_IPC_WRITE_DIR);
// Set in a child whose library path the test chose: the binary keeps that path.
inline constexpr const char* kOwnLibraryPath = "VL_EMU_OWN_LIBRARY_PATH";

struct ProcessResult {
  int exit_code = -1;
  std::string output;
};

// Runs `argv[0]` with `argv` and the current environment changed by `variables` (an empty
// value removes the variable); its standard output and error together.
inline ProcessResult run_process(std::vector<std::string> argv,
                                 const std::vector<std::pair<std::string, std::string>>& variables = {}) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const bool replaced = std::any_of(variables.begin(), variables.end(),
                                      [&](const auto& variable) { return text.starts_with(variable.first + "="); });
    if (!replaced) environment.push_back(text);
  }
  for (const auto& [name, value] : variables) {
    if (!value.empty()) environment.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  base::testing::TempDir dir("hal2-child");
  const fs::path console = dir.path() / "console";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(fmt::format("posix_spawn failed: {}", std::strerror(spawned)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  std::ifstream in(console);
  ProcessResult result;
  result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// This test binary's own path.
inline std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs the one test `test` of this binary in a child with `variables` and `library_dir` as
// its only library folder (none: the emulator's libraries are not found).
inline ProcessResult run_test_in_child(const std::string& test, const std::string& library_dir,
                                       std::vector<std::pair<std::string, std::string>> variables = {}) {
  variables.emplace_back("LD_LIBRARY_PATH", library_dir);
  variables.emplace_back(kOwnLibraryPath, "1");
  return run_process({self_path(), "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"}, variables);
}

// Puts the emulator's libraries on the library path (library_path.h).
class LibraryPath : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(kOwnLibraryPath) != nullptr || put_on_library_path(kLibDir)) return;
    throw std::runtime_error("cannot run the test binary again with the emulator's libraries on the path");
  }
};

inline ::testing::Environment* const kLibraryPath = ::testing::AddGlobalTestEnvironment(new LibraryPath);

// An emulated device tree of `chips` chips in a fresh directory; its machine (attached by the
// first process that reaches the tree) is detached at the end of the scope.
class EmulatedTree {
 public:
  explicit EmulatedTree(int chips = 2, std::vector<std::string> settings = {}) : chips_(chips) { configure(settings); }
  ~EmulatedTree() {
    if (void* library = ::dlopen("libvelmora-npu-emu.so", RTLD_LAZY | RTLD_NOLOAD)) {
      if (auto* detach = reinterpret_cast<int (*)(const char*)>(::dlsym(library, "velmora_emu_detach"))) {
        detach(mrvt().c_str());
      }
      ::dlclose(library);
    }
  }
  EmulatedTree(const EmulatedTree&) = delete;
  EmulatedTree& operator=(const EmulatedTree&) = delete;

  const fs::path& root() const { return dir_.path(); }
  fs::path mrvt() const { return dir_.path() / "mrvt"; }

  // Builds the tree, or changes its settings (the tool's options: "--create-status", "3", ...).
  void configure(const std::vector<std::string>& settings) {
    std::vector<std::string> argv{kMkdev, "--root", root().string(), "--chips", std::to_string(chips_)};
    argv.insert(argv.end(), settings.begin(), settings.end());
    const ProcessResult made = run_process(argv);
    if (made.exit_code != 0) throw std::runtime_error("velmora-emu-mkdev failed: " + made.output);
  }

  // Bytes of a chip's DRAM at a chip address, through its file.
  std::vector<uint8_t> read_dram(uint8_t chip, uint64_t address, size_t length) const {
    std::vector<uint8_t> bytes(length);
    const int fd = ::open(dram(chip).c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t read = ::pread(fd, bytes.data(), length, static_cast<off_t>(address));
    ::close(fd);
    if (read != static_cast<ssize_t>(length)) throw std::runtime_error("short DRAM read");
    return bytes;
  }
  void write_dram(uint8_t chip, uint64_t address, const std::vector<uint8_t>& bytes) const {
    const int fd = ::open(dram(chip).c_str(), O_WRONLY | O_CLOEXEC);
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(address));
    ::close(fd);
    if (written != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short DRAM write");
  }

 private:
  fs::path dram(uint8_t chip) const { return mrvt() / fmt::format("npu{}dram", chip); }

  base::testing::TempDir dir_{"velmora-emu-tree"};
  int chips_;
};

}  // namespace hal2::testing
