/*
 * Turns the layout of one buffer set into the flat slot list of a device, refusing counts that
 * cannot be held in memory, and renders permits and action contexts as text.
 */
#include "generator/backend/buffer_slots.h"

#include <fmt/format.h>

#include <new>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"

namespace generator {

void assign_device_slots(DeviceSlotTable& table, const sprinter::Device& device, std::span<const BufferSlot> specs,
                         std::uint64_t set_count) {
  const std::optional<std::uint64_t> total = base::checked_mul<std::uint64_t>(specs.size(), set_count);
  std::vector<BufferSlot> slots;
  const auto refuse = [&] {
    base::panic(fmt::format("cannot allocate {} sets of {} buffer slots", set_count, specs.size()));
  };
  // Must come before reserve: past max_size that call throws std::length_error, which the handler
  // below does not catch.
  if (!total || *total > slots.max_size()) refuse();
  // A count that fits the vector's size type may still ask for more memory than there is.
  try {
    slots.reserve(*total);
  } catch (const std::bad_alloc&) {
    refuse();
  }
  // Two specs a, b and three sets give a b a b a b, all within the reserved room.
  for (std::uint64_t set = 0; set < set_count; ++set) slots.insert(slots.end(), specs.begin(), specs.end());
  table.insert_or_assign(device, std::move(slots));
}

std::string debug_text(const BufferPermit& permit) { return fmt::format("BufferPermit({})", permit.slot); }

std::string debug_text(const ActionContext& context) {
  return fmt::format("ActionContext {{ pipeline_id: PipelineId({}), device: {:?}, permit: {} }}", context.pipeline_id,
                     base::dbg(context.device), debug_text(context.permit));
}

}  // namespace generator
