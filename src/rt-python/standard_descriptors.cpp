#include "rt-python/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace rt_python {

void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, those below being open by now. When another
    // thread took it first, its file stays where it is.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    if (null != fd) ::close(null);
  }
}

}  // namespace rt_python
