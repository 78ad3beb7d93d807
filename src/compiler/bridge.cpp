#include "compiler/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/utf8.h"
#include "compiler/config_yaml.h"

extern char** environ;

namespace compiler {

namespace {

using Clock = std::chrono::steady_clock;
using base::IoError;
using base::IoErrorKind;

template <class T>
using IoResult = base::Result<T, IoError>;

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

IoError timed_out(const BridgeSettings& settings) {
  return IoError(IoErrorKind::TimedOut,
                 fmt::format("the compiler did not finish within {} ms", settings.deadline.count()));
}

IoError abandoned() { return IoError(IoErrorKind::Interrupted, "the caller stopped waiting for the compiler"); }

// The longest wait between two questions whether the caller has gone.
constexpr long long kAbandonCheckMs = 50;

// Waits until one of the descriptors is ready for its events, at most `slice_cap` ms, or
// until the deadline has passed or the caller has gone.
IoResult<void> wait_any(std::span<pollfd> entries, Clock::time_point deadline, const BridgeSettings& settings,
                        long long slice_cap = 1 << 30) {
  for (;;) {
    if (settings.abandoned && settings.abandoned()) return base::unexpected(abandoned());
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::unexpected(timed_out(settings));
    const long long slice = std::min({left, settings.abandoned ? kAbandonCheckMs : slice_cap, slice_cap});
    for (pollfd& entry : entries) entry.revents = 0;
    const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(slice));
    if (ready > 0 || slice == slice_cap) return {};
    if (ready < 0 && errno != EINTR) return base::unexpected(IoError::last_os_error());
  }
}

IoResult<void> wait_ready(int fd, short events, Clock::time_point deadline, const BridgeSettings& settings) {
  pollfd entry{fd, events, 0};
  return wait_any(std::span(&entry, 1), deadline, settings);
}

// Reads and drops what the descriptor holds now; false once it is at its end.
IoResult<bool> discard_available(int fd) {
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) return false;
    if (got < 0 && errno == EAGAIN) return true;
    if (got < 0 && errno != EINTR) return base::unexpected(IoError::last_os_error());
  }
}

// The started child. Until it has been waited for, leaving its scope kills it and reaps it,
// so that no exchange leaves a zombie behind.
class Child {
 public:
  Child(pid_t pid, Descriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    // Through the process descriptor where there is one: a child that the system has reaped
    // already (SIGCHLD ignored) may have left its number to another process.
    if (pidfd_.get() >= 0) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    } else {
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // The exit status once the child has exited, within the deadline. Meanwhile what the child
  // still writes to `output` is read and dropped, so that a child that writes more after its
  // frame than a pipe holds can finish; the output's end is not waited for, since a process
  // that the child left behind may hold it open.
  IoResult<int> wait(Clock::time_point deadline, const BridgeSettings& settings, Descriptor& output) {
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return status;
      }
      if (done < 0 && errno == ECHILD) {
        // Nothing to wait for: the system reaped the child itself, as it does while the
        // process ignores SIGCHLD.
        reaped_ = true;
        return reaped_status(deadline);
      }
      if (done < 0 && errno != EINTR) return base::unexpected(IoError::last_os_error());
      if (output.get() >= 0 && !VL_TRY(discard_available(output.get()))) output.reset();
      std::array<pollfd, 2> entries{};
      std::size_t count = 0;
      if (pidfd_.get() >= 0) entries[count++] = pollfd{pidfd_.get(), POLLIN, 0};
      if (output.get() >= 0) entries[count++] = pollfd{output.get(), POLLIN, 0};
      // Without a process descriptor nothing tells of the exit: the child is asked again
      // every millisecond.
      const long long slice_cap = pidfd_.get() >= 0 ? 1 << 30 : 1;
      if (count == 0) {
        if (settings.abandoned && settings.abandoned()) return base::unexpected(abandoned());
        if (Clock::now() >= deadline) return base::unexpected(timed_out(settings));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (auto ready = wait_any(std::span(entries.data(), count), deadline, settings, slice_cap); !ready) {
        return base::unexpected(std::move(ready).error());
      }
    }
  }

