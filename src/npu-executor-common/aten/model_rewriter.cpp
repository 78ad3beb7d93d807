/*
 * Hands each kind of rewrite operator to the kernel that computes it, by visiting the operator's
 * variant, and does no tensor arithmetic itself. The two sparse selections share one template, the
 * 32-bit gather is rebuilt as an ATen operator, and the remaining kind returns at once.
 */
#include "npu-executor-common/aten/model_rewriter.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "base/event.h"
#include "base/overloaded.h"
#include "npu-executor-common/aten/aten_calculate.h"
#include "npu-executor-common/kernels/gather.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using Buffer = base::Result<IrBuffer, base::Report>;
namespace rewrite_kinds = npu_ir::model_rewriter;

// The two selection records are distinct types, so this is a template; it uses only their
// `indices` and `axis`.
template <class Selection>
Buffer sparse_select(const npu_ir_common::TensorLikeMap& tensors, std::span<const TensorIndex> inputs,
                     TensorIndex output, const Selection& selection) {
  // Both counts are checked before either first element is read.
  if (inputs.size() != 1 || selection.indices.size() != 1) {
    return base::unexpected(base::Report("could not convert slice to array"));
  }
  return calculate_gather(inputs[0], selection.indices[0], output, std::nullopt, selection.axis, 1, tensors);
}

}  // namespace

Buffer calculate_model_rewriter(const npu_ir_common::TensorLikeMap& tensors, std::span<const TensorIndex> inputs,
                                TensorIndex output, const npu_ir::ModelRewriterOperator& rewrite) {
  VL_DEBUG("npu_executor_common::operator::calculate::model_rewriter",
           "calculate ModelRewriterOperator(inputs:{:?}, output:{:?}, {:?})",
           base::dbg(std::vector<TensorIndex>(inputs.begin(), inputs.end())), base::dbg(output), base::dbg(rewrite));
  // There is no catch-all lambda, so a new alternative must be handled here before the code
  // compiles. The explicit Buffer return types give the visit the single result type it requires.
  return std::visit(
      base::Overloaded{
          [&](const rewrite_kinds::SparseSelect& select) { return sparse_select(tensors, inputs, output, select); },
          [&](const rewrite_kinds::SymSparseSelect& select) { return sparse_select(tensors, inputs, output, select); },
          [&](const rewrite_kinds::GatherI32& gather) -> Buffer {
            const npu_ir_aten::AtenOp op(npu_ir_aten::aten::Gather{gather.dim, gather.sparse_grad});
            std::vector<IrBuffer> buffers = VL_TRY(calculate_aten_op(tensors, inputs, std::span(&output, 1), op));
            // Exactly one output is passed above, so its buffer is the first one.
            return std::move(buffers.front());
          },
          [](const rewrite_kinds::ValidCount&) -> Buffer { return IrBuffer(); },
      },
      static_cast<const npu_ir::ModelRewriterOperator::variant&>(rewrite));
}

}  // namespace npu_executor_common
