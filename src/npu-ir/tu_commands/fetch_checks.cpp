#include "npu-ir/tu_commands/fetch_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/panic.h"
#include "npu-config/checked_values.h"
#include "npu-config/global_config.h"
#include "npu-ir/tu_commands/fetch_layout.h"
#include "npu-ir/tu_commands/fetch_output.h"
#include "npu-ir/tu_commands/fetch_size.h"

namespace npu_ir {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using Checked = base::Result<void, base::Report>;

Checked fail(std::string message) { return base::unexpected(base::Report(std::move(message))); }

// Bits per element, 0 for a type without one width.
uint64_t width_or_zero(const ElementType& type) {
  const base::Result<uint64_t, base::Report> bits = element_bits(type);
  return bits ? *bits : 0;
}

// The elements of `type` in `bytes`; bytes that hold no whole number of them are an error.
base::Result<uint64_t, base::Report> whole_elements(uint64_t bytes, const ElementType& type) {
  const uint64_t bits = VL_TRY(element_bits(type));
  if (bytes * 8 % bits != 0) {
    return base::unexpected(base::Report(
        fmt::format("{} bytes hold no whole number of {} elements", bytes, base::debug_string(type.kind()))));
  }
  return bytes * 8 / bits;
}

uint64_t codegen_bits(const ElementType& type) {
  switch (type.kind()) {
    case ElementKind::RawInt4:
    case ElementKind::Int4:
    case ElementKind::RawInt5: return 4;
    case ElementKind::RawInt9: return 8;
    default: return width_or_zero(type);
  }
}

bool pads_with_morvanth_s_features(const fetch::Padding& padding) {
  const auto uses = [](const fetch::SlicePadding& slice) {
    const auto* pad = std::get_if<fetch::slice_padding::LastAxisPad>(&slice);
    return pad != nullptr &&
           (std::holds_alternative<fetch::left_padding::PadFirstValidAxis>(pad->left_padding) || pad->after_conversion);
  };
  if (const auto* all = std::get_if<fetch::padding::AllSlice>(&padding)) return uses(all->inner);
  return std::ranges::any_of(std::get<fetch::padding::PerSlice>(padding).inner, uses);
}

uint64_t key_bits(const FetchSequencer& fetch) { return width_or_zero(fetch.sequencer.element_type); }

// The element width, the fetch size, the output shape and the whole tails of narrow fetches.
base::Result<uint64_t, base::Report> checked_fetch_size(const FetchSequencer& fetch) {
  const uint64_t bits = width_or_zero(fetch.sequencer.element_type);
  if (bits != 4 && bits != 8 && bits != 16 && bits != 32) {
    return base::unexpected(base::Report("invalid element type"));
  }
  const bool int4_to_int32 = VL_TRY(converts_int4_to_int32(fetch));
  const uint64_t size = VL_TRY(fetch_size(fetch));
  const auto valid = npu_config::Config::sub_fetch_sizes(fetch.is_main_context, int4_to_int32);
  if (std::ranges::find(valid, size) == valid.end()) return base::unexpected(base::Report("invalid fetch size"));
  VL_TRY(output_shape(fetch));
  if (size < npu_config::global_config().sram_access_width) {
    const npu_ir_common::BufferShape target = VL_TRY(fetch.sequencer.target_shape());
    const uint64_t aligned = VL_TRY(target.aligned_tail_volume());
    const uint64_t plain = VL_TRY(target.tail_volume());
    if (aligned != plain) {
      return base::unexpected(base::Report(fmt::format(
          "When fetch size is [1,2,4], aligned_tail_shape_volume and tail_volume should be equal. It means no bubble "
          "at tail(aligned_tail_shape_volume: {}, tail_volume: {})",
          aligned, plain)));
    }
  }
  return size;
}

// The preserved axes, the projection offset and a configuration for placeholder bases.
Checked check_addressing(const FetchSequencer& fetch, uint64_t size) {
  const npu_config::Config& config = npu_config::global_config();
  const ElementType& type = fetch.sequencer.element_type;
  const uint64_t per_fetch = VL_TRY(whole_elements(size, type));
  const npu_ir_common::BufferShape target = VL_TRY(fetch.sequencer.target_shape());
  for (const npu_ir_common::AxisSelector& selector : VL_TRY(preserved_axes(fetch))) {
    const auto [axis_size, stride] = VL_TRY(target.in_slice_axis_size_and_stride(selector));
    if (stride % per_fetch != 0 && !(stride == 1 && axis_size % per_fetch == 0)) {
      return fail("preserved axes should be aligned to fetch_size");
    }
  }
  const int64_t offset = fetch.sequencer.projection.base;
  const bool main_tensor_loop =
      fetch.is_main_context && std::holds_alternative<fetch::fetch_mode::TensorLoop>(fetch.fetch_mode);
  if (!main_tensor_loop) {
    const auto per_word = static_cast<int64_t>(VL_TRY(whole_elements(config.sram_access_width, type)));
    if (offset % per_word != 0) return fail(fmt::format("invalid projection:\n{}", fetch.sequencer.projection));
  }
  uint32_t base = 0;
  if (offset < 0) {
    const base::Result<npu_config::UInt30, npu_config::AlignError> words =
        npu_config::to_sram_word_count(config.size_sram_slice_address_space);
    if (!words) return base::unexpected(base::Report(words.error()));
    base = words->value();
  }
  const std::vector<uint32_t> bases(fetch.interleave ? 2 : 1, base);
  VL_TRY(sequencer_config(fetch, bases));
  return {};
}

// The chip variant, the table keys and the output bytes of one fetch.
Checked check_features(const FetchSequencer& fetch, uint64_t size) {
  const bool morvanth_s = VL_TRY(npu_config::global_config().is_morvanth_s());
  const bool needs_morvanth_s = VL_TRY(requires_morvanth_s(fetch));
  if (!morvanth_s && needs_morvanth_s) return fail("morvanth feature is enabled in non morvanth-s config");
  const uint64_t keys = key_bits(fetch);
  const bool usual_keys = keys == 4 || keys == 8 || keys == 16;
  if (std::holds_alternative<fetch::fetch_mode::TableLookUp>(fetch.fetch_mode)) {
    if (!usual_keys && needs_morvanth_s) return fail("key_size should be 4, 8 or 16 bit");
    return {};
  }
  if (std::holds_alternative<fetch::fetch_mode::MultipleTableLookUp>(fetch.fetch_mode)) {
    if (!usual_keys) return fail("key_size should be 4, 8, 16 bits for multiple table lookup");
    return {};
  }
  const uint64_t input_bits = codegen_bits(fetch.sequencer.element_type);
  if (input_bits == 0 || size * codegen_bits(output_element_type(fetch)) / input_bits > 32) {
    return fail("One fetch's output should be less than or equal to 32 bytes");
  }
  return {};
}

std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

Checked check_indices(const fetch::IndirectIndices& indices) {
  const uint64_t slices = npu_config::global_config().num_slices_per_execution();
  const unsigned __int128 lists = static_cast<unsigned __int128>(indices.indices_vec.size())
                                  << std::popcount(indices.broadcast_bitmap.value);
  if (lists != slices) {
    return fail(fmt::format(
        "(1 << indirect_indices.broadcast_bitmap.num_broadcast_positions()) *\nindirect_indices.indices_vec.len() "
        "({}) != global_config().num_slices_per_execution() ({})",
        decimal(lists), slices));
  }
  const auto same_length = [&](const std::vector<uint16_t>& list) {
    return list.size() == indices.indices_vec[0].size();
  };
  if (!std::ranges::all_of(indices.indices_vec, same_length)) {
    return fail(
        "Condition failed: `indirect_indices.indices_vec.iter().all(|indices| indices.len() ==\n"
        "indirect_indices.indices_vec[0].len())`");
  }
  return {};
}

}  // namespace

