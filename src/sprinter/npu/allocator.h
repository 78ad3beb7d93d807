// The NPU DRAM allocator of an opened NPU: first fit over the NPU's own DRAM, shared by
// every core that uses the NPU. The device context builds one per NPU from its memory plan
// and joins those of one chip for a core that spans them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "device-runtime/context.h"
#include "device-runtime/device_error.h"

namespace sprinter {

class NpuAllocator {
 public:
  // The allocator of one NPU's local DRAM. Logs "Initialize NPU allocator with dram_size:
  // {:#x}, dram_align: {:#x}".
  static NpuAllocator construct(const device_runtime::NpuMemoryLayout& layout);
  // One allocator over the DRAM of the NPUs of one chip, which must follow each other in
  // the address plan ("failed to concat DRAM allocators: ..." otherwise); one value per NPU,
  // all sharing it.
  static base::Result<std::vector<NpuAllocator>, device_runtime::DeviceError> combine(std::vector<NpuAllocator> parts);

  // A device address of `size` bytes rounded up to the alignment, or Allocate {size, bytes
  // in use, cause}: "Out of memory (requested: {end}, capacity: {DRAM size})" when no gap
  // holds it, or the address check's error when the first fit starts at no DRAM address
  // (npu_config::DramAddress), which takes nothing. Never waits for memory.
  base::Result<uint64_t, device_runtime::DeviceError> allocate(uint64_t size) const;
  // The bytes freed, or Free {address, "invalid memory address: {}"} for an address that
  // starts no block.
  base::Result<uint64_t, device_runtime::DeviceError> free(uint64_t address) const;

  uint64_t dram_size() const noexcept;
  // The NPU's instruction memory, which programs are loaded into from DRAM.
  uint64_t instruction_memory_size() const noexcept;
  // The DRAM size less the bytes allocated.
  uint64_t available() const;
  // The largest gap between two blocks, or behind the last block (its end rounded up to the
  // alignment) up to the end; the whole DRAM when nothing is allocated. A free range before the
  // first block does not count.
  uint64_t largest_free_block() const;

 private:
  struct Dram;
  explicit NpuAllocator(std::shared_ptr<Dram> dram) : dram_(std::move(dram)) {}

  std::shared_ptr<Dram> dram_;
};

static_assert(device_runtime::NpuResource<NpuAllocator>);

}  // namespace sprinter
