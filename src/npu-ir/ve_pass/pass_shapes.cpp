/*
 * Works out what a pass produces: its shape, its element type and the kind of its final write.
 * next_shape applies one operation to a shape, and output_shape carries the input shape through
 * the nodes in order, normalizes the result and remembers it per thread. The lane labels are state
 * shared between steps, so concat and local_reduce_shape drop and renew them around changes to the
 * axes they cover. An output shape or element type stored in the pass takes precedence over the
 * computed one. The first node that fails ends the computation with its report.
 */
#include "npu-ir/ve_pass/pass_shapes.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/arith.h"
#include "base/overloaded.h"
#include "npu-config/global_config.h"
#include "npu-ir/ve_pass/pass_lanes.h"
#include "npu-ir/ve_pass/pass_volumes.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::AxisTagLabel;
using npu_ir_common::ElementType;
using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeAxis;
using npu_ir_common::StridedAxis;
using Shaped = base::Result<MultiShape, base::Report>;

base::Report not_yet_implemented() { return base::Report("not yet implemented"); }

// "expression (false) != true (true)", after "message: " when there is one.
base::Report not_true(std::string_view expression, std::string_view message = {}) {
  return base::Report(fmt::format("{}{}{} (false) != true (true)", message, message.empty() ? "" : ": ", expression));
}

// The valid window of the axis ends `n` positions earlier; its volume stays (the positions
// become padding).
base::Result<void, base::Report> trim_end(MultiShape& shape, MultiShapeAxis& axis, uint64_t n) {
  const uint64_t size = axis.size();
  // The sizes are unsigned, so without this check `size - n` would wrap round to a huge window.
  if (n > size) return base::unexpected(base::Report(fmt::format("cannot trim {} positions off {}", n, axis)));
  VL_TRY(axis.slice(&shape.packing, 0, size - n));
  axis.pad(0, n);
  return {};
}

// Tests the axes of the class itself and gives one of those, whereas axis_by_path can give an axis
// inside a pack. The pointer leads into the shape's own axes, so use it before anything adds or
// removes an axis.
base::Result<MultiShapeAxis*, base::Report> labelled_axis(MultiShape& shape, std::string_view label) {
  std::vector<MultiShapeAxis>& axes = *VL_TRY(shape.class_axes_mut(AxisClass::InSlice));
  const auto found =
      std::ranges::find_if(axes, [&](const MultiShapeAxis& axis) { return axis.has_alias(label, false); });
  if (found == axes.end()) return base::unexpected(base::Report(fmt::format("cannot find {}", label)));
  return &*found;
}

// The axis at a deep index of the InSlice class, for changing it.
base::Result<MultiShapeAxis*, base::Report> axis_by_path(MultiShape& shape, std::string_view label) {
  const std::vector<uint64_t> path = VL_TRY(find_axis_path(shape, AxisClass::InSlice, label));
  return VL_TRY(shape.axis_at_deep_index(AxisClass::InSlice, path)).first;
}

// Drops the innermost axis of the last class entry, then aligns the InSlice class to the full lane
// width again, because the lanes may have lost positions with that axis. A last class without axes
// loses nothing and is still aligned; a shape without classes is an error.
Shaped filter_last(MultiShape shape) {
  const std::span<npu_ir_common::ClassEntry> entries = shape.shape.entries();
  if (entries.empty()) return base::unexpected(base::Report("Sholud have last axis"));
  std::vector<MultiShapeAxis>& innermost = entries.back().axes;
  if (!innermost.empty()) innermost.pop_back();
  VL_TRY(shape.align_class(AxisClass::InSlice, npu_ir_common::WholeClassAlignment{}, ve_way()));
  return shape;
}

