#include "base/text_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"

namespace base {

Result<void, IoError> check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return unexpected(IoError(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  return {};
}

int open_uninterrupted(const char* path, int flags, unsigned mode) {
  for (;;) {
    const int fd = ::open(path, flags, static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

Result<std::string, IoError> read_utf8_file(std::string_view path) {
  VL_TRY(check_no_nul(path));
  const int fd = open_uninterrupted(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last_os_error());
  // A character device may never end (/dev/zero): what it gives is bounded, so that the read
  // cannot fill the memory.
  struct stat status{};
  const bool device = ::fstat(fd, &status) == 0 && S_ISCHR(status.st_mode);
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const IoError error = IoError::last_os_error();
      ::close(fd);
      return unexpected(error);
    }
    text.append(buffer, static_cast<size_t>(got));
    if (device && text.size() > kDeviceTextLimit) {
      ::close(fd);
      return unexpected(IoError(IoErrorKind::InvalidData, "the device gave more text than a file of text may hold"));
    }
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return unexpected(IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return text;
}

Result<void, IoError> write_whole(int fd, std::string_view bytes, FunctionRef<bool()> on_signal) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      // A signal may cut a write short rather than stop it: its handler gets its turn before
      // the next write, which may block for as long as nobody reads.
      const bool short_write = static_cast<size_t>(written) < bytes.size();
      bytes.remove_prefix(static_cast<size_t>(written));
      if (short_write && !on_signal()) return unexpected(IoError::from_os_error(EINTR));
      continue;
    }
    if (written == 0) return unexpected(IoError(IoErrorKind::Other, "failed to write whole buffer"));
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, -1) >= 0) continue;
      // A wait stopped by a signal is a write stopped by it.
      if (errno != EINTR) return unexpected(IoError::last_os_error());
    } else if (error != EINTR) {
      return unexpected(IoError::from_os_error(error));
    }
    if (!on_signal()) return unexpected(IoError::from_os_error(EINTR));
  }
  return {};
}

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  return write_whole(fd, bytes, [] { return true; });
}

}  // namespace base
