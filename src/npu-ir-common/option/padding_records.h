// Window and padding records of the graph IR's operator options: height-width pairs (stride,
// dilation), four-sided and per-axis paddings, and the pad description of padding operators.
// Nothing here checks the meaning of the numbers; the padding operations do.
#pragma once

#include <cstdint>
#include <vector>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/range.h"
#include "base/reflect.h"
#include "npu-ir-common/element/pad_value.h"

namespace npu_ir_common {

struct HeightWidth {
  uint64_t height = 0;
  uint64_t width = 0;
  friend bool operator==(const HeightWidth&, const HeightWidth&) = default;
};
VL_RECORD(HeightWidth, "HeightWidth", height, width)

// Padding before and after along one axis.
struct GeneralPadding {
  uint64_t begin = 0;
  uint64_t end = 0;
  friend bool operator==(const GeneralPadding&, const GeneralPadding&) = default;
};
VL_RECORD(GeneralPadding, "GeneralPadding", begin, end)

struct Padding {
  uint64_t top = 0;
  uint64_t left = 0;
  uint64_t bottom = 0;
  uint64_t right = 0;
  friend bool operator==(const Padding&, const Padding&) = default;
};
VL_RECORD(Padding, "Padding", top, left, bottom, right)

// The slices start..end, written {"start": .., "end": ..}; renders as start..end.
struct SliceRange : base::Range<uint64_t> {
  friend bool debug_fmt(base::DebugWriter& writer, const SliceRange& range) {
    return base::render_debug(writer, static_cast<const base::Range<uint64_t>&>(range));
  }
};

// An object with "start" then "end"; the first failure is returned as it is, without a
// field name.
base::Result<SliceRange, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<SliceRange>);

struct PadAxisInfo {
  uint64_t offset = 0;
  uint64_t size = 0;
  SliceRange slices_to_pad;
  friend bool operator==(const PadAxisInfo&, const PadAxisInfo&) = default;
};
VL_RECORD(PadAxisInfo, "PadAxisInfo", offset, size, slices_to_pad)

// Written in the IR as a plain array.
using PadAxisInfos = std::vector<PadAxisInfo>;

// Renders PadInfo { pad_value: Custom(0xff), pad_axis_infos: PadAxisInfos([..]) }: the pad value
// in its text form, the list inside the tuple form named after it.
struct PadInfo {
  PadValue pad_value;
  PadAxisInfos pad_axis_infos;
  friend bool operator==(const PadInfo&, const PadInfo&) = default;
  friend bool debug_fmt(base::DebugWriter& writer, const PadInfo& info);
};
VL_RECORD(PadInfo, "PadInfo", pad_value, pad_axis_infos)

}  // namespace npu_ir_common
