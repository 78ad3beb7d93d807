/*
 * Overwrites the padded positions of a fetched stream in place, slice by slice. Each padding entry
 * is turned into a PadNibbleFill, whose lengths and periods are all counted in nibbles so that
 * 4-bit and wider elements share one path, and the fill is then applied to the slice's range. The
 * flag `after` tells whether the buffer holds fetched or converted elements; it decides which
 * entries act and which element type sets the widths. Products past 64 bits are reported as
 * errors, while malformed padding descriptions stop the program.
 */
#include "npu-executor-common/tu_stages/fetch_padding.h"

#include <fmt/format.h>

#include <optional>
#include <variant>
#include <vector>

#include "base/arith.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-executor-common/tu_stages/fetch_form.h"
#include "npu-ir/tu_commands/element_widths.h"
#include "npu-ir/tu_commands/fetch_output.h"
#include "npu-ir/tu_commands/fetch_size.h"
#include "npu-ir/tu_commands/pad_nibble_fill.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
namespace fetch = npu_ir::fetch;

base::Report past_64_bits() { return base::Report("the padding of a fetch reaches past 64 bits"); }

base::Result<uint64_t, base::Report> product(uint64_t a, uint64_t b) {
  const std::optional<uint64_t> value = base::checked_mul(a, b);
  if (!value) return base::unexpected(past_64_bits());
  return *value;
}

// Flipping the sign bit and subtracting it copies it into all higher bits. For 5 bits, 0x1F
// becomes 15 - 16 = 0xFFFFFFFF and 0x0F becomes 31 - 16 = 15.
uint32_t pad_sign_extended(uint32_t value, unsigned bits) {
  const uint32_t sign = 1U << (bits - 1);
  const uint32_t low = value & ((1U << bits) - 1);
  return (low ^ sign) - sign;
}

// (size, element stride) of the tagged axis in the target shape, or the error `message`.
base::Result<std::pair<uint64_t, uint64_t>, base::Report> target_axis(const npu_ir::FetchSequencerCommon& sequencer,
                                                                      const npu_ir_common::AxisTag& tag,
                                                                      std::string_view message) {
  auto found = npu_ir::axis_size_and_stride(sequencer, npu_ir_common::AxisSelector(npu_ir_common::TagSelector{tag}));
  if (!found) return base::unexpected(base::Report(fmt::format("{} {}", message, tag)));
  return *found;
}

// The nibbles of one stored and of one counted element, and of one shape element.
struct Widths {
  uint64_t stored;   // n
  uint64_t counted;  // v
  uint64_t shape;    // w
};

// An 8-bit type other than DoubleInt4 gives 2 nibbles throughout. A DoubleInt4 element is counted
// as two values, so its counted width is half the stored one. After conversion the shape still
// counts fetched elements: from DoubleInt4 to a 32-bit type the shape width is 16 nibbles against
// 8 stored. When both types are DoubleInt4 the doubling and the halving cancel.
Widths widths_of(const ElementType& type, const ElementType& fetched, bool after) {
  const uint64_t bits = type.storage_bits();
  const bool doubled = type.kind() == ElementKind::DoubleInt4;
  if (bits % 4 != 0 || (doubled && bits % 8 != 0)) {
    base::panic(fmt::format("a fetch pads {}-bit elements, no whole number of nibbles", bits));
  }
  const uint64_t n = bits / 4;
  Widths widths{n, doubled ? n / 2 : n, n};
  if (after && fetched.kind() == ElementKind::DoubleInt4) widths.shape *= 2;
  if (after && doubled) widths.shape /= 2;
  return widths;
}

// The pad granule in nibbles.
base::Result<uint64_t, base::Report> granule(const npu_ir::FetchSequencerCommon& sequencer, Widths widths, bool after) {
  // Before conversion the granule is the whole fetch, at two nibbles a byte: a fetch of 8 bytes
  // gives 16.
  if (!after) return product(2, VL_TRY(npu_ir::fetch_size(sequencer)));
  // The order matters: a conversion decides the granule even when the mode is a table lookup, and
  // the lookup modes are consulted only without one. With neither, padding after conversion is an
  // error.
  if (!std::holds_alternative<fetch::conversion::None>(VL_TRY(npu_ir::conversion(sequencer)))) return widths.counted;
  const fetch::FetchMode& mode = fetch_mode(sequencer);
  if (const auto* table = std::get_if<fetch::fetch_mode::TableLookUp>(&mode)) {
    return product(table->table_dup_count, widths.stored);
  }
  if (const auto* tables = std::get_if<fetch::fetch_mode::MultipleTableLookUp>(&mode)) {
    return product(tables->table_dup_count, widths.stored);
  }
  return base::unexpected(base::Report("pad_after neither conversion nor table lookup"));
}

