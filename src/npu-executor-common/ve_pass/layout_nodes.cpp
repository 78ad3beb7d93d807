// The nodes that move data rather than change values: Filter compacts each slice to the
// elements its branch keeps, Split and Concat move between the full and the half lane width,
// WriteCache stores the data in the pass's write cache (ending a pending cache rewind).
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/ve_pass/branch_codes.h"
#include "npu-executor-common/ve_pass/pass_nodes.h"
#include "npu-ir-common/access/multi_shape_array_view.h"
#include "npu-ir/ve_pass/pass_shapes.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::MultiShape;

uint64_t access_width() { return npu_config::global_config().ve_max_access_width; }

// The first `kept` of every `row` values.
template <class T>
void keep_columns(std::vector<T>& values, uint64_t row, uint64_t kept) {
  // Values after the last whole row are dropped, and kept must not exceed row. For example, 16
  // values with a row of 8 and 4 kept become values 0..3 followed by 8..11.
  if (row == 0) base::panic_divide_by_zero();
  const uint64_t rows = values.size() / row;
  std::vector<T> out(rows * kept);
  for (uint64_t i = 0; i < rows; ++i) std::memcpy(out.data() + i * kept, values.data() + i * row, kept * sizeof(T));
  values = std::move(out);
}

// Every `row` values followed by zeros up to `padded`.
template <class T>
void pad_rows(std::vector<T>& values, uint64_t row, uint64_t padded) {
  // A row that already reaches the padded length leaves the list alone. Otherwise a row of 4
  // padded to 8 turns 8 values into 16, with zeros at positions 4..7 and 12..15.
  if (row == 0 || padded <= row) return;
  const uint64_t rows = values.size() / row;
  std::vector<T> out(rows * padded, T{0});
  for (uint64_t i = 0; i < rows; ++i) std::memcpy(out.data() + i * padded, values.data() + i * row, row * sizeof(T));
  values = std::move(out);
}

// The lists are parallel: entry k of each belongs to the same element, so a change of positions
// has to be applied to all that are present.
template <class F>
void on_every_element_list(VePassFrame& frame, F&& f) {
  f(frame.words);
  f(frame.exec_ids);
  if (frame.valid) f(*frame.valid);
}

// This replaces the shape that node_output_shape and the slice volumes are read from, so nodes
// call it as their last step.
base::Result<void, base::Report> set_main_shape(VePassFrame& frame, MultiShape shape) {
  frame.main.shape = std::move(shape);
  return {};
}

}  // namespace

// The result derives from the frame's current shape and from whether it carries valid bytes, so it
// has to be asked for before the node changes either.
base::Result<MultiShape, base::Report> node_output_shape(const VePassState& state, const npu_ir::VePassOp& op) {
  const MultiShape* shape = VL_TRY(state.frame.main.shape.as_multi_shape());
  return npu_ir::next_shape(op, *shape, state.frame.valid.has_value());
}

// Kept elements are moved to the front of their own slice and never cross into the next one. The
// choice comes from the branch's bitmap, by lane position, when it has one, and otherwise from
// each element's execution id.
NodeStep eval_filter(VePassState& state, const npu_ir::VePassNode& node, const npu_ir::ve_pass_op::Filter& filter) {
  if (node.branches.size() != 1) base::panic_assertion_failed("filter layer should have single branch");
  const npu_ir::IdSet& set = node.branches[0].valid_branch_ids;
  const BranchSelector selector(set);
  const std::optional<uint8_t> bitmap = set.bitmap();
  const MultiShape* main_shape = VL_TRY(state.frame.main.shape.as_multi_shape());
  const uint64_t slice = VL_TRY(main_shape->in_slice_volume());
  if (slice == 0) base::panic_assertion_failed("size != 0");
  VePassFrame& frame = state.frame;
  // The selector reads exec_ids at the index of the word, so both lists must have the same length.
  if (frame.words.size() != frame.exec_ids.size()) base::panic_assert_eq_failed("main", "exec_ids");
  const uint64_t width = access_width();
  if (width == 0) base::panic_divide_by_zero();
  std::vector<uint32_t> out;
  out.reserve(frame.words.size());
  for (uint64_t start = 0; start < frame.words.size(); start += slice) {
    const uint64_t end = std::min<uint64_t>(start + slice, frame.words.size());
    const uint64_t group_start = out.size();
    for (uint64_t k = start; k < end; ++k) {
      bool keep = false;
      if (bitmap) {
        // The lane is counted from the start of the slice. With a width of 8, bitmap 0b00000101
        // keeps positions 0, 2, 8 and 10 of a 16-element slice. The bitmap has eight bits, so a
        // lane above 7 has no bit to test and stops the run.
        const uint64_t bit = (k - start) % width;
        if (bit > 7) base::panic("invalid bit index");
        keep = ((*bitmap >> bit) & 1U) != 0;
      } else {
        keep = selector.selects(frame.exec_ids[k]);
      }
      if (keep) out.push_back(frame.words[k]);
    }
    // Without is_reduce the slice gets its full length back, zeros filling the gap. With it, only
    // the rounding to the access width below applies: 5 kept of 16 at width 8 give (5 + 7) / 8 * 8
    // = 8 words instead of 16, and a slice that keeps nothing gives none.
    if (!filter.is_reduce) out.resize(group_start + slice, 0);
    const uint64_t length = out.size() - group_start;
    out.resize(group_start + (length + width - 1) / width * width, 0);
  }
  // The frame is still untouched here, so an error from the shape leaves its words and shape as
  // they were.
  MultiShape shape = VL_TRY(node_output_shape(state, npu_ir::VePassOp(filter)));
  frame.words = std::move(out);
  return set_main_shape(frame, std::move(shape));
}

