/*
 * Works on element bits as unsigned integers of the element's width, without converting any value.
 * A packed 4-bit tensor is copied, decoded to one value a byte, changed and packed again, and it
 * replaces the caller's tensor only once the work has succeeded. Other kinds go through
 * with_width, which turns the run-time width into the type U used for both the pattern and the
 * buffer slices. Copies split on the element counts: equal regions go to copy_strided, unequal
 * ones are walked pair by pair. stored_layout gives callers the layout from which to cut their
 * regions.
 */
#include "npu-ir-common/access/tensor_fill.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "npu-ir-common/buffer/shape_with_stride.h"
#include "npu-ir-common/internal/region_walk.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir-common/shape/strided_copy.h"
#include "vod-izodo/indexer.h"

namespace npu_ir_common {

namespace {

// The bytes of one element in host buffers: RawInt5 one, RawInt9 two.
std::size_t element_width(const ElementType& type) {
  // Both callers branch off the packed 4-bit kinds first, so this is asked only about kinds whose
  // elements fill whole bytes.
  switch (type.kind()) {
    case ElementKind::RawInt5: return 1;
    case ElementKind::RawInt9: return 2;
    default: return type.size_in_bytes();
  }
}

// Calls f(std::type_identity<U>) with the unsigned integer of the width.
template <class F>
decltype(auto) with_width(std::size_t width, F&& f) {
  // f is instantiated for all four widths and must return the same type for each, because the
  // return type is deduced from these branches together.
  switch (width) {
    case 1: return f(std::type_identity<uint8_t>{});
    case 2: return f(std::type_identity<uint16_t>{});
    case 4: return f(std::type_identity<uint32_t>{});
    case 8: return f(std::type_identity<uint64_t>{});
    default: base::panic(fmt::format("no element moves in {} bytes", width));
  }
}

template <class U>
U pad_pattern(const ElementType& type, const PadValue& pad) {
  if constexpr (std::is_same_v<U, uint8_t>) {
    return type.pad_bits_1b(pad);
  } else if constexpr (std::is_same_v<U, uint16_t>) {
    return type.pad_bits_2b(pad);
  } else if constexpr (std::is_same_v<U, uint32_t>) {
    return type.pad_bits_4b(pad);
  } else {
    // The last branch takes whatever type is left, which is uint64_t as long as with_width offers
    // just its four types.
    return type.pad_bits_8b(pad);
  }
}

// Empties the region it is given, so anything still needed from it, such as its element count, has
// to be read beforehand.
StridedAxes layout_of(StridedShape region) { return StridedAxes{std::move(region.axes), region.offset}; }

base::Result<void, base::Report> check_inside(const StridedShape& region, std::size_t length, const char* side) {
  const std::optional<ElementRange> range = VL_TRY(element_range(region.axes, region.offset));
  // The bounds are inclusive: in a window of 8 elements a highest position of 7 passes and 8 is
  // refused. Testing the lowest first means the cast of the highest never sees a negative number.
  // Without a range there is nothing to check.
  if (range && (range->lowest < 0 || static_cast<uint64_t>(range->highest) >= length)) {
    return base::unexpected(base::Report(fmt::format("the {} region reaches elements {} to {} of a window of {}", side,
                                                     range->lowest, range->highest, length)));
  }
  return {};
}

// The first `count` elements of each region in row-major order, paired.
template <class U>
base::Result<void, base::Report> copy_leading(const StridedShape& source_region, std::span<const U> from,
                                              const StridedShape& destination_region, std::span<U> to) {
  // Both regions are checked before the first write, because the loop below indexes the spans
  // without bounds checks.
  VL_TRY(check_inside(source_region, from.size(), "source"));
  VL_TRY(check_inside(destination_region, to.size(), "destination"));
  vod_izodo::Indexer sources = region_walk(source_region);
  vod_izodo::Indexer targets = region_walk(destination_region);
  for (;;) {
    const std::optional<std::ptrdiff_t> from_at = sources.next();
    const std::optional<std::ptrdiff_t> to_at = targets.next();
    // The walks advance in step and the shorter one ends the copy. With 6 source and 4 destination
    // elements, the fifth round finds no target and returns after 4 writes.
    if (!from_at || !to_at) return {};
    to[static_cast<std::size_t>(*to_at)] = from[static_cast<std::size_t>(*from_at)];
  }
}

template <class U>
base::Result<void, base::Report> copy_elements(const IrBuffer& source, StridedShape source_region,
                                               IrBuffer& destination, StridedShape destination_region) {
  // Taken before the destination's mutable slice, which may move the destination to a block of its
  // own. The span stays valid because the callers keep the source buffer alive separately.
  const std::span<const U> from = source.as_typed_slice<U>();
  if (region_element_count(source_region) == region_element_count(destination_region)) {
    return copy_strided<U>(layout_of(std::move(source_region)), from, layout_of(std::move(destination_region)),
                           destination.as_typed_mut_slice<U>());
  }
  return copy_leading<U>(source_region, from, destination_region, destination.as_typed_mut_slice<U>());
}

}  // namespace

base::Result<StridedShape, base::Report> stored_layout(const Shape& shape) {
  // Sizes and tags come from this form; its strides and offset are overwritten below with those of
  // the typed view.
  StridedShape layout = StridedShape::from_signed(VL_TRY(shape.to_strided_shape()));
  const auto [viewed, offset] = VL_TRY(shape.to_shape_with_stride());
  const std::optional<base::NdLayout> positions = view_layout(viewed, offset);
  if (!positions) {
    return base::unexpected(base::Report(fmt::format("the elements of {} lie beyond addressable memory", shape)));
  }
  // The loop below pairs the two lists by position, so they must have the same number of axes.
  if (positions->strides.size() != layout.axes.size()) {
    base::panic(fmt::format("the strided form of {} has {} axes, its view {}", shape, layout.axes.size(),
                            positions->strides.size()));
  }
  for (std::size_t k = 0; k < layout.axes.size(); ++k) layout.axes[k].stride = positions->strides[k];
  layout.offset = positions->offset;
  return layout;
}

base::Result<void, base::Report> fill_with_pad_value(TensorLike& tensor, StridedShape region, const PadValue& pad) {
  if (is_packed_int4(tensor.element_type.kind())) {
    const uint8_t pattern = tensor.element_type.pad_bits_1b(pad);
    // The work is done on a copy of the tensor, so an error from the fill leaves the caller's
    // tensor as it was.
    TensorLike decoded = TensorLike(tensor).into_int4_decoded();
    VL_TRY(fill_strided<uint8_t>(layout_of(std::move(region)), pattern, decoded.buffer.as_typed_mut_slice<uint8_t>()));
    tensor = std::move(decoded).into_int4();
    return {};
  }
  return with_width(element_width(tensor.element_type), [&]<class U>(std::type_identity<U>) {
    return fill_strided<U>(layout_of(std::move(region)), pad_pattern<U>(tensor.element_type, pad),
                           tensor.buffer.as_typed_mut_slice<U>());
  });
}

base::Result<void, base::Report> copy_region_to(const TensorLike& source, StridedShape source_region,
                                                TensorLike& destination, StridedShape destination_region) {
  // Bits are moved unconverted, so the same bits under another scale or zero point would stand for
  // different values.
  if (!(source.element_type == destination.element_type)) {
    return base::unexpected(base::Report("element types of source and destination should be same"));
  }
  if (is_packed_int4(source.element_type.kind())) {
    const TensorLike from = TensorLike(source).into_int4_decoded();
    // The whole destination is unpacked, not just the region, so that the values outside it
    // survive the repacking.
    TensorLike to = TensorLike(destination).into_int4_decoded();
    VL_TRY(copy_elements<uint8_t>(from.buffer, std::move(source_region), to.buffer, std::move(destination_region)));
    destination = std::move(to).into_int4();
    return {};
  }
  // A second hold on the source's memory: should it be the destination's too, the destination
  // writes to its own copy.
  const IrBuffer held = source.buffer;
  // One width serves both sides because the element types were found equal above.
  return with_width(element_width(source.element_type), [&]<class U>(std::type_identity<U>) {
    return copy_elements<U>(held, std::move(source_region), destination.buffer, std::move(destination_region));
  });
}

}  // namespace npu_ir_common
