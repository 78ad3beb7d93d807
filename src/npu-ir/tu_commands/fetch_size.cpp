/*
 * Works out, from a stored fetch sequencer, which element types enter and leave the fetch, which
 * conversion lies between them and how many bytes one fetch takes. The element types feed
 * type_conversion, whose answer tells whether the int4-to-int32 case applies, and that in turn
 * steers the size chosen by fetch_size. Nothing is cached: a call derives its answer again from
 * the record and, where the chip matters, from the global configuration. Errors of the inner steps
 * travel outwards through VL_TRY, so an unsupported conversion can surface as a failed fetch size.
 */
#include "npu-ir/tu_commands/fetch_size.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <variant>

#include "base/debug.h"
#include "base/overloaded.h"
#include "npu-config/global_config.h"
#include "npu-ir/tu_commands/fetch_layout.h"

namespace npu_ir {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using K = ElementKind;
using C = FetchTypeConversion;

// A row matches when the fetched kind is in `from` and the target kind is in `to`, in any
// combination. No pair of kinds matches two rows, so row order carries no meaning; a new row has
// to keep that, because the search stops at the first hit.
struct ConversionRow {
  C kind;
  std::array<K, 3> from;
  std::array<K, 2> to;
};

// Unused slots repeat an entry.
constexpr std::array kConversions{
    ConversionRow{C::Int4ToInt5, {K::RawInt4, K::Int4, K::DoubleInt4}, {K::RawInt5, K::RawInt5}},
    ConversionRow{C::Int4ToInt32, {K::RawInt4, K::Int4, K::DoubleInt4}, {K::RawInt32, K::Int32}},
    ConversionRow{C::Int8ToInt9, {K::RawInt8, K::Int8, K::Int8}, {K::RawInt9, K::RawInt9}},
    ConversionRow{C::Int8ToInt32, {K::Bool, K::RawInt8, K::Int8}, {K::RawInt32, K::Int32}},
    ConversionRow{C::Int16ToInt32, {K::RawInt16, K::RawInt16, K::RawInt16}, {K::RawInt32, K::Int32}},
    ConversionRow{C::Float8E4M3ToFloat32, {K::Float8e4m3, K::Float8e4m3, K::Float8e4m3}, {K::Float32, K::Float32}},
    ConversionRow{C::Float8E5M2ToFloat32, {K::Float8e5m2, K::Float8e5m2, K::Float8e5m2}, {K::Float32, K::Float32}},
    ConversionRow{C::Bfloat16ToFloat32, {K::Bfloat16, K::Bfloat16, K::Bfloat16}, {K::Float32, K::Float32}},
    ConversionRow{C::Float16ToFloat32, {K::Float16, K::Float16, K::Float16}, {K::Float32, K::Float32}},
    ConversionRow{C::Float32ToBfloat16, {K::Float32, K::Float32, K::Float32}, {K::Bfloat16, K::Bfloat16}},
    ConversionRow{C::Int4ToInt9, {K::RawInt4, K::Int4, K::DoubleInt4}, {K::RawInt9, K::RawInt9}},
    ConversionRow{C::Int16ToInt9, {K::RawInt16, K::RawInt16, K::RawInt16}, {K::RawInt9, K::RawInt9}},
    ConversionRow{C::Float8E4M3ToBfloat16, {K::Float8e4m3, K::Float8e4m3, K::Float8e4m3}, {K::Bfloat16, K::Bfloat16}},
    ConversionRow{C::Float8E5M2ToBfloat16, {K::Float8e5m2, K::Float8e5m2, K::Float8e5m2}, {K::Bfloat16, K::Bfloat16}},
};

// DoubleInt4 has no case here and stays itself, so it never counts as the same raw type as Int4 or
// RawInt4, although the conversion table lists the three side by side.
K raw_kind(K kind) {
  switch (kind) {
    case K::Int4: return K::RawInt4;
    case K::Int8: return K::RawInt8;
    case K::Uint8: return K::RawUint8;
    case K::Int32: return K::RawInt32;
    default: return kind;
  }
}

template <std::size_t N>
bool holds(const std::array<K, N>& kinds, K kind) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

// The conversion a zero-point loop performs, by the exact kinds.
base::Result<C, base::Report> zero_point_loop_conversion(K input, K output) {
  // Unlike kConversions, this accepts just the raw kinds: Int4 to RawInt5 is an error in a
  // zero-point loop but a valid table row elsewhere. Equal kinds fail too, since no branch yields
  // None.
  if (input == K::RawInt4 && output == K::RawInt5) return C::Int4ToInt5;
  if (input == K::RawInt4 && output == K::RawInt9) return C::Int4ToInt9;
  if (input == K::RawInt4 && output == K::RawInt32) return C::Int4ToInt32;
  if (input == K::RawInt8 && output == K::RawInt9) return C::Int8ToInt9;
  if (input == K::RawInt8 && output == K::RawInt32) return C::Int8ToInt32;
  return base::unexpected(base::Report(fmt::format("a zero-point fetch loop from {} to {} is not supported",
                                                   base::debug_string(input), base::debug_string(output))));
}

uint64_t values_per_element(const ElementType& type) { return type.kind() == K::DoubleInt4 ? 2 : 1; }

constexpr uint64_t kSubFetchSizeWithInt4ToInt32 = 4;
constexpr uint64_t kSubFetchSize = 8;

}  // namespace

