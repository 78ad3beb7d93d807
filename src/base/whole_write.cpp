#include "base/whole_write.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace base {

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

}  // namespace base
