/*
 * Maps a chip's DRAM file as shared memory and hands out spans of it after checking the range and
 * the file's present length. The object owns both mapping and descriptor; a move passes them on.
 */
#include "npu-emulator/dram.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/event.h"

namespace npu_emulator {

base::Result<DramMapping, base::Report> DramMapping::map(const std::filesystem::path& file, uint64_t size) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return base::unexpected(
        base::Report(fmt::format("Failed to open \"{}\": {}", file.string(), std::generic_category().message(errno))));
  }
  struct stat info{};
  // The size must match exactly: touching mapped pages beyond the file's end would raise SIGBUS.
  if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) != size) {
    ::close(fd);
    return base::unexpected(base::Report(fmt::format("\"{}\" is not a DRAM file of {} bytes", file.string(), size)));
  }
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (data == MAP_FAILED) {
    const int error = errno;
    ::close(fd);
    return base::unexpected(
        base::Report(fmt::format("Failed to map \"{}\": {}", file.string(), std::generic_category().message(error))));
  }
  // The descriptor stays open after mapping because intact() asks it for the file's length.
  return DramMapping(fd, static_cast<uint8_t*>(data), size);
}

// The source is left with -1 and nullptr, which release() skips, so nothing is unmapped or closed
// twice.
DramMapping::DramMapping(DramMapping&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

DramMapping& DramMapping::operator=(DramMapping&& other) noexcept {
  if (this != &other) {
    // What this object held must go before its members are overwritten.
    release();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

DramMapping::~DramMapping() { release(); }

void DramMapping::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
}

bool DramMapping::intact() const {
  struct stat info{};
  if (::fstat(fd_, &info) == 0 && static_cast<uint64_t>(info.st_size) >= size_) return true;
  VL_ERROR("npu_emulator::dram", "the DRAM file was cut short (a device file opened with truncation?)");
  return false;
}

std::optional<std::span<uint8_t>> DramMapping::bytes(uint64_t offset, uint64_t length) const {
  // The cheap range test comes first and cannot overflow; intact() then costs one fstat per call.
  if (offset > size_ || length > size_ - offset || !intact()) return std::nullopt;
  return std::span<uint8_t>(data_ + offset, length);
}

}  // namespace npu_emulator
