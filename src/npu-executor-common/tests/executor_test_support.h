// Helpers of the executor tests: tensors of 32-bit floats, operators read from their stored
// form or built from records, and small graphs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read_error.h"
#include "base/testing/read_json_text.h"
#include "kernel_tensors.h"
#include "npu-ir-aten/primitive_op.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/graph/graph.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common::testing {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::Shape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

// A Float32 tensor of the sizes holding the values, or no data when they are empty.
inline TensorLike f32(std::vector<uint64_t> sizes, std::vector<float> values = {}) {
  TensorLike tensor(dims(std::move(sizes)), ElementKind::Float32);
  if (!values.empty()) tensor.buffer = IrBuffer::from_vec(std::move(values));
  return tensor;
}

inline std::vector<uint8_t> bytes_of(const IrBuffer& buffer) {
  return {buffer.as_slice().begin(), buffer.as_slice().end()};
}

inline npu_ir::OperatorOption option(std::string_view json) {
  auto read = base::testing::read_json_text<npu_ir::OperatorOption>(json);
  if (!read) ADD_FAILURE() << json << ": " << base::json::to_string(read.error());
  return read ? std::move(*read) : npu_ir::OperatorOption();
}

inline npu_ir::Operator op(std::string_view json) { return {"test/op", option(json)}; }

// a + b -> out, element by element.
inline npu_ir::Operator add(uint64_t a, uint64_t b, uint64_t out) {
  return {"test/add", npu_ir::op::Primitive{{TensorIndex{a}, TensorIndex{b}},
                                            TensorIndex{out},
                                            npu_ir_aten::PrimitiveOperator(npu_ir_aten::primitive::Add{})}};
}

inline npu_ir::Operator noop(uint64_t in, uint64_t out) {
  return {"test/noop", npu_ir::op::Noop{TensorIndex{in}, TensorIndex{out}}};
}

inline std::vector<TensorIndex> indices(std::initializer_list<uint64_t> values) {
  std::vector<TensorIndex> out;
  for (const uint64_t value : values) out.push_back(TensorIndex{value});
  return out;
}

// A graph of the tensors (by index), inputs, outputs and operators (indexed 0, 1, ...).
inline npu_ir::Graph graph(std::vector<std::pair<uint64_t, TensorLike>> tensors, std::initializer_list<uint64_t> inputs,
                           std::initializer_list<uint64_t> outputs, std::vector<npu_ir::Operator> operators) {
  npu_ir::GraphParts parts;
  for (auto& [index, tensor] : tensors) parts.tensors.insert(TensorIndex{index}, std::move(tensor));
  parts.inputs = indices(inputs);
  parts.outputs = indices(outputs);
  uint64_t next = 0;
  for (npu_ir::Operator& each : operators) parts.operators.operators.insert_or_assign({next++}, std::move(each));
  parts.operators.next_operator_index = next;
  return npu_ir::Graph::from_parts(std::move(parts)).value();
}

}  // namespace npu_executor_common::testing