// Both modes first cut the lanes at half the access width: with a width of 8, "ve_fp_way" covers
// strides 1 to 4. Buffering stops there and keeps both labels. Bypass also takes one position off
// the valid window of the "ve_way" axis, and it drops that label only afterwards, because the
// label is how the axis is found.
Shaped split(MultiShape shape, vector_ops_common::BufferingMode mode) {
  VL_TRY(add_ve_fp_way(shape));
  if (mode == vector_ops_common::BufferingMode::Buffering) return shape;
  MultiShapeAxis* way = VL_TRY(labelled_axis(shape, kVeWay));
  VL_TRY(trim_end(shape, *way, 1));
  VL_TRY(shape.remove_alias(AxisClass::InSlice, kVeWay));
  return shape;
}

// Doubles the "ve_fp_way" axis with padding.
base::Result<void, base::Report> pad_fp_way(MultiShape& shape) {
  MultiShapeAxis& fp_way = *VL_TRY(axis_by_path(shape, kVeFpWay));
  fp_way.pad(0, fp_way.volume());
  return {};
}

// Bypass needs the "ve_fp_way" label and fails without it. In Buffering mode a missing "ve_way"
// label is no error at this point: the test is simply false and no padding is added.
Shaped concat(MultiShape shape, vector_ops_common::BufferingMode mode) {
  if (mode == vector_ops_common::BufferingMode::Bypass) {
    VL_TRY(pad_fp_way(shape));
  } else if (const auto way = labelled_axis(shape, kVeWay); way && (*way)->size() == 1 && (*way)->volume() == 2) {
    VL_TRY(trim_end(shape, **way, 1));
    VL_TRY(pad_fp_way(shape));
  }
  // Padding an axis moves the strides of the axes outside it, so the old labels may no longer
  // match the lanes. Both are removed before "ve_way" is laid over strides 1 to ve_way() anew.
  VL_TRY(shape.remove_alias(AxisClass::InSlice, kVeFpWay));
  VL_TRY(shape.remove_alias(AxisClass::InSlice, kVeWay));
  VL_TRY(add_ve_way(shape));
  return shape;
}

// Only the broadcast form is supported. The reduced range keeps its volume, so the number of
// partitions does not shrink: with a ratio of 4, four partitions become one broadcast axis of
// volume 4.
Shaped global_reduce(MultiShape shape, const ve_pass_op::GlobalReduce& reduce) {
  if (!reduce.broadcast) return base::unexpected(not_yet_implemented());
  // Aligning up lets a class that does not divide evenly take part: 6 partitions with a ratio of 4
  // are padded to 8 before the range is labelled.
  VL_TRY(split_stride_range(shape, AxisClass::Partitioning, 1, reduce.reduction_ratio, kGlobalReduce, true));
  std::vector<MultiShapeAxis>& axes = *VL_TRY(shape.class_axes_mut(AxisClass::Partitioning));
  const auto found =
      std::ranges::find_if(axes, [](const MultiShapeAxis& axis) { return axis.has_alias(kGlobalReduce, false); });
  if (found == axes.end()) return base::unexpected(base::Report(fmt::format("cannot find {}", kGlobalReduce)));
  // Every partition of the range holds the one reduced value.
  *found = MultiShapeAxis::from_axis(npu_ir_common::AnonymKind::P, 0,
                                     {npu_ir_common::AxisTag(npu_ir_common::BroadcastTag{}), found->volume()});
  return shape;
}

bool is_reduce_label(std::span<const AxisTagLabel> labels, const MultiShapeAxis& axis) {
  return std::ranges::find(labels, axis.label()) != labels.end();
}

// A pack whose sub-shape holds packed axes only carries no data of its own to pad.
bool packs_only_packs(const MultiShapeAxis& axis) {
  const npu_ir_common::SubShape* sub = axis.if_sub_shape();
  return sub != nullptr && std::ranges::all_of(sub->axes, [](const MultiShapeAxis& inner) { return inner.is_pack(); });
}

}  // namespace

