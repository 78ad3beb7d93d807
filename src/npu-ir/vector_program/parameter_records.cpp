/*
 * Dispatches over the alternatives of two operator variants, to collect the tensor indices a
 * rewrite refers to and to print either kind of operator as text. No visitor has a catch-all case,
 * so a newly added alternative fails to compile until it is handled in each of them.
 */
#include "npu-ir/vector_program/parameter_records.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "base/overloaded.h"

namespace npu_ir {

// The indices are returned as copies, so the caller may change them without touching the operator.
// GatherI32 spells out an empty vector of the same type because std::visit needs one return type
// from all its cases.
std::vector<npu_ir_common::TensorIndex> ModelRewriterOperator::tensor_indices() const {
  return std::visit(base::Overloaded{
                        [](const model_rewriter::SparseSelect& select) { return select.indices; },
                        [](const model_rewriter::SymSparseSelect& select) { return select.indices; },
                        [](const model_rewriter::GatherI32&) { return std::vector<npu_ir_common::TensorIndex>(); },
                        [](const model_rewriter::ValidCount& count) { return count.valid_count_tensors; },
                    },
                    static_cast<const variant&>(*this));
}

// Each case returns the output iterator after its text, so a caller can go on writing from there.
// The text has no trailing newline, and SymSparseSelect writes nothing at all, not even its name,
// although tensor_indices does report its indices.
fmt::appender format_display(fmt::appender out, const ModelRewriterOperator& rewrite) {
  return std::visit(
      base::Overloaded{
          [&](const model_rewriter::SparseSelect& select) {
            return fmt::format_to(out,
                                  "SparseSelect\n indices: {:?}\n axis: {}\n dummy_index: {}\n index_group_size: {}\n "
                                  "valid_count_tile_size: {}\n sparse_ratio: {:?}",
                                  base::dbg(select.indices), select.axis, select.dummy_index, select.index_group_size,
                                  select.valid_count_tile_size, base::dbg(select.sparse_ratio));
          },
          [&](const model_rewriter::SymSparseSelect&) { return out; },
          [&](const model_rewriter::GatherI32& gather) {
            // Fields are listed here and for ValidCount with a leading dash, unlike those of
            // SparseSelect: a dim of 1 appears on the second line as " - dim: 1".
            return fmt::format_to(out, "GatherI32\n - dim: {}\n - sparse_grad: {}", gather.dim, gather.sparse_grad);
          },
          [&](const model_rewriter::ValidCount& count) {
            return fmt::format_to(out, "ValidCount\n - valid_count_tensors: {:?}\n - sparse_axes: {}",
                                  base::dbg(count.valid_count_tensors), base::dbg(count.sparse_axes));
          },
      },
      static_cast<const ModelRewriterOperator::variant&>(rewrite));
}

// The two cast operators print their fields on lines of their own below the name; FpToFxp and
// Fp32ToFp8e4 print just the name.
fmt::appender format_display(fmt::appender out, const ModelCompressionOperator& compression) {
  return std::visit(base::Overloaded{
                        [&](const model_compression::TypeEmulationCastIn& cast) {
                          return fmt::format_to(out, "TypeEmulationCastIn\n cast_type: {}\n scope: {:?}",
                                                cast.cast_type, base::dbg(cast.scope));
                        },
                        [&](const model_compression::TypeEmulationCastOut& cast) {
                          return fmt::format_to(out, "TypeEmulationCastOut\n scope: {:?}", base::dbg(cast.scope));
                        },
                        [&](const model_compression::FpToFxp&) { return fmt::format_to(out, "FpToFxp"); },
                        [&](const model_compression::Fp32ToFp8e4&) { return fmt::format_to(out, "Fp32ToFp8e4"); },
                    },
                    static_cast<const ModelCompressionOperator::variant&>(compression));
}

}  // namespace npu_ir