base::Result<std::vector<uint64_t>, base::Report> scaled(const std::vector<uint64_t>& counts, uint64_t factor) {
  std::vector<uint64_t> limits;
  limits.reserve(counts.size());
  for (const uint64_t count : counts) limits.push_back(VL_TRY(product(count, factor)));
  return limits;
}

// The fill's right side: the last row's limits, the second-to-last row's limit, and the lanes.
base::Result<void, base::Report> right_side(const npu_ir::FetchSequencerCommon& sequencer,
                                            const fetch::slice_padding::LastAxisPad& pad, Widths widths,
                                            npu_ir::PadNibbleFill& fill) {
  // row_length must already be set by the caller, since the limits below are measured against it.
  const uint64_t row = fill.row_length;
  return std::visit(
      base::Overloaded{
          [&](const fetch::right_padding::None&) -> base::Result<void, base::Report> {
            // Limits at the full row length leave no right padding.
            fill.last_row_limits = {row};
            fill.tail_limit = row;
            return {};
          },
          [&](const fetch::right_padding::FixedValidCount& fixed) -> base::Result<void, base::Report> {
            // The first count is mandatory and bounds the last row; a second one is optional and
            // moves the tail limit.
            if (fixed.valid_counts.empty()) base::panic_index_out_of_bounds("0", "0");
            fill.last_row_limits = {VL_TRY(product(fixed.valid_counts[0], widths.counted))};
            fill.tail_limit = row;
            if (fixed.valid_counts.size() > 1) {
              const uint64_t size = VL_TRY(npu_ir::fetch_size(sequencer));
              const uint64_t fetched = VL_TRY(npu_ir::elements_in_bytes(size, npu_ir::input_element_type(sequencer)));
              const uint64_t second = VL_TRY(product(fixed.valid_counts[1], widths.counted));
              const uint64_t fetch_nibbles = VL_TRY(product(widths.shape, fetched));
              // The second count is measured within the row's last fetch. With a row of 64
              // nibbles, a fetch of 16 and a count worth 6, the limit is 6 + 64 - 16 = 54. Adding
              // before subtracting keeps a small count from failing while the row still has room
              // for the fetch.
              const std::optional<uint64_t> valid = base::checked_add(second, row);
              const std::optional<uint64_t> limit = valid ? base::checked_sub(*valid, fetch_nibbles) : std::nullopt;
              if (!limit) {
                return base::unexpected(base::Report(
                    fmt::format("the second valid count {} of a fetch padding leaves its row of {} nibbles",
                                fixed.valid_counts[1], row)));
              }
              fill.tail_limit = *limit;
            }
            return {};
          },
          [&](const fetch::right_padding::ValidCountPerAxis& per_axis) -> base::Result<void, base::Report> {
            fill.last_row_limits = VL_TRY(scaled(per_axis.valid_counts, widths.counted));
            // Counts per axis mean nothing without the axis they belong to, so its absence stops.
            if (!pad.valid_count_axis) base::panic_unwrap_none();
            const auto [size, stride] =
                VL_TRY(target_axis(sequencer, *pad.valid_count_axis, "invalid valid count axis"));
            // Each position along the valid count axis is a lane. An axis of size 4 and stride 8
            // with a shape width of 2 gives 4 lanes, 16 nibbles apart.
            fill.lane_count = size;
            fill.lane_period = VL_TRY(product(stride, widths.shape));
            fill.tail_limit = row;
            return {};
          },
      },
      static_cast<const fetch::RightPadding::variant&>(pad.right_padding));
}

