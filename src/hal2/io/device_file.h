// Device files: where a device's files live (the device tree) and an open device file, a
// shared handle on its descriptor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/notify.h"
#include "base/result.h"
#include "hal2/hal_error.h"

namespace hal2 {

// An ioctl entry point: the result, or -1 with errno set.
using IoctlFn = int (*)(int fd, unsigned long request, void* arg);
// The kernel's.
int kernel_ioctl(int fd, unsigned long request, void* arg);

// The operations on the files of a tree (device_ops.h): the kernel driver's, and those of an
// emulated stand-in.
struct DeviceOps;
extern const DeviceOps kKernelDeviceOps;
extern const DeviceOps kEmulatedDeviceOps;

// The directory "<root>/mrvt" that holds the kernel driver's device files. A tree whose
// directory carries the marker "emulated.json" is an emulated stand-in: its files are
// regular files and FIFOs, and its driver answers ioctls from the emulator library
// ("libvelmora-npu-emu.so", loaded by name) instead of the kernel. Real trees never carry
// the marker, and their device files must be character devices.
struct DeviceTree {
  std::filesystem::path root = "/dev";
  // The operations on its files, chosen by `at`.
  const DeviceOps* ops = &kKernelDeviceOps;

  // The tree under `root` with the operations of its kind: emulated when its marker is there.
  static DeviceTree at(std::filesystem::path root);

  // "<root>/mrvt/<file_name>".
  std::filesystem::path path(std::string_view file_name) const;
};

namespace detail {

struct FileState {
  FileState(int descriptor, std::string file_path, const DeviceOps& tree_ops, IoctlFn driver_ioctl)
      : fd(descriptor), path(std::move(file_path)), ops(&tree_ops), ioctl(driver_ioctl) {}
  FileState(const FileState&) = delete;
  FileState& operator=(const FileState&) = delete;
  // Closes the descriptor unless an explicit close took it.
  ~FileState();

  int fd;
  const std::string path;
  const DeviceOps* const ops;
  const IoctlFn ioctl;
  // Woken whenever an operation lets go of the file.
  base::async::Notify released;
};

}  // namespace detail

// An open device file. The handle is the file's owner; every operation on it holds a
// reference (a Hold), and the descriptor is closed when the last of them is gone, or by an
// explicit close once the operations have let go. Used on the thread of the ring that
// opened it.
class DeviceFile {
 public:
  // A file of a tree with `tree_ops`, whose driver answers ioctls through `driver_ioctl`.
  DeviceFile(int descriptor, std::string file_path, const DeviceOps& tree_ops, IoctlFn driver_ioctl);
  DeviceFile(DeviceFile&&) noexcept = default;
  DeviceFile& operator=(DeviceFile&&) noexcept = default;
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;
  ~DeviceFile() = default;

  int fd() const noexcept { return state_->fd; }
  const std::string& path() const noexcept { return state_->path; }
  // The operations of its tree.
  const DeviceOps& ops() const noexcept { return *state_->ops; }
  // Operations that still hold the file.
  long holders() const noexcept { return state_.use_count() - 1; }

  // An ioctl of the file's driver: its return value, or the error number.
  base::Result<long, int> ioctl(unsigned long request, void* arg) const;

  // What an operation on the file holds until its completion.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<detail::FileState> state) : state_(std::move(state)) {}
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) noexcept = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    std::shared_ptr<detail::FileState> state_;
  };
  Hold hold() const { return Hold(state_); }

 private:
  friend class DeviceFileDriver;
  std::shared_ptr<detail::FileState> state_;
};

}  // namespace hal2
