// The audit of graph, tensor and placement records against the field lists of their renderings.
// Each row is a record or enumeration with the field list its rendering must show (record
// form "Name { fields }", kinds of an enumeration in declaration order joined by " | "),
// and a default value copied must equal the source and render the same.
#include <gtest/gtest.h>

#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir-common/tensor/tensor_source.h"
#include "npu-ir/lir/memory_records.h"
#include "npu-ir/operators/operator.h"
#include "record_audit.h"

namespace npu_ir {
namespace {

using namespace testing;

TEST(RecordAudit, GraphTensorAndPlacementRecords) {
  expect_audit({
      {audit<Graph>(), "Graph { tensors, inputs, outputs, hidden_outputs, operators, logger, producer_map, consumer_map, checkpoints }"},
      {audit<Checkpoint>(), "Checkpoint { num_tensors, next_operator_index, inputs, outputs, hidden_outputs, producer_map, consumer_map }"},
      {audit<OperatorGroup>(), "OperatorGroup { operators, next_operator_index }"},
      {audit<GraphLogger>(), "GraphLogger { inner }"},
      {audit<GraphLoggerInner>(), "GraphLoggerInner { filepath, text, graph_index, enabled }"},
      {audit<split_operation::GraphWithSource>(), "GraphWithSource { inner, sources }"},
      {audit<GraphTensors>(), "TensorLikeMap { inner }"},
      {audit<npu_ir_common::TensorLike>(), "TensorLike { shape, element_type, buffer, name, source, buffer_type }"},
      {audit<SharedInput>(), "SharedInput { inner, offset, buffer_type }"},
      {audit<TensorAlloc>(), "TensorAlloc { tensor_index, size, begin, end, area }"},
      {audit<Lifetime>(), "Lifetime { begin, end }"},
      {audit<PhysicalArea>(), "PhysicalArea { areas, page_size }"},
      {audit<Interval>(), "Interval { lb, ub }"},
      {audit<SplitOperation>(), "Repeat { graphs, input_broadcasts, slice } | Chain { inner } | Contraction { inner, mode } | Reshape | Split | Join | Seq { outer_loop, tiled_loop_indices, inner } | Fold { fold_loop, tiled_loop_indices, inner }"},
      {audit<ContractionMode>(), "Fold | Group"},
      {audit<npu_ir_common::TensorOrigin>(), "Some { tensor_uids } | None | Unknown"},
      {audit<npu_ir_common::TensorSource>(), "Onnx { name } | Tflite { subgraph, tensor } | PyTorch { node, index }"},
      {audit<ModelCompressionOperator>(), "TypeEmulationCastIn { cast_type, scope } | TypeEmulationCastOut { scope } | FpToFxp | Fp32ToFp8e4"},
  });
}

}  // namespace
}  // namespace npu_ir
