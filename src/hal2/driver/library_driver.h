// A device reached through the native device library instead of device files: created with
// the library's create_npu, destroyed with destroy_npu, every transfer an op batch of one
// deferred op that makes the native call on the blocking pool of the task runtime when the
// submission reaches it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hal2/driver/native_library.h"
#include "hal2/hal_error.h"
#include "hal2/io/op_batch.h"

namespace hal2 {

class LibraryDriver {
 public:
  static constexpr std::string_view kLibraryFile = "libmorvanth.so";
  // Native sizes are 32-bit: transfers move in pieces of at most this many bytes.
  static constexpr uint64_t kMaxCallBytes = uint64_t{1} << 31;

  // Loads the library (once per process, Loading on failure) and creates a device for
  // `device_path` (the text handed to create_npu; invalid UTF-8 becomes U+FFFD, and a NUL
  // byte inside is a broken invariant). A failing create_npu gives its Library status.
  static base::Result<LibraryDriver, HalError> create(std::string_view device_path,
                                                      std::string_view library_file = kLibraryFile);

  // Destroys the library's device (its status is not looked at). No op of the driver may be
  // in flight.
  void close() &&;

  // Op batches of one deferred op each; addresses are final device addresses.
  // Memory fusion from the first three bytes of the buffer's first segment (npu_id, pe_ids,
  // fusion_pe_ids).
  OpBatch fuse_memory(IoBuffer buffer) const;
  // The segments' lengths written, or their whole capacities read, at consecutive addresses
  // from `address` on; a transfer of no bytes is still one call.
  OpBatch write_dram(IoBuffer buffer, uint64_t address) const;
  OpBatch read_dram(IoBuffer buffer, uint64_t address) const;
  // Segment i from or to address i: the write moves the lengths, the read the capacities.
  OpBatch write_dram_scattered(IoBuffer buffer, std::vector<uint64_t> addresses) const;
  OpBatch read_dram_scattered(IoBuffer buffer, std::vector<uint64_t> addresses) const;
  // One message, a buffer of one segment below 4 GiB.
  OpBatch write_ipc(IoBuffer buffer) const;

  const NativeLibrary& library() const noexcept { return *library_; }
  // The library's handle of the device, for the entry points called directly
  // (native_entry_points.h); valid until close.
  void* native_handle() const noexcept;

 private:
  struct Handle;
  LibraryDriver(std::shared_ptr<Handle> npu, std::shared_ptr<const NativeLibrary> library)
      : npu_(std::move(npu)), library_(std::move(library)) {}

  std::shared_ptr<Handle> npu_;
  std::shared_ptr<const NativeLibrary> library_;
};

}  // namespace hal2
