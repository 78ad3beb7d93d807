#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "bench/bench_result.h"

extern char** environ;

namespace bench {

namespace {

base::Report system_error(std::string_view what, int error) {
  return base::Report(std::string(what) + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")");
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Starts `argv` (found on PATH when `search_path`) with no standard input and standard error
// dropped, and gives its standard output, trimmed, once it has exited; the exit status is
// not examined. The error of a child that could not be started is the spawn's error number.
base::Result<std::string, base::Report> output_of(const char* program, char* const* argv, bool search_path,
                                                  int& spawn_error) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return base::unexpected(system_error("pipe", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  spawn_error = search_path ? posix_spawnp(&child, program, &actions, nullptr, argv, environ)
                            : posix_spawn(&child, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  if (spawn_error != 0) {
    close(out_pipe[0]);
    return base::unexpected(system_error(std::string("failed to start ") + program, spawn_error));
  }
  std::string output;
  std::array<char, 4096> chunk;
  for (ssize_t got; (got = read(out_pipe[0], chunk.data(), chunk.size())) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(chunk.data(), static_cast<size_t>(got));
  }
  close(out_pipe[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!base::is_valid_utf8(output)) return base::unexpected(base::Report("stream did not contain valid UTF-8"));
  return std::string(trimmed(output));
}

}  // namespace

base::Result<std::string, base::Report> run_shell(const std::string& command) {
  std::array<char*, 4> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                            nullptr};
  int spawn_error = 0;
  return output_of("/bin/sh", argv.data(), false, spawn_error);
}

base::Result<std::string, base::Report> run_program(std::span<const std::string> argv) {
  if (argv.empty()) return base::unexpected(base::Report("no program to run"));
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  int spawn_error = 0;
  base::Result<std::string, base::Report> output = output_of(argv.front().c_str(), pointers.data(), true, spawn_error);
  // A program that is not installed says nothing, as it would through the shell.
  if (!output && (spawn_error == ENOENT || spawn_error == EACCES)) return std::string();
  return output;
}

}  // namespace bench
