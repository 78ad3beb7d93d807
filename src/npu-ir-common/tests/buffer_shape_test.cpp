// The buffer, strided-buffer and projection shapes: stored and printed forms, axis positions,
// volumes and the configuration check, strided forms, rewrites and projections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/panic_message.h"
#include "npu-config/config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir-common/shape/placement/projection_axis_match.h"
#include "npu-ir-common/shape/placement/projection_shape.h"
#include "npu-ir-common/tests/shape_test_support.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using base::testing::panic_message;
using shape_test::part;
using shape_test::read_outcome;
using shape_test::result_text;
using shape_test::text;

using Axes = std::vector<TaggedAxis>;

// The vectors are taken by value and moved into the parts. The inner braces are needed because a
// part is itself an aggregate around its axis list. The arguments run outermost first, so a lone
// {} for the cluster keeps the later parts in their places.
BufferShape buffer(Axes chip, Axes cluster, Axes partitioning, Axes in_slice, Axes tail, uint64_t alignment) {
  return BufferShape{{std::move(chip)},     {std::move(cluster)}, {std::move(partitioning)},
                     {std::move(in_slice)}, {std::move(tail)},    alignment};
}

// The shape of the worked example: chip [c=2], partitioning [p=3], in-slice [h=5], tail [w=3],
// alignment 4.
BufferShape example() { return buffer({{L("c"), 2}}, {}, {{L("p"), 3}}, {{L("h"), 5}}, {{L("w"), 3}}, 4); }

// --- stored and printed forms -------------------------------------------------------------------

TEST(BufferShapeJson, FiveParts) {
  // The chip and cluster parts are left out on purpose: the reader has to fill them in as empty
  // parts for BufferShape.
  const std::string parts =
      R"("partitioning_shape": {"inner": []}, "in_slice_shape": {"inner": [{"tag": "None", "size": 3}]},
         "tail_shape": {"inner": []}, "tail_shape_alignment": 8)";
  // A strided part carries a base beside its axes. The base is what the printed form puts before
  // the colon, so base 5 with no axes reads "5:[]".
  const std::string strided_parts =
      R"("partitioning_shape": {"axes": [], "base": 0}, "in_slice_shape": {"axes": [], "base": 5},
         "tail_shape": {"axes": [{"tag": "None", "size": 2, "stride": 1}], "base": 0}, "tail_shape_alignment": 8)";
  EXPECT_EQ(read_outcome<BufferShape>("{" + parts + "}"), "[] | [] | [] | [None=3] | [](8)");
  // ProjectionShape also treats the chip and cluster parts as optional and reads them as "0:[]".
  EXPECT_EQ(read_outcome<ProjectionShape>("{" + strided_parts + "}"), "0:[] | 0:[] | 0:[] | 5:[] | 0:[None=2:1](8)");
  // BufferStridedShape shares the field names but requires the two outer parts. Both missing
  // fields appear in one message, so reading goes on after the first error.
  EXPECT_EQ(read_outcome<BufferStridedShape>("{" + strided_parts + "}"),
            "error: field errors (chip_shape: missing field, cluster_shape: missing field)");
  // Field errors are collected in field order, and the absent chip and cluster parts are not among
  // them. The alignment has to be an unsigned integer in the text itself: -1 is out of bounds,
  // while 4.0 and "4" are refused rather than converted.
  const struct {
    std::string_view json;
    std::string_view outcome;
  } failures[] = {
      {R"({"partitioning_shape": {"inner": []}, "in_slice_shape": {"inner": []}, "tail_shape_alignment": -1})",
       "error: field errors (tail_shape: missing field, tail_shape_alignment: value is out of bounds)"},
      {R"({"partitioning_shape": {"inner": []}, "in_slice_shape": {"inner": []}, "tail_shape": {"inner": []},
           "tail_shape_alignment": 4.0})",
       "error: field errors (tail_shape_alignment: conversion not supported)"},
      {R"({"partitioning_shape": {"inner": []}, "in_slice_shape": 3, "tail_shape": {"inner": []},
           "tail_shape_alignment": "4"})",
       "error: field errors (in_slice_shape: invalid value (object expected), tail_shape_alignment: invalid value "
       "(unsigned integer expected))"},
      {R"([])", "error: invalid value (object expected)"},
  };
  // The JSON text is streamed as well because two rows could otherwise be told apart only by their
  // outcome.
  for (const auto& f : failures) EXPECT_EQ(read_outcome<BufferShape>(f.json), f.outcome) << f.json;
  // A value that is no object is refused as a whole, before fields are looked at, so no missing
  // fields are listed.
  EXPECT_EQ(read_outcome<BufferStridedShape>(R"("x")"), "error: invalid value (object expected)");
}

TEST(BufferShapes, PrintedForms) {
  EXPECT_EQ(text(example()), "[c=2] | [] | [p=3] | [h=5] | [w=3](4)");
  // For BufferShape the debug format equals the plain one. For the strided shape below, the two
  // differ: "{:?}" draws boxes.
  EXPECT_EQ(fmt::format("{:?}", example()), text(example()));
  const BufferStridedShape empty;
  EXPECT_EQ(text(empty), "BufferStridedShape\n0:[]\n0:[]\n0:[]\ntail_shape_alignment: 0");
  // The chip and cluster parts are left out of the short form; the rendering shows all five.
  BufferStridedShape strided = example().to_buffer_strided_shape().value();
  // The strides come from the inside out: w steps by 1, the tail of 3 is padded to 4, which is the
  // stride of h, and 5 * 4 = 20 is the stride of p.
  EXPECT_EQ(text(strided), "BufferStridedShape\n0:[p=3:20]\n0:[h=5:4]\n0:[w=3:1]\ntail_shape_alignment: 4");
  // Clearing the chip part must leave the short text unchanged, so two shapes that print alike
  // there may still differ in their outer parts.
  strided.chip_shape = {};
  EXPECT_EQ(text(strided), "BufferStridedShape\n0:[p=3:20]\n0:[h=5:4]\n0:[w=3:1]\ntail_shape_alignment: 4");
  // One full drawing row: a margin of 2, five empty boxes of 2, four gaps of 3 and a margin of 2
  // give 26 columns. The blank line must match this width or the comparison fails on trailing
  // spaces.
  const std::string blank(26, ' ');
  // An empty part still gets a box, with no inner width, so the five columns stay in their order.
  EXPECT_EQ(fmt::format("{:?}", empty), "BufferStridedShape\n" + blank + "\n" +
                                            "  ┌┐   ┌┐   ┌┐   ┌┐   ┌┐  \n  │    │    │    │    │   \n"
                                            "  ├┤   ├┤   ├┤   ├┤   ├┤  \n  │    │    │    │    │   \n"
                                            "  ├┤   ├┤   ├┤   ├┤   ├┤  \n  │    │    │    │    │   \n"
                                            "  └┘   └┘   └┘   └┘   └┘  \n" +
                                            blank + "\n");
  // Box widths follow the widest entry in the column. The boxes of c and p hold the two-digit
  // strides 80 and 20 and are one column wider than those of h and w. The empty cluster part sits
  // between c and p.
  EXPECT_THAT(
      fmt::format("{:?}", example().to_buffer_strided_shape().value()),
      ::testing::HasSubstr("  ┌────┐   ┌┐   ┌────┐   ┌───┐   ┌───┐  \n  │ c  │   │    │ p  │   │ h │   │ w │  \n"));
  // The strides here are given outright instead of being derived from sizes, and the one-line form
  // prints all five parts with their bases.
  const ProjectionShape projection{part({{L("a"), 2, 64}}), {}, part({{L("p"), 4, 16}}), part({{L("c"), 3, 4}}),
                                   part({{L("w"), 3, 1}}),  4};
  EXPECT_EQ(text(projection), "0:[a=2:64] | 0:[] | 0:[p=4:16] | 0:[c=3:4] | 0:[w=3:1](4)");
}

