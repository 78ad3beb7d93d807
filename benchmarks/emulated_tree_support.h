// What the benchmarks on the emulated card share: this build's emulator folder, and a new
// emulated tree of one chip in a temporary folder, named by VELMORA_DEVICE_ROOT (with NPU_ARCH
// "morvanth") and removed when the process ends.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

extern char** environ;

namespace bench_support {

inline std::filesystem::path build_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}
inline std::filesystem::path emulator_dir() { return build_dir() / "platform/npu-emulator"; }

// The tree's folder; once per process.
inline std::filesystem::path new_emulated_tree(const char* name) {
  std::string pattern = "/tmp/" + std::string(name) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string tool = (emulator_dir() / "velmora-emu-mkdev").string();
  char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>("--root"), pattern.data(),
                  const_cast<char*>("--chips"),    const_cast<char*>("1"),      nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0 || ::waitpid(pid, &status, 0) < 0 || status != 0) {
    throw std::runtime_error("velmora-emu-mkdev failed");
  }
  // The tree's DRAM files hold what the benchmark wrote: removed when the process ends.
  static std::filesystem::path tree;
  tree = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(tree, ignored);
  });
  ::setenv("VELMORA_DEVICE_ROOT", pattern.c_str(), 1);
  ::setenv("NPU_ARCH", "morvanth", 1);
  return tree;
}

}  // namespace bench_support