// The division truncates, so a stride below `d` would become 0 and look like a reduced axis.
// Strides of 0 stay 0. `d` must not be 0.
void divide_strides(std::span<StridedAxis> axes, int64_t d) {
  for (StridedAxis& axis : axes) axis.stride /= d;
}

// Works on a copy of the input in three stages: settle the padding of the reduced axes, list the
// axes with their strides to measure the reduction, then erase the reduced axes. The volumes are
// measured before the erasure because they depend on where the reduced axes stand among the kept
// ones.
base::Result<LocalReduceShape, base::Report> local_reduce_shape(const MultiShape& input,
                                                                std::span<const AxisTagLabel> labels,
                                                                bool has_original_shape) {
  MultiShape shape = input;
  if (has_original_shape) {
    // The lane labels come off before the padding does, since slicing a reduced axis to its valid
    // window changes the volumes they were laid over. "ve_way" is put back below.
    VL_TRY(shape.remove_alias(AxisClass::InSlice, kVeFpWay));
    VL_TRY(shape.remove_alias(AxisClass::InSlice, kVeWay));
    for (MultiShapeAxis& axis : *VL_TRY(shape.class_axes_mut(AxisClass::InSlice))) {
      if (is_reduce_label(labels, axis) && axis.is_padded()) VL_TRY(axis.slice(&shape.packing, 0, axis.size()));
    }
    VL_TRY(add_ve_way(shape));
  } else {
    for (const MultiShapeAxis& axis : shape.axes_of_class(AxisClass::InSlice)) {
      if (is_reduce_label(labels, axis) && axis.is_padded() && !packs_only_packs(axis))
        return base::unexpected(base::Report("reduce axis should not have padding"));
    }
  }
  for (const MultiShapeAxis& axis : shape.axes_of_class(AxisClass::InSlice)) {
    if (is_reduce_label(labels, axis) && axis.packed_group_tag())
      return base::unexpected(
          not_true("!reduce_axes.contains(&x.axis_label()) || !x.is_pack_alias()", "cannot reduce pack alias"));
  }
  VL_TRY(shape.remove_alias(AxisClass::InSlice, kVeFpWay));
  VL_TRY(add_ve_fp_way(shape));
  const std::span<const MultiShapeAxis> axes = shape.axes_of_class(AxisClass::InSlice);
  const auto fp_way =
      std::ranges::find_if(axes, [](const MultiShapeAxis& axis) { return axis.has_alias(kVeFpWay, false); });
  // The lanes run from the "ve_fp_way" axis to the end of the class. If that axis is reduced, each
  // axis inside it must be reduced too, or the pass is refused.
  const bool lanes_reduced = fp_way != axes.end() && is_reduce_label(labels, *fp_way);
  if (lanes_reduced &&
      !std::all_of(fp_way, axes.end(), [&](const MultiShapeAxis& axis) { return is_reduce_label(labels, axis); }))
    return base::unexpected(not_true("is_all_reduce_or_non_reduce"));
  // The axes outside the lanes (and the lanes when they are reduced), strided in elements, a
  // reduced axis of stride 0.
  std::vector<StridedAxis> strided;
  // Walks from the innermost axis outwards. Take kept A of 3, reduced B of 2 and 4 unreduced
  // lanes: the lanes are skipped but raise the stride to 4, B is entered with stride 0 and raises
  // it to 8, and A is entered with 8. Inserting at the front leaves the list as A, B, outermost
  // first.
  uint64_t stride = 1;
  for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
    const bool reduced = is_reduce_label(labels, *axis);
    // `base() - 1` is the element the reverse iterator stands on, so this holds from the
    // "ve_fp_way" axis inwards.
    const bool lanes = axis.base() - 1 >= fp_way && fp_way != axes.end();
    if (!lanes || reduced)
      strided.insert(strided.begin(),
                     {axis->tag_unchecked(), axis->volume(), reduced ? 0 : static_cast<int64_t>(stride)});
    // The running product is held to the signed 64-bit range because the strides are stored as
    // int64_t.
    const std::optional<uint64_t> next = base::checked_mul(stride, axis->volume());
    if (!next || *next > static_cast<uint64_t>(INT64_MAX))
      return base::unexpected(base::Report("the strides of the reduced pass exceed 64 bits"));
    stride = *next;
  }
  // The step is ve_fp_way() when the innermost listed axis is reduced, otherwise 1. In the example
  // above B has stride 0, so the step is 4; dividing the strides by 4 then turns A's 8 into 2.
  const uint64_t step = strided.empty() || strided.back().stride != 0 ? 1 : ve_fp_way();
  divide_strides(strided, static_cast<int64_t>(std::max<uint64_t>(ve_fp_way(), 1)));
  const uint64_t before_pop = VL_TRY(non_reduce_volume_before_pop(strided));
  if (before_pop > kAccMaxSize) {
    return base::unexpected(
        base::Report(fmt::format("non_reduce_volume_before_pop({}) <= acc_max_size({})", before_pop, kAccMaxSize)));
  }
  const uint64_t after_pop = VL_TRY(reduce_volume(strided));
  std::vector<MultiShapeAxis>& kept = *VL_TRY(shape.class_axes_mut(AxisClass::InSlice));
  // This comes last because `axes` and `fp_way` refer to the axes being erased.
  std::erase_if(kept, [&](const MultiShapeAxis& axis) { return is_reduce_label(labels, axis); });
  return LocalReduceShape{std::move(shape), after_pop, step};
}

