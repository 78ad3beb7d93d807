// Test support: fresh directories, files opened as device files, and a ring that runs a
// test's coroutine on the test thread.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/testing/temp_dir.h"
#include "hal2/io/device_file.h"
#include "hal2/io/ring.h"
#include "hal2/io/submission.h"

namespace hal2::test {

namespace fs = std::filesystem;
using base::async::Task;

using base::testing::TempDir;

// Stands in for the emulator's ioctl entry point.
inline int no_ioctl(int, unsigned long, void*) { return -1; }

// `path` (created if missing; a FIFO when asked) opened as a device file of a real tree, or
// of an emulated one.
inline DeviceFile open_file(const fs::path& path, bool emulated = false, bool fifo = false) {
  if (fifo && ::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  if (emulated) return DeviceFile(fd, path.string(), kEmulatedDeviceOps, &no_ioctl);
  return DeviceFile(fd, path.string(), kKernelDeviceOps, &kernel_ioctl);
}

inline std::unique_ptr<Ring> small_ring(unsigned entries = 64) {
  auto ring = Ring::create({entries, true, 1000});
  if (!ring) throw std::runtime_error("cannot set up an io_uring");
  return std::move(*ring);
}

// Every result of the batch, in order.
inline Task<std::vector<OpResult>> run_batch(OpBatch batch) {
  Submission submission = Submission::submit(std::move(batch));
  std::vector<OpResult> results;
  while (std::optional<OpResult> result = co_await submission.next()) results.push_back(std::move(*result));
  co_return results;
}

inline std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

inline std::string text_of(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

}  // namespace hal2::test