// --- axes -----------------------------------------------------------------------------------------

TEST(BufferShapes, AxisPositionsCountThroughTheParts) {
  // The empty cluster part takes up no position: c is 0, p and q are 1 and 2, h is 3 and w is 4.
  BufferShape shape = buffer({{L("c"), 2}}, {}, {{L("p"), 4}, {L("q"), 2}}, {{L("h"), 3}}, {{L("w"), 8}}, 8);
  std::vector<std::string> named;
  // The loop runs one position past the five axes to show that get returns a null pointer there
  // instead of panicking.
  for (uint8_t position = 0; position < 6; ++position) {
    const TaggedAxis* axis = shape.get(position);
    named.push_back(axis ? text(*axis) : "none");
  }
  EXPECT_THAT(named, ::testing::ElementsAre("c=2", "p=4", "q=2", "h=3", "w=8", "none"));
  EXPECT_EQ(shape.ndim(), 5u);
  EXPECT_THAT(shape.iter_sizes(), ::testing::ElementsAre(2, 4, 2, 3, 8));
  // The sizes of the listed parts are joined in the order of the pointers, and the empty cluster
  // part adds nothing.
  EXPECT_THAT(BufferShape::part_sizes(std::array{&shape.chip_shape, &shape.cluster_shape, &shape.partitioning_shape}),
              ::testing::ElementsAre(2, 4, 2));
  EXPECT_EQ(shape.iter_in_slice_and_tail().size(), 2u);
  // Any part holds an axis of equal tag and size; the tail is searched last.
  EXPECT_TRUE(shape.contains_axis({L("w"), 8}));
  EXPECT_TRUE(shape.contains_axis({L("c"), 2}));
  // The label alone is not enough: w is present with size 8, so size 4 is not found.
  EXPECT_FALSE(shape.contains_axis({L("w"), 4}));
  // A tag with a label stride differs from the plain label, so w_1 does not match w even at the
  // same size.
  EXPECT_FALSE(shape.contains_axis({LS("w", 1), 8}));
  EXPECT_FALSE(BufferShape{}.contains_axis({L("w"), 8}));
  // The positions are a selection, not a strict permutation: position 4 may be named twice and
  // others left out.
  EXPECT_EQ(text(TaggedShape{shape.permuted_axes(std::vector<uint8_t>{4, 0, 4})}), "[w=8, c=2, w=8]");
  // Unlike get, index treats a position past the end as a caller error and panics, as
  // permuted_axes does below. Callers have to keep positions below ndim().
  EXPECT_EQ(panic_message([&] { (void)shape.index(5); }), "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(panic_message([&] { (void)shape.permuted_axes(std::vector<uint8_t>{5}); }),
            "called `Option::unwrap()` on a `None` value");
  // Position 2 is q, the second partitioning axis. Removal shifts later positions down by one, so
  // this has to come after the checks that rely on the old numbering.
  shape.remove_axis(2);
  EXPECT_EQ(text(shape), "[c=2] | [] | [p=4] | [h=3] | [w=8](8)");
  EXPECT_TRUE(BufferShape{}.all_axes().empty());

  // A projection with parts of 2, 0, 1, 0 and 1 axes.
  ProjectionShape projection{
      part({{L("a"), 2, 1}, {L("b"), 3, 1}}), {}, part({{L("p"), 4, 1}}), {}, part({{L("w"), 5, 1}}), 0};
  // The positions skip the empty cluster and in-slice parts: a is 0, b is 1, p is 2 and w is 3.
  EXPECT_EQ(text(StridedAxes{projection.permuted_axes(std::vector<uint8_t>{3, 0, 2, 1}), 0}),
            "0:[w=5:1, a=2:1, p=4:1, b=3:1]");
  EXPECT_EQ(panic_message([&] { (void)projection.permuted_axes(std::vector<uint8_t>{4}); }),
            "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(projection.get_axis(3)->tag, L("w"));
  EXPECT_EQ(projection.get_axis(4), nullptr);
  // With w gone three axes are left, so the same position 3 now lies past the end, and a second
  // removal panics.
  projection.remove_axis(3);
  EXPECT_EQ(projection.ndim(), 3u);
  EXPECT_EQ(panic_message([&] { projection.remove_axis(3); }), "called `Option::unwrap()` on a `None` value");
}

TEST(BufferShapes, SplitToCommonAxesPartByPart) {
  // Both shapes describe the same 64 elements of C. This one has them in a single axis, the other
  // as 8 steps of stride 8 around 8 steps of stride 1.
  BufferShape whole = buffer({}, {}, {{LS("P", 1), 4}}, {{LS("C", 1), 64}}, {}, 0);
  BufferShape split = buffer({}, {}, {{LS("P", 1), 4}}, {{LS("C", 8), 8}}, {{LS("C", 1), 8}}, 0);
  // The split objects work on the shapes they are built from: the result is read from whole and
  // split afterwards. Both shapes therefore have to outlive them.
  BufferShapeSplit first(whole);
  BufferShapeSplit second(split);
  SplitAxes* const shapes[] = {&first, &second};
  // The cut at 8 in the second shape is carried over to the first, where C_1=64 becomes C_1=8 and
  // C_8=8. P_1=4 already agrees and is left whole.
  ASSERT_TRUE(split_common_axes(shapes, {}));
  // The pieces of an axis come innermost first.
  EXPECT_EQ(text(whole), "[] | [] | [P_1=4] | [C_1=8, C_8=8] | [](0)");
  // This shape already had the common pieces, so it keeps its axes, their order and their division
  // between in-slice and tail.
  EXPECT_EQ(text(split), "[] | [] | [P_1=4] | [C_8=8] | [C_1=8](0)");
}

// --- volumes ------------------------------------------------------------------------------------

TEST(BufferShapes, Volumes) {
  // The example row traces as follows: tail 3 is padded to 4, slice 5 * 4 = 20, and 2 chips * 4
  // (partitioning 3 rounded up) * 20 = 160. Alignment 0 means no padding. An empty tail counts as
  // 1 element, so alignment 8 pads it by 7.
  const struct {
    BufferShape shape;
    // A size of 0 acts differently by part. In the chip part it is rounded up to the power of two
    // 1, leaving the volume at 1. In the in-slice part or the tail nothing rounds it, and the
    // volume becomes 0.
    std::string_view volumes;  // aligned tail, slice, volume, tail padding
  } cases[] = {
      {buffer({}, {}, {}, {}, {}, 0), "1 1 1 0"},
      {buffer({}, {}, {}, {}, {}, 8), "8 8 8 7"},
      {buffer({{L("c"), 0}}, {}, {}, {}, {}, 0), "1 1 1 0"},
      {buffer({}, {}, {}, {{L("h"), 0}}, {}, 0), "1 0 0 0"},
      {buffer({}, {}, {}, {}, {{L("w"), 0}}, 4), "0 0 0 0"},
      {buffer({}, {}, {}, {}, {{L("w"), 3}, {L("x"), 5}}, 4), "16 16 16 1"},
      {buffer({}, {}, {}, {}, {{L("w"), 3}, {L("x"), 5}}, 5), "15 15 15 0"},
      {example(), "4 20 160 1"},
  };
  for (const auto& c : cases) {
    const BufferShape& s = c.shape;
    EXPECT_EQ(fmt::format("{} {} {} {}", s.aligned_tail_volume().value(), s.slice_volume().value(), s.volume().value(),
                          s.tail_padding().value()),
              c.volumes)
        << text(s);
  }
  // The chip, cluster and partitioning parts count with their size rounded up to a power of two:
  // chip 2 stays 2, while partitioning 3 becomes 4 in the next line.
  EXPECT_EQ(example().chip_volume().value(), 2u);
  EXPECT_EQ(example().partitioning_volume().value(), 4u);
  // A cluster holds 4 slices of 20 elements. The empty cluster part counts as 1, which is why the
  // volume per chip is also 80.
  EXPECT_EQ(example().volume_per_cluster().value(), 80u);
  EXPECT_EQ(example().volume_per_chip().value(), 80u);
  // The tail product is 15: alignment 4 pads it to 16, while alignment 5 divides it and adds
  // nothing.
  EXPECT_TRUE(buffer({}, {}, {}, {}, {{L("w"), 3}, {L("x"), 5}}, 4).has_tail_padding().value());
  EXPECT_FALSE(buffer({}, {}, {}, {}, {{L("w"), 3}, {L("x"), 5}}, 5).has_tail_padding().value());
  // The yes-or-no question needs a real alignment and returns an error for 0, whereas tail_padding
  // gave 0 for the rows above with alignment 0.
  EXPECT_EQ(result_text(buffer({}, {}, {}, {}, {{L("w"), 3}}, 0).has_tail_padding()),
            "error: the buffer shape [] | [] | [] | [] | [w=3](0) has no tail alignment (0)");

  // Five elements make the rounding to whole bytes visible: 5 * 4 bits are 20 bits, hence 3 bytes,
  // and 5 f32 values are 20 bytes.
  const BufferShape five = buffer({}, {}, {}, {{L("h"), 5}}, {}, 0);
  EXPECT_EQ(five.size_in_bytes(ElementKind::RawInt4).value(), 3u);
  EXPECT_EQ(five.size_in_bytes(ElementKind::Float32).value(), 20u);
  // In a buffer an i9 element takes 2 bytes, giving 10, and an i5 element takes 1 byte, giving 5
  // instead of a packed 25 bits.
  EXPECT_EQ(five.buffer_size_in_bytes(ElementKind::RawInt9).value(), 10u);
  EXPECT_EQ(five.buffer_size_in_bytes(ElementKind::RawInt5).value(), 5u);
  // For i9 the plain byte size is ambiguous, so asking for it is a panic rather than an error
  // result. Callers have to choose the buffer size explicitly.
  EXPECT_THAT(panic_message([&] { (void)five.size_in_bytes(ElementKind::RawInt9); }),
              ::testing::StartsWith("i9 has two types of size_in_bytes"));

  // Sizes beyond 2^63 have no power of two to pad to; products beyond 64 bits are errors.
  EXPECT_EQ(result_text(buffer({{L("c"), (uint64_t{1} << 63) + 1}}, {}, {}, {}, {}, 0).volume()),
            "error: the chip volume of the buffer shape [c=9223372036854775809] | [] | [] | [] | [](0) exceeds 64 "
            "bits");
  // 2^32 * 2^32 is 2^64, one more than a 64-bit value can hold. Errors name the innermost volume
  // that failed, here the slice volume.
  EXPECT_EQ(result_text(buffer({}, {}, {}, {{L("h"), uint64_t{1} << 32}, {L("w"), uint64_t{1} << 32}}, {}, 0).volume()),
            "error: the slice volume of the buffer shape [] | [] | [] | [h=4294967296, w=4294967296] | [](0) exceeds "
            "64 bits");
  // The tail itself still fits. Rounding the odd 2^64 - 1 up to a multiple of 2 is the step that
  // overflows.
  EXPECT_EQ(result_text(buffer({}, {}, {}, {}, {{L("w"), ~uint64_t{0}}}, 2).aligned_tail_volume()),
            "error: the aligned tail volume of the buffer shape [] | [] | [] | [] | [w=18446744073709551615](2) "
            "exceeds 64 bits");
  // The empty tail is padded to 8 elements, so the slice would hold 2^62 * 8 = 2^65.
  EXPECT_EQ(result_text(buffer({}, {}, {}, {{L("h"), uint64_t{1} << 62}}, {}, 8).volume()),
            "error: the slice volume of the buffer shape [] | [] | [] | [h=4611686018427387904] | [](8) exceeds 64 "
            "bits");
}

TEST(BufferShapes, ValidationAgainstTheConfiguration) {
  // The counts are set by hand so that the expected messages do not depend on the configuration in
  // force elsewhere.
  npu_config::Config config;
  config.num_chips = 4;
  config.num_clusters = 1;
  config.num_slices = 4;
  // The checks read the global configuration, so the override has to be in place before the first
  // one runs and must stay in scope until the loop ends.
  const npu_config::testing::ScopedConfigOverride override(config);
  // Volumes are compared after rounding to powers of two: chip size 3 passes for 4 chips, while 2
  // by 3 gives 8 and fails. The checks go from chip to cluster to partitioning, so the row with
  // both chip 2 and partitioning 2 reports the chip.
  const struct {
    BufferShape shape;
    std::string_view outcome;
  } cases[] = {
      {buffer({{L("c"), 3}}, {}, {{L("p"), 4}}, {}, {}, 0), "ok"},
      {buffer({{L("c"), 2}, {L("d"), 3}}, {}, {{L("p"), 4}}, {}, {}, 0),
       "error: self.chip_shape.power_of_two_aligned_volume() (8) != config::global_config().num_chips() (4)"},
      // The first failing check is the one reported.
      {buffer({{L("c"), 2}}, {}, {{L("p"), 2}}, {}, {}, 0),
       "error: self.chip_shape.power_of_two_aligned_volume() (2) != config::global_config().num_chips() (4)"},
      {buffer({{L("c"), 4}}, {{L("k"), 2}}, {{L("p"), 4}}, {}, {}, 0),
       "error: self.cluster_shape.power_of_two_aligned_volume() (2) != config::global_config().num_clusters() (1)"},
      {buffer({{L("c"), 4}}, {}, {{L("p"), 5}}, {}, {}, 0),
       "error: invalid partitioning shape volume: self.partitioning_volume() (8) != "
       "config::global_config().num_slices() (4)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(result_text(c.shape.validate_against_global_config()), c.outcome) << text(c.shape);
}

// --- strided forms ---------------------------------------------------------------------------------

TEST(BufferShapes, StridedForms) {
  const BufferShape shape = example();
  // This form pads the tail but not the partitioning: c steps by 3 * 20 = 60, against 4 * 20 = 80
  // in the strided-buffer form below. The two must not be mixed when computing positions across
  // chips.
  EXPECT_EQ(result_text(shape.to_strided_shape()), "0:[c=2:60, p=3:20, h=5:4, w=3:1]");
  // The partitioning size 3 counts as 4 between the chips.
  const BufferStridedShape strided = shape.to_buffer_strided_shape().value();
  EXPECT_EQ(text(strided.to_strided_axes()), "0:[c=2:80, p=3:20, h=5:4, w=3:1]");
  EXPECT_EQ(strided, BufferStridedShape::from_buffer_shape(shape).value());
  // The view within a cluster drops the outer axes and leaves the inner strides as they were.
  EXPECT_EQ(result_text(shape.to_cluster_strided_shape()), "0:[p=3:20, h=5:4, w=3:1]");
  EXPECT_EQ(result_text(shape.chip_strided_axes()), "0:[c=2:80]");
  // With an empty slice and alignment 1, the partitioning 3 counts as 4 elements per cluster. So k
  // steps by 4 and c by 2 * 4 = 8.
  EXPECT_EQ(result_text(buffer({{L("c"), 2}}, {{L("k"), 2}}, {{L("p"), 3}}, {}, {}, 1).chip_cluster_strided_axes()),
            "0:[c=2:8, k=2:4]");
  EXPECT_EQ(result_text(shape.in_slice_strides()), "0:[h=5:4, w=3:1]");
  const auto pair_text = [](const auto& result) {
    return result ? fmt::format("({}, {})", result->first, result->second) : "error: " + result.error().message();
  };
  // The lookup covers the in-slice part and the tail. The chip axis c exists in the shape but is
  // an invalid axis here, just like a selector that names no existing axis.
  EXPECT_EQ(pair_text(shape.in_slice_axis_size_and_stride(TagSelector{L("h")})), "(5, 4)");
  EXPECT_EQ(pair_text(shape.in_slice_axis_size_and_stride(TagSelector{L("w")})), "(3, 1)");
  EXPECT_EQ(pair_text(shape.in_slice_axis_size_and_stride(TagSelector{L("c")})), "error: invalid axis");
  EXPECT_EQ(pair_text(shape.in_slice_axis_size_and_stride(AfterLastSelector{})), "error: invalid axis");
  // The first member pairs sizes with strides from outermost to innermost. The offset is 0 because
  // a plain buffer shape has no base.
  const auto [sizes_and_strides, offset] = shape.to_shape_with_stride().value();
  EXPECT_THAT(sizes_and_strides.stride, ::testing::ElementsAre(80, 20, 4, 1));
  EXPECT_EQ(offset, 0u);
  // The sizes and strides are those of the strided-buffer form, its errors too.
  for (const BufferShape& other :
       {buffer({{L("c"), 3}}, {{L("k"), 5}}, {{L("p"), 3}, {L("q"), 1}}, {{L("h"), 0}}, {{L("w"), 3}, {L("v"), 2}}, 4),
        buffer({}, {}, {}, {}, {}, 0), buffer({{L("c"), uint64_t{1} << 62}}, {}, {{L("p"), 3}}, {}, {}, 1)}) {
    const auto direct = other.to_shape_with_stride();
    const auto through = other.to_buffer_strided_shape();
    // The assertion on equal success has to come first: the branches below read the value or the
    // error of both results, which is valid only when they agree.
    ASSERT_EQ(direct.has_value(), through.has_value()) << text(other);
    if (direct) {
      EXPECT_EQ(direct->first, through->to_shape_with_stride().first) << text(other);
    } else {
      EXPECT_EQ(direct.error().message(), through.error().message());
    }
  }

  // With alignment 0 the tail is not rounded; the in-slice strides need an alignment.
  const BufferShape unaligned = buffer({}, {}, {}, {{L("h"), 5}}, {{L("w"), 3}}, 0);
  // Without padding h steps by the bare tail size 3, where alignment 4 would make it 4.
  EXPECT_EQ(result_text(unaligned.to_strided_shape()), "0:[h=5:3, w=3:1]");
  EXPECT_EQ(result_text(unaligned.in_slice_strides()),
            "error: the buffer shape [] | [] | [] | [h=5] | [w=3](0) has no tail alignment (0)");
  // Looking up a tail axis still works with alignment 0, although in_slice_strides fails for the
  // same shape.
  EXPECT_EQ(pair_text(unaligned.in_slice_axis_size_and_stride(TagSelector{L("w")})), "(3, 1)");
  // The empty tail is padded from 1 to 8, so g steps by 8 and h by 2 * 8 = 16.
  EXPECT_EQ(result_text(buffer({}, {}, {}, {{L("h"), 5}, {L("g"), 2}}, {}, 8).in_slice_strides()), "0:[h=5:16, g=2:8]");
  // The strides 16 and 8 would fit by themselves. The reach of the outer axis, 2^62 * 16 = 2^66,
  // is what leaves the signed range.
  EXPECT_EQ(result_text(buffer({}, {}, {}, {{L("h"), uint64_t{1} << 62}, {L("g"), 2}}, {}, 8).to_strided_shape()),
            "error: the strides of the buffer shape [] | [] | [] | [h=4611686018427387904, g=2] | [](8) exceed the "
            "signed 64-bit range");

  npu_config::Config config;
  // An address space of 4096 bytes per slice holds 8192 four-bit elements, so p steps by 8192
  // whatever the slice really contains. c steps by 3 * 8192 = 24576, with the partitioning size
  // not rounded up.
  config.size_sram_slice_address_space = 4096;
  const npu_config::testing::ScopedConfigOverride override(config);
  EXPECT_EQ(result_text(shape.to_sram_strided_shape(ElementKind::RawInt4)), "0:[c=2:24576, p=3:8192, h=5:4, w=3:1]");
}

// --- rewrites -----------------------------------------------------------------------------------------

TEST(BufferShapes, PartAndTailRewrites) {
  // The shape is taken by value, so a rewrite works on a copy and the table row stays intact for
  // the failure message. After an error the state of the copy is not looked at.
  const auto rewritten = [](BufferShape shape, auto rewrite) {
    const auto result = rewrite(shape);
    return result ? text(shape) : "error: " + result.error().message();
  };
  BufferShape ones =
      buffer({{L("a"), 1}, {L("b"), 4}}, {{L("c"), 1}}, {}, {{L("h"), 1}, {L("i"), 1}}, {{L("w"), 3}}, 0);
  // Axes of size 1 go away in place, which empties the cluster and in-slice parts. The other axes
  // keep their part.
  ones.squeeze();
  EXPECT_EQ(text(ones), "[b=4] | [] | [] | [] | [w=3](0)");

  // Collapsing rounds and merging does not: tail 3 by 5 collapses to 16 with alignment 4 but
  // merges to 15. A single axis keeps its tag (p=3 becomes p=4), while several axes, or none in
  // the partitioning, become one unlabelled axis.
  const struct {
    // Scaling changes the last tail axis and the alignment together. Scaling 5 down by 2 is an
    // error when the flag is false and rounds up to 3 when it is true. The alignment must divide
    // exactly in either case, so 6 by 4 fails.
    BufferShape shape;
    // A plain function pointer lets each row carry its own call with its own arguments. The
    // lambdas must stay free of captures, or they no longer convert to it.
    base::Result<void, base::Report> (*rewrite)(BufferShape&);
    std::string_view outcome;
  } cases[] = {
      {buffer({}, {}, {{L("p"), 3}}, {}, {}, 0), [](BufferShape& s) { return s.collapse_partitioning(); },
       "[] | [] | [p=4] | [] | [](0)"},
      {buffer({}, {}, {{L("p"), 2}, {L("q"), 3}}, {}, {}, 0), [](BufferShape& s) { return s.collapse_partitioning(); },
       "[] | [] | [None=8] | [] | [](0)"},
      {buffer({}, {}, {}, {}, {}, 0), [](BufferShape& s) { return s.collapse_partitioning(); },
       "[] | [] | [None=1] | [] | [](0)"},
      {buffer({}, {}, {}, {}, {{L("w"), 3}, {L("x"), 5}}, 4), [](BufferShape& s) { return s.collapse_tail(); },
       "[] | [] | [] | [] | [None=16](4)"},
      {buffer({}, {}, {}, {}, {{L("w"), 3}}, 4), [](BufferShape& s) { return s.collapse_tail(); },
       "[] | [] | [] | [] | [w=4](4)"},
      {buffer({}, {}, {}, {}, {{L("w"), 3}, {L("x"), 5}}, 4), [](BufferShape& s) { return s.merge_tail(); },
       "[] | [] | [] | [] | [None=15](4)"},
      {buffer({}, {}, {}, {}, {}, 4), [](BufferShape& s) { return s.scale_up_tail(2); },
       "[] | [] | [] | [] | [last_1=2](8)"},
      {buffer({}, {}, {}, {}, {{L("w"), 5}}, 8), [](BufferShape& s) { return s.scale_down_tail(2, false); },
       "error: last_axis.size 5 should be multiple of scale factor 2"},
      {buffer({}, {}, {}, {}, {{L("w"), 5}}, 8), [](BufferShape& s) { return s.scale_down_tail(2, true); },
       "[] | [] | [] | [] | [w=3](4)"},
      {buffer({}, {}, {}, {}, {{L("w"), 4}}, 8), [](BufferShape& s) { return s.scale_down_tail(0, true); },
       "error: scale factor should be positive"},
      {buffer({}, {}, {}, {}, {{L("w"), 4}}, 6), [](BufferShape& s) { return s.scale_down_tail(4, true); },
       "error: tail_shape_alignment 6 should be multiple of scale factor 4"},
      {buffer({}, {}, {}, {}, {}, 8), [](BufferShape& s) { return s.scale_down_tail(2, false); },
       "error: tail shape axis should exist to scale down"},
      {buffer({}, {}, {}, {}, {}, 8), [](BufferShape& s) { return s.scale_down_tail(2, true); },
       "[] | [] | [] | [] | [](4)"},
      {buffer({}, {}, {}, {{L("h"), 2}}, {{L("w"), 3}}, 1),
       [](BufferShape& s) { return s.fit_tail_to_element_type(std::nullopt); },
       "[] | [] | [] | [h=2, w=3] | [dummy_1=1](1)"},
      {buffer({}, {}, {}, {}, {}, 0), [](BufferShape& s) { return s.fit_tail_to_element_type(std::nullopt); },
       "[] | [] | [] | [] | [dummy_1=1](0)"},
      {buffer({}, {}, {}, {}, {{L("a"), 2}, {L("b"), 3}, {L("c"), 4}}, 4),
       [](BufferShape& s) { return s.fit_tail_to_element_type(std::nullopt); }, "[] | [] | [] | [a=2, b=3] | [c=4](4)"},
      {buffer({}, {}, {}, {}, {{L("a"), 2}, {L("b"), 3}, {L("c"), 4}}, 5),
       [](BufferShape& s) { return s.fit_tail_to_element_type(std::nullopt); },
       "[] | [] | [] | [] | [a=2, b=3, c=4](5)"},
      {buffer({}, {}, {}, {}, {{L("a"), 2}}, 0),
       [](BufferShape& s) { return s.fit_tail_to_element_type(std::nullopt); },
       "error: the buffer shape [] | [] | [] | [] | [a=2](0) has no tail alignment (0)"},
      // A padded tail only takes the new alignment.
      {buffer({}, {}, {}, {}, {{L("w"), 3}, {L("x"), 5}}, 4), [](BufferShape& s) { return s.realign_tail(8); },
       "[] | [] | [] | [] | [w=3, x=5](8)"},
      {buffer({}, {}, {}, {}, {{L("w"), 3}, {L("x"), 4}}, 4), [](BufferShape& s) { return s.realign_tail(4); },
       "[] | [] | [] | [w=3] | [x=4](4)"},
      {buffer({}, {}, {}, {}, {{L("w"), 3}}, 4), [](BufferShape& s) { return s.realign_tail(0); },
       "error: the buffer shape [] | [] | [] | [] | [w=3](4) has no tail alignment (0)"},
      {buffer({}, {}, {}, {{L("h"), 2}, {L("h"), 3}}, {{LS("x", 1), 4}}, 4),
       [](BufferShape& s) { return s.normalize(); }, "[] | [] | [] | [h=6] | [x_1=4](4)"},
      {buffer({}, {}, {}, {{LS("x", 4), 2}}, {{LS("x", 1), 4}}, 4), [](BufferShape& s) { return s.normalize(); },
       "[] | [] | [] | [] | [x_1=8](4)"},
      {buffer({}, {}, {}, {{LS("x", 4), 2}}, {{LS("x", 1), 3}}, 4), [](BufferShape& s) { return s.normalize(); },
       "[] | [] | [] | [x_4=2] | [x_1=3](4)"},
      // Equal label strides walk the same positions of their label: neither part merges them.
      {buffer({}, {}, {{LS("p", 2), 2}, {LS("p", 2), 0}}, {{LS("x", 1), 2}, {LS("x", 1), 2}}, {{LS("w", 1), 4}}, 4),
       [](BufferShape& s) { return s.normalize(); }, "[] | [] | [p_2=2, p_2=0] | [x_1=2, x_1=2] | [w_1=4](4)"},
      {buffer({}, {}, {}, {{LS("x", 1), 2}}, {{LS("x", 1), 4}}, 4), [](BufferShape& s) { return s.normalize(); },
       "[] | [] | [] | [x_1=2] | [x_1=4](4)"},
      {buffer({}, {}, {}, {{L("h"), 2}, {None(), 2}, {None(), 3}}, {{None(), 4}}, 4),
       [](BufferShape& s) { return s.normalize(); }, "[] | [] | [] | [h=2] | [None=24](4)"},
      {buffer({}, {}, {}, {}, {}, 0), [](BufferShape& s) { return s.normalize(); },
       "error: the buffer shape [] | [] | [] | [] | [](0) has no tail alignment (0)"},
  };
  // The fitting rows move outer tail axes in-slice only when the tail is unpadded: with alignment
  // 4, c=4 suffices and a and b move, but 24 is no multiple of 5 and stays. In the same way x_4=2
  // joins x_1=4 into x_1=8, while a padded x_1=3 cannot join, since the gap would break the run.
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.shape, c.rewrite), c.outcome) << text(c.shape);
  // collapsed_tail hands back the changed shape instead of rewriting in place, with the same
  // outcome as the collapse_tail row.
  EXPECT_EQ(text(buffer({}, {}, {}, {}, {{L("w"), 3}, {L("x"), 5}}, 4).collapsed_tail().value()),
            "[] | [] | [] | [] | [None=16](4)");
  // Doubling 2^64 - 1 overflows, and this comes back as an error instead of wrapping around.
  EXPECT_EQ(result_text(buffer({}, {}, {}, {}, {{L("w"), ~uint64_t{0}}}, 4).scale_up_tail(2)),
            "error: scaling up the tail of the buffer shape [] | [] | [] | [] | [w=18446744073709551615](4) by 2 "
            "exceeds 64 bits");
}

TEST(BufferShapes, TailFittedToTheSramAccessWidth) {
  npu_config::Config config;
  // An access of 32 bytes holds 32 / 4 = 8 f32 elements, the alignment both shapes are tried
  // against.
  config.sram_access_width = 32;
  config.size_sram_slice_address_space = 4096;
  const npu_config::testing::ScopedConfigOverride override(config);
  // Eight f32 elements per access: the alignment follows when the SRAM layout stays the same.
  BufferShape whole = buffer({}, {}, {}, {{L("h"), 2}}, {{L("w"), 8}}, 4);
  // The tail of 8 is full at alignment 4 and at alignment 8. The stride of h stays 8, so the new
  // alignment is taken.
  ASSERT_TRUE(whole.fit_tail_to_element_type(ElementType(ElementKind::Float32)));
  EXPECT_EQ(text(whole), "[] | [] | [] | [h=2] | [w=8](8)");
  BufferShape padded = buffer({}, {}, {}, {{L("h"), 2}}, {{L("w"), 3}}, 4);
  // The tail of 3 is padded to 4 now and would be padded to 8, moving h from stride 4 to stride 8.
  // The rewrite succeeds but keeps the alignment 4.
  ASSERT_TRUE(padded.fit_tail_to_element_type(ElementType(ElementKind::Float32)));
  EXPECT_EQ(text(padded), "[] | [] | [] | [h=2] | [w=3](4)");
}

// --- strided buffers and projections ------------------------------------------------------------------

TEST(BufferStridedShapes, OffsetAndExtent) {
  // The base of the in-slice part, here 5, is where the offset of the whole buffer is kept.
  BufferStridedShape shape{{}, {}, {}, part({{L("h"), 3, 4}}, 5), part({{L("w"), 4, 1}}), 4};
  EXPECT_EQ(shape.offset(), 5u);
  // The volume is the extent from position 0, not the element count of 12: the last element lies
  // at 5 + 2 * 4 + 3 * 1 = 16, so 17 positions are spanned.
  EXPECT_EQ(shape.volume().value(), 17u);
  // 17 elements of 4 bits are 68 bits, rounded up to 9 bytes. i9 counts 2 bytes per element here,
  // where the same call on BufferShape panics.
  EXPECT_EQ(shape.size_in_bytes(ElementKind::RawInt4).value(), 9u);
  EXPECT_EQ(shape.size_in_bytes(ElementKind::RawInt9).value(), 34u);
  // The offset is returned beside the sizes and strides, so a caller that takes just the form
  // loses the position.
  const auto [form, offset] = shape.to_shape_with_stride();
  EXPECT_EQ(fmt::format("{:?}", form), "ShapeWithStride { shape: [3, 4], stride: [4, 1] }");
  EXPECT_EQ(offset, 5u);
  shape.set_offset(7);
  EXPECT_EQ(shape.offset(), 7u);
  // The flat list starts at base 0 even though the offset is 7. Code that needs the real position
  // has to read offset() as well.
  EXPECT_EQ(text(shape.to_strided_axes()), "0:[h=3:4, w=4:1]");
  // An empty axis spans nothing.
  shape.tail_shape.axes[0].size = 0;
  // The extent drops to 0 in spite of the offset 7: without elements there is no last position to
  // reach.
  EXPECT_EQ(shape.volume().value(), 0u);

  // Strides are stored signed. The unsigned view has no error result and panics on a negative one.
  shape.tail_shape.axes[0].stride = -1;
  EXPECT_THAT(panic_message([&] { (void)shape.unsigned_strides(); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));
  // Reading the offset asserts that the chip part has no base of its own, so an offset put there
  // panics instead of being added in.
  shape.chip_shape.base = 3;
  EXPECT_THAT(panic_message([&] { (void)shape.offset(); }), ::testing::StartsWith("assertion `left == right` failed"));
  // Bases are signed, and 2^63 is the first value past their range.
  EXPECT_THAT(panic_message([&] { shape.set_offset(uint64_t{1} << 63); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));
}

TEST(ProjectionShapes, BufferTheyLieIn) {
  // The strides leave gaps: p steps by 16 although a slice holds just 3 * 4 = 12 elements. The
  // dense strides further down differ for this reason.
  ProjectionShape projection{part({{L("a"), 2, 64}}), {}, part({{L("p"), 4, 16}}), part({{L("c"), 3, 4}}),
                             part({{L("w"), 3, 1}}),  4};
  // The sizes, tags and alignment survive the conversion, the strides do not.
  EXPECT_EQ(text(projection.to_buffer_shape()), "[a=2] | [] | [p=4] | [c=3] | [w=3](4)");
  // The last tail size is padded from 3 to 4, while the outer sizes stay as written.
  EXPECT_THAT(projection.buffer_sizes().value(), ::testing::ElementsAre(2, 4, 3, 4));
  // The chip axis is left out: 4 * 3 * 4 = 48.
  EXPECT_EQ(projection.volume_per_chip().value(), 48u);
  EXPECT_EQ(projection.ndim(), 4u);
  // Strides are rebuilt from the padded sizes: 1, then 4, then 3 * 4 = 12, then 4 * 12 = 48. The
  // projection's own strides 64 and 16 play no part.
  EXPECT_THAT(projection.dense_shape_with_stride().value().first.stride, ::testing::ElementsAre(48, 12, 4, 1));
  EXPECT_EQ(text(TaggedShape{projection.tagged_axes()}), "[a=2, p=4, c=3, w=3]");
  // Without alignment the tail counts as 3, so the chip volume is 4 * 3 * 3 = 36. buffer_sizes
  // needs an alignment and returns an error instead.
  projection.tail_shape_alignment = 0;
  EXPECT_EQ(projection.volume_per_chip().value(), 36u);
  EXPECT_EQ("error: " + projection.buffer_sizes().error().message(),
            "error: the projection 0:[a=2:64] | 0:[] | 0:[p=4:16] | 0:[c=3:4] | 0:[w=3:1](0) has no tail alignment "
            "(0)");
}

TEST(ProjectionShapes, Queries) {
  // The label h occurs twice so that the lookup has to choose.
  const ProjectionShape projection{{}, {}, part({{LS("C", 16), 4, 16}}), part({{L("h"), 3, 4}, {L("h"), 2, 1}}), {}, 0};
  // The first match wins, counted across the parts: C_16 is position 0 and the outer h is position
  // 1.
  EXPECT_EQ(projection.position_of(L("h")), 1u);
  EXPECT_EQ(projection.position_of(L("w")), std::nullopt);
  // The argument is the tag of the inner axis. The partitioning axis is found by the shared label
  // C, although its own label stride is 16.
  EXPECT_EQ(text(*projection.partitioning_axis_for(LS("C", 1)).value()), "C_16=4:16");
  EXPECT_EQ(projection.partitioning_axis_for(LS("C", 2)).error().message(),
            "inner axis tag should have stride 1(tag: C_2)");
  EXPECT_EQ(projection.partitioning_axis_for(LS("D", 1)).error().message(),
            "shape should have outer axis at partitioning position (shape: 0:[] | 0:[] | 0:[C_16=4:16] | 0:[h=3:4, "
            "h=2:1] | 0:[](0))");
  // A tag without a label stride is a caller error and panics, while a stride other than 1 or an
  // unknown label gives an error result.
  EXPECT_EQ(panic_message([&] { (void)projection.partitioning_axis_for(L("C")); }),
            "called `Option::unwrap()` on a `None` value");
  // The outermost axis is the first in the part, so the h of stride 4 is returned and not the
  // inner one.
  EXPECT_EQ(text(*projection.outer_in_slice_axis().value()), "h=3:4");
  EXPECT_EQ(ProjectionShape{}.outer_in_slice_axis().error().message(),
            "in-slice shape should have at least one axis (shape: 0:[] | 0:[] | 0:[] | 0:[] | 0:[](0))");
}

TEST(ProjectionShapes, SlidingWindowSplit) {
  ProjectionShape projection{{}, {}, {}, part({{L("H"), 10, 8}, {None(), 6, 1}}), {}, 0};
  // A window of 3 over 10 elements has 10 - 3 + 1 = 8 starting positions, giving H/f=8 and H/w=3.
  // Both keep the stride 8 of the axis, which is also the returned value.
  EXPECT_EQ(projection.split_window(0, 3).value(), 8);
  // The first split added an axis, so the unlabelled one is now at position 2. It splits into 6 -
  // 2 + 1 = 5 positions and a window of 2, and both halves stay unlabelled.
  EXPECT_EQ(projection.split_window(2, 2).value(), 1);
  EXPECT_EQ(text(projection.in_slice_shape), "0:[H/f=8:8, H/w=3:8, None=5:1, None=2:1]");
  // Position 0 now names the half H/f of size 8, so a window of 9 no longer fits.
  EXPECT_EQ(projection.split_window(0, 9).error().message(), "window 9 is larger than the axis H/f=8:8");
  // Two splits left four axes, so position 4 is past the end and panics, unlike a window that is
  // too large.
  EXPECT_EQ(panic_message([&] { (void)projection.split_window(4, 1); }), "called `Option::unwrap()` on a `None` value");
}

TEST(ProjectionShapes, LogicalAndCommonAxes) {
  const auto in_slice_and_tail = [](std::vector<StridedAxis> in_slice, std::vector<StridedAxis> tail) {
    return ProjectionShape{{}, {}, {}, part(std::move(in_slice)), part(std::move(tail)), 0};
  };
  const ProjectionShape wide = in_slice_and_tail({{LS("C", 1), 64, 7}}, {{LS("W", 1), 7, 1}});
  const ProjectionShape narrow = in_slice_and_tail({{LS("C", 1), 32, 7}}, {{LS("W", 1), 7, 1}});
  // The sizes 64 and 32 of C share the inner 32 elements, and these become the common axis.
  EXPECT_EQ(text(TaggedShape{wide.common_axes(narrow).value()}), "[C_1=32, W_1=7]");
  const ProjectionShape other = in_slice_and_tail({{LS("C", 1), 32, 7}}, {{LS("H", 1), 7, 1}});
  // One axis without a counterpart fails the whole call. The matching C axes are not returned as a
  // partial result.
  EXPECT_EQ(wide.common_axes(other).error().message(),
            "invalid axis match between 0:[] | 0:[] | 0:[] | 0:[C_1=64:7] | 0:[W_1=7:1](0) and 0:[] | 0:[] | 0:[] | "
            "0:[C_1=32:7] | 0:[H_1=7:1](0)");
  // The halves of a split axis merge; groups go outermost first, unlabelled axes last.
  const ProjectionShape split =
      in_slice_and_tail({{None(), 3, 100}, {L("H/o"), 2, 12}, {L("W"), 4, 3}}, {{L("H/i"), 6, 1}});
  // H/o=2 and H/i=6 lie in different parts and still join to H=12. W comes before H although H/o
  // has the larger stride 12, which fits an order by innermost pieces, 3 against 1. The unlabelled
  // axis goes last despite its stride 100.
  EXPECT_EQ(text(TaggedShape{split.logical_axes()}), "[W=4, H=12, None=3]");
}

TEST(ProjectionShapes, FromBufferShapes) {
  const BufferShape shape = buffer({}, {}, {}, {{LS("H", 1), 6}}, {{LS("C", 4), 2}, {LS("C", 1), 4}}, 0);
  // The tail holds 2 * 4 = 8 elements, so H steps by 8. Axes keep the part they came from.
  EXPECT_EQ(result_text(ProjectionShape::from_buffer_shape(shape)),
            "0:[] | 0:[] | 0:[] | 0:[H_1=6:8] | 0:[C_4=2:4, C_1=4:1](0)");
  // An axis without a label cannot be placed in a logical tensor, so the conversion is refused.
  EXPECT_EQ(result_text(ProjectionShape::from_buffer_shape(buffer({}, {}, {}, {{None(), 2}}, {}, 0))),
            "error: the buffer shape [] | [] | [] | [None=2] | [](0) has the unlabelled axis None=2: no logical "
            "tensor");
}

TEST(ProjectionShapes, UnitAxesIsolated) {
  ProjectionShape projection{{}, {}, {}, part({{LS("C", 1), 64, 1}}), part({{LS("W", 1), 8, 64}}), 0};
  // The copy shows that the next two calls change nothing: the first names no axis, and the second
  // names W_1=8, which already stands alone.
  const ProjectionShape before = projection;
  ASSERT_TRUE(projection.isolate_unit_axes({}));
  ASSERT_TRUE(projection.isolate_unit_axes(std::vector<TaggedAxis>{{LS("W", 1), 8}}));
  EXPECT_EQ(projection, before);
  // C_1=64 is cut around the wanted piece: C_1=8 below stride 8, C_8=4 itself, and C_32=2 for the
  // rest, since 8 * 4 * 2 = 64. The buffer strides become 1, 8 and 32.
  ASSERT_TRUE(projection.isolate_unit_axes(std::vector<TaggedAxis>{{LS("C", 8), 4}}));
  EXPECT_EQ(text(projection.in_slice_shape), "0:[C_32=2:32, C_8=4:8, C_1=8:1]");
  // A plain label does not say where in the axis the piece starts, so a label stride is required.
  EXPECT_EQ(projection.isolate_unit_axes(std::vector<TaggedAxis>{{L("C"), 4}}).error().message(),
            "unit_axis should be LabelStride");
}

TEST(ProjectionShapes, ProjectionOntoAnOriginalShape) {
  // The strides of 9 are placeholders that the projection has to overwrite.
  ProjectionShape projection{{}, {}, {}, part({{Broadcast(), 4, 9}}), part({{LS("x", 1), 3, 9}}), 0};
  // x_1 takes the stride 5 of its counterpart. The Broadcast axis has none and gets stride 0, so
  // its 4 steps stay on one element. The extra y_1 of size 1 in the target is accepted without a
  // match.
  ASSERT_TRUE(projection.project_onto(StridedShape{{{LS("x", 1), 3, 5}, {LS("y", 1), 1, 7}}, 0}));
  EXPECT_EQ(text(projection.in_slice_shape), "0:[Broadcast=4:0]");
  EXPECT_EQ(text(projection.tail_shape), "0:[x_1=3:5]");
}

TEST(ProjectionShapes, AxesMatchedOneToOne) {
  const ProjectionShape first{{}, {}, {}, part({{L("C"), 4, 8}}), part({{L("H"), 8, 1}}), 0};
  const ProjectionShape second{{}, {}, {}, part({{L("C"), 6, 8}}), part({{L("H"), 8, 1}}), 0};
  const auto listed = [](const base::Result<Axes, base::Report>& axes) {
    return axes ? text(TaggedShape{*axes}) : "error: " + axes.error().message();
  };
  // The two axis lists are passed apart from the shapes, so a case can differ from what the shapes
  // hold.
  const auto matched = [&](Axes a, Axes b) { return listed(match_projection_axes(first, second, a, b)); };
  // The three failing cases share this text because the error quotes the two projections and not
  // the lists that disagreed.
  const std::string mismatch =
      "error: invalid axis match between 0:[] | 0:[] | 0:[] | 0:[C=4:8] | 0:[H=8:1](0) and 0:[] | 0:[] | 0:[] | "
      "0:[C=6:8] | 0:[H=8:1](0)";
  // Pairs are compared by tag and not by size: C=4 matches C=6, and the result carries the axes of
  // the first list.
  EXPECT_EQ(matched({{L("C"), 4}, {L("H"), 8}}, {{L("C"), 6}, {L("H"), 8}}), "[C=4, H=8]");
  EXPECT_EQ(matched({}, {}), "[]");
  // Matching goes by position, so the same axes in another order are a mismatch.
  EXPECT_EQ(matched({{L("C"), 4}, {L("H"), 8}}, {{L("H"), 8}, {L("C"), 6}}), mismatch);
  // The lists must be of equal length, and a missing partner is not skipped.
  EXPECT_EQ(matched({{L("C"), 4}, {L("H"), 8}}, {{L("C"), 6}}), mismatch);
  // The tags must be equal in full: C does not match C_1.
  EXPECT_EQ(matched({{L("C"), 4}}, {{LS("C", 1), 4}}), mismatch);
  const BufferStridedShape strided{{}, {}, {}, part({{L("C"), 4, 8}}, 2), {}, 0};
  // The function also takes strided buffers and then quotes them in their multi-line text, so only
  // the start of the message is compared.
  EXPECT_THAT(listed(match_projection_axes(strided, strided, {{L("C"), 4}}, {})),
              ::testing::StartsWith("error: invalid axis match between BufferStridedShape\n"));
}

}  // namespace
}  // namespace npu_ir_common