// Operations without a case of their own leave the shape as it is, and so does a Filter that does
// not reduce.
Shaped next_shape(const VePassOp& op, MultiShape shape, bool has_original_shape) {
  return std::visit(base::Overloaded{
                        [&](const ve_pass_op::Filter& filter) -> Shaped {
                          if (!filter.is_reduce) return std::move(shape);
                          if (filter.is_reduce_last) return filter_last(std::move(shape));
                          MultiShape reduced = std::move(shape);
                          VL_TRY(remove_labelled_axis(reduced, AxisClass::InSlice, kGroup));
                          return reduced;
                        },
                        [&](const ve_pass_op::Split& s) -> Shaped { return split(std::move(shape), s.mode); },
                        [&](const ve_pass_op::Concat& c) -> Shaped { return concat(std::move(shape), c.mode); },
                        [&](const ve_pass_op::LocalReduce& reduce) -> Shaped {
                          // Tested before the operation count, so a Snoop reduction with several
                          // operations passes through instead of failing.
                          if (reduce.store_mode == vector_ops_common::StoreMode::Snoop) return std::move(shape);
                          if (reduce.ops.size() > 1) return base::unexpected(not_yet_implemented());
                          return VL_TRY(local_reduce_shape(shape, reduce.reduce_axes, has_original_shape)).shape;
                        },
                        [&](const ve_pass_op::GlobalReduce& reduce) -> Shaped {
                          return global_reduce(std::move(shape), reduce);
                        },
                        [&](const auto&) -> Shaped { return std::move(shape); },
                    },
                    static_cast<const VePassOp::variant&>(op));
}

base::Result<MultiShape, base::Report> VePassNode::next_shape(MultiShape shape, bool has_original_shape) const {
  return npu_ir::next_shape(pass_op, std::move(shape), has_original_shape);
}

