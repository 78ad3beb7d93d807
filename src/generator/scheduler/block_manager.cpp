/*
 * Keeps the state of KV-cache blocks in two structures that must agree: free_, the list of ids to
 * hand out, and states_, a table indexed by block id. The refuse functions are the failure paths,
 * which pick the message that fits the state and then panic.
 */
#include "generator/scheduler/block_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/event.h"
#include "base/panic.h"

namespace generator {

base::Result<BlockManager, GeneratorError> BlockManager::create(std::uint64_t num_blocks) {
  // Requests, replies and the location tensors carry block ids as signed 32-bit values: ids
  // 1 .. n - 1 must stay at or below 2^31 - 1.
  if (num_blocks > std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
    return base::unexpected(GeneratorError(generator_error::InvalidConfiguration{
        fmt::format("{} KV-cache blocks do not fit 32-bit block ids", num_blocks)}));
  }
  std::vector<BlockId> free;
  // Id 0 is never put in the list, so 5 blocks give ids 1 to 4 and a count of 4. The check keeps
  // num_blocks - 1 from wrapping at zero.
  if (num_blocks > 0) {
    free.reserve(num_blocks - 1);
    for (BlockId id = 1; id < num_blocks; ++id) free.push_back(id);
  }
  return BlockManager(free, num_blocks == 0 ? 0 : num_blocks - 1);
}

BlockManager::BlockManager(std::span<const BlockId> free, std::uint64_t num_blocks) : num_blocks_(num_blocks) {
  free_.reserve(free.size());
  // Sized once for the highest id; ids missing from the list stay Unmanaged. The list {3, 1, 3}
  // gives four states and free_ = {3, 1}.
  if (!free.empty()) states_.resize(std::size_t{*std::ranges::max_element(free)} + 1, State::Unmanaged);
  for (const BlockId id : free) {
    State& state = state_of(id);
    // A repeated id keeps its first place.
    if (state == State::Free) continue;
    state = State::Free;
    free_.push_back(id);
  }
}

BlockManager::State& BlockManager::state_of(BlockId id) {
  // Growing may move the table, so a reference returned earlier must not be used after another
  // call.
  if (id >= states_.size()) states_.resize(std::size_t{id} + 1, State::Unmanaged);
  return states_[id];
}

void BlockManager::refuse_allocation() const {
  if (free_.empty()) {
    VL_ERROR("velmora_generator::scheduler::block_manager",
             "All the allocated {} kv-cache blocks are exhausted. Please change the `spare_blocks_ratio` field of the "
             "scheduler config to `0.0` and restart the LLM engine.",
             num_blocks_);
    base::panic("no available blocks remaining");
  }
  base::panic(fmt::format("allocated same block({}) twice", free_.back()));
}

void BlockManager::refuse_release(BlockId id) const {
  // Named as the signed index the request carried: -1, not 4294967295.
  const auto index = static_cast<std::int32_t>(id);
  // Looks the id up without state_of, so a bogus id does not grow the table.
  if (id < states_.size() && states_[id] == State::Free) {
    base::panic(fmt::format("same block({}) is released more than once", index));
  }
  base::panic(fmt::format("tried to release block({}) that wasn't allocated before", index));
}

std::vector<BlockId> BlockManager::allocated_blocks() const {
  std::vector<BlockId> out;
  for (std::size_t id = 0; id < states_.size(); ++id) {
    if (states_[id] == State::Allocated) out.push_back(static_cast<BlockId>(id));
  }
  return out;
}

base::Result<void, GeneratorError> block_managers_for_groups(BlockManagerTable& table,
                                                             std::span<const DeviceIndex> keys,
                                                             std::uint64_t num_blocks) {
  // Each key gets its own manager with the same ids. A key already in the table has its manager
  // replaced, and its allocations are forgotten.
  for (const DeviceIndex key : keys) table.insert_or_assign(key, VL_TRY(BlockManager::create(num_blocks)));
  return {};
}

}  // namespace generator
