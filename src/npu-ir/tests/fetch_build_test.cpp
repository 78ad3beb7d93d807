// Fetch sequencers built in code: the constructor, the conversion and the paddings.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/debug.h"
#include "fetch_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/fetch_build.h"

namespace npu_ir {
namespace {

using npu_config::testing::ScopedConfigOverride;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IndexSelector;
using npu_ir_common::NoneTag;
using npu_ir_common::StridedAxes;
using testing::labelled;

// Builds an Int8 type with the given quantization parameters. Each entry of `axes` is a position
// in the fetch projection, as the per-axis test shows; leaving it empty describes parameters that
// belong to no axis.
ElementType int8_of(std::vector<npu_ir_common::QuantizationParameter> parameters, std::vector<uint8_t> axes = {}) {
  npu_ir_common::QuantizationInfo info{std::move(parameters), {}};
  for (const uint8_t axis : axes) info.axes.push_back({axis});
  return ElementType(ElementKind::Int8, std::move(info));
}

// 4 rows of 32 elements, the middle axis untagged: [a=4:32, None=1:32, b=32:1].
StridedAxes row_projection() { return {{{labelled("a"), 4, 32}, {NoneTag{}, 1, 32}, {labelled("b"), 32, 1}}, 0}; }

// Builds a fetch on row_projection() through the real constructor, so the type conversion is
// already chosen in the result.
FetchSequencer built_fetch(ElementType input = ElementKind::RawInt8, ElementType output = ElementKind::RawInt8) {
  auto fetch = new_fetch_sequencer({}, std::move(input), output, row_projection());
  // ASSERT macros need a function returning void, so the error text is recorded with ADD_FAILURE
  // instead.
  if (!fetch) ADD_FAILURE() << fetch.error().message();
  return std::move(fetch).value();
}

TEST(FetchBuild, NewConvertsToTheOutputType) {
  const ScopedConfigOverride configured(testing::widths(32));
  // Int8 to RawInt8 needs no conversion, although the input carries a quantization parameter.
  const FetchSequencer same = built_fetch(int8_of({{-1, 1}}), ElementKind::RawInt8);
  EXPECT_EQ(base::debug_string(same.conversion), "None");
  EXPECT_FALSE(same.unverified);
  EXPECT_EQ(same.sequencer.target_tail_shape_alignment, 32u);
  // Widening to RawInt32 picks the per-tensor form. Its zero point is None even though the input
  // type has a parameter of its own.
  const FetchSequencer widened = built_fetch(int8_of({{-1, 1}}), ElementKind::RawInt32);
  EXPECT_EQ(base::debug_string(widened.conversion), "DequantizePerTensor { zero_point: None, element_type: RawInt32 }");
  // An unsupported pair of types already fails in the constructor, so no sequencer with such a
  // pair comes out of it.
  EXPECT_EQ(new_fetch_sequencer({}, ElementKind::Float32, ElementKind::Float16, row_projection()).error().message(),
            "unsupported fetch type conversion Float32, Float16");
}

TEST(FetchBuild, PerAxisConversionAlongTheQuantizationAxis) {
  const ScopedConfigOverride configured(testing::widths(32));
  // Assembles the fetch by hand rather than with new_fetch_sequencer, so that set_conversion
  // itself meets the bad quantization axes. Returns the conversion's debug text, or the error
  // message.
  const auto converted = [](ElementType input, StridedAxes projection) -> std::string {
    FetchSequencer fetch = testing::fetch_of(testing::sequencer(projection.axes, 32));
    fetch.sequencer.element_type = std::move(input);
    fetch.unverified = true;
    const auto set = set_conversion(fetch, fetch::zero_point::None{}, ElementKind::RawInt32);
    return set ? base::debug_string(fetch.conversion) : set.error().message();
  };
  const std::vector<npu_ir_common::QuantizationParameter> two = {{-1, 1}, {-2, 2}};
  // Axis 1 is the untagged one and has size 2, which meets the even-size rule. The conversion must
  // name its axis, so the axis gets a generated label ending in its position.
  EXPECT_EQ(converted(int8_of(two, {1}), {{{labelled("a"), 2, 64}, {NoneTag{}, 2, 32}, {labelled("b"), 32, 1}}, 0}),
            "DequantizePerAxis { element_type: RawInt32, axis: LabelStride { label: AxisTagLabel { inner: "
            "\"anonymset_conversion(1)\" }, "
            "stride: 1 } }");
  // The same two parameters on row_projection(), whose axis 1 has size 1, break the even-size
  // rule.
  EXPECT_EQ(converted(int8_of(two, {1}), row_projection()), "quantization axis size should be even");
  // The remaining rows each break another rule: two quantization axes, a position outside the
  // three-axis projection, and several parameters with no axis.
  EXPECT_EQ(converted(int8_of(two, {0, 1}), row_projection()), "invalid num quantization axes");
  EXPECT_EQ(converted(int8_of(two, {5}), row_projection()), "invalid quantization axis 5");
  EXPECT_EQ(converted(int8_of({{-1, 1}, {-2, 2}, {-3, 3}}), row_projection()), "invalid number of zero points 3");
}

// Gives a spec with a pad axis and a pad value but no counts. By itself it resolves to no padding,
// so a test adds the left or right part it wants.
PaddingSpec last_axis_pad(uint64_t position) {
  PaddingSpec spec;
  spec.last_axis = IndexSelector{position};
  spec.pad_value = 7;
  return spec;
}

// Takes the fetch by mutable reference because resolving can write a generated label into its
// projection.
std::string resolved_text(FetchSequencer& fetch, const PaddingSpec& spec) {
  const auto padding = resolve_padding(fetch, spec);
  return padding ? base::debug_string(*padding) : padding.error().message();
}

TEST(FetchBuild, ResolvePadding) {
  const ScopedConfigOverride configured(testing::widths(32));
  FetchSequencer fetch = built_fetch();
  // Position 1 is the untagged axis, which is what makes the generated label below necessary.
  PaddingSpec spec = last_axis_pad(1);
  EXPECT_EQ(resolved_text(fetch, spec), "None");
  spec.left_pad_count = 32;
  EXPECT_EQ(
      resolved_text(fetch, spec),
      "LastAxisPad { pad_value: 7, last_axis: LabelStride { label: AxisTagLabel { inner: "
      "\"anonymfill_padding_last_axis(1)\" }, "
      "stride: 1 }, valid_count_axis: None, left_padding: PadAllValidAxis { pad_count: 32 }, right_padding: None, "
      "after_conversion: false }");
  // The anonymous label is written into the projection.
  EXPECT_EQ(fmt::format("{}", fetch.sequencer.projection),
            "0:[a_1=4:32, anonymfill_padding_last_axis(1)_1=1:32, b_1=32:1]");
  // The left pad count has an inclusive limit of 32: 32 resolved above, and 33 is refused with the
  // limit in the message.
  spec.left_pad_count = 33;
  EXPECT_EQ(resolved_text(fetch, spec), "invalid left pad count 33 32");
  // Clears the left padding so that the rows below are decided by the valid counts alone.
  spec.left_pad_count.reset();
  // With a count axis, the number of counts must suit its size: axis 0 of size 4 takes 4 counts
  // but not 3, and axis 2 of size 32 takes 8, which divide it evenly, but not 3. Without an axis,
  // one or two counts are accepted, and the second must stay below 32.
  const struct {
    std::optional<npu_ir_common::AxisSelector> axis;
    std::vector<uint64_t> counts;
    std::string right;
  } cases[] = {
      {IndexSelector{0}, {5, 3, 7, 1}, "ValidCountPerAxis { valid_counts: [5, 3, 7, 1] }"},
      {IndexSelector{0}, {5, 3, 7}, "incorrect valid counts([5, 3, 7]) and valid count axis (a_1=4:32)"},
      {IndexSelector{2}, {1, 2, 3, 4, 5, 6, 7, 8}, "ValidCountPerAxis { valid_counts: [1, 2, 3, 4, 5, 6, 7, 8] }"},
      {IndexSelector{2}, {1, 2, 3}, "incorrect valid counts([1, 2, 3]) and valid count axis (b_1=32:1)"},
      {IndexSelector{3}, {1}, "invalid valid count axis Index(3)"},
      {std::nullopt, {5}, "FixedValidCount { valid_counts: [5] }"},
      {std::nullopt, {5, 31}, "FixedValidCount { valid_counts: [5, 31] }"},
      {std::nullopt, {5, 32}, "invalid second rightmost valid count 32"},
      {std::nullopt, {5, 3, 7}, "only first and second rightmost valid counts are supported"},
  };
  for (const auto& c : cases) {
    // Both fields are overwritten in each round, so nothing carries over from the row before.
    spec.valid_count_axis = c.axis;
    spec.valid_counts = c.counts;
    const std::string text = resolved_text(fetch, spec);
    const auto right = text.find("right_padding: ");
    // Skips the 15 characters of the marker and compares as many as the expected text has. An
    // error message lacks the marker and is compared whole.
    EXPECT_EQ(right == std::string::npos ? text : text.substr(right + 15, c.right.size()), c.right);
  }
  // The last row left the count axis empty, so with the counts gone too the spec again asks for
  // nothing.
  spec.valid_counts.reset();
  EXPECT_EQ(resolved_text(fetch, spec), "None");
  // A count axis without counts is an error, not an absent right padding, even when a left pad is
  // requested.
  spec.valid_count_axis = IndexSelector{0};
  spec.left_pad_count = 1;
  EXPECT_EQ(resolved_text(fetch, spec), "invalid right padding frame axis without valid counts");
  // Padding left of the first valid axis needs a count axis to refer to, so the flag alone is
  // refused.
  spec.left_pad_first_valid_axis = true;
  spec.valid_count_axis.reset();
  EXPECT_EQ(resolved_text(fetch, spec), "valid count axis is required");
  npu_config::Config other = testing::widths(32);
  other.architecture_id = 1;
  // Covers the first override until the end of the test. The spec is unchanged, but the message is
  // now about the chip, so that check comes before the one for the count axis.
  const ScopedConfigOverride other_chip(other);
  EXPECT_EQ(resolved_text(fetch, spec),
            "left_pad_first_valid_axis(true) or after_conversion(false) is only for morvanth-s");
}

TEST(FetchBuild, PaddingsForSlices) {
  npu_config::Config config = testing::widths(32);
  // Sets the length of a per-slice padding list, which is checked at the end of this test.
  config.num_slices = 4;
  const ScopedConfigOverride configured(config);
  PaddingSpec two_counts = last_axis_pad(2);
  // A second count sets the second rightmost valid count. That is refused while the fetch size is
  // left to be chosen, and accepted below once it is fixed at 32.
  two_counts.valid_counts = std::vector<uint64_t>{5, 3};
  EXPECT_EQ(with_padding(built_fetch(), two_counts, {}).error().message(),
            "TODO: if fetch_size gets optimized, second_right_most_valid_count may not work as intended");
  FetchSequencer custom = built_fetch();
  custom.fetch_size_mode = fetch::fetch_size_mode::CustomFetchSize{32};
  const auto padded = with_padding(custom, two_counts, {});
  ASSERT_TRUE(padded.has_value()) << padded.error().message();
  // With no groups given, the default spec applies to the whole fetch and is stored once.
  EXPECT_TRUE(std::holds_alternative<fetch::padding::AllSlice>(padded->padding));

  PaddingSpec left = last_axis_pad(2);
  left.left_pad_count = 2;
  // Groups that give every slice the default end as one padding for all.
  const auto same = with_padding(built_fetch(), left, {{left, {0, 1}}, {left, {2, 3}}});
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_TRUE(std::holds_alternative<fetch::padding::AllSlice>(same->padding));
  // Slice 0 is in no group and takes the default. Slice 1 is in two groups and the later one wins,
  // so it equals slice 0. Slice 3 gets an empty spec, which means no padding even though the
  // default has one.
  const auto split = with_padding(built_fetch(), left, {{PaddingSpec{}, {1}}, {left, {1, 2}}, {PaddingSpec{}, {3}}});
  ASSERT_TRUE(split.has_value()) << split.error().message();
  const auto& slices = std::get<fetch::padding::PerSlice>(split->padding).inner;
  ASSERT_EQ(slices.size(), 4u);
  EXPECT_EQ(slices[1], slices[0]);
  EXPECT_EQ(base::debug_string(slices[3]), "None");
}

}  // namespace
}  // namespace npu_ir
