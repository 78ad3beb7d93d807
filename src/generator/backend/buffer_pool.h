// The host buffer pool: per device a fixed number of slots, each a complete set of host buffers
// for the inputs and outputs of any pipeline of the model (and of its draft model). Buffers are shared between
// pipelines by rank: per element type, the k-th largest tensor of every pipeline uses buffer k
// of that type, sized for the largest of them. A scheduling policy takes a slot for an action
// (its inputs as untyped shaped tensors, its output buffers and the permit naming the slot) and
// the scheduler loop gives it back once the action's outputs are consumed. Slots are reused
// last in, first out.
//
// No lock: the scheduler loop owns the pool and takes and returns slots on its one task.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "generator/backend/buffer_slots.h"
#include "generator/backend/prepared_model.h"
#include "generator/backend_error.h"
#include "generator/tensor/shaped_tensor.h"
#include "sprinter/buffer/tensor_layout.h"

namespace generator {

struct AcquiredBuffers {
  // In the order of the pipeline's input_names and output_names.
  std::vector<UntypedShapedTensor> inputs;
  std::vector<sprinter::Buffer> outputs;
  BufferPermit permit;
};

class BufferPool {
 public:
  // The slot layout comes from the first entry's pipelines; every device of every entry gets
  // `slot_count` slots. A name of input_names or output_names that no tensor of its kind is
  // left for (absent from the metadata, or listed twice) is a BadPipelineError naming the
  // pipeline and the tensor.
  static base::Result<BufferPool, BadPipelineError> build(const ModelTable& models, std::uint64_t slot_count);
  // The same over the target's table and the draft's, when there is one: the draft's pipelines
  // bind to the same slot layout, and its devices get slots too.
  static base::Result<BufferPool, BadPipelineError> build(const PreparedModels& models, std::uint64_t slot_count);

  // Stops with "host buffer pool exhausted" when the device has no free slot and with "no
  // entry found for key" for an unknown pipeline (a device without slots is looked up first).
  AcquiredBuffers acquire_buffers(PipelineId pipeline_id, const sprinter::Device& device);
  // Stops when the permit's slot is not held: released already, or no slot of the device.
  void release_buffers(const ActionContext& context);
  // The slots of the device not taken (0 for a device without slots): how many more actions
  // may hold buffers on it before acquire_buffers stops.
  std::uint64_t free_slots(const sprinter::Device& device) const;

 private:
  struct Binding {
    // The row-major layout of an input; none for outputs.
    std::optional<sprinter::TensorLayout> layout;
    std::uint64_t buffer_index = 0;
    std::uint64_t size = 0;
    DType dtype = DType::U8;
  };
  struct PipelineBindings {
    std::vector<Binding> inputs;
    std::vector<Binding> outputs;
  };
  struct DeviceSlots {
    std::vector<std::uint64_t> free;
    // Whether each slot is out of the pool.
    std::vector<bool> held;
    // Slot-major: slot i's buffers are [i x per_slot, (i + 1) x per_slot).
    std::vector<sprinter::Buffer> buffers;
    std::uint64_t per_slot = 0;
  };

  BufferPool() = default;
  static base::Result<BufferPool, BadPipelineError> build_over(std::span<const ModelTable* const> tables,
                                                               std::uint64_t slot_count);
  DeviceSlots& slots_of(const sprinter::Device& device);

  boost::unordered_flat_map<sprinter::Device, DeviceSlots, std::hash<sprinter::Device>> devices_;
  boost::unordered_flat_map<PipelineId, PipelineBindings> pipelines_;
};

}  // namespace generator
