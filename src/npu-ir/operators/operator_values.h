// The parameter records that operator payloads carry and that no lower library holds: chip
// indices, clipping ranges, lowered slides, the sparsity of kernels, the memory
// context of a chip command, DMA requests, scheduled allocations and the reserved areas of a
// scheduled sub-graph. Each is read by the stored-record rules (named records, externally
// tagged enumerations) and rendered by its description; the few with a printed form of their
// own say so.
#pragma once

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

#include "base/debug_fwd.h"
#include "base/json_field_rules.h"
#include "base/json_read_fwd.h"
#include "base/reflect.h"
#include "base/result.h"
#include "npu-config/isa_records.h"
#include "npu-config/locations.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/tensor/buffer_type.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/dma/dma_records.h"
#include "npu-ir/lir/memory_records.h"
#include "npu-ir/tu_commands/aligned_num.h"

namespace npu_ir {

using npu_ir_common::TensorIndex;

// The memory kind of a buffer: Dram, Spm, Sram, Trf, Vrf, Acc, VAcc.
using npu_ir_common::BufferType;
// The part of the tensor register file a chip command uses.
using TrfMode = npu_config::TrfRegion;

struct ChipIndex {
  uint64_t value = 0;
  friend auto operator<=>(const ChipIndex&, const ChipIndex&) = default;
};
VL_TUPLE_RECORD(ChipIndex, "ChipIndex", value)

// The output range of a convolution; printed "(Min: -1, Max: 6)".
struct Clipping {
  double min = 0.0;
  double max = 0.0;
  friend bool operator==(const Clipping&, const Clipping&);
};
VL_RECORD(Clipping, "Clipping", min, max)
fmt::appender format_display(fmt::appender out, const Clipping& clipping);

// A sliding window over an axis cut into partitions (the parameters of a halo exchange).
struct LoweredSlide {
  uint64_t frame_per_partition = 0;
  uint64_t stride = 0;
  uint64_t window = 0;
  uint64_t dilation = 0;
  uint64_t lpad = 0;
  uint64_t rpad = 0;
  friend bool operator==(const LoweredSlide&, const LoweredSlide&) = default;
};
VL_RECORD(LoweredSlide, "LoweredSlide", frame_per_partition, stride, window, dilation, lpad, rpad)

// A window of `size` positions from `offset` on, over an axis of `original_size` positions
// labelled `key`. Printed "q=128", and "q=128[64..96]" for a window that is not the whole axis.
struct PatternAxis {
  npu_ir_common::AxisTagLabel key;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t original_size = 0;
  friend bool operator==(const PatternAxis&, const PatternAxis&) = default;
};
VL_RECORD(PatternAxis, "PatternAxis", key, offset, size, original_size)
fmt::appender format_display(fmt::appender out, const PatternAxis& axis);

// The valid pattern of a sparse kernel. `NonZero` names no axis: it reads from its name alone
// or with any content. The batch axes and the valid-length tensor are stored beside the
// pattern or inside a causal square; either place reads, and an absent one is empty.
namespace valid_pattern {
struct NonZero {
  friend bool operator==(const NonZero&, const NonZero&) = default;
};
VL_RECORD(NonZero, "NonZero")
struct Linear {
  PatternAxis axis;
  friend bool operator==(const Linear&, const Linear&) = default;
};
VL_RECORD(Linear, "Linear", axis)
struct FullSquare {
  PatternAxis axis1;
  PatternAxis axis2;
  friend bool operator==(const FullSquare&, const FullSquare&) = default;
};
VL_RECORD(FullSquare, "FullSquare", axis1, axis2)
struct CausalSquare {
  PatternAxis axis1;
  PatternAxis axis2;
  std::vector<PatternAxis> batch_axes;
  std::optional<TensorIndex> valid_len;
  friend bool operator==(const CausalSquare&, const CausalSquare&) = default;
};
VL_RECORD(CausalSquare, "CausalSquare", axis1, axis2, batch_axes, valid_len)
VL_JSON_FIELD_RULES(CausalSquare, base::json::defaulted("batch_axes"), base::json::defaulted("valid_len"))
}  // namespace valid_pattern

struct ValidPattern : std::variant<valid_pattern::NonZero, valid_pattern::Linear, valid_pattern::FullSquare,
                                   valid_pattern::CausalSquare> {
  using variant::variant;
};

// The sparsity of a tactic kernel, of an attention kernel and of each repetition of a repeat:
// dense, or a valid pattern over batch axes with an optional tensor of valid lengths.
namespace kernel_sparsity {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct Sparse {
  ValidPattern valid_pattern;
  std::vector<PatternAxis> batch_axes;
  std::optional<TensorIndex> valid_len;
  friend bool operator==(const Sparse&, const Sparse&) = default;
};
VL_RECORD(Sparse, "Sparse", valid_pattern, batch_axes, valid_len)
VL_JSON_FIELD_RULES(Sparse, base::json::defaulted("batch_axes"), base::json::defaulted("valid_len"))
}  // namespace kernel_sparsity

struct KernelSparsity : std::variant<kernel_sparsity::None, kernel_sparsity::Sparse> {
  using variant::variant;
  // The tensor of valid lengths, when the sparsity names one.
  std::optional<TensorIndex> valid_len() const;
  // "None", or the pattern, "/batches:", the batch axes in brackets, "/" and the valid-length
  // tensor or "-": "CausalSquare(q=128, k=128)/batches:[b=4]/100", "NonZero/batches:[]/-". The
  // rendering is the same text.
  friend fmt::appender format_display(fmt::appender out, const KernelSparsity& sparsity);
  // Defined in the class and handed to a member, so that only argument-dependent lookup finds
  // it: the hook of a variant seen by ordinary lookup would also take its alternatives.
  friend bool debug_fmt(base::DebugWriter& writer, const KernelSparsity& sparsity) {
    return sparsity.write_debug(writer);
  }
  bool write_debug(base::DebugWriter& writer) const;
};

// An input a chip command shares with others, at an offset in a memory.
struct SharedInput {
  TensorIndex inner;
  AlignedNum<int64_t> offset;
  BufferType buffer_type = BufferType::Dram;
  friend bool operator==(const SharedInput&, const SharedInput&) = default;
};
VL_RECORD(SharedInput, "SharedInput", inner, offset, buffer_type)

// The tensors a chip command reads besides its command.
struct CommandContext {
  std::vector<TensorIndex> sram_inputs;
  std::optional<TensorIndex> trf;
  std::vector<TensorIndex> ve_rhs_scalar_reg_srams;
  std::vector<TensorIndex> ve_rhs_vrfs;
  std::optional<TensorIndex> ve_rhs_vacc;
  std::vector<TensorIndex> lookup_table;
  std::optional<TensorIndex> fetch_custom_base;
  std::optional<TensorIndex> commit_custom_base;
  std::vector<TensorIndex> custom_snoop_bitmap;
  std::optional<TensorIndex> custom_padding;
  std::optional<TensorIndex> branch_log;
  std::optional<TensorIndex> vrf_cache_scratchpad;
  std::optional<TensorIndex> trf_scratchpad;
  std::optional<SharedInput> shared_input;
  std::optional<TensorIndex> zero_points;
  friend bool operator==(const CommandContext&, const CommandContext&) = default;
};
VL_RECORD(CommandContext, "CommandContext", sram_inputs, trf, ve_rhs_scalar_reg_srams, ve_rhs_vrfs, ve_rhs_vacc,
          lookup_table, fetch_custom_base, commit_custom_base, custom_snoop_bitmap, custom_padding, branch_log,
          vrf_cache_scratchpad, trf_scratchpad, shared_input, zero_points)

// The tensors a chip command writes.
struct CommandOutputs {
  std::optional<TensorIndex> main_output;
  std::vector<TensorIndex> vacc_outputs;
  std::optional<TensorIndex> branch_log_output;
  friend bool operator==(const CommandOutputs&, const CommandOutputs&) = default;
};
VL_RECORD(CommandOutputs, "CommandOutputs", main_output, vacc_outputs, branch_log_output)

// Strided axes from a base offset; the third element of a DMA request.
struct AxesWithBase {
  std::vector<npu_ir_common::StridedAxis> axes;
  int64_t base = 0;
  friend bool operator==(const AxesWithBase&, const AxesWithBase&) = default;
};
VL_RECORD(AxesWithBase, "AxesWithBase", axes, base)

// One DMA request of a gather or scatter command, written as an array of four: the processing
// element, the descriptor registers, the strided access and the descriptor (null for none).
using DmaRequest =
    std::tuple<npu_config::PeLocation, npu_config::SequencerIndirect, AxesWithBase, std::optional<DmaDescriptor>>;

// The tensors of a graph: the tensor map, read and rendered as it is, with an equality (the
// same indices with records of equal fields, buffers compared by their bytes).
struct GraphTensors : npu_ir_common::TensorLikeMap {
  friend bool operator==(const GraphTensors& a, const GraphTensors& b);
  friend bool debug_fmt(base::DebugWriter& writer, const GraphTensors& tensors);
  friend base::Result<GraphTensors, base::json::ReadError> read_json(const base::json::Value& value,
                                                                     base::json::Tag<GraphTensors>);
};

// The tensor reserved in each memory kind, in memory-kind order; stored as an object whose
// keys are memory-kind names.
struct ReservedArea : std::map<BufferType, TensorIndex> {
  friend base::Result<ReservedArea, base::json::ReadError> read_json(const base::json::Value& value,
                                                                     base::json::Tag<ReservedArea>);
};

}  // namespace npu_ir
