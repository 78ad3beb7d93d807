#include "npu-emulator/dram.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace npu_emulator {

base::Result<DramMapping, base::Report> DramMapping::map(const std::filesystem::path& file, uint64_t size) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return base::unexpected(base::Report(
        fmt::format("Failed to open \"{}\": {}", file.string(), std::generic_category().message(errno))));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) != size) {
    ::close(fd);
    return base::unexpected(base::Report(fmt::format("\"{}\" is not a DRAM file of {} bytes", file.string(), size)));
  }
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  const int error = errno;
  ::close(fd);
  if (data == MAP_FAILED) {
    return base::unexpected(
        base::Report(fmt::format("Failed to map \"{}\": {}", file.string(), std::generic_category().message(error))));
  }
  return DramMapping(static_cast<uint8_t*>(data), size);
}

DramMapping::DramMapping(DramMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

DramMapping& DramMapping::operator=(DramMapping&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

DramMapping::~DramMapping() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

std::optional<std::span<uint8_t>> DramMapping::bytes(uint64_t offset, uint64_t length) const {
  if (offset > size_ || length > size_ - offset) return std::nullopt;
  return std::span<uint8_t>(data_ + offset, length);
}

}  // namespace npu_emulator
