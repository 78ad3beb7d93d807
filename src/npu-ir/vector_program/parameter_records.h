// Parameter records of operator kinds: the rewrites of a model rewriter (sparse selection in
// integer and symbolic form, an i32 gather, valid counts) and the type emulations and casts
// of a model compression. Read by the stored-record rules.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/option/sparsity.h"
#include "npu-ir-common/sym/sym_expr.h"
#include "npu-ir-common/tensor/tensor_index.h"

namespace npu_ir {

namespace model_rewriter {

inline constexpr char kSparseSelect[] = "SparseSelect";
inline constexpr char kSymSparseSelect[] = "SymSparseSelect";

// A sparse selection along `axis`, its index group size an integer or a symbolic size. An
// absent "valid_count_tile_size" is 1, an absent "sparse_ratio" the mean 0.5, sigma 0.15,
// sorted.
template <class Size, const char* kName>
struct SparseSelectOf {
  std::vector<npu_ir_common::TensorIndex> indices;
  uint64_t axis = 0;
  int32_t dummy_index = 0;
  Size index_group_size{};
  uint64_t valid_count_tile_size = 1;
  npu_ir_common::SparseRatio sparse_ratio{0.5F, 0.15F, true};
  friend bool operator==(const SparseSelectOf&, const SparseSelectOf&) = default;
  VL_RECORD_IN_CLASS(SparseSelectOf, kName, indices, axis, dummy_index, index_group_size, valid_count_tile_size,
                     sparse_ratio)
  VL_JSON_FIELD_RULES_IN_CLASS(SparseSelectOf, base::json::defaulted("valid_count_tile_size"),
                               base::json::defaulted("sparse_ratio"))
};

using SparseSelect = SparseSelectOf<uint64_t, kSparseSelect>;
using SymSparseSelect = SparseSelectOf<npu_ir_common::SymExpr, kSymSparseSelect>;

struct GatherI32 {
  int64_t dim = 0;
  bool sparse_grad = false;
  friend bool operator==(const GatherI32&, const GatherI32&) = default;
};
VL_RECORD(GatherI32, "GatherI32", dim, sparse_grad)

struct ValidCount {
  std::vector<npu_ir_common::TensorIndex> valid_count_tensors;
  std::vector<uint64_t> sparse_axes;
  friend bool operator==(const ValidCount&, const ValidCount&) = default;
};
VL_RECORD(ValidCount, "ValidCount", valid_count_tensors, sparse_axes)

}  // namespace model_rewriter

// Printed as the kind's name and its fields on lines of their own ("SparseSelect\n indices:
// [TensorIndex(3)]\n axis: 1 ..."); a SymSparseSelect prints nothing.
struct ModelRewriterOperator : std::variant<model_rewriter::SparseSelect, model_rewriter::SymSparseSelect,
                                            model_rewriter::GatherI32, model_rewriter::ValidCount> {
  using variant::variant;

  // The tensors the rewrite names besides the operator's inputs: the indices of a selection,
  // the valid-count tensors, none for a gather.
  std::vector<npu_ir_common::TensorIndex> tensor_indices() const;
  friend fmt::appender format_display(fmt::appender out, const ModelRewriterOperator& rewrite);
};

namespace model_compression {

// A cast that emulates `cast_type`; `scope` (null for none) names where it applies.
struct TypeEmulationCastIn {
  npu_ir_common::ElementType cast_type;
  std::optional<std::string> scope;
  friend bool operator==(const TypeEmulationCastIn&, const TypeEmulationCastIn&) = default;
};
VL_RECORD(TypeEmulationCastIn, "TypeEmulationCastIn", cast_type, scope)

struct TypeEmulationCastOut {
  std::optional<std::string> scope;
  friend bool operator==(const TypeEmulationCastOut&, const TypeEmulationCastOut&) = default;
};
VL_RECORD(TypeEmulationCastOut, "TypeEmulationCastOut", scope)

struct FpToFxp {
  friend bool operator==(const FpToFxp&, const FpToFxp&) = default;
};
VL_RECORD(FpToFxp, "FpToFxp")

struct Fp32ToFp8e4 {
  friend bool operator==(const Fp32ToFp8e4&, const Fp32ToFp8e4&) = default;
};
VL_RECORD(Fp32ToFp8e4, "Fp32ToFp8e4")

}  // namespace model_compression

// Printed as the kind's name and its fields on lines of their own, a cast in as
// "TypeEmulationCastIn\n cast_type: f32\n scope: None"; the casts print their name alone.
struct ModelCompressionOperator
    : std::variant<model_compression::TypeEmulationCastIn, model_compression::TypeEmulationCastOut,
                   model_compression::FpToFxp, model_compression::Fp32ToFp8e4> {
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const ModelCompressionOperator& compression);
};

}  // namespace npu_ir