base::Result<npu_ir::PadNibbleFill, base::Report> fill_of(const npu_ir::FetchSequencerCommon& sequencer,
                                                          const fetch::slice_padding::LastAxisPad& pad, bool after) {
  const ElementType fetched = npu_ir::input_element_type(sequencer);
  // Padding after conversion writes output elements, so the value and widths follow the output
  // type; target_axis and the projection still count in shape elements.
  const ElementType type = after ? npu_ir::output_element_type(sequencer) : fetched;
  uint32_t value = pad.pad_value;
  // These kinds carry a signed value narrower than its storage, so the sign must fill the upper
  // bits: a 9-bit 0x1FF becomes 0xFFFFFFFF, while 0x0FF stays 255.
  if (type.kind() == ElementKind::RawInt9) value = pad_sign_extended(value, 9);
  if (type.kind() == ElementKind::RawInt5) value = pad_sign_extended(value, 5);
  const Widths widths = widths_of(type, fetched, after);

  npu_ir::PadNibbleFill fill;
  fill.pad_pattern = npu_ir::repeated_pad_pattern(value, VL_TRY(granule(sequencer, widths, after)));
  const auto [frames, stride] = VL_TRY(target_axis(sequencer, pad.last_axis, "invalid last axis"));
  fill.row_count = frames;
  fill.row_period = VL_TRY(product(stride, widths.shape));
  // The left counts are stored as elements here and turned into nibbles just after the visit, so 3
  // elements of 8 bits end as a head limit of 6. The None case leaves the limit as the fill was
  // created with.
  std::visit(base::Overloaded{
                 [](const fetch::left_padding::None&) {},
                 [&](const fetch::left_padding::PadAllValidAxis& left) { fill.head_limit = left.pad_count; },
                 [&](const fetch::left_padding::PadFirstValidAxis& left) {
                   fill.head_limit = left.pad_count;
                   fill.head_lane_zero_only = true;
                 },
             },
             static_cast<const fetch::LeftPadding::variant&>(pad.left_padding));
  fill.head_limit = VL_TRY(product(fill.head_limit, widths.counted));
  const npu_ir_common::StridedAxes& projection = fetch_projection(sequencer);
  if (projection.axes.empty()) base::panic_unwrap_none();
  // The innermost projection axis makes up the row, and its length has to be known before
  // right_side runs.
  fill.row_length = VL_TRY(product(projection.axes.back().size, widths.shape));
  VL_TRY(right_side(sequencer, pad, widths, fill));
  return fill;
}

}  // namespace

// An entry that is not a LastAxisPad, or that belongs to the other side of the conversion, leaves
// the buffer untouched and is no error. The same sequencer can therefore be passed with either
// value of `after`, and each entry acts for one of them only.
base::Result<void, base::Report> pad_fetched(const npu_ir::FetchSequencerCommon& sequencer,
                                             npu_ir_common::IrBuffer& buffer, const fetch::SlicePadding& entry,
                                             bool per_slice, uint64_t slice_index, bool after) {
  const auto* pad = std::get_if<fetch::slice_padding::LastAxisPad>(&entry);
  if (pad == nullptr || pad->after_conversion != after) return {};
  const npu_ir::PadNibbleFill fill = VL_TRY(fill_of(sequencer, *pad, after));
  const uint64_t slices = execution_slices();
  // 4096 bytes over 64 slices give 64 bytes, or 128 nibbles, a slice; slice s then starts at
  // nibble s * 128.
  const uint64_t nibbles = buffer.len() / slices * 2;
  buffer.make_mut();
  // The span is taken after make_mut so that it views the storage that call leaves in place.
  const std::span<uint8_t> bytes = buffer.as_mut_slice();
  // With per_slice the loop runs once, for slice_index; otherwise the same fill is repeated over
  // every slice and slice_index is ignored.
  for (uint64_t s = per_slice ? slice_index : 0; s < (per_slice ? slice_index + 1 : slices); ++s) {
    npu_ir::fill_pad_nibbles(fill, s * nibbles, nibbles, bytes);
  }
  return {};
}

base::Result<void, base::Report> pad_fetched_all(const npu_ir::FetchSequencerCommon& sequencer,
                                                 npu_ir_common::IrBuffer& buffer, bool after) {
  const fetch::Padding& padding = fetch_padding(sequencer);
  if (const auto* all = std::get_if<fetch::padding::AllSlice>(&padding)) {
    return pad_fetched(sequencer, buffer, all->inner, false, 0, after);
  }
  const std::vector<fetch::SlicePadding>& entries = std::get<fetch::padding::PerSlice>(padding).inner;
  // An entry's position in the list is its slice index, so slices beyond the list stay unpadded.
  // An error ends the loop with the earlier slices already changed in the buffer.
  for (uint64_t i = 0; i < entries.size(); ++i) VL_TRY(pad_fetched(sequencer, buffer, entries[i], true, i, after));
  return {};
}

}  // namespace npu_executor_common
