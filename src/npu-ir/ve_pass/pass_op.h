// The operation of one node of a vector-engine pass, as the IR stores it: element-wise ALU
// operations, fixed-point and float conversions, filtering, writes to the register-file cache
// and the vector register file, splitting and concatenation, and local and global reductions.
//
// Printed as one line fragment: "fma, pos:[0, 2, 3]", "%l +_fxp %r", "ToFp(fxp_int:8)",
// "SplitBuffering", "LReduce(+,max_f) [axes=C W]", "<global op> [ratio=4]".
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "vector-ops-common/alu_ops.h"
#include "vector-ops-common/pass_values.h"

namespace npu_ir {

namespace ve_pass_op {
// One `position` entry per operand: 0 is the lane's own value, any other the right operand.
struct Ternary {
  vector_ops_common::AluTernaryOp op = vector_ops_common::AluTernaryOp::FmaF;
  std::vector<uint64_t> position;
  friend bool operator==(const Ternary&, const Ternary&) = default;
};
VL_RECORD(Ternary, "Ternary", op, position)
struct Binary {
  vector_ops_common::AluBinaryOp op = vector_ops_common::AluBinaryOp::BitAndI;
  std::vector<uint64_t> position;
  friend bool operator==(const Binary&, const Binary&) = default;
};
VL_RECORD(Binary, "Binary", op, position)
struct Unary {
  vector_ops_common::AluUnaryOp op = vector_ops_common::AluUnaryOp::Exp;
  friend bool operator==(const Unary&, const Unary&) = default;
};
VL_RECORD(Unary, "Unary", op)
// A left-out "cache_alloc_type" is Auto.
struct WriteCache {
  vector_ops_common::CacheAllocType cache_alloc_type;
  friend bool operator==(const WriteCache&, const WriteCache&) = default;
};
VL_RECORD(WriteCache, "WriteCache", cache_alloc_type)
VL_JSON_FIELD_RULES(WriteCache, base::json::defaulted("cache_alloc_type"))
struct FxpToFp {
  uint32_t int_width = 0;
  friend bool operator==(const FxpToFp&, const FxpToFp&) = default;
};
VL_RECORD(FxpToFp, "FxpToFp", int_width)
struct FpToFxp {
  uint32_t int_width = 0;
  friend bool operator==(const FpToFxp&, const FpToFxp&) = default;
};
VL_RECORD(FpToFxp, "FpToFxp", int_width)
// A left-out "is_reduce" is false.
struct Filter {
  bool is_reduce = false;
  bool is_reduce_last = false;
  friend bool operator==(const Filter&, const Filter&) = default;
};
VL_RECORD(Filter, "Filter", is_reduce, is_reduce_last)
VL_JSON_FIELD_RULES(Filter, base::json::defaulted("is_reduce"))
struct WriteVrf {
  friend bool operator==(const WriteVrf&, const WriteVrf&) = default;
};
VL_RECORD(WriteVrf, "WriteVrf")
struct Split {
  vector_ops_common::BufferingMode mode = vector_ops_common::BufferingMode::Bypass;
  friend bool operator==(const Split&, const Split&) = default;
};
VL_RECORD(Split, "Split", mode)
struct Concat {
  vector_ops_common::BufferingMode mode = vector_ops_common::BufferingMode::Bypass;
  friend bool operator==(const Concat&, const Concat&) = default;
};
VL_RECORD(Concat, "Concat", mode)
struct LocalReduce {
  std::vector<vector_ops_common::LocalReduceOp> ops;
  std::vector<npu_ir_common::AxisTagLabel> reduce_axes;
  bool store = false;
  vector_ops_common::StoreMode store_mode = vector_ops_common::StoreMode::Blocking;
  friend bool operator==(const LocalReduce&, const LocalReduce&) = default;
};
VL_RECORD(LocalReduce, "LocalReduce", ops, reduce_axes, store, store_mode)
struct GlobalReduce {
  vector_ops_common::GlobalReduceOp op = vector_ops_common::GlobalReduceOp::GlobalReduceMulF;
  uint64_t reduction_ratio = 0;
  bool broadcast = false;
  friend bool operator==(const GlobalReduce&, const GlobalReduce&) = default;
};
VL_RECORD(GlobalReduce, "GlobalReduce", op, reduction_ratio, broadcast)
}  // namespace ve_pass_op

struct VePassOp
    : std::variant<ve_pass_op::Ternary, ve_pass_op::Binary, ve_pass_op::Unary, ve_pass_op::WriteCache,
                   ve_pass_op::FxpToFp, ve_pass_op::FpToFxp, ve_pass_op::Filter, ve_pass_op::WriteVrf,
                   ve_pass_op::Split, ve_pass_op::Concat, ve_pass_op::LocalReduce, ve_pass_op::GlobalReduce> {
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const VePassOp& op);
};

}  // namespace npu_ir