base::Result<uint64_t, base::Report> element_bits(const ElementType& type) {
  // The 4-bit kinds must be answered before the byte size is consulted, because a whole number of
  // bytes cannot express half a byte.
  if (type.kind() == K::RawInt4 || type.kind() == K::Int4) return 4;
  if (type.kind_info().size_in_bytes == 0) {
    return base::unexpected(
        base::Report(fmt::format("{} has no single width in bits", base::debug_string(type.kind()))));
  }
  return type.kind_info().size_in_bytes * 8;
}

base::Result<uint64_t, base::Report> codegen_elements(uint64_t bytes, const ElementType& type) {
  const uint64_t bits = type.codegen_bits();
  // The zero test comes first and keeps the modulo from dividing by zero. At 16 bits per element,
  // 3 bytes are 24 bits with 8 left over, an error, while 4 bytes give 2 elements.
  if (bits == 0 || bytes * 8 % bits != 0) {
    return base::unexpected(base::Report(
        fmt::format("{} bytes hold no whole number of {} elements", bytes, base::debug_string(type.kind()))));
  }
  return bytes * 8 / bits;
}

bool has_same_raw_type(const ElementType& a, const ElementType& b) { return raw_kind(a.kind()) == raw_kind(b.kind()); }

base::Result<FetchTypeConversion, base::Report> fetch_type_conversion(const ElementType& fetched,
                                                                      const ElementType& target) {
  // The table has no identity rows, so this test has to come first: RawInt8 to Int8 is None here
  // and would otherwise end in the error below.
  if (has_same_raw_type(fetched, target)) return C::None;
  for (const ConversionRow& row : kConversions) {
    if (holds(row.from, fetched.kind()) && holds(row.to, target.kind())) return row.kind;
  }
  return base::unexpected(base::Report(fmt::format("unsupported fetch type conversion {}, {}",
                                                   base::debug_string(fetched), base::debug_string(target))));
}

ElementType fetched_element_type(const FetchSequencer& fetch) {
  // In the two lookup modes sequencer.element_type describes what is read before the lookup, so
  // the type of the table's values takes its place.
  if (const auto* lookup = std::get_if<fetch::fetch_mode::TableLookUp>(&fetch.fetch_mode)) return lookup->value_type;
  if (const auto* lookup = std::get_if<fetch::fetch_mode::MultipleTableLookUp>(&fetch.fetch_mode)) {
    return lookup->value_type;
  }
  return fetch.sequencer.element_type;
}

ElementType output_element_type(const FetchSequencer& fetch) {
  // The zero-point loop names its own output type, which wins over fetch.conversion;
  // type_conversion rejects a record that sets both.
  if (const auto* loop = std::get_if<fetch::fetch_mode::TensorLoopWithZeropoints>(&fetch.fetch_mode)) {
    return loop->output_element_type;
  }
  // Conversions other than None land in the generic lambda, so an alternative added to
  // FetchConversion needs an element_type member or a lambda of its own to compile.
  return std::visit(base::Overloaded{
                        [&](const fetch::conversion::None&) { return fetched_element_type(fetch); },
                        [](const auto& dequantize) { return dequantize.element_type; },
                    },
                    static_cast<const fetch::FetchConversion::variant&>(fetch.conversion));
}

