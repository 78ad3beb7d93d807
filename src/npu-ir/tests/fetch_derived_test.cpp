// What a fetch sequencer derives from its record: the fetch size a main context chooses, the
// output shape, the zero points and the printed form, the preserved axes, the sequencer
// configuration and the index lists of an indirect loop.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/debug.h"
#include "fetch_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/fetch_layout.h"
#include "npu-ir/tu_commands/fetch_output.h"
#include "npu-ir/tu_commands/fetch_size.h"

namespace npu_ir {
namespace {

using npu_config::testing::ScopedConfigOverride;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using testing::fetch_of;
using testing::labelled;
using testing::sequencer;
using testing::widths;

// 4 rows of 32 int8 elements: an in-slice axis a and a tail b aligned to 32.
FetchSequencer four_rows() { return fetch_of(sequencer({{labelled("a"), 4, 32}, {labelled("b"), 32, 1}}, 32)); }

// Folds a result into one string, so a single comparison covers both outcomes: the formatted value
// on success, the bare error message on failure. T must be formattable by fmt. A test that expects
// a number therefore shows the error text when the call fails.
template <class T>
std::string value_or_error(const base::Result<T, base::Report>& result) {
  return result ? fmt::format("{}", *result) : result.error().message();
}

TEST(OptimalFetchSize, LargestValidSizeWithinTheNetwork) {
  // One innermost run of 24 bytes: 32 and 16 do not divide it.
  const FetchSequencer run = fetch_of(sequencer({{labelled("w"), 24, 1}}, 24));
  {
    // The inner braces end this override before the next one is made, so the two configurations
    // never nest. 8 divides 24 into three steps.
    const ScopedConfigOverride configured(widths(8, 64));
    EXPECT_EQ(value_or_error(fetch_size(run)), "8");
  }
  // Stays in force to the end of the test. The 4-byte messages further down and the result of the
  // 3-byte run rest on these widths.
  const ScopedConfigOverride configured(widths(4, 4));
  EXPECT_EQ(value_or_error(fetch_size(run)), "4");

  FetchSequencer modes = run;
  // This mode demands that the target tail alignment equal its own value; 24 against 16 is refused
  // rather than rounded.
  modes.fetch_size_mode = fetch::fetch_size_mode::TargetTailAlignment{16};
  EXPECT_EQ(value_or_error(fetch_size(modes)), "self.target_tail_shape_alignment() (24) != alignment (16)");
  // Here the alignment to match is the one of the source shape, so the next line sets that to 8 to
  // force a mismatch with 24.
  modes.fetch_size_mode = fetch::fetch_size_mode::PreserveTailAlignmentAndFetchDummy{};
  modes.sequencer.source_shape.tail_shape_alignment = 8;
  EXPECT_EQ(value_or_error(fetch_size(modes)),
            "self.target_tail_shape_alignment() (24) != self.input_shape().tail_shape_alignment() (8)");
  // Double int4 values delivered from single ones have no ratio.
  FetchSequencer doubled = run;
  // Starts again from run, not from modes, so neither the changed mode nor the source alignment of
  // 8 reaches this case. optimal_fetch_size is called directly because the ratio between the
  // element types is what fails.
  doubled.conversion = fetch::conversion::DequantizePerTensor{fetch::zero_point::None{}, {ElementKind::DoubleInt4, {}}};
  EXPECT_EQ(value_or_error(optimal_fetch_size(doubled)), "a fetch of RawInt8 cannot deliver DoubleInt4");
  // A 4-byte network holds no whole 64-bit output element, nor does a 4-byte SRAM word.
  FetchSequencer wide = run;
  // A Float64 element takes 8 bytes, twice the 4 bytes available, so not even one fits. The output
  // shape below fails with the same message.
  wide.conversion = fetch::conversion::DequantizePerTensor{fetch::zero_point::None{}, ElementKind::Float64};
  EXPECT_EQ(value_or_error(optimal_fetch_size(wide)), "4 bytes hold no whole number of Float64 elements");
  EXPECT_EQ(value_or_error(output_shape(wide)), "4 bytes hold no whole number of Float64 elements");
  // A 3-byte run has no valid size of its own within 4 bytes but 1.
  EXPECT_EQ(value_or_error(fetch_size(fetch_of(sequencer({{labelled("w"), 3, 1}}, 3)))), "1");
}

TEST(FetchOutput, ShapeAlignedToTheSramWord) {
  const ScopedConfigOverride configured(widths(32));
  // The tail of 32 int8 elements is exactly one 32-byte word, so a stays a level of its own
  // outside the tail.
  EXPECT_EQ(value_or_error(output_shape(four_rows())), "[] | [] | [] | [a_1=4] | [b_1=32](32)");
  // A tail of 12 elements is no whole word unless the fetch size is custom, where it regroups.
  FetchSequencer partial = fetch_of(sequencer({{labelled("a"), 8, 12}, {labelled("b"), 12, 1}}, 12));
  EXPECT_EQ(value_or_error(output_shape(partial)), "output_shape should be aligned to sram_access_width");
  // With a custom size the rows no longer need to be whole words on their own: 8 * 12 = 96 bytes
  // are three words of 32, and a joins b in the tail.
  partial.fetch_size_mode = fetch::fetch_size_mode::CustomFetchSize{4};
  EXPECT_EQ(value_or_error(output_shape(partial)), "[] | [] | [] | [] | [a_1=8, b_1=12](32)");
  // Three rows give 3 * 12 = 36 bytes, which is no multiple of 32, so regrouping cannot help and a
  // different message appears.
  partial.sequencer.projection.axes[0].size = 3;
  EXPECT_EQ(value_or_error(output_shape(partial)), "slice volume of output shape should be multiple of word size");
}

// The outcome depends on two things together, the conversion and whether a buffer pointer is
// given. A null pointer means no buffer, while an empty buffer still counts as one that was given.
TEST(FetchOutput, ZeroPointsByConversion) {
  FetchSequencer fetch = four_rows();
  const npu_ir_common::IrBuffer empty;
  // 0xFF read as a signed byte is 255 - 256 = -1. The second byte must not show up in the result.
  const npu_ir_common::IrBuffer minus_one = npu_ir_common::IrBuffer::from_vec(std::vector<uint8_t>{0xFF, 3});
  // Captures fetch by reference, so each later change of the conversion takes effect in the next
  // call.
  const auto points = [&](const npu_ir_common::IrBuffer* buffer) {
    const auto result = zero_points(fetch, buffer);
    return result ? fmt::format("{}", *result) : result.error().message();
  };
  EXPECT_EQ(points(nullptr), "[0]");
  EXPECT_EQ(points(&empty), "Tensor buffer can be given with only DequantizePerTensor conversion mode.");
  fetch.conversion = fetch::conversion::DequantizePerTensor{fetch::zero_point::Dynamic{}, ElementKind::RawInt32};
  // A dynamic zero point accepts an empty buffer and falls back to 0.
  EXPECT_EQ(points(&empty), "[0]");
  EXPECT_EQ(points(&minus_one), "[-1]");
  // A static zero point already carries its value, so a buffer is refused even when it holds
  // nothing.
  fetch.conversion = fetch::conversion::DequantizePerTensor{fetch::zero_point::Static{-3}, ElementKind::RawInt32};
  EXPECT_EQ(points(nullptr), "[-3]");
  EXPECT_EQ(points(&empty), "Tensor buffer cannot be given with Constant scalar zeropoint.");
}

TEST(FetchOutput, PrintedFormShowsTheDerivedQuantities) {
  // The output shape is computed while printing, so the expected text depends on this SRAM word
  // width.
  const ScopedConfigOverride configured(widths(32));
  EXPECT_EQ(base::debug_string(four_rows()),
            "FetchSequencer { fetch_mode: TensorLoop, output_shape: [] | [] | [] | [a_1=4] | [b_1=32](32), "
            "output_element_type: RawInt8, sequencer: Sequencer { source_shape: [] | [] | [] | [] | [](32), "
            "element_type: RawInt8, target_shape: [] | [] | [] | [a_1=4] | [b_1=32](32), "
            "target_tail_shape_alignment: 32, projection: 0:[a_1=4:32, b_1=32:1] }, padding: AllSlice(None), "
            "conversion: None, custom_bases: None, fetch_size_mode: PreserveValidFlits { target_tail_volume: None } }");
  FetchSequencer broken = four_rows();
  // 12 bytes are no whole 32-byte word, so the output shape cannot be derived. Printing must still
  // succeed, with the error message in angle brackets where the shape would stand.
  broken.sequencer.target_tail_shape_alignment = 12;
  EXPECT_NE(base::debug_string(broken).find("output_shape: <output_shape should be aligned to sram_access_width>"),
            std::string::npos);
}

// Works like value_or_error, but renders the axis list through debug_string.
std::string preserved_text(const FetchSequencer& fetch) {
  const auto kept = preserved_axes(fetch);
  return kept ? base::debug_string(*kept) : kept.error().message();
}

TEST(FetchLayout, PreservedAxes) {
  const ScopedConfigOverride configured(widths(32));
  FetchSequencer fetch = four_rows();
  // Without padding, interleaving or an indirect loop no axis has to be kept.
  EXPECT_EQ(preserved_text(fetch), "[]");
  fetch::slice_padding::LastAxisPad pad;
  pad.last_axis = labelled("b");
  fetch.padding = fetch::padding::AllSlice{pad};
  EXPECT_EQ(preserved_text(fetch), "[Tag(LabelStride { label: AxisTagLabel { inner: \"b\" }, stride: 1 }), Last]");
  fetch::slice_padding::LastAxisPad counted = pad;
  counted.last_axis = labelled("a");
  counted.valid_count_axis = labelled("b");
  // The slices differ on purpose: one pads along b, one does not pad, and one pads along a with
  // its valid count along b. In the expected list b appears twice, since duplicates are kept,
  // while Last appears once and the interleave axis closes the list.
  fetch.padding = fetch::padding::PerSlice{{pad, fetch::slice_padding::None{}, counted}};
  fetch.interleave = true;
  EXPECT_EQ(preserved_text(fetch),
            "[Tag(LabelStride { label: AxisTagLabel { inner: \"b\" }, stride: 1 }), Tag(LabelStride { label: "
            "AxisTagLabel { inner: \"a\" }, stride: 1 }), "
            "Tag(LabelStride { label: AxisTagLabel { inner: \"b\" }, stride: 1 }), Last, Tag(LabelStride { label: "
            "AxisTagLabel { inner: \"interleave\" }, "
            "stride: 1 })]");
  FetchSequencer indirect = four_rows();
  // The loop names axis x, but the record has just a and b, so the lookup fails instead of leaving
  // the axis out.
  indirect.fetch_mode = fetch::fetch_mode::IndirectLoop{labelled("x"), {}};
  EXPECT_EQ(preserved_text(indirect), "invalid axis");
}

TEST(FetchLayout, SequencerConfigForTheInputs) {
  const ScopedConfigOverride configured(widths(32));
  FetchSequencer fetch = fetch_of(sequencer({{labelled("interleave"), 2, 128}, {labelled("b"), 128, 1}}, 128));
  fetch.interleave = true;
  // Reads fetch by reference, so the changes to interleave and to the projection base below apply
  // to the later calls.
  const auto config = [&](std::vector<uint32_t> bases) {
    const auto registers = sequencer_config(fetch, bases);
    return registers ? base::debug_string(*registers) : registers.error().message();
  };
  // Bases count SRAM words of 32 bytes: the offset is 100 * 32 = 3200, and the interleave stride
  // is the distance between the inputs, (228 - 100) * 32 = 4096, in place of the axis's own 128.
  // The limit of 4 is 128 / 32 fetches.
  EXPECT_EQ(config({100, 228}),
            "SequencerLayout { limits: [4, 2, 1, 1, 1, 1, 1, 1], strides: [32, 4096, 0, 0, 0, 0, 0, 0], "
            "offset: 3200 }");
  EXPECT_EQ(config({100}), "two sram inputs should be given to an interleaving FetchSequencer");
  fetch.interleave = false;
  // The number of bases must match the interleave flag in both directions: one is too few with it,
  // two are too many without it.
  EXPECT_EQ(config({1, 2}), "only one sram input should be given to a non-interleaving FetchSequencer");
  // A negative offset wraps by one slice address space (4 MiB).
  fetch.sequencer.projection.base = -64;
  // 4194304 - 64 = 4194240. With interleaving off, the outer axis keeps its own stride of 128.
  EXPECT_EQ(config({0}),
            "SequencerLayout { limits: [4, 2, 1, 1, 1, 1, 1, 1], strides: [32, 128, 0, 0, 0, 0, 0, 0], "
            "offset: 4194240 }");
}

TEST(FetchLayout, AFetchSizeOfZeroDoesNotStep) {
  const ScopedConfigOverride configured(widths(32));
  FetchSequencer fetch = four_rows();
  fetch.fetch_size_mode = fetch::fetch_size_mode::CustomFetchSize{0};
  // A step of 0 would divide the tail by zero, so it comes back as an error.
  EXPECT_EQ(value_or_error(fetch_shape(fetch)), "cannot step an axis by 0");
  fetch.fetch_size_mode = fetch::fetch_size_mode::CustomFetchSize{8};
  // Each entry reads size:stride. The 32-byte tail in steps of 8 becomes 4 fetches at stride 8,
  // inside the 4 rows at stride 32.
  EXPECT_EQ(value_or_error(fetch_shape(fetch)), "0:[None=4:32, None=4:8]");
}

TEST(FetchLayout, TheTiledAxisStaysALevelAfterTheTailMerged) {
  const ScopedConfigOverride configured(widths(32));
  // All four axes run contiguously into one tail; the tiled axis t is kept, p and q merge.
  FetchSequencer fetch = fetch_of(
      sequencer({{labelled("p"), 2, 64}, {labelled("q"), 2, 32}, {labelled("t"), 4, 8}, {labelled("r"), 8, 1}}, 1024));
  // Names t as the tiled axis, which must survive as a separate level even though its neighbours
  // are contiguous with it.
  fetch.fetch_mode = fetch::fetch_mode::MultipleTableLookUp{{{1}}, ElementKind::RawInt8, labelled("t"), 1};
  fetch.fetch_size_mode = fetch::fetch_size_mode::CustomFetchSize{8};
  // p and q merge into 2 * 2 = 4 steps at stride 32, t stays at 4 steps of 8, and the 8 bytes of r
  // are a single fetch of size 8.
  EXPECT_EQ(value_or_error(fetch_shape(fetch)), "0:[None=4:32, t_1=4:8, None=1:8]");
}

TEST(FetchLayout, IndexListOfEachSlice) {
  npu_config::Config config = npu_config::global_config();
  // 16 slices have four-bit numbers, as wide as the mask 0b0101 below.
  config.num_slices = 16;
  const ScopedConfigOverride configured(config);
  fetch::IndirectIndices indices{{0b0101}, {{0}, {1}, {2}, {3}}};
  std::vector<uint16_t> chosen;
  for (uint64_t slice = 0; slice < 16; ++slice) chosen.push_back(indices_for_slice(indices, slice)->front());
  // The bits that are clear in the mask, 1 and 3, form the list number; the set bits 0 and 2 are
  // ignored. Slice 13 is 0b1101: bit 3 is set and bit 1 is clear, which gives list 2. Two clear
  // bits need four lists.
  EXPECT_EQ(chosen, (std::vector<uint16_t>{0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}));
  // Three lists remain, but slice 15 has both selecting bits set and asks for list 3. The index is
  // checked against the number of lists before it is used.
  indices.indices_vec.pop_back();
  EXPECT_EQ(indices_for_slice(indices, 15).error().message(), "slice 15 selects index list 3 of 3");
}

}  // namespace
}  // namespace npu_ir
