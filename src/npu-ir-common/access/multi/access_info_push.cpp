// The flattening of one multi-shape axis into access records.
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-ir-common/access/multi/access_info.h"
#include "npu-ir-common/axis/label_text.h"
#include "npu-ir-common/internal/access_arith.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {

namespace {

using Pushed = base::Result<void, base::Report>;


std::optional<SparseAxis> sparse_axis_of(const AxisTag& tag) {
  if (const auto* sparse = std::get_if<SparseLabelStrideTag>(&tag)) return sparse->inner->sparse_axis;
  return std::nullopt;
}

base::Result<AxisTagLabel, base::Report> required_label(const OffsetAxis& axis) {
  if (const AxisTagLabel* label = axis.tag.find_label()) return *label;
  return base::unexpected(base::Report(fmt::format("the axis {} of an access carries no label", axis)));
}

// "[" the labels of the axes (empty text for an axis without one) joined by "," "]".
std::string composed_label(std::span<const MultiShapeAxis> axes) {
  std::string text = "[";
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (i != 0) text += ',';
    const AxisTag tag = axes[i].tag_unchecked();
    if (const AxisTagLabel* label = tag.find_label()) text += label->text();
  }
  text += ']';
  return text;
}

// The records of one axis under its context; `lpad_` is the context's leading padding plus the
// axis's own pack padding.
class Flattening {
 public:
  Flattening(const AccessInfoContext& context, AccessInfoList& list, uint64_t lpad)
      : context_(context), list_(list), lpad_(lpad) {}

  // One record: of the original axis, of a tile (no label), of a named dummy pack alias, or of
  // the original axis a pack alias is part of.
  Pushed plain(const MultiShapeAxisKind& kind, const OffsetAxis& axis) {
    AccessInfo info = record();
    info.stride = VL_TRY(access_arith::mul(axis.tag.integer_stride_or_one(), context_.stride_multiplier));
    info.offset = axis.offset;
    info.valid_size = axis.size;
    info.rpad = context_.rpad;
    if (kind.is_tile()) {
      info.is_tile = true;
      info.sparse_axis = sparse_axis_of(axis.tag);
    } else if (const PackAliasKind* alias = kind.if_pack_alias()) {
      AxisTagLabel label = VL_TRY(required_label(axis));
      if (is_dummy_label(label.text())) {
        info.named_dummy_axis = std::move(label);
      } else {
        const uint64_t extra = VL_TRY(alias_offset(axis, label, alias->packed_stride));
        info.offset = VL_TRY(access_arith::add(axis.offset, extra));
        info.sparse_axis = sparse_axis_of(axis.tag);
        info.orig_axis = std::move(label);
      }
    } else {
      info.orig_axis = VL_TRY(required_label(axis));
      info.sparse_axis = sparse_axis_of(axis.tag);
    }
    list_.infos.push_back(std::move(info));
    return {};
  }

  // A pack of packs only is one unlabelled record; a pack of one axis hands its padding to the
  // axis. A pack of several axes is one record under the label composed of theirs, on the ram
  // side after the records of its axes, innermost first, each stepping over those inside it.
  Pushed pack(const MultiShapeAxis& axis, const SubShape& sub) {
    const uint64_t rpad = VL_TRY(access_arith::add(context_.rpad, sub.rpad));
    if (all_packed(sub.axes)) {
      // A pack of packs only: one level without a label over the whole pack.
      const OffsetAxis plain_form = axis.to_axis();
      AccessInfo info = record();
      info.stride = VL_TRY(access_arith::mul(plain_form.tag.integer_stride_or_one(), context_.stride_multiplier));
      info.offset = plain_form.offset;
      info.valid_size = axis.size();
      info.rpad = rpad;
      list_.infos.push_back(std::move(info));
      return {};
    }
    const std::size_t n = sub.axes.size();
    if (n >= 2 && !context_.is_stream) {
      AccessInfoContext inner = context_;
      inner.lpad = 0;
      inner.rpad = 0;
      for (std::size_t k = n; k-- > 0;) {
        VL_TRY(inner.push_axis(sub.axes[k], list_));
        inner.axis_class_stride = VL_TRY(access_arith::mul(inner.axis_class_stride, sub.axes[k].volume()));
      }
    }
    if (n == 1) {
      AccessInfoContext inner = context_;
      inner.lpad = lpad_;
      inner.rpad = rpad;
      return inner.push_axis(sub.axes.front(), list_);
    }
    AccessInfo info = record();
    info.orig_axis = AxisTagLabel::owned(composed_label(sub.axes));
    info.stride = context_.stride_multiplier;
    info.valid_size = VL_TRY(access_arith::add(axis.unpacked_volume(), lpad_));
    info.rpad = rpad;
    list_.infos.push_back(std::move(info));
    return {};
  }

