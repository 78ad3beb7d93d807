/*
 * Hands out and takes back ranges of NPU DRAM, recorded as offsets in one shared record. Copies of
 * an allocator point at the same record, so a block taken through one copy is seen by the others.
 * Calls that walk or change the block list hold the record's mutex. Device addresses appear only
 * at the edge: allocation adds the base to an offset and freeing subtracts it again.
 */
#include "sprinter/npu/allocator.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/arith.h"
#include "base/event.h"
#include "device-runtime/first_fit_allocator.h"
#include "npu-config/checked_values.h"
#include "sprinter/errors/out_of_memory.h"

namespace sprinter {

namespace {

constexpr const char* kAllocatorTarget = "velmora_sprinter::npu::alloc";

}  // namespace

// The blocks are offsets from `base`, the device address where the DRAM begins.
struct NpuAllocator::Dram {
  Dram(uint64_t dram_base, uint64_t size, uint64_t dram_align, uint64_t instructions)
      : base(dram_base), align(dram_align), instruction_memory(instructions), blocks(size, dram_align) {
    // With this sum inside 64 bits, `base` plus an offset within the DRAM cannot overflow, which
    // allocate relies on when it adds the two.
    if (!base::checked_add(dram_base, size)) base::panic("an NPU's DRAM ends beyond the device address space");
  }

  // Takes no lock itself: the caller must already hold `mutex`, and locking a std::mutex twice on
  // one thread is undefined.
  uint64_t used() const {
    uint64_t total = 0;
    for (const auto& [start, end] : blocks.blocks()) total += end - start;
    return total;
  }

  const uint64_t base;
  const uint64_t align;
  const uint64_t instruction_memory;
  mutable std::mutex mutex;
  device_runtime::FirstFitAllocator blocks;
};

NpuAllocator NpuAllocator::construct(const device_runtime::NpuMemoryLayout& layout) {
  VL_DEBUG(kAllocatorTarget, "Initialize NPU allocator with dram_size: {:#x}, dram_align: {:#x}",
           layout.local_dram_size, layout.dram_alignment);
  return NpuAllocator(std::make_shared<Dram>(layout.local_dram_base, layout.local_dram_size, layout.dram_alignment,
                                             layout.instruction_memory_size));
}

base::Result<std::vector<NpuAllocator>, device_runtime::DeviceError> NpuAllocator::combine(
    std::vector<NpuAllocator> parts) {
  std::vector<const Dram*> drams;
  for (const NpuAllocator& part : parts) drams.push_back(part.dram_.get());
  std::sort(drams.begin(), drams.end(), [](const Dram* a, const Dram* b) { return a->base < b->base; });
  uint64_t size = 0;
  for (const Dram* dram : drams) {
    // After sorting, each DRAM must begin exactly where the ones before it end. Bases 0x1000 and
    // 0x3000 with sizes 0x2000 and 0x1000 join to 0x3000 bytes; a second base of 0x4000 leaves a
    // hole and is refused, as an overlap would be.
    if (dram->base != drams.front()->base + size) {
      return base::unexpected(device_runtime::DeviceError(device_runtime::device_error::ConcatDram{fmt::format(
          "the DRAM at {:#x} does not follow the DRAM that ends at {:#x}", dram->base, drams.front()->base + size)}));
    }
    size += dram->blocks.capacity();
  }
  // The joined record starts with an empty block list: ranges already taken in the parts are not
  // carried over, so join them before allocating.
  const NpuAllocator joined(
      std::make_shared<Dram>(drams.front()->base, size, drams.back()->align, drams.front()->instruction_memory));
  return std::vector<NpuAllocator>(parts.size(), joined);
}

base::Result<uint64_t, device_runtime::DeviceError> NpuAllocator::allocate(uint64_t size) const {
  const std::lock_guard lock(dram_->mutex);
  const auto refused = [&](base::Report cause) {
    return base::unexpected(
        device_runtime::DeviceError(device_runtime::device_error::Allocate{size, dram_->used(), std::move(cause)}));
  };
  // find only proposes a range and take below claims it; the lock covers both, so two callers
  // cannot be given the same gap.
  const auto fit = dram_->blocks.find(size);
  if (!fit) {
    // An end beyond 64 bits (a size near 2^64) is reported as the largest 64-bit end.
    const uint64_t end = static_cast<uint64_t>(std::min<unsigned __int128>(fit.error().end, UINT64_MAX));
    return refused(base::Report(OutOfMemory{end, fit.error().capacity}));
  }
  // The start is checked before it is taken: a refused start keeps its range free.
  const base::Result<npu_config::DramAddress, npu_config::AlignError> address =
      npu_config::DramAddress::create(fit->start);
  if (!address) return refused(base::Report(address.error()));
  dram_->blocks.take(*fit);
  return dram_->base + fit->start;
}

base::Result<uint64_t, device_runtime::DeviceError> NpuAllocator::free(uint64_t address) const {
  const std::lock_guard lock(dram_->mutex);
  // An address below the DRAM wraps to an offset that starts no block.
  base::Result<uint64_t, base::Report> freed = dram_->blocks.free(address - dram_->base);
  if (!freed) {
    return base::unexpected(device_runtime::DeviceError(
        device_runtime::device_error::Free{address, base::Report(fmt::format("invalid memory address: {}", address))}));
  }
  return *freed;
}

uint64_t NpuAllocator::dram_size() const noexcept { return dram_->blocks.capacity(); }

uint64_t NpuAllocator::instruction_memory_size() const noexcept { return dram_->instruction_memory; }

uint64_t NpuAllocator::available() const {
  const std::lock_guard lock(dram_->mutex);
  return dram_->blocks.capacity() - dram_->used();
}

uint64_t NpuAllocator::largest_free_block() const {
  const std::lock_guard lock(dram_->mutex);
  uint64_t largest = 0;
  std::optional<uint64_t> free_from;
  for (const auto& [start, end] : dram_->blocks.blocks()) {
    // Measures the gap between the previous block's end and this start, which relies on the blocks
    // coming in ascending order.
    if (free_from) largest = std::max(largest, start - *free_from);
    free_from = end;
  }
  if (!free_from) return dram_->blocks.capacity();
  const uint64_t align = dram_->align;
  // With alignment 0x100 and capacity 0x1000, blocks [0, 0x100) and [0x300, 0x350) leave a gap of
  // 0x200; the tail rounds up from 0x350 to 0x400, so the result is 0xc00. The min below keeps a
  // tail rounded past the end from wrapping the subtraction.
  const uint64_t tail = *free_from % align == 0 ? *free_from : *free_from + (align - *free_from % align);
  return std::max(largest, dram_->blocks.capacity() - std::min(tail, dram_->blocks.capacity()));
}

}  // namespace sprinter