namespace {

// The output shapes of the passes this thread shaped last. The commands of one operator run
// the same pass over and over, and following a pass's nodes costs microseconds where comparing
// it with a pass met before costs tens of nanoseconds. The output shape follows from the input
// shape (with its tail alignment and calculation-buffer setting, which shape equality leaves
// out), the operations of the nodes, whether the pass has an original shape, and the
// configuration; a kept shape is given only when all of them are equal, so it is the shape the
// nodes give. Failures are not kept.
class ShapedPasses {
 public:
  // Also brings `config_` up to date, which keep does not, so find must run before keep. The
  // pointer given is good only until the next keep or the next change of configuration.
  const MultiShape* find(const VePass& pass) {
    if (!(config_ == npu_config::global_config())) {
      entries_.clear();
      config_ = npu_config::global_config();
      return nullptr;
    }
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      // The search starts at the last hit, so a pass repeated back to back is found at the first
      // comparison. With 8 entries and a last hit at 6 the order is 6, 7, 0, 1 and so on. The
      // remainder also brings an old position back into range after the entries were cleared.
      const std::size_t at = (last_found_ + k) % entries_.size();
      if (shapes_the_same(entries_[at], pass)) {
        last_found_ = at;
        return &entries_[at].output;
      }
    }
    return nullptr;
  }

  // Adds without looking for a duplicate, so call it only after find has missed. Once 8 entries
  // are held they are replaced in turn, however recently one was found.
  void keep(const VePass& pass, const MultiShape& output) {
    Entry entry{pass.input_shape, {}, pass.original_shape.has_value(), output};
    entry.ops.reserve(pass.nodes.size());
    for (const VePassNode& node : pass.nodes) entry.ops.push_back(node.pass_op);
    if (entries_.size() < kEntries) {
      entries_.push_back(std::move(entry));
    } else {
      entries_[replaced_next_] = std::move(entry);
      replaced_next_ = (replaced_next_ + 1) % kEntries;
    }
  }

 private:
  static constexpr std::size_t kEntries = 8;

  // Holds what next_shape reads and nothing more: the ALU index and the branches of a node are
  // left out. If a shape comes to depend on another field of the pass, that field must be added
  // here and to shapes_the_same.
  struct Entry {
    MultiShape input;
    std::vector<VePassOp> ops;
    bool has_original_shape = false;
    MultiShape output;
  };

  static bool shapes_the_same(const Entry& entry, const VePass& pass) {
    // The cheap tests come first and the full shape comparison last. The equal counts must be
    // established before std::equal, which takes no end for the nodes and would otherwise read
    // past them.
    return entry.has_original_shape == pass.original_shape.has_value() && entry.ops.size() == pass.nodes.size() &&
           entry.input.tail_alignment == pass.input_shape.tail_alignment &&
           entry.input.calculation_buffer_config == pass.input_shape.calculation_buffer_config &&
           std::equal(entry.ops.begin(), entry.ops.end(), pass.nodes.begin(),
                      [](const VePassOp& op, const VePassNode& node) { return op == node.pass_op; }) &&
           entry.input == pass.input_shape;
  }

  npu_config::Config config_;
  std::vector<Entry> entries_;
  std::size_t last_found_ = 0;
  std::size_t replaced_next_ = 0;
};

}  // namespace

// A stored output shape is given as it stands, without being normalized or validated here.
base::Result<MultiShape, base::Report> output_shape(const VePass& pass) {
  if (pass.output_shape) return *pass.output_shape;
  // One table per thread, so no locking is needed, and a pass first met on another thread is
  // worked out again.
  thread_local ShapedPasses shaped;
  if (const MultiShape* kept = shaped.find(pass)) return *kept;
  MultiShape shape = pass.input_shape;
  for (const VePassNode& node : pass.nodes) {
    shape = VL_TRY(node.next_shape(std::move(shape), pass.original_shape.has_value()));
  }
  // Done once after the last node and before the shape is kept, so a remembered shape has the same
  // normal form as a fresh one.
  VL_TRY(shape.normalize());
  shape.validate();
  shaped.keep(pass, shape);
  return shape;
}

base::Result<npu_ir_common::BufferShape, base::Report> output_buffer_shape(const VePass& pass) {
  return VL_TRY(output_shape(pass)).to_buffer_shape();
}