 private:
  // The exit status of a child that the system has reaped, which the kernel keeps with the
  // process descriptor (PIDFD_GET_INFO). It is recorded a moment after the child stops being
  // waitable, so an answer without it is asked again for a while. A kernel that keeps none,
  // or a child that ended before its descriptor was opened, leaves the status unknown; it is
  // then taken as success, since the whole reply has been read by now.
  int reaped_status(Clock::time_point deadline) const {
    struct ProcessInfo {
      uint64_t mask;
      uint64_t cgroup_id;
      uint32_t ids[11];
      int32_t exit_status;
    };
    static_assert(sizeof(ProcessInfo) == 64, "the first version of the kernel's record");
    constexpr uint64_t kExitInfo = uint64_t{1} << 3;
    constexpr unsigned long kGetInfo = _IOWR(0xFF, 11, ProcessInfo);
    const Clock::time_point give_up = std::min(deadline, Clock::now() + std::chrono::milliseconds(200));
    while (pidfd_.get() >= 0) {
      ProcessInfo info{};
      info.mask = kExitInfo;
      const int asked = ::ioctl(pidfd_.get(), kGetInfo, &info);
      if (asked == 0 && (info.mask & kExitInfo) != 0) return info.exit_status;
      if (asked != 0 && errno != ESRCH && errno != EINTR) break;
      if (Clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }

  pid_t pid_;
  Descriptor pidfd_;
  bool reaped_ = false;
};

// The child's environment: the caller's, then the map's entries, then CLICOLOR_FORCE=1.
std::vector<std::string> child_environment(const Environment* environment) {
  auto overridden = [&](std::string_view name) {
    return name == "CLICOLOR_FORCE" || (environment && environment->contains(std::string(name)));
  };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!overridden(text.substr(0, text.find('=')))) entries.emplace_back(text);
  }
  if (environment) {
    for (const auto& [name, value] : *environment) {
      if (name != "CLICOLOR_FORCE") entries.push_back(name + "=" + value);
    }
  }
  entries.emplace_back("CLICOLOR_FORCE=1");
  return entries;
}

// The program's path on the search path of the child's environment. As the shell's search,
// it passes over what cannot be run (a file without execute permission, a directory of the
// program's name) and reports the permission error when nothing else is found.
IoResult<std::string> find_program(const std::vector<std::string>& environment) {
  std::string_view search = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& entry : environment) {
    if (entry.starts_with("PATH=")) search = std::string_view(entry).substr(5);
  }
  int failure = ENOENT;
  for (;;) {
    const std::size_t colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    std::string candidate = fmt::format("{}{}{}", dir.empty() ? "." : dir, "/", kBridgeProgram);
    struct stat status{};
    if (::access(candidate.c_str(), X_OK) == 0) {
      if (::stat(candidate.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) return candidate;
      failure = EACCES;
    } else if (errno == EACCES) {
      failure = EACCES;
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return base::unexpected(IoError::from_os_error(failure));
}

struct Started {
  std::unique_ptr<Child> child;
  Descriptor input;   // the child's standard input, our end
  Descriptor output;  // the child's standard output, our end
};

// Starts the child with piped standard input and output. The pipes are close-on-exec, so
// that children started at the same time by other threads do not inherit them.
IoResult<Started> start_child(const Environment* environment) {
  std::vector<std::string> env = child_environment(environment);
  std::string program = VL_TRY(find_program(env));
  std::vector<char*> env_pointers;
  for (std::string& entry : env) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);

  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::unexpected(IoError::last_os_error());
  Descriptor in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return base::unexpected(IoError::last_os_error());
  Descriptor out_read(out[0]), out_write(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return base::unexpected(IoError::from_os_error(failed));

  Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Started started{std::make_unique<Child>(pid, std::move(pidfd)), std::move(in_write), std::move(out_read)};
  ::fcntl(started.input.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(started.output.get(), F_SETFL, O_NONBLOCK);
  return started;
}

// Blocks SIGPIPE on this thread while the request is written, so that a child that closed its
// input gives EPIPE instead of ending the process; a SIGPIPE raised meanwhile is consumed.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~SigpipeBlock() {
    timespec zero{0, 0};
    while (::sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t set_;
  sigset_t previous_;
};

IoResult<void> write_all(int fd, std::span<const uint8_t> bytes, Clock::time_point deadline,
                         const BridgeSettings& settings) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(written));
    } else if (written == 0) {
      return base::unexpected(IoError(IoErrorKind::Other, "failed to write whole buffer"));
    } else if (errno == EAGAIN) {
      if (auto done = wait_ready(fd, POLLOUT, deadline, settings); !done)
        return base::unexpected(std::move(done).error());
    } else if (errno != EINTR) {
      return base::unexpected(IoError::last_os_error());
    }
  }
  return {};
}

