#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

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

}  // namespace

base::Result<std::string, base::Report> run_shell(const std::string& command) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return base::unexpected(system_error("pipe", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::array<char*, 4> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                            nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, "/bin/sh", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    return base::unexpected(system_error("failed to start /bin/sh", spawned));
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

}  // namespace bench
