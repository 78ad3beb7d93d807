// The shape indexer: pairs the element positions of two strided layouts that describe the same
// labelled data, a target layout and the tensor's own layout. Axes are matched by label;
// within a label, positions are counted in label units through the tags' strides (LabelStride
// and SparseLabelStride carry one, other tags count as 1). A caller may limit a label to its
// first positions.
//
// The own axes are grouped by tag (LabelStride axes by label alone); each group that the target
// also walks becomes an entry with two counters over the same label positions, one over the
// target's axes of that label and one over the own axes. The pairs are the odometer product of
// the entries, ordered by the target memory stride of their fastest axis (largest outermost),
// starting at the two layouts' offsets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/group_by_key.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "vod-izodo/indexer.h"

namespace npu_ir_common {

// The own axes grouped by tag, a LabelStride tag standing for its label (stride 1); groups
// in the order their keys were first met, axes in layout order.
base::Groups<AxisTag, const StridedAxis*> group_axes_by_tag(std::span<const StridedAxis> axes);

// The strides of the axes laid out contiguously in list order, the first innermost: start,
// start * size0, start * size0 * size1, ... (wrapping).
std::vector<uint64_t> contiguous_strides(std::span<const StridedAxis* const> axes, uint64_t start);

// A label limited to its first `limit` positions.
struct LabelLimit {
  std::string label;
  uint64_t limit = 0;
};

// One axis of an index counter: its size, its step in label units and in memory elements.
struct CounterAxis {
  uint64_t size = 0;
  uint64_t label_stride = 0;
  int64_t memory_stride = 0;
  friend bool operator==(const CounterAxis&, const CounterAxis&) = default;
};

// Whether two counters walk the same label positions: the own counter reaches at least as far
// as the target counter (whose outermost axis is then stretched to it), and both refine to the
// same axes (compared outermost first). Empty counters and zero label strides never pair.
bool is_valid_indexer_pairs(std::span<const CounterAxis> target, std::span<const CounterAxis> own);

class ShapeIndexer {
 public:
  // Fails when an entry's two counters do not walk the same label positions.
  static base::Result<ShapeIndexer, base::Report> create(const StridedShape& target, const StridedShape& own,
                                                         std::span<const LabelLimit> label_limits);

  // The next pair (position in the target layout, position in the own layout), offsets
  // included; the first pair is the two offsets. A limit of 0 on a label of the target leaves
  // no pair at all.
  std::optional<std::pair<int64_t, int64_t>> next();

 private:
  struct Entry {
    std::vector<CounterAxis> target_axes;
    std::vector<CounterAxis> own_axes;
    uint64_t bound = 0;
    vod_izodo::Indexer target_labels;
    vod_izodo::Indexer target_memory;
    vod_izodo::Indexer own_memory;
  };
  static Entry make_entry(std::vector<CounterAxis> target_axes, std::vector<CounterAxis> own_axes, uint64_t bound);

  std::vector<Entry> entries_;
  int64_t target_offset_ = 0;
  int64_t own_offset_ = 0;
  bool done_ = false;
};

}  // namespace npu_ir_common