base::Result<FetchTypeConversion, base::Report> type_conversion(const FetchSequencer& fetch) {
  if (!std::holds_alternative<fetch::fetch_mode::TensorLoopWithZeropoints>(fetch.fetch_mode)) {
    if (std::holds_alternative<fetch::conversion::None>(fetch.conversion)) return C::None;
    const ElementType fetched = fetched_element_type(fetch);
    const ElementType target = output_element_type(fetch);
    // fetch_type_conversion would answer None for such a pair, but a record that names a
    // conversion with nothing to convert is refused, for example Int8 to RawInt8. None is thus
    // returned just for records that store None.
    if (has_same_raw_type(fetched, target)) return base::unexpected(base::Report("should be FetchConversion::None"));
    return fetch_type_conversion(fetched, target);
  }
  if (!VL_TRY(npu_config::global_config().is_morvanth_s())) {
    return base::unexpected(base::Report("currently only support morvanth-s"));
  }
  if (!std::holds_alternative<fetch::conversion::None>(fetch.conversion)) {
    return base::unexpected(base::Report(
        fmt::format("Expect FetchConversion::None, but {} was set", base::debug_string(fetch.conversion))));
  }
  // This mode has no table lookup, so the sequencer's element type is already the fetched type.
  return zero_point_loop_conversion(fetch.sequencer.element_type.kind(), output_element_type(fetch).kind());
}

base::Result<FetchTypeConversion, base::Report> type_conversion(const MultiShapeFetchSequencer& fetch) {
  const FetchModeWithElementType& types = fetch.fetch_mode_with_element_type;
  // Points into `fetch`, which outlives the call, so no element type is copied. Equal raw types
  // give None in this form, where the single-shape form reports an error if a conversion is
  // stored.
  const ElementType* fetched = &types.input_element_type;
  if (const auto* lookup = std::get_if<fetch::fetch_mode::TableLookUp>(&types.fetch_mode)) {
    fetched = &lookup->value_type;
  } else if (const auto* tables = std::get_if<fetch::fetch_mode::MultipleTableLookUp>(&types.fetch_mode)) {
    fetched = &tables->value_type;
  }
  return fetch_type_conversion(*fetched, types.output_element_type);
}

base::Result<FetchTypeConversion, base::Report> type_conversion(const FetchSequencerCommon& fetch) {
  return std::visit([](const auto& form) { return type_conversion(form.inner); },
                    static_cast<const FetchSequencerCommon::variant&>(fetch));
}

base::Result<bool, base::Report> converts_int4_to_int32(const FetchSequencer& fetch) {
  const K kind = fetch.sequencer.element_type.kind();
  // Tests the type before any lookup, and other kinds return false without their conversion being
  // checked. A RawInt4 sequencer that looks up Int8 values for an Int32 output passes this test
  // but converts as Int8ToInt32, so the answer is still false.
  if (kind != K::RawInt4 && kind != K::Int4) return false;
  return VL_TRY(type_conversion(fetch)) == C::Int4ToInt32;
}

base::Result<uint64_t, base::Report> optimal_fetch_size(const FetchSequencer& fetch) {
  const std::vector<npu_ir_common::AxisSelector> preserved = VL_TRY(preserved_axes(fetch));
  const SequencerEntries layout = VL_TRY(fetch.sequencer.entries(preserved));
  // The last entry is the innermost loop level; its size is the byte run that the chosen fetch
  // size has to divide.
  const uint64_t run = layout.entries.back().size;
  const ElementType output = output_element_type(fetch);
  const uint64_t output_elements = VL_TRY(codegen_elements(npu_config::global_config().fetch_network_width, output));
  const uint64_t bits = VL_TRY(element_bits(fetch.sequencer.element_type));
  // Input bytes for one network width of output, before any lookup. The 4-bit case halves and
  // rounds up: 8 elements need 4 bytes, 5 elements need 3.
  const uint64_t input_bytes = bits == 4 ? output_elements - output_elements / 2 : output_elements * (bits / 8);
  // A DoubleInt4 element carries two values, so fetching it for a single-valued output halves the
  // input needed (2 / 1 = 2). The opposite case, 1 / 2, truncates to 0 and must be refused before
  // the division that sets the limit.
  const uint64_t ratio = values_per_element(fetched_element_type(fetch)) / values_per_element(output);
  if (ratio == 0) {
    return base::unexpected(base::Report(fmt::format("a fetch of {} cannot deliver {}",
                                                     base::debug_string(fetched_element_type(fetch).kind()),
                                                     base::debug_string(output.kind()))));
  }
  const uint64_t limit = input_bytes / ratio;
  const std::span<const uint64_t> sizes =
      npu_config::Config::sub_fetch_sizes(fetch.is_main_context, VL_TRY(converts_int4_to_int32(fetch)));
  // Walks the sizes from the back so that the largest comes first, which relies on the list being
  // in ascending order. With candidates 8, 16 and 32, a run of 24 and a limit of 32, both 32 and
  // 16 fail to divide 24 and the result is 8.
  for (auto size = sizes.rbegin(); size != sizes.rend(); ++size) {
    if (*size <= limit && run % *size == 0) return *size;
  }
  return base::unexpected(base::Report(
      fmt::format("no valid fetch size divides the innermost run of {} bytes and is at most {} bytes", run, limit)));
}

