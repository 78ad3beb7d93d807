// Ranges of a core's DRAM: a Span (start and length, owning nothing), a Subspan (an offset
// and a length inside a parent span) and a GuardedSpan, one allocation from a core's DRAM
// allocator that goes back to it when dropped.
#pragma once

#include <cstdint>

#include "base/debug_fwd.h"
#include "base/result.h"
#include "sprinter/errors/npu_error.h"
#include "sprinter/npu/core_fwd.h"

namespace sprinter {

struct Subspan {
  uint64_t offset = 0;
  uint64_t size = 0;
  friend bool operator==(const Subspan&, const Subspan&) = default;
  // "0xf0+20": the offset with prefix, "+", the size without.
  friend bool debug_fmt(base::DebugWriter& writer, const Subspan& subspan);
};

struct Span {
  uint64_t start = 0;
  uint64_t size = 0;

  // The part `subspan` covers; a Panic "{:?}.slice({:?}) out of bounds" when it does not lie
  // inside (its end past the span's, or its start past the 64-bit range).
  Span slice(const Subspan& subspan) const;
  // The address `offset` bytes in; a Panic "{:?}.offset({:#x}) out of bounds" from the length on.
  uint64_t offset(uint64_t offset) const;

  friend bool operator==(const Span&, const Span&) = default;
  // "<Span(DRAM) 64 [0x1000..1040)>": the length in decimal below 100, else in hexadecimal.
  friend bool debug_fmt(base::DebugWriter& writer, const Span& span);
};

// A subspan placed in its parent, for plan texts: "0x8100+40 {0x8000+[0x100..140)/10000}".
struct PlacedSubspan {
  uint64_t address = 0;
  uint64_t size = 0;
  uint64_t parent_address = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t parent_size = 0;

  static PlacedSubspan of(const Span& parent, const Subspan& subspan);
  friend bool debug_fmt(base::DebugWriter& writer, const PlacedSubspan& placed);
};

class GuardedSpan {
 public:
  // `bytes` of the core's DRAM, as allocate_dram takes them.
  static base::Result<GuardedSpan, NpuError> allocate(NpuCore core, uint64_t bytes);

  GuardedSpan(GuardedSpan&& other) noexcept;
  GuardedSpan& operator=(GuardedSpan&& other) noexcept;
  GuardedSpan(const GuardedSpan&) = delete;
  GuardedSpan& operator=(const GuardedSpan&) = delete;
  // Frees the range in the core's allocator, then lets go of the core.
  ~GuardedSpan();

  const NpuCore& core() const noexcept { return core_; }
  uint64_t addr() const noexcept { return addr_; }
  uint64_t size() const noexcept { return size_; }
  Span span() const noexcept { return {addr_, size_}; }

  // The Span text with "GuardedSpan" and, before the closing ">", " @ " and the core's device.
  friend bool debug_fmt(base::DebugWriter& writer, const GuardedSpan& span);

 private:
  GuardedSpan(NpuCore core, uint64_t addr, uint64_t size) : core_(std::move(core)), addr_(addr), size_(size) {}
  void release() noexcept;

  NpuCore core_;
  uint64_t addr_ = 0;
  uint64_t size_ = 0;
};

// The address of `bytes` of the core's DRAM (rounded by the allocator to its alignment), or
// OutOfMemory with place "NPU DRAM", the free and total DRAM and the request; any other
// allocator failure stops with "internal error: entered unreachable code: Unexpected error
// type {:?}". Runs in the telemetry span "allocate" and logs "Allocating 0x1000 bytes of DRAM
// memory to core npu:0:1" at TRACE.
base::Result<uint64_t, NpuError> allocate_dram(const Core& core, uint64_t bytes);

}  // namespace sprinter