base::Result<void, base::Report> verify(const FetchSequencer& fetch) {
  if (fetch.unverified) return {};
  const uint64_t size = VL_TRY(checked_fetch_size(fetch));
  VL_TRY(check_addressing(fetch, size));
  VL_TRY(check_features(fetch, size));
  if (const auto* indirect = std::get_if<fetch::fetch_mode::IndirectLoop>(&fetch.fetch_mode)) {
    VL_TRY(check_indices(indirect->indirect_indices));
  }
  return verify_per_slice(fetch.padding);
}

base::Result<void, base::Report> verify_per_slice(const fetch::Padding& padding) {
  const auto* per_slice = std::get_if<fetch::padding::PerSlice>(&padding);
  if (per_slice == nullptr) return {};
  const npu_config::Config& config = npu_config::global_config();
  const std::size_t group = config.num_slices;
  if (group == 0) base::panic("num_slices of the configuration is 0");
  const std::vector<fetch::SlicePadding>& slices = per_slice->inner;
  for (std::size_t start = group; start < slices.size(); start += group) {
    const std::size_t length = std::min(group, slices.size() - start);
    const std::size_t first_length = std::min(group, slices.size());
    if (length != first_length ||
        !std::equal(slices.begin() + static_cast<std::ptrdiff_t>(start),
                    slices.begin() + static_cast<std::ptrdiff_t>(start + length), slices.begin())) {
      return fail("All clusters should have same paddings");
    }
  }
  if (slices.size() != config.num_slices_per_execution()) {
    return fail("Padding::PerSlice should specify all the slices' paddings");
  }
  return {};
}

base::Result<bool, base::Report> requires_morvanth_s(const FetchSequencer& fetch) {
  if (pads_with_morvanth_s_features(fetch.padding)) return true;
  if (std::holds_alternative<fetch::fetch_mode::TableLookUp>(fetch.fetch_mode) && key_bits(fetch) == 4) return true;
  if (std::holds_alternative<fetch::fetch_mode::MultipleTableLookUp>(fetch.fetch_mode) ||
      std::holds_alternative<fetch::fetch_mode::TensorLoopWithZeropoints>(fetch.fetch_mode)) {
    return true;
  }
  const FetchTypeConversion kind = VL_TRY(type_conversion(fetch));
  return kind == FetchTypeConversion::Int4ToInt9 || kind == FetchTypeConversion::Int16ToInt9 ||
         kind == FetchTypeConversion::Float8E4M3ToBfloat16 || kind == FetchTypeConversion::Float8E5M2ToBfloat16;
}

}  // namespace npu_ir
