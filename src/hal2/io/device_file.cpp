#include "hal2/io/device_file.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace hal2 {

namespace fs = std::filesystem;

int kernel_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

DeviceTree DeviceTree::at(fs::path root) {
  std::error_code ignored;
  const bool emulated = fs::is_regular_file(root / "mrvt" / "emulated.json", ignored);
  return DeviceTree{std::move(root), emulated ? &kEmulatedDeviceOps : &kKernelDeviceOps};
}

fs::path DeviceTree::path(std::string_view file_name) const { return root / "mrvt" / file_name; }

detail::FileState::~FileState() {
  if (fd >= 0) ::close(fd);
}

DeviceFile::DeviceFile(int descriptor, std::string file_path, const DeviceOps& tree_ops, IoctlFn driver_ioctl)
    : state_(std::make_shared<detail::FileState>(descriptor, std::move(file_path), tree_ops, driver_ioctl)) {}

base::Result<long, int> DeviceFile::ioctl(unsigned long request, void* arg) const {
  const long result = state_->ioctl(state_->fd, request, arg);
  if (result == -1) return base::unexpected(errno);
  return result;
}

DeviceFile::Hold::~Hold() {
  // The explicit close waits on the notification and looks at the holders again when it
  // resumes, which is after this hold is gone.
  if (state_) state_->released.notify_one();
}

}  // namespace hal2
