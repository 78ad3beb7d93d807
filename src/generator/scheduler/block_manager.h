// The KV-cache block manager of one model-table entry: the cache's blocks by 32-bit id, free or
// allocated. Free blocks form a stack: the block released last is handed out first, and a new
// manager over n blocks hands out n - 1 first (block 0 is never managed). It belongs to the
// scheduler loop's task and takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/result.h"
#include "generator/backend/prepared_model.h"
#include "generator/generator_error.h"

namespace generator {

using BlockId = std::uint32_t;

class BlockManager {
 public:
  // Blocks 1 .. n - 1 free (none for n = 0); n above 2^31 is an InvalidConfiguration, as ids
  // travel as signed 32-bit values.
  static base::Result<BlockManager, GeneratorError> create(std::uint64_t num_blocks);
  // A manager whose free blocks are `free`, in that order, out of `num_blocks`.
  BlockManager(std::span<const BlockId> free, std::uint64_t num_blocks);

  // The free block added last. When none is left, an ERROR event names the remedy and the
  // operation stops with "no available blocks remaining"; a block handed out twice stops with
  // "allocated same block({}) twice". Inline: a decode step takes a block per row.
  BlockId allocate() {
    if (free_.empty() || states_[free_.back()] == State::Allocated) [[unlikely]]
      refuse_allocation();
    const BlockId id = free_.back();
    free_.pop_back();
    states_[id] = State::Allocated;
    return id;
  }
  // Back to the top of the free stack. A block already free stops with "same block({}) is
  // released more than once", one never handed out with "tried to release block({}) that wasn't
  // allocated before", the id printed as the signed index it was sent as. Inline: a decode step
  // gives back a block per row.
  void release(BlockId id) {
    if (id >= states_.size() || states_[id] != State::Allocated) [[unlikely]]
      refuse_release(id);
    states_[id] = State::Free;
    free_.push_back(id);
  }

  // In increasing id order.
  std::vector<BlockId> allocated_blocks() const;
  std::size_t free_count() const noexcept { return free_.size(); }
  std::uint64_t num_blocks() const noexcept { return num_blocks_; }

 private:
  enum class State : std::uint8_t { Unmanaged, Free, Allocated };
  State& state_of(BlockId id);
  // The failures of allocate and release, which stop.
  [[noreturn, gnu::cold, gnu::noinline]] void refuse_allocation() const;
  [[noreturn, gnu::cold, gnu::noinline]] void refuse_release(BlockId id) const;

  // The free stack, its top at the back.
  std::vector<BlockId> free_;
  // Per block id: a byte, where a set of ids would hash on every step.
  std::vector<State> states_;
  std::uint64_t num_blocks_ = 0;
};

using BlockManagerTable = std::map<DeviceIndex, BlockManager>;

// A new manager over `num_blocks` under each key, replacing one stored there.
base::Result<void, GeneratorError> block_managers_for_groups(BlockManagerTable& table,
                                                             std::span<const DeviceIndex> keys,
                                                             std::uint64_t num_blocks);

}  // namespace generator
