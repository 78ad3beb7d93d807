// The field kinds of the operator tables (aten_op_table.h, primitive_op_table.h), by the names
// the tables use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "npu-ir-aten/scalar_value.h"
#include "npu-ir-common/option/sparsity.h"
#include "npu-ir-common/sym/sym_expr.h"
#include "npu-ir-common/tensor/tensor_index.h"

namespace npu_ir_aten::arg {

using Int = int64_t;
using Index = uint64_t;
using Float = double;
using Bool = bool;
using Text = std::string;
// A tensor operand of the operator, by its index.
using Tensor = npu_ir_common::TensorIndex;
using Scalar = ScalarValue;
using Dtype = ScalarKind;
using Options = TensorOptions;
using Sym = npu_ir_common::SymExpr;
// The sparsity of a primitive gather (not the operator-level sparsity of the IR).
using Sparsity = npu_ir_common::sparse_axis::Sparsity;
template <class T>
using List = std::vector<T>;
template <class T>
using Opt = std::optional<T>;

}  // namespace npu_ir_aten::arg
