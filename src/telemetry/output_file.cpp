/*
 * Collects bytes in a string and writes them to a descriptor in call order: what does not fit
 * first forces a flush, and a piece at least as large as the capacity bypasses the buffer. A
 * descriptor of -1 marks a closed or moved-from file, where write fails while flush and close do
 * nothing.
 */
#include "telemetry/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/text_file.h"

namespace telemetry {

base::Result<OutputFile, base::IoError> OutputFile::create(const std::filesystem::path& path, size_t buffer_size) {
  // A NUL inside the path would cut it short at c_str().
  VL_TRY(base::check_no_nul(path.native()));
  const int fd = base::open_uninterrupted(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::unexpected(base::IoError::last_os_error());
  return OutputFile(fd, buffer_size);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), capacity_(other.capacity_), buffer_(std::move(other.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    capacity_ = other.capacity_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

base::Result<void, base::IoError> OutputFile::write_all(std::string_view bytes) { return base::write_all(fd_, bytes); }

base::Result<void, base::IoError> OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) return base::unexpected(base::IoError(base::IoErrorKind::Other, "the file is closed"));
  if (buffer_.size() + bytes.size() <= capacity_) {
    buffer_ += bytes;
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  // With capacity 8 and 6 bytes held, a 5-byte piece is buffered after the flush, while an 8-byte
  // piece goes straight out.
  if (bytes.size() < capacity_) {
    buffer_ += bytes;
    return {};
  }
  return write_all(bytes);
}

base::Result<void, base::IoError> OutputFile::flush() {
  if (fd_ < 0 || buffer_.empty()) return {};
  auto written = write_all(buffer_);
  // Cleared after a failure too, so the destructor does not write the same bytes again.
  buffer_.clear();
  return written;
}

base::Result<void, base::IoError> OutputFile::close() {
  if (fd_ < 0) return {};
  auto flushed = flush();
  // Gives up the descriptor whatever the outcome, so it is not closed twice.
  const int closed = ::close(std::exchange(fd_, -1));
  if (!flushed) return flushed;
  if (closed != 0 && errno != EINTR) return base::unexpected(base::IoError::last_os_error());
  return {};
}

}  // namespace telemetry
