// Checked arithmetic of strided layouts, for the quantities that address and size buffers:
// dense row-major strides, element counts, the range of element positions a layout reaches
// and its volume. A value beyond the signed 64-bit range is an error, never a wrapped number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/strided_axis.h"

namespace npu_ir_common {

class ElementType;

// The dense row-major strides of the sizes (outermost first): the last axis 1, every other
// axis the product of the sizes after it. Strides, and the element count, must fit the signed
// 64-bit range.
base::Result<std::vector<int64_t>, base::Report> dense_strides(std::span<const uint64_t> sizes);

// The product of the sizes.
base::Result<uint64_t, base::Report> element_count(std::span<const uint64_t> sizes);
base::Result<uint64_t, base::Report> element_count(std::span<const StridedAxis> axes);

// The lowest and the highest element position a layout reaches (both reached).
struct ElementRange {
  int64_t lowest = 0;
  int64_t highest = 0;
  friend bool operator==(const ElementRange&, const ElementRange&) = default;
};

// The range of offset + sum(ik * stridek) over all indices; none for a layout with an empty
// axis.
base::Result<std::optional<ElementRange>, base::Report> element_range(std::span<const StridedAxis> axes,
                                                                      int64_t offset);

// The element slots a layout needs from the start of its buffer: one past the highest
// element it reaches, 0 when it holds no element. A layout that reaches before the start of
// its buffer is an error.
base::Result<uint64_t, base::Report> layout_volume(std::span<const StridedAxis> axes, int64_t offset);

// How the bytes of elements are counted: by the element's own size (a type without a
// whole-byte size, RawInt5 or RawInt9, is a broken invariant there), as host buffers store
// them (RawInt5 in one byte, RawInt9 in two), or as generated code stores them (RawInt5 in
// half a byte, RawInt9 in one). All three pack two 4-bit elements into a byte.
VL_ENUM_CLASS(ByteCount, uint8_t, Calculation, Storage, Codegen)

// The bytes of n elements of the type; an error when they exceed 64 bits.
base::Result<uint64_t, base::Report> element_bytes(const ElementType& element_type, uint64_t n, ByteCount count);

}  // namespace npu_ir_common