base::Result<uint64_t, base::Report> fetch_size(const FetchSequencer& fetch) {
  const auto* custom = std::get_if<fetch::fetch_size_mode::CustomFetchSize>(&fetch.fetch_size_mode);
  if (fetch.is_main_context) {
    // Returns ahead of the alignment checks and the conversion lookup, so neither can fail a main
    // fetch with a custom size.
    if (custom != nullptr) return custom->fetch_size;
    const uint64_t target = fetch.sequencer.target_tail_shape_alignment;
    // Both alignment modes test the same target, against the source shape here and against the
    // mode's own number below. They can reject the record but do not influence the size, which
    // comes from optimal_fetch_size either way.
    if (std::holds_alternative<fetch::fetch_size_mode::PreserveTailAlignmentAndFetchDummy>(fetch.fetch_size_mode)) {
      const uint64_t input = fetch.sequencer.source_shape.tail_shape_alignment;
      if (target != input) {
        return base::unexpected(base::Report(
            fmt::format("self.target_tail_shape_alignment() ({}) != self.input_shape().tail_shape_alignment() ({})",
                        target, input)));
      }
    } else if (const auto* aligned = std::get_if<fetch::fetch_size_mode::TargetTailAlignment>(&fetch.fetch_size_mode)) {
      if (target != aligned->alignment) {
        return base::unexpected(base::Report(
            fmt::format("self.target_tail_shape_alignment() ({}) != alignment ({})", target, aligned->alignment)));
      }
    }
    return optimal_fetch_size(fetch);
  }
  // A sub unit's size follows from the conversion alone, without the loop levels or the alignment
  // mode. A custom size may only restate it: 4 is accepted for an int4-to-int32 fetch and is an
  // error for other fetches.
  const uint64_t size = VL_TRY(converts_int4_to_int32(fetch)) ? kSubFetchSizeWithInt4ToInt32 : kSubFetchSize;
  if (custom != nullptr && custom->fetch_size != size) {
    return base::unexpected(base::Report(
        fmt::format("sub fetch unit should have {}B fetch size, but {}B given", size, custom->fetch_size)));
  }
  return size;
}

base::Result<uint64_t, base::Report> fetch_size(const MultiShapeFetchSequencer& fetch) {
  // A stored size ends the derivation at once, so an unsupported conversion goes unreported here.
  if (fetch.fetch_size) return *fetch.fetch_size;
  const FetchModeWithElementType& types = fetch.fetch_mode_with_element_type;
  const K input = types.input_element_type.kind();
  // The kind test short-circuits, so type_conversion runs, and can fail, just for 4-bit inputs.
  // The input type is the one before any lookup, while the conversion starts from the looked-up
  // values.
  if ((input == K::Int4 || input == K::RawInt4) && VL_TRY(type_conversion(fetch)) == C::Int4ToInt32) {
    return kSubFetchSizeWithInt4ToInt32;
  }
  return npu_config::global_config().sram_access_width;
}

base::Result<uint64_t, base::Report> fetch_size(const FetchSequencerCommon& fetch) {
  // Both alternatives hold their sequencer in `inner`, whose static type selects the overload.
  return std::visit([](const auto& form) { return fetch_size(form.inner); },
                    static_cast<const FetchSequencerCommon::variant&>(fetch));
}

}  // namespace npu_ir
