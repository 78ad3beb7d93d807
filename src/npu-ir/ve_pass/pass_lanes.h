// The lane axes of a vector-engine pass. The engine works on lanes grouped by its access width:
// the InSlice class of a pass's shape carries an axis labelled "ve_way" over the engine's
// `ve_max_access_width` lanes, "ve_fp_way" over half of them for float halves, and "group"
// over the lanes of one valid-count group; a global reduction labels its Partitioning range
// "global_reduce". The labels are aliases of the axes (or of packs of axes) that cover those
// strides, so that draining a label undoes its split.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_class.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir/ve_pass/branch_settings.h"

namespace npu_ir {

inline constexpr std::string_view kVeWay = "ve_way";
inline constexpr std::string_view kVeFpWay = "ve_fp_way";
inline constexpr std::string_view kGroup = "group";
inline constexpr std::string_view kGlobalReduce = "global_reduce";

// The configured access width, and half of it rounded down.
uint64_t ve_way();
uint64_t ve_fp_way();

// Gives the class an axis carrying `label` that covers the strides from `base` up to `limit`
// (limit / base elements), cutting axes at either stride. With `align_up` a class whose inner
// axes reach no multiple of `limit` is padded to one first; without it such a class is an
// error. The errors of the class packing (an absent or empty class, a limit that is no multiple
// of the base) pass through.
base::Result<void, base::Report> split_stride_range(npu_ir_common::MultiShape& shape,
                                                    npu_ir_common::AxisClass axis_class, uint64_t base, uint64_t limit,
                                                    std::string_view label, bool align_up);

// Removes the first axis of the class, in pre-order through its packs, that carries the label
// and gives it: "cannot find " and the label without one.
base::Result<npu_ir_common::MultiShapeAxis, base::Report> remove_labelled_axis(npu_ir_common::MultiShape& shape,
                                                                               npu_ir_common::AxisClass axis_class,
                                                                               std::string_view label);

// The deep index (a position in the class, then positions inside packs) of the first axis,
// in pre-order, that carries the label: "cannot find " and the label without one.
base::Result<std::vector<uint64_t>, base::Report> find_axis_path(const npu_ir_common::MultiShape& shape,
                                                                 npu_ir_common::AxisClass axis_class,
                                                                 std::string_view label);

// The InSlice labelling steps: "ve_way" over strides 1 to ve_way(); "ve_fp_way" over 1 to
// ve_fp_way(); with WithCount {g} first "group" over g to 2g (aligned up), then "ve_way".
base::Result<void, base::Report> add_ve_way(npu_ir_common::MultiShape& shape);
base::Result<void, base::Report> add_ve_fp_way(npu_ir_common::MultiShape& shape);
base::Result<void, base::Report> add_group_and_ve_way(npu_ir_common::MultiShape& shape, const AugBranch& option);

}  // namespace npu_ir
