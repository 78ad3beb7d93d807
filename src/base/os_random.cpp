#include "base/os_random.h"

#include <sys/random.h>

#include <cerrno>

namespace base {

Result<void, IoError> fill_os_random(std::span<uint8_t> bytes) {
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last_os_error());
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace base
