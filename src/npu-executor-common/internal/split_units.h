// The machinery the split operation's variants share: unit grids, unit tensors, inner graph
// runs and the sizes of loops.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/shape/shape_fwd.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir {
struct Graph;
namespace split_operation {
struct Contraction;
struct Seq;
struct Fold;
}  // namespace split_operation
}  // namespace npu_ir

namespace npu_executor_common::split_units {

using npu_ir::Graph;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using Coordinate = std::vector<uint64_t>;
using Done = base::Result<void, base::Report>;
using Inputs = std::span<const TensorLike* const>;
using Outputs = std::span<TensorLike>;

// Every coordinate over the sizes, row-major (last axis fastest); no sizes give one empty
// coordinate, a size of 0 gives none.
std::vector<Coordinate> unit_grid(std::span<const uint64_t> sizes);
// The sizes of the split axes of a split-shaped tensor.
base::Result<std::vector<uint64_t>, base::Report> split_sizes(const npu_ir_common::TensorLike& tensor);
// The coordinate without the positions listed, removed from the last listed to the first (a
// position past the coordinate's current length is a broken invariant).
Coordinate without_positions(Coordinate coordinate, std::span<const uint8_t> positions);
// The unit of a split-shaped tensor at the coordinate, a window on its buffer.
base::Result<npu_ir_common::IrBuffer, base::Report> unit_buffer(const npu_ir_common::TensorLike& tensor,
                                                                std::span<const uint64_t> coordinate);
// A fresh buffer of the tensor's byte size.
base::Result<npu_ir_common::IrBuffer, base::Report> fresh_buffer(const npu_ir_common::TensorLike& tensor);
// The tensor bound to a fresh buffer of its byte size.
base::Result<void, base::Report> bind_fresh_buffer(npu_ir_common::TensorLike& tensor);

// A fresh copy of the graph whose j-th input takes buffers[j] (j below both counts), calculated
// with tensor freeing on.
base::Result<npu_ir::Graph, base::Report> run_graph(const npu_ir::Graph& graph,
                                                    std::span<const npu_ir_common::IrBuffer> buffers);
// The graph's k-th output taken out of its tensor map; a missing one is a broken invariant.
npu_ir_common::TensorLike take_output(npu_ir::Graph& graph, size_t k);

// The sizes of the axes of a loop.
std::vector<uint64_t> loop_sizes(const npu_ir_common::TaggedShape& loop);

}  // namespace npu_executor_common::split_units

namespace npu_executor_common {

// The variants with loops.
base::Result<void, base::Report> calculate_split_contraction(const npu_ir::split_operation::Contraction& contraction,
                                                             std::span<const npu_ir_common::TensorLike* const> inputs,
                                                             std::span<npu_ir_common::TensorLike> outputs);
base::Result<void, base::Report> calculate_split_seq(const npu_ir::split_operation::Seq& seq,
                                                     std::span<const npu_ir_common::TensorLike* const> inputs,
                                                     std::span<npu_ir_common::TensorLike> outputs);
base::Result<void, base::Report> calculate_split_fold(const npu_ir::split_operation::Fold& fold,
                                                      std::span<const npu_ir_common::TensorLike* const> inputs,
                                                      std::span<npu_ir_common::TensorLike> outputs);

}  // namespace npu_executor_common