// The child's standard output through one 8192-byte buffer, every wait bounded by the deadline.
class ReplyReader {
 public:
  ReplyReader(int fd, Clock::time_point deadline, const BridgeSettings& settings)
      : fd_(fd), deadline_(deadline), settings_(settings) {}

  // Refills the buffer; false at the end of the output.
  IoResult<bool> fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got > 0) {
        begin_ = 0;
        end_ = static_cast<std::size_t>(got);
        return true;
      }
      if (got == 0) return false;
      if (errno == EAGAIN) {
        if (auto done = wait_ready(fd_, POLLIN, deadline_, settings_); !done)
          return base::unexpected(std::move(done).error());
      } else if (errno != EINTR) {
        return base::unexpected(IoError::last_os_error());
      }
    }
  }

  // Appends exactly `count` bytes to `out`, growing it only with what arrives.
  IoResult<void> read_exact(std::string& out, uint64_t count) {
    while (count > 0) {
      if (begin_ == end_ && !VL_TRY(fill())) {
        return base::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
      }
      const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(count, end_ - begin_));
      out.append(buffer_.data() + begin_, take);
      begin_ += take;
      count -= take;
    }
    return {};
  }

  // Discards every byte up to and including the first zero byte.
  IoResult<void> skip_to_zero() {
    for (;;) {
      if (begin_ == end_ && !VL_TRY(fill())) {
        return base::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
      }
      const char* start = buffer_.data() + begin_;
      const void* zero = std::memchr(start, 0, end_ - begin_);
      if (zero != nullptr) {
        begin_ += static_cast<const char*>(zero) - start + 1;
        return {};
      }
      begin_ = end_;
    }
  }

 private:
  int fd_;
  Clock::time_point deadline_;
  const BridgeSettings& settings_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

IoResult<std::string> read_frame(ReplyReader& reader, const BridgeSettings& settings) {
  if (auto done = reader.skip_to_zero(); !done) return base::unexpected(std::move(done).error());
  std::string rest;
  if (auto done = reader.read_exact(rest, 7); !done) return base::unexpected(std::move(done).error());
  uint64_t length = 0;
  for (char byte : rest) length = (length << 8) | static_cast<uint8_t>(byte);
  if (length > settings.max_reply_bytes) {
    return base::unexpected(IoError(IoErrorKind::InvalidData,
                                    fmt::format("the compiler announced a reply of {} bytes, more than the limit of {}",
                                                length, settings.max_reply_bytes)));
  }
  std::string message;
  message.reserve(static_cast<std::size_t>(std::min<uint64_t>(length, 1 << 16)));
  if (auto done = reader.read_exact(message, length); !done) return base::unexpected(std::move(done).error());
  return message;
}

}  // namespace

base::Result<std::string, CompilerBridgeError> run_bridge_exchange(std::span<const uint8_t> request,
                                                                   const Environment* environment,
                                                                   const BridgeSettings& settings) {
  auto io = [](IoError error) { return base::unexpected(CompilerBridgeError::from_io(std::move(error))); };
  const Clock::time_point deadline = Clock::now() + settings.deadline;
  auto started = start_child(environment);
  if (!started) return io(std::move(started).error());
  Child& child = *started->child;

  std::array<uint8_t, 8> length{};
  for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(uint64_t{request.size()} >> (56 - 8 * i));
  {
    SigpipeBlock block;
    auto written = write_all(started->input.get(), length, deadline, settings);
    if (written) written = write_all(started->input.get(), request, deadline, settings);
    if (!written) return io(std::move(written).error());
  }
  started->input.reset();

  ReplyReader reader(started->output.get(), deadline, settings);
  auto message = read_frame(reader, settings);
  if (!message) return io(std::move(message).error());
  auto status = child.wait(deadline, settings, started->output);
  started->output.reset();
  if (!status) return io(std::move(status).error());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return base::unexpected(bridge_error::BadResponse{});
  return std::move(*message);
}