  // The records of each window in turn, stepping by its window stride; a window that is a pack
  // starts from its own leading padding, not from the context's.
  Pushed windows(const UnSlideWindows& windows) {
    if (context_.is_stream) {
      return base::unexpected(base::Report(fmt::format("is_stream ({}) != false ({})", context_.is_stream, false)));
    }
    if (windows.axes.size() != windows.window_strides.size()) {
      base::panic(fmt::format("an unslid axis of {} windows has {} window strides", windows.axes.size(),
                              windows.window_strides.size()));
    }
    for (std::size_t i = 0; i < windows.axes.size(); ++i) {
      const MultiShapeAxis& window = windows.axes[i];
      AccessInfoContext inner = context_;
      inner.lpad = window.if_sub_shape() != nullptr ? window.if_sub_shape()->lpad : 0;
      inner.axis_class_stride = VL_TRY(access_arith::mul(windows.window_strides[i], context_.axis_class_stride));
      VL_TRY(inner.push_axis(window, list_));
    }
    return {};
  }

 private:
  AccessInfo record() const {
    AccessInfo info;
    info.lpad = lpad_;
    info.axis_class_stride = context_.axis_class_stride;
    info.axis_class = context_.axis_class;
    return info;
  }

  // A pack alias that starts inside the group it is filed under continues the original axis's
  // offset, counted in its own steps, when its extent covers that axis.
  base::Result<uint64_t, base::Report> alias_offset(const OffsetAxis& axis, const AxisTagLabel& label,
                                                    uint64_t packed_stride) const {
    if (context_.packing == nullptr) return 0;
    const MultiShapeAxis* original = context_.packing->map.find(AxisTag::label_stride(label, packed_stride));
    if (original == nullptr) return 0;
    const uint64_t s = axis.tag.integer_stride_or_one();
    if (s == 0) {
      return base::unexpected(base::Report(fmt::format("the pack alias {} has a tag stride of 0", axis)));
    }
    const OffsetAxis original_form = original->to_axis();
    const uint64_t original_stride = original_form.tag.integer_stride_or_one();
    const unsigned __int128 reach = static_cast<unsigned __int128>(original->size()) * original_stride;
    if (!(s < reach && reach <= static_cast<unsigned __int128>(s) * axis.size)) return 0;
    return access_arith::narrow(static_cast<unsigned __int128>(original_form.offset) * original_stride / s);
  }

  const AccessInfoContext& context_;
  AccessInfoList& list_;
  uint64_t lpad_;
};

}  // namespace

base::Result<void, base::Report> AccessInfoContext::push_axis(const MultiShapeAxis& axis, AccessInfoList& list) const {
  const SubShape* sub = axis.if_sub_shape();
  const uint64_t pack_lpad = sub != nullptr ? sub->lpad : 0;
  const uint64_t padding_offset = VL_TRY(access_arith::mul(pack_lpad, axis_class_stride));
  list.base_offset = VL_TRY(access_arith::add(list.base_offset, padding_offset));
  const uint64_t effective_lpad = VL_TRY(access_arith::add(lpad, pack_lpad));
  Flattening flattening(*this, list, effective_lpad);
  return std::visit(base::Overloaded{
                        [&](const PlainAxis& plain) { return flattening.plain(plain.kind, plain.axis); },
                        [&](const SymbolicAxis& sym) -> Pushed {
                          return flattening.plain(sym.kind, VL_TRY(sym.axis.to_offset_axis()));
                        },
                        [&](const PackAxis& pack) { return flattening.pack(axis, *pack.sub_shape); },
                        [&](const UnSlideAxis& unslide) { return flattening.windows(*unslide.windows); },
                    },
                    static_cast<const MultiShapeAxis::variant&>(axis));
}

}  // namespace npu_ir_common
