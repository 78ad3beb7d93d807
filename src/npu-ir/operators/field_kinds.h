// The field kinds of the operator table (operator_table.h), by the names the table uses.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/boxed.h"
#include "base/shared.h"
#include "npu-ir-aten/aten_op.h"
#include "npu-ir-aten/primitive_op.h"
#include "npu-ir-common/axis/axis_index.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/element/zero_point_operand.h"
#include "npu-ir-common/option/padding_records.h"
#include "npu-ir-common/option/sparsity.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir-common/sym/sym_expr.h"
#include "npu-ir/operators/operator_values.h"
#include "npu-ir/operators/split_operation.h"
#include "npu-ir/tensor_kernel/kernel_records.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/tu_commands/execution_context.h"
#include "npu-ir/tu_commands/tensor_units.h"
#include "npu-ir/tu_contraction/contraction_axes.h"
#include "npu-ir/tu_contraction/segment_info.h"
#include "npu-ir/ve_pass/pass_records.h"
#include "npu-ir/vector_program/parameter_records.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_ir {

// Maps the field words of the operator table to C++ types. The op namespace of operator.h opens
// this one with a using directive and expands the table into payload records, so a word such as
// Axis or OptTensor in a table row is looked up among these aliases, and a row with a new word
// needs an alias here first. Graph is only declared because the types form a cycle: a graph stores
// operators, and a payload such as SubGraph or Repeat stores a graph. InnerGraph breaks the cycle
// by boxing the graph.
struct Graph;
// An option holds one payload, and a payload can hold another option, as the inner command of
// MorvanthCommandSpec does. Stored by value, the type would have to contain itself and could have
// no finite size, so the Option alias boxes it. The declaration is enough here because an alias
// only names the boxed type; code that looks inside the box, for example with get_if, needs the
// full definition that operator.h brings in.
class OperatorOption;
// Operator is incomplete here as well, yet the Operators alias may name a vector of it, since
// naming a template specialization does not instantiate it. The full type is needed once such a
// vector is built, copied or walked. Including operator_record.h here to complete it early would
// turn the dependency around, because the operators are built from the payloads and the payloads
// from these aliases. Keep new aliases over these three types behind a box or a shared pointer for
// the same reason.
struct Operator;

namespace field {

using U64 = uint64_t;
using OptU64 = std::optional<uint64_t>;
using U64s = std::vector<uint64_t>;
using I64s = std::vector<int64_t>;
using Bool = bool;
using F32 = float;
using Text = std::string;
using Texts = std::vector<std::string>;
using Syms = std::vector<npu_ir_common::SymExpr>;

using Tensor = TensorIndex;
using Tensors = std::vector<TensorIndex>;
using OptTensor = std::optional<TensorIndex>;

using Axis = npu_ir_common::AxisIndex;
using Axes = std::vector<npu_ir_common::AxisIndex>;
using Label = npu_ir_common::AxisTagLabel;
using Tag = npu_ir_common::AxisTag;
using Tags = std::vector<npu_ir_common::AxisTag>;
// [label, limit] per labelled axis.
using LabelLimits = std::vector<std::pair<npu_ir_common::AxisTagLabel, uint64_t>>;
using LabelLimitLists = std::vector<LabelLimits>;
// [tag, [a, b]]: two bounds on a tagged axis.
using AxisRanges = std::vector<std::pair<npu_ir_common::AxisTag, std::pair<uint64_t, uint64_t>>>;
using U64Pair = std::pair<uint64_t, uint64_t>;
using U64Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
// [tag, [a, b, c, d]] per sliding axis of a contraction.
using Slidings = std::vector<std::pair<npu_ir_common::AxisTag, std::array<uint64_t, 4>>>;

using Fill = npu_ir_aten::PadFill;
using ZeroPoint = npu_ir_common::ZeroPointOperand;
using TensorSparsity = std::optional<npu_ir_common::sparse_axis::Sparsity>;
using OptLoweredSparsity = std::optional<npu_ir_common::LoweredSparsity>;
using DramShape = npu_ir_common::DramShape;
using DmaRequests = std::vector<DmaRequest>;
using Dma = DmaCommand;
using Padding = npu_ir_common::Padding;
using HeightWidth = npu_ir_common::HeightWidth;
using GeneralPaddings = std::vector<npu_ir_common::GeneralPadding>;
using PadInfo = npu_ir_common::PadInfo;
using Clip = Clipping;
using Slide = LoweredSlide;

using Buffer = BufferType;
using Buffers = std::vector<BufferType>;
using Chips = std::vector<ChipIndex>;
using Reserved = ReservedArea;
using OptTrf = std::optional<TrfMode>;

using Sparsity = KernelSparsity;
using Sparsities = std::vector<KernelSparsity>;
using Tactic = tensor_kernel::TacticKernel;
using SymTactic = tensor_kernel::SymTacticKernel;
using ContractionAxes = TuContractionAxes;
using Program = VectorOps;
using OptProgram = std::optional<VectorOps>;
using Instruction = VectorInstruction;
using Kernel = tensor_kernel::TensorKernel;
using Reduce = tensor_kernel::ReduceKind;
using AccMajor = AccMajorMode;
using TaggedAxes = npu_ir_common::TaggedShape;
using Segments = EinsumSegmentInfo;
using MultiPass = VeMultiPass;
using ExecContext = ExecutionContext;
using AtenCall = npu_ir_aten::AtenOp;
using PrimitiveCall = npu_ir_aten::PrimitiveOperator;
using Context = CommandContext;
using Outputs = CommandOutputs;
using Rewrite = ModelRewriterOperator;
using Compression = ModelCompressionOperator;
using Cmd = base::Boxed<Command>;

// Nested graphs and operators, each in its own allocation.
using InnerGraph = base::Boxed<Graph>;
using Option = base::Boxed<OperatorOption>;
using SplitOp = SplitOperation;
// The tables of a scheduled subgraph, read once and shared by every copy of the operator.
using Operators = base::Shared<std::vector<Operator>>;
using Allocs = base::Shared<std::map<TensorIndex, TensorAlloc>>;
using Lifetimes = base::Shared<std::vector<Lifetime>>;
using TensorMap = base::Shared<GraphTensors>;

// The tensor-unit stage chains of a LowLevelTuOps operator.
using StageChains = TensorUnits;

}  // namespace field
}  // namespace npu_ir
