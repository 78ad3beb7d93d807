// A file that exporters write: created (or truncated) for writing, written through a buffer
// of a fixed size, or straight through with one complete write per call when the size is 0.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"

namespace telemetry {

class OutputFile {
 public:
  // Permission bits 0666 under the process's umask.
  static base::Result<OutputFile, base::IoError> create(const std::filesystem::path& path, size_t buffer_size);
  // Takes over an open descriptor, which it closes.
  static OutputFile adopt(int fd, size_t buffer_size) { return OutputFile(fd, buffer_size); }

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Writes what is buffered (a failure is lost then) and closes the file.
  ~OutputFile();

  base::Result<void, base::IoError> write(std::string_view bytes);
  base::Result<void, base::IoError> flush();
  // Flushes and closes; the file takes no more writes.
  base::Result<void, base::IoError> close();

 private:
  OutputFile(int fd, size_t buffer_size) : fd_(fd), capacity_(buffer_size) { buffer_.reserve(buffer_size); }
  base::Result<void, base::IoError> write_all(std::string_view bytes);

  int fd_ = -1;
  size_t capacity_ = 0;
  std::string buffer_;
};

}  // namespace telemetry