// Follows the type node by node. An integer input through FxpToFp becomes Float32, a Filter after
// it leaves Float32, and FpToFxp then gives RawInt32. A pass without nodes gives its input type
// unchanged.
base::Result<ElementType, base::Report> output_element_type(const VePass& pass) {
  using npu_ir_common::ElementKind;
  using vector_ops_common::AluBinaryOp;
  using vector_ops_common::PassOperandKind;
  if (pass.output_element_type) return *pass.output_element_type;
  ElementType type = pass.input_element_type;
  const ElementType f32(ElementKind::Float32);
  const ElementType i32(ElementKind::RawInt32);
  for (const VePassNode& node : pass.nodes) {
    // Asked for at each node, even where the operation alone decides the type, so an input type
    // without an operand kind fails at the first node.
    const PassOperandKind kind = VL_TRY(vector_ops_common::pass_operand_kind(type));
    type = std::visit(base::Overloaded{
                          [&](const ve_pass_op::Ternary&) { return f32; },
                          [&](const ve_pass_op::Unary&) { return f32; },
                          [&](const ve_pass_op::FxpToFp&) { return f32; },
                          [&](const ve_pass_op::FpToFxp&) { return i32; },
                          [&](const ve_pass_op::Binary& binary) {
                            // The float kinds: BitAndF to BitXorF, AddF to AbsMaxF.
                            const auto op = binary.op;
                            // Both ranges rest on the declaration order of AluBinaryOp; an
                            // enumerator added or moved there can change which operations count as
                            // float.
                            const bool float_kind = (op >= AluBinaryOp::BitAndF && op <= AluBinaryOp::BitXorF) ||
                                                    (op >= AluBinaryOp::AddF && op <= AluBinaryOp::AbsMaxF);
                            return float_kind ? f32 : i32;
                          },
                          [&](const auto&) { return kind == PassOperandKind::F32 ? f32 : i32; },
                      },
                      static_cast<const VePassOp::variant&>(node.pass_op));
  }
  return type;
}

// Judged by the last node alone; a write by an earlier node is not reported.
FinalWrite final_write(const VePass& pass) {
  if (pass.nodes.empty()) return FinalWrite::None;
  const VePassNode& last = pass.nodes.back();
  if (std::holds_alternative<ve_pass_op::WriteVrf>(last.pass_op)) return FinalWrite::WriteVrf;
  if (const auto* reduce = std::get_if<ve_pass_op::LocalReduce>(&last.pass_op);
      reduce != nullptr && reduce->store && reduce->store_mode == vector_ops_common::StoreMode::Blocking)
    return FinalWrite::StoredLocalReduce;
  // Only the first branch is looked at, and its bitmap must be present and 0. An absent bitmap
  // does not compare equal to 0, so it gives None.
  if (std::holds_alternative<ve_pass_op::Filter>(last.pass_op) && !last.branches.empty() &&
      last.branches.front().valid_branch_ids.bitmap() == std::optional<uint8_t>{0})
    return FinalWrite::FilteredOut;
  return FinalWrite::None;
}

// A pass that does not end in WriteVrf gives an empty optional as a success; an error means that
// the shape or the element type could not be worked out.
base::Result<std::optional<npu_ir_common::TensorLike>, base::Report> vrf_output(const VePass& pass) {
  if (pass.nodes.empty() || !std::holds_alternative<ve_pass_op::WriteVrf>(pass.nodes.back().pass_op))
    return std::optional<npu_ir_common::TensorLike>{};
  // The shape first: arguments of one call are evaluated in no fixed order.
  npu_ir_common::Shape shape(VL_TRY(output_shape(pass)));
  npu_ir_common::TensorLike tensor(std::move(shape), VL_TRY(output_element_type(pass)));
  tensor.buffer_type = npu_ir_common::BufferType::Vrf;
  return std::optional<npu_ir_common::TensorLike>{std::move(tensor)};
}

}  // namespace npu_ir
