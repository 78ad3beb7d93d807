#include "npu-ir/loader/readable_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/event.h"
#include "base/io_error.h"

namespace npu_ir {

using npu_ir_common::IrBuffer;

ReadableBuffer::ReadableBuffer(std::optional<std::filesystem::path> path, std::optional<IrBuffer> buffer)
    : path_(std::move(path)), cell_(std::make_shared<Cell>()) {
  cell_->buffer = std::move(buffer);
}

base::Result<IrBuffer, base::Report> ReadableBuffer::load() const {
  const std::unique_lock guard(cell_->lock);
  if (cell_->buffer) return *cell_->buffer;
  if (!path_) return base::unexpected(base::Report("neither buffer nor path is set"));
  cell_->buffer = VL_TRY(read_file(*path_));
  return *cell_->buffer;
}

base::Result<IrBuffer, base::Report> ReadableBuffer::read_file(const std::filesystem::path& path) {
  VL_DEBUG("npu_ir::common", "Reading from {} for readable buffer", base::dbg(path.string()));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::unexpected(base::Report(base::IoError::last_os_error()));
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* open) { ::close(*open); });
  struct stat status{};
  const std::size_t hint =
      ::fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  // Read to the end, whatever the size hint said.
  std::vector<uint8_t> bytes(hint + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(2 * bytes.size());
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(base::Report(base::IoError::last_os_error()));
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return IrBuffer::from_vec(std::move(bytes));
}

}  // namespace npu_ir
