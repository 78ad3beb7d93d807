/*
 * Carries out a copy_local by stepping two walks in lockstep and moving one chunk per position.
 * The copy's kind is first flattened into two sides, which say what memory a side lies in, where
 * it starts and how far it may reach, so that one loop serves the three kinds. Walk lengths and
 * the byte total are settled before the loop, so those refusals leave memory untouched, while
 * addresses are checked chunk by chunk as the copy goes on.
 */
#include "npu-emulator/local_dma.h"

#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "npu-emulator/machine.h"

namespace npu_emulator {
namespace {

using hal2::PertStatus;
using pert_ipc::PertDmaSequencer;
namespace dma_kind = pert_ipc::dma_kind;

struct DmaSide {
  bool sram = false;
  uint64_t start = 0;
  std::optional<uint64_t> extent;
};

struct DmaSides {
  DmaSide src;
  DmaSide dst;
};

DmaSides sides_of(const pert_ipc::PertDmaKind& kind) {
  if (const auto* dram = std::get_if<dma_kind::DramDram>(&kind))
    return {{false, dram->src, {}}, {false, dram->dst, {}}};
  if (const auto* in = std::get_if<dma_kind::DramSram>(&kind)) {
    return {{false, in->src, in->extent}, {true, in->dst, in->extent}};
  }
  const auto& out = std::get<dma_kind::SramDram>(kind);
  return {{true, out.src, out.extent}, {false, out.dst, out.extent}};
}

// The number of positions of the walk; nothing past 64 bits.
std::optional<uint64_t> walk_length(const PertDmaSequencer& sequencer) {
  uint64_t positions = 1;
  for (const uint16_t limit : sequencer.limits) {
    if (limit == 0) return 0;
    // Tested by division before multiplying, so the product itself cannot wrap. Four limits of
    // 65535 still fit in 64 bits; a fifth gives nullopt.
    if (positions > UINT64_MAX / limit) return std::nullopt;
    positions *= limit;
  }
  return positions;
}

class Walk {
 public:
  explicit Walk(const PertDmaSequencer& sequencer) : sequencer_(sequencer) {}

  uint64_t offset() const {
    uint64_t offset = 0;
    for (size_t level = 0; level < index_.size(); ++level)
      offset += uint64_t{index_[level]} * sequencer_.strides[level];
    return offset;
  }
  void advance() {
    // Counts like an odometer: with limits 2 and 3 on the two lowest levels the indices run (0,0),
    // (1,0), (0,1), (1,1). A level that reaches its limit returns to 0 and carries into the next.
    for (size_t level = 0; level < index_.size(); ++level) {
      if (++index_[level] < sequencer_.limits[level]) return;
      index_[level] = 0;
    }
  }

 private:
  // Held by reference, so the sequencer must outlive the walk.
  const PertDmaSequencer& sequencer_;
  std::array<uint16_t, 8> index_{};
};

struct Chunk {
  std::optional<std::span<uint8_t>> bytes;
  PertStatus failure = PertStatus::Success;
};

Chunk chunk_at(Machine& machine, Device& device, const DmaSide& side, uint64_t offset, uint64_t size) {
  // The first test keeps the subtraction from wrapping, and subtracting avoids an overflowing
  // offset + size. With an extent of 100 and a size of 16, offset 84 passes and 85 fails.
  if (side.extent && (offset > *side.extent || size > *side.extent - offset))
    return {{}, PertStatus::InvalidMemorySize};
  if (side.start > UINT64_MAX - offset)
    return {{}, side.sram ? PertStatus::InvalidSramAddr : PertStatus::InvalidDramAddr};
  const uint64_t at = side.start + offset;
  if (side.sram) {
    std::optional<std::span<uint8_t>> bytes = device.sram(at, size);
    return {bytes, bytes ? PertStatus::Success : PertStatus::InvalidSramAddr};
  }
  std::optional<std::span<uint8_t>> bytes = machine.device_memory(device, at, size);
  return {bytes, bytes ? PertStatus::Success : PertStatus::InvalidDramAddr};
}

}  // namespace

PertStatus run_local_dma(Machine& machine, Device& device, const pert_ipc::inst::CopyLocal& copy) {
  const std::optional<uint64_t> positions = walk_length(*copy.src_sequencer);
  const std::optional<uint64_t> dst_positions = walk_length(*copy.dst_sequencer);
  if (!positions || !dst_positions) return PertStatus::InvalidMemorySize;
  if (*positions != *dst_positions) return PertStatus::InvalidValueCount;
  // Comes after the length comparison, so an empty walk against a non-empty one is still
  // InvalidValueCount. It also keeps the division below from dividing by zero.
  if (copy.size == 0 || *positions == 0) return PertStatus::Success;
  if (*positions > kMaxLocalDmaBytes / copy.size) return PertStatus::InvalidMemorySize;
  const DmaSides sides = sides_of(copy.kind);
  Walk src(*copy.src_sequencer);
  Walk dst(*copy.dst_sequencer);
  for (uint64_t n = 0; n < *positions; ++n, src.advance(), dst.advance()) {
    const Chunk from = chunk_at(machine, device, sides.src, src.offset(), copy.size);
    if (!from.bytes) return from.failure;
    const Chunk to = chunk_at(machine, device, sides.dst, dst.offset(), copy.size);
    if (!to.bytes) return to.failure;
    // Both chunks of a DRAM-DRAM copy may overlap, which memcpy does not allow.
    std::memmove(to.bytes->data(), from.bytes->data(), copy.size);
  }
  return PertStatus::Success;
}

}  // namespace npu_emulator