// Data is dropped only in Bypass mode and when the pass does not treat split and concat as no-ops;
// at width 8, lanes 0..3 of each access remain. In the other cases the values stay and only the
// shape changes.
NodeStep eval_split(VePassState& state, const npu_ir::VePassOp& op, const npu_ir::ve_pass_op::Split& split) {
  MultiShape shape = VL_TRY(node_output_shape(state, op));
  if (!state.is_split_concat_noop && split.mode == vector_ops_common::BufferingMode::Bypass) {
    const uint64_t width = access_width();
    if (width == 0) base::panic_divide_by_zero();
    on_every_element_list(state.frame, [&](auto& values) { keep_columns(values, width, width / 2); });
  }
  return set_main_shape(state.frame, std::move(shape));
}

NodeStep eval_concat(VePassState& state, const npu_ir::VePassOp& op, const npu_ir::ve_pass_op::Concat& concat) {
  MultiShape shape = VL_TRY(node_output_shape(state, op));
  // This refers to the shape inside the frame, so everything needed from it is computed before
  // set_main_shape overwrites it.
  const MultiShape& main = *VL_TRY(state.frame.main.shape.as_multi_shape());
  const uint64_t in_slice = VL_TRY(main.in_slice_volume());
  const uint64_t out_slice = VL_TRY(shape.in_slice_volume());
  const bool buffering = concat.mode == vector_ops_common::BufferingMode::Buffering;
  if (buffering || state.is_split_concat_noop) {
    // The main shape's volume first: operands of one comparison are evaluated in no fixed order.
    const uint64_t main_volume = VL_TRY(main.volume());
    const bool same_count = main_volume == VL_TRY(shape.volume());
    // Padding works per slice here: an input slice of 4 and an output slice of 8 add 4 zeros to
    // each. A no-op concat outside Buffering mode pads only when both volumes agree, and otherwise
    // changes the shape alone.
    if (same_count || buffering) on_every_element_list(state.frame, [&](auto& v) { pad_rows(v, in_slice, out_slice); });
  } else {
    const uint64_t width = access_width();
    // A width of 1 would make the half 0, which pad_rows silently ignores, so it is stopped here.
    if (width < 2) base::panic_assertion_failed("ve_max_access_width >= 2");
    on_every_element_list(state.frame, [&](auto& v) { pad_rows(v, width / 2, width); });
  }
  return set_main_shape(state.frame, std::move(shape));
}

// The cache receives the frame's current words under the main tensor's shape and type. An empty
// result means that no rewind was pending and the current frame now holds the cache; otherwise the
// saved frame is handed back with the new cache in it.
NodeOutcome eval_write_cache(VePassState& state) {
  npu_ir_common::TensorLike contents = state.frame.main;
  contents.buffer = npu_ir_common::IrBuffer::from_slice(std::span<const uint32_t>(state.frame.words));
  // Filtered mode lays the words out in the cache's own shape, so cache_shape and
  // cache_element_type must both be set.
  if (state.cache_mode == CacheMode::Filtered) {
    const MultiShape& main = *VL_TRY(contents.shape.as_multi_shape());
    const npu_ir_common::MultiShapeArrayView view =
        VL_TRY(npu_ir_common::MultiShapeArrayView::from_shapes(*state.cache_shape, {{main, false}}))
            .with_element_type(contents.element_type);
    npu_ir_common::TensorLike cache(*state.cache_shape, contents.element_type);
    VL_TRY(cache.allocate_buffer());
    VL_TRY(view.copy(cache.buffer, contents.buffer));
    // The copy runs in the element type of the data, which the view was built with; the cache's
    // type is put on only afterwards.
    cache.set_element_type(*state.cache_element_type);
    contents = std::move(cache);
  }
  // Clearing the saved frame as it is taken ends the rewind, so the next cache write finds none
  // pending.
  std::optional<VePassFrame> saved = std::exchange(state.saved, std::nullopt);
  if (!saved) {
    state.frame.cache = std::move(contents);
    return std::optional<VePassFrame>{};
  }
  saved->cache = std::move(contents);
  return saved;
}

}  // namespace npu_executor_common
