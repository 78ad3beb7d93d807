// Test support for process-wide state: runs this test executable again as a child process
// with one selection of cases and an environment of the case's own.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace base::testing {

struct ChildRun {
  int status = 0;
  std::string console;  // what the child wrote to standard output and error
  bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs the cases matching `gtest_filter` in `dir`. The environment is this process's, less
// the entries that begin with one of `dropped` (GTEST_* always: report files and shards stay
// with the parent run), plus the "NAME=value" entries of `added`.
inline ChildRun run_test_child(const std::filesystem::path& dir, std::string_view gtest_filter,
                               const std::vector<std::string>& dropped, const std::vector<std::string>& added) {
  const std::string console = (dir / "child-console").string();
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool drop = text.starts_with("GTEST_");
    for (const std::string& prefix : dropped) drop = drop || text.starts_with(prefix);
    if (!drop) environment.emplace_back(text);
  }
  environment.insert(environment.end(), added.begin(), added.end());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + std::string(gtest_filter);
  std::string brief = "--gtest_brief=1";
  std::vector<char*> argv = {program.data(), filter.data(), brief.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(spawned));
  ChildRun run;
  while (waitpid(pid, &run.status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  std::ifstream in(console, std::ios::binary);
  run.console.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

}  // namespace base::testing
