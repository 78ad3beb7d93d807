/*
 * Answers size and role queries by walking the sixteen axis lists in the order that
 * list_in_full_walk fixes. The factor sizes multiply matching axes from outer_acc onwards, while
 * the tile roles cover the whole walk and depend on its order, because later axes override earlier
 * ones. Nothing is cached, so each query reflects the record as it stands.
 */
#include "npu-ir/tu_contraction/contraction_axes.h"

#include <fmt/format.h>

#include <span>
#include <string_view>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisTag;

// The text up to the first '/', the whole text without one.
std::string_view label_root(std::string_view text) { return text.substr(0, text.find('/')); }

bool has_integer_stride_kind(const AxisTag& tag) {
  return std::holds_alternative<npu_ir_common::LabelStrideTag>(tag) ||
         std::holds_alternative<npu_ir_common::SparseLabelStrideTag>(tag);
}

// Equal tags share their root; so do two Label tags, or two tags each of LabelStride or
// SparseLabelStride, whose texts agree up to the first '/'. A LabelSymbolicStride tag shares
// a root only with an equal tag.
bool shares_label_root(const AxisTag& tag, const AxisTag& target) {
  // Equality comes first because it is the only way for tags of other kinds, with or without a
  // label, to match.
  if (tag == target) return true;
  const bool both_labels =
      std::holds_alternative<npu_ir_common::LabelTag>(tag) && std::holds_alternative<npu_ir_common::LabelTag>(target);
  // The kinds must agree before texts are compared: a Label and a LabelStride tag with the same
  // text do not match. The test also limits the dereferences below to kinds expected to carry a
  // label.
  if (!both_labels && !(has_integer_stride_kind(tag) && has_integer_stride_kind(target))) return false;
  // "c/f" and "c/w" both have the root "c" and so match.
  return label_root(tag.find_label()->text()) == label_root(target.find_label()->text());
}

bool has_suffix(const AxisTag& tag, std::string_view suffix) {
  const npu_ir_common::AxisTagLabel* label = tag.find_label();
  return label != nullptr && label->text().ends_with(suffix);
}

// For a target with root "c" and accumulation axes c/f=4, c/w=3 and c/f=2, the suffix "/f" gives 4
// * 2 = 8 and "/w" gives 3.
base::Result<uint64_t, base::Report> factor_size(const TuContractionAxes& axes, const AxisTag& target,
                                                 std::string_view suffix) {
  uint64_t product = 1;
  // The accumulation walk: outer_acc (list 7 of the full walk) to lat.
  for (std::size_t i = 7; i < TuContractionAxes::kListCount; ++i) {
    for (const ContractionAxis& axis : axes.list_in_full_walk(i)) {
      if (!has_suffix(axis.tag, suffix) || !shares_label_root(axis.tag, target)) continue;
      // Checked at each step, so an overflow is an error even if a later axis has size 0.
      const std::optional<uint64_t> next = base::checked_mul(product, axis.size);
      if (!next) {
        return base::unexpected(
            base::Report(fmt::format("the \"{}\" factor size of {} exceeds 64 bits", suffix, target)));
      }
      product = *next;
    }
  }
  return product;
}

}  // namespace

const TuContractionAxes::Axes& TuContractionAxes::list_in_full_walk(std::size_t i) const {
  // Split precedes chip here, unlike in TilingLevel and in the member order, so a TilingLevel
  // value is no index into this array. factor_size relies on outer_acc standing at index 7.
  const std::array<const ContractionAxisList*, kListCount> lists = {&split,
                                                                    &chip,
                                                                    &cluster,
                                                                    &slice_dummy,
                                                                    &pe,
                                                                    &slice,
                                                                    &gat,
                                                                    &outer_acc,
                                                                    &acc,
                                                                    &shift_reuse_acc,
                                                                    &feed_reuse,
                                                                    &feed_reuse_acc,
                                                                    &mac_rows,
                                                                    &dpe_reg_tile,
                                                                    &dpe_elementwise,
                                                                    &lat};
  // A bad index is a caller's mistake, not bad data, hence a panic and no Result.
  if (i >= kListCount) base::panic(fmt::format("contraction list {} of {}", i, kListCount));
  return lists[i]->axes;
}

// Only the root of `target` counts, not its suffix: a target "c/w" still finds the "c/f" axes of
// its kind.
base::Result<uint64_t, base::Report> TuContractionAxes::fold_factor_size(const AxisTag& target) const {
  return factor_size(*this, target, "/f");
}

base::Result<uint64_t, base::Report> TuContractionAxes::window_factor_size(const AxisTag& target) const {
  return factor_size(*this, target, "/w");
}

std::unordered_map<std::string, TileRoles> TuContractionAxes::tile_roles() const {
  // Counts unlabelled and repeated axes too, so it is an upper bound on the entries and spares the
  // map from rehashing.
  std::size_t total = 0;
  for (std::size_t i = 0; i < kListCount; ++i) total += list_in_full_walk(i).size();
  std::unordered_map<std::string, TileRoles> roles;
  roles.reserve(total);
  for (std::size_t i = 0; i < kListCount; ++i) {
    for (const ContractionAxis& axis : list_in_full_walk(i)) {
      const npu_ir_common::AxisTagLabel* label = axis.tag.find_label();
      if (label == nullptr) continue;
      // Overwrites an earlier entry: if "k" occurs in both pe and lat, the roles from lat remain.
      // A plain insert would keep those from pe.
      roles.insert_or_assign(std::string(label->text()),
                             TileRoles{axis.is_input_tile, axis.is_filter_tile, axis.is_contraction});
    }
  }
  return roles;
}

}  // namespace npu_ir