base::Result<GetVersionResponse, CompilerBridgeError> compiler_bridge_get_version(const BridgeRequest& request,
                                                                                  const Environment* environment,
                                                                                  const BridgeSettings& settings) {
  std::string reply = VL_TRY(run_bridge_exchange(encode_bridge_request(request), environment, settings));
  auto response = decode_get_version_response(reply);
  if (!response) return base::unexpected(bridge_error::ResponseDecode{std::move(response).error()});
  return std::move(*response);
}

namespace {

// The request; a caller that stops waiting while the configuration is written ends the writing,
// with the exchange's Interrupted error.
base::Result<BridgeRequest, CompilerBridgeError> compile_request(const CompileConfig& config,
                                                                 std::span<const std::string_view> models,
                                                                 const std::function<bool()>& caller_gone) {
  CompileRequest request;
  request.options = config.options;
  if (config.compiler_config) {
    base::Result<std::string, std::string> text = config_yaml_text(*config.compiler_config, caller_gone);
    if (!text && caller_gone && caller_gone()) return base::unexpected(CompilerBridgeError::from_io(abandoned()));
    if (!text) return base::unexpected(bridge_error::YamlConfig{std::move(text).error()});
    request.config_yaml = std::move(*text);
  }
  for (const auto* text : {&config.request_text_3, &config.request_text_6}) {
    if (*text && !base::is_valid_utf8(**text)) return base::unexpected(bridge_error::NonUtf8Config{});
  }
  request.request_text_3 = config.request_text_3;
  request.request_text_6 = config.request_text_6;
  request.models.assign(models.begin(), models.end());
  request.request_flag_5 = config.request_flag_5;
  return BridgeRequest{std::move(request)};
}

}  // namespace

base::Result<BridgeRequest, CompilerBridgeError> build_compile_request(const CompileConfig& config,
                                                                       std::span<const std::string_view> models) {
  return compile_request(config, models, {});
}

base::Result<BridgeCompileResult, CompilerBridgeError> compiler_bridge_compile(const CompileConfig& config,
                                                                               std::span<const std::string_view> models,
                                                                               const BridgeSettings& settings) {
  const std::string target_name = config.options.target_ir.value_or("edf");
  const std::optional<TargetIr> target_ir = target_ir_from_str(target_name);
  if (!target_ir)
    return base::unexpected(bridge_error::Refused{fmt::format("Not supported target ir: {}", target_name)});
  BridgeRequest request = VL_TRY(compile_request(config, models, settings.abandoned));
  std::string reply = VL_TRY(run_bridge_exchange(encode_bridge_request(request), &config.environment, settings));
  auto response = decode_compile_response(reply);
  if (!response) return base::unexpected(bridge_error::ResponseDecode{std::move(response).error()});
  if (const auto* error = std::get_if<CompileErrorValue>(&response->result)) {
    const std::optional<CompileErrorCode> code = compile_error_code_from_wire(error->code);
    if (!code) {
      return base::unexpected(bridge_error::Refused{fmt::format("unknown compile error code {}", error->code)});
    }
    return base::unexpected(bridge_error::CompileFailed{*code});
  }
  auto* output = std::get_if<CompilerOutput>(&response->result);
  if (output == nullptr) return base::unexpected(bridge_error::BadResponse{});
  return BridgeCompileResult{
      std::move(output->output), std::vector<std::size_t>(output->inputs.begin(), output->inputs.end()),
      std::vector<std::size_t>(output->outputs.begin(), output->outputs.end()), output->number_of_models, *target_ir};
}

}  // namespace compiler
