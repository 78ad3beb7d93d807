// Access records of multi-shape axes and the list operations of stream packing.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/access/multi/access_info.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/multi_shape_builders.h"

namespace npu_ir_common {
namespace {

using namespace multi_test;
using namespace tag_test;
using base::testing::panic_message;

// label, ~dummy label, # for a tile, then "s<stride> o<offset> <lpad>+<valid>+<rpad> x<class stride>".
std::string brief(const AccessInfo& info) {
  std::string text = info.orig_axis ? std::string(info.orig_axis->text()) : "-";
  if (info.named_dummy_axis) text += fmt::format("~{}", info.named_dummy_axis->text());
  if (info.is_tile) text += "#";
  if (info.sparse_axis) text += fmt::format("${}", *info.sparse_axis);
  return text + fmt::format(" s{} o{} {}+{}+{} x{}", info.stride, info.offset, info.lpad, info.valid_size, info.rpad,
                            info.axis_class_stride);
}

std::string brief(const AccessInfoList& list) {
  std::vector<std::string> parts;
  for (const AccessInfo& info : list.infos) parts.push_back(brief(info));
  return fmt::format("{} @{}", fmt::join(parts, " | "), list.base_offset);
}

MultiShapeAxis plain(MultiShapeAxisKind kind, AxisTag tag, uint64_t size, uint64_t offset = 0) {
  return PlainAxis{std::move(kind), OffsetAxis{std::move(tag), offset, size}, {}};
}

std::string pushed(const MultiShapeAxis& axis, AccessInfoContext context, const Packing* packing = nullptr) {
  context.packing = packing;
  AccessInfoList list;
  const auto result = context.push_axis(axis, list);
  if (!result) return "error: " + result.error().message();
  return brief(list);
}

TEST(AccessInfoPush, FlattensEachKindOfAxis) {
  const AccessInfoContext ram{.stride_multiplier = 2, .lpad = 1, .rpad = 2, .axis_class_stride = 3};
  AccessInfoContext stream = ram;
  stream.is_stream = true;
  struct Case {
    MultiShapeAxis axis;
    AccessInfoContext context;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {plain(OrigKind{}, LS("h", 4), 5, 1), ram, "h s8 o1 1+5+2 x3 @0"},
      {plain(TileKind{}, Sparse("k", 9, 1, "t", 1), 4), ram, "-#$k s2 o0 1+4+2 x3 @0"},
      {plain(OrigKind{}, Sparse("k", 9, 2, "h", 1), 4), ram, "h$k/2 s2 o0 1+4+2 x3 @0"},
      // A pack alias named dummy..., and one whose 4-byte label is not.
      {plain(PackAliasKind{1}, LS("dummy", 1), 6), ram, "-~dummy s2 o0 1+6+2 x3 @0"},
      {plain(PackAliasKind{1}, LS("dumm", 1), 6), ram, "dumm s2 o0 1+6+2 x3 @0"},
      // The packs of several axes: the ram descends, the stream keeps the composed level only.
      {P(0, {A("h", 3), A("w", 4)}, 0), ram, "w s2 o0 0+4+0 x3 | h s2 o0 0+3+0 x12 | [h,w] s2 o0 1+13+2 x3 @0"},
      {P(2, {A("h", 3), A("w", 4)}, 1), stream, "[h,w] s2 o0 3+15+3 x3 @6"},
      // A pack of one axis hands its padding to the axis.
      {P(2, {A("h", 3, 1)}, 1), ram, "h s2 o1 3+3+3 x3 @6"},
      // Packs of packs only are one level without a label.
      {P(1, {P(0, {}, 3), P(0, {}, 1)}, 0), ram, "- s2 o0 2+1+2 x3 @3"},
      {P(0, {}, 0), stream, "- s2 o0 1+1+2 x3 @0"},
      // Windows step by their strides; a window that is a pack starts from its own padding.
      {U({A("a", 2), P(1, {A("b", 4)}, 0)}, {4, 1}), ram, "a s2 o0 0+2+2 x12 | b s2 o0 2+4+2 x3 @3"},
      {U({A("a", 2), A("b", 4)}, {4, 1}), stream, "error: is_stream (true) != false (false)"},
      {SymbolicAxis{OrigKind{}, SymOffsetAxis{LS("h", 1), sym_test::C(0), sym_test::V("n")}, {}}, ram,
       "error: SymExpr is not a constant"},
      {SymbolicAxis{OrigKind{}, SymOffsetAxis{LS("h", 1), sym_test::C(1), sym_test::C(5)}, {}}, ram,
       "h s2 o1 1+5+2 x3 @0"},
      {plain(OrigKind{}, L("h"), 5), ram, "h s2 o0 1+5+2 x3 @0"},
      {plain(OrigKind{}, None(), 5), ram, "error: the axis None=5 of an access carries no label"},
      {plain(OrigKind{}, LS("h", uint64_t{1} << 40), 5), AccessInfoContext{.stride_multiplier = uint64_t{1} << 30},
       "error: an access's stride 1099511627776 * "
       "1073741824 overflows"},
  };
  for (const Case& c : cases) EXPECT_EQ(pushed(c.axis, c.context), c.expected) << fmt::format("{}", c.axis);
}

TEST(AccessInfoPush, PackAliasContinuesTheOffsetOfItsGroup) {
  // The group h_2 of 6 positions starting at 3 is filed under h_2; an alias of label stride 1
  // over 12 positions covers it and continues its offset in its own steps: 3 * 2 / 1.
  Packing packing;
  packing.map.insert_or_assign(LS("h", 2), plain(OrigKind{}, LS("h", 2), 6, 3));
  const AccessInfoContext ram;
  EXPECT_EQ(pushed(plain(PackAliasKind{2}, LS("h", 1), 12, 1), ram, &packing), "h s1 o7 0+12+0 x1 @0");
  // An alias too short to cover the group, or filed under another stride, keeps its offset.
  EXPECT_EQ(pushed(plain(PackAliasKind{2}, LS("h", 1), 11, 1), ram, &packing), "h s1 o1 0+11+0 x1 @0");
  EXPECT_EQ(pushed(plain(PackAliasKind{4}, LS("h", 1), 12, 1), ram, &packing), "h s1 o1 0+12+0 x1 @0");
}

TEST(AccessInfoPush, RendersInTheRecordDebugForm) {
  AccessInfo info;
  info.orig_axis = AxisTagLabel::shared("h");
  info.stride = 2;
  info.axis_class = AxisClass::InSlice;
  EXPECT_EQ(fmt::format("{:?}", base::dbg(info)),
            "AccessInfo { orig_axis: Some(AxisTagLabel { inner: \"h\" }), named_dummy_axis: None, is_tile: false, "
            "stride: 2, offset: 0, lpad: 0, valid_size: 0, rpad: 0, axis_class_stride: 0, axis_class: InSlice, "
            "sparse_axis: None }");
}

AccessInfo level(std::optional<std::string> label, uint64_t stride, uint64_t offset, uint64_t valid_size,
                 uint64_t rpad = 0, uint64_t axis_class_stride = 1) {
  AccessInfo info;
  if (label) info.orig_axis = AxisTagLabel::owned(*label);
  info.stride = stride;
  info.offset = offset;
  info.valid_size = valid_size;
  info.rpad = rpad;
  info.axis_class_stride = axis_class_stride;
  info.axis_class = AxisClass::InSlice;
  return info;
}

AccessInfoList list_of(std::vector<AccessInfo> infos) { return AccessInfoList{std::move(infos), 0}; }

TEST(AccessInfoLists, SplitCutsTheHostOfALongerStride) {
  AccessInfoList ram = list_of({level("h", 1, 5, 16, 0, 2)});
  const AccessInfoList stream = list_of({level("h", 4, 1, 2), level("h", 4, 0, 1), level("w", 2, 0, 3)});
  ASSERT_TRUE(ram.split_by(stream).has_value());
  // The second stride-4 record finds the split level; w has no host.
  EXPECT_EQ(brief(ram), "h s4 o1 0+4+0 x8 | h s1 o1 0+3+0 x2 @0");

  // The outer level keeps the padding beyond the valid part: 2 + 5 + 3 positions by 4.
  AccessInfoList padded = list_of({level("h", 1, 0, 5, 3)});
  padded.infos[0].lpad = 2;
  ASSERT_TRUE(padded.split_by(list_of({level("h", 4, 0, 1)})).has_value());
  EXPECT_EQ(brief(padded), "h s4 o0 0+2+1 x4 | h s1 o0 0+4+0 x1 @0");

  // A stride the host's reach does not pass, or does not divide, splits nothing.
  AccessInfoList short_host = list_of({level("h", 2, 0, 2)});
  ASSERT_TRUE(short_host.split_by(list_of({level("h", 4, 0, 1), level("h", 3, 0, 1)})).has_value());
  EXPECT_EQ(brief(short_host), "h s2 o0 0+2+0 x1 @0");

  AccessInfoList zero = list_of({level("h", 0, 0, 2)});
  EXPECT_EQ(zero.split_by(list_of({level("h", 4, 0, 1)})).error().message(),
            "the stride of an access is 0: AccessInfo { orig_axis: Some(AxisTagLabel { inner: \"h\" }), "
            "named_dummy_axis: None, is_tile: false, stride: 0, offset: 0, lpad: 0, valid_size: 2, rpad: 0, "
            "axis_class_stride: 1, axis_class: InSlice, sparse_axis: None }");
}

TEST(AccessInfoLists, ContainmentAndTrim) {
  const AccessInfoList ram = list_of({level("h", 1, 2, 4, 2, 8), level("w", 1, 0, 8)});
  const AccessInfoList into_padding = list_of({level("h", 1, 3, 4), level("c", 1, 50, 1)});
  EXPECT_TRUE(AccessInfoList::check_contains(ram, into_padding, true).has_value());
  const auto refused = AccessInfoList::check_contains(ram, into_padding, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "info: AccessInfo { orig_axis: Some(AxisTagLabel { inner: \"h\" }), named_dummy_axis: None, is_tile: "
            "false, stride: 1, offset: 2, lpad: 0, valid_size: 4, rpad: 2, axis_class_stride: 8, axis_class: "
            "InSlice, sparse_axis: None },\nother_info: AccessInfo { orig_axis: Some(AxisTagLabel { inner: \"h\" "
            "}), named_dummy_axis: None, is_tile: false, stride: 1, offset: 3, lpad: 0, valid_size: 4, rpad: 0, "
            "axis_class_stride: 1, axis_class: InSlice, sparse_axis: None }\ninfo.offset(2) <= "
            "other_info.offset(3) && other_info.offset(3) + other_info.valid_size(4) <= info.offset(2) + "
            "info_size(4)");
  EXPECT_TRUE(AccessInfoList::check_contains(list_of({}), into_padding, false).has_value());

  AccessInfoList trimmed = ram;
  trimmed.base_offset = 1;
  ASSERT_TRUE(trimmed.trim_to(list_of({level("h", 1, 3, 2), level("w", 2, 4, 1)})).has_value());
  EXPECT_EQ(brief(trimmed), "h s1 o3 0+3+2 x8 | w s1 o0 0+8+0 x1 @9");
  AccessInfoList before = ram;
  EXPECT_EQ(before.trim_to(list_of({level("h", 1, 1, 2)})).error().message(), "info.offset(2) <= other_info.offset(1)");
  // A write may start in the right padding; the ram level then has no valid position left.
  AccessInfoList past = ram;
  EXPECT_EQ(past.trim_to(list_of({level("h", 1, 7, 1)})).error().message().substr(0, 52),
            "the stream starts at 7, past the 4 valid positions f");
}

TEST(AccessInfoLists, TakeMatchingRemovesTheLevelAndTheUnitLevelsItCovers) {
  // Outer unit levels of padded extents 2 and 3 (1 + 2 of padding), then h.
  AccessInfoList ram = list_of(
      {level("c", 1, 0, 1, 1), level(std::nullopt, 1, 0, 1, 2), level("h", 2, 0, 4, 0, 5), level("h", 1, 0, 2)});
  AccessInfoList all = ram;
  EXPECT_EQ(all.take_matching(AxisTagLabel::shared("h"), 2, 24).value(), std::optional<uint64_t>(5));
  EXPECT_EQ(brief(all), "h s1 o0 0+2+0 x1 @0");
  // 4 * 3 steps over the padded level of 3 but not that of 2.
  AccessInfoList some = ram;
  EXPECT_EQ(some.take_matching(AxisTagLabel::shared("h"), 2, 12).value(), std::optional<uint64_t>(5));
  EXPECT_EQ(brief(some), "c s1 o0 0+1+1 x1 | h s1 o0 0+2+0 x1 @0");
  AccessInfoList none = ram;
  EXPECT_EQ(none.take_matching(AxisTagLabel::shared("h"), 3, 24).value(), std::nullopt);
  EXPECT_EQ(none, ram);
  AccessInfoList empty = list_of({level("c", 1, 0, 1), level("h", 1, 0, 0)});
  EXPECT_FALSE(empty.take_matching(AxisTagLabel::shared("h"), 1, 4).has_value());
}

TEST(AccessInfoLists, FindDummyPlacesTheLevelInAHostsPadding) {
  AccessInfo named = level(std::nullopt, 1, 0, 2, 6, 4);
  named.named_dummy_axis = AxisTagLabel::shared("dummy_a");
  const AccessInfoList ram = list_of({level("h", 1, 0, 4, 4, 2), named, level("w", 1, 0, 3, 0, 1)});
  struct Case {
    uint64_t extent;
    uint64_t memory_stride;
    std::optional<AxisTagLabel> label;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Memory stride 1: the first candidate (h, whose 4 + 4 positions hold 2 * 4). Its padding
      // holds one repeat (8 / 4 - 1), so no level is inserted.
      {2, 1, std::nullopt, "8: h s1 o0 0+4+0 x2 | -~dummy_a s1 o0 0+2+6 x4 | w s1 o0 0+3+0 x1 @0"},
      // The named host first; its padding holds 3 more repeats of 2: a level of 4 / 2 = 2 repeats.
      {2, 1, AxisTagLabel::shared("dummy_a"),
       "8: h s1 o0 0+4+4 x2 | -~dummy_a s1 o0 0+1+1 x16 | -~dummy_a s1 o0 0+2+0 x4 | w s1 o0 0+3+0 x1 @0"},
      // Another memory stride: the host whose repeats are nearest to the extent (dummy_a: 3).
      {4, 2, std::nullopt, "8: h s1 o0 0+4+4 x2 | -~dummy_a s1 o0 0+2+0 x4 | w s1 o0 0+3+0 x1 @0"},
      {5, 1, std::nullopt, "error: failed to find dummy(5)"},
      {0, 1, std::nullopt, "error: a dummy access of extent 0"},
  };
  for (const Case& c : cases) {
    AccessInfoList list = ram;
    const auto found = list.find_dummy(c.extent, c.memory_stride, 1, std::nullopt, c.label);
    EXPECT_EQ(found ? fmt::format("{}: {}", *found, brief(list)) : "error: " + found.error().message(), c.expected)
        << c.extent << " " << c.memory_stride;
  }
  // The class and the threshold side narrow the hosts.
  AccessInfoList list = ram;
  EXPECT_EQ(list.find_dummy(2, 1, 1, AxisClass::Chip, std::nullopt).error().message(), "failed to find dummy(2)");
  EXPECT_EQ(list.find_dummy(2, 0, 1, std::nullopt, std::nullopt).error().message(), "failed to find dummy(2)");
}

TEST(AccessInfoLists, FindTileDividesTheBestHost) {
  const auto tile = [](std::optional<std::string> label, uint64_t valid_size, uint64_t rpad, uint64_t stride) {
    AccessInfo info = level(std::move(label), 1, 0, valid_size, rpad, stride);
    info.is_tile = true;
    return info;
  };
  const AccessInfoList ram = list_of(
      {tile(std::nullopt, 8, 0, 3), tile("t", 8, 0, 5), tile(std::nullopt, 2, 0, 7), level("h", 1, 0, 2, 0, 1)});
  struct Case {
    uint64_t size;
    uint64_t memory_stride;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // An exact fit first.
      {2, 1, "7: -# s1 o0 0+8+0 x3 | t# s1 o0 0+8+0 x5 | -# s1 o0 0+1+0 x7 | h s1 o0 0+2+0 x1 @0"},
      // Then the nearest larger host, the labelled one first: 8 / 4 = 2 repeats.
      {4, 1, "5: -# s1 o0 0+8+0 x3 | t# s1 o0 0+2+0 x20 | -# s1 o0 0+2+0 x7 | h s1 o0 0+2+0 x1 @0"},
      {4, 3, "10: -# s1 o0 0+8+0 x3 | t# s1 o0 0+2+0 x5 | -# s1 o0 0+2+0 x7 | h s1 o0 0+2+0 x1 @0"},
      {16, 1, "none"},
      {0, 1, "error: a tile access of size 0"},
  };
  for (const Case& c : cases) {
    AccessInfoList list = ram;
    const auto found = list.find_tile(c.size, c.memory_stride, 1, std::nullopt, AxisTagLabel::shared("t"));
    const std::string text = !found    ? "error: " + found.error().message()
                             : !*found ? "none"
                                       : fmt::format("{}: {}", **found, brief(list));
    EXPECT_EQ(text, c.expected) << c.size;
  }
}

// Records of hostile values (0, 1, 2^32, 2^63, 2^64 - 1, ...): every operation gives a value
// or an error, never a stop or a wrapped product (the sanitizer build catches the rest).
TEST(AccessInfoLists, HostileRecordsGiveValuesOrErrors) {
  std::mt19937_64 rng(4150);
  const std::vector<uint64_t> numbers = {0, 1, 2, 3, 4, 7, 16, uint64_t{1} << 32, uint64_t{1} << 63, UINT64_MAX};
  const auto number = [&] { return numbers[rng() % numbers.size()]; };
  const auto label = [&]() -> std::optional<AxisTagLabel> {
    switch (rng() % 3) {
      case 0: return std::nullopt;
      case 1: return AxisTagLabel::shared("h");
      default: return AxisTagLabel::shared("w");
    }
  };
  const auto random_list = [&] {
    AccessInfoList list;
    list.base_offset = number();
    for (uint64_t n = rng() % 5; n > 0; --n) {
      AccessInfo info;
      info.orig_axis = label();
      info.named_dummy_axis = label();
      info.is_tile = rng() % 2 == 0;
      info.stride = number();
      info.offset = number();
      info.lpad = number();
      info.valid_size = number();
      info.rpad = number();
      info.axis_class_stride = number();
      list.infos.push_back(std::move(info));
    }
    return list;
  };
  for (int round = 0; round < 2000; ++round) {
    AccessInfoList ram = random_list();
    AccessInfoList stream = random_list();
    const std::string outcome = panic_message([&] {
      (void)ram.split_by(stream);
      (void)stream.split_by(ram);
      (void)AccessInfoList::check_contains(ram, stream, rng() % 2 == 0);
      (void)ram.trim_to(stream);
      (void)ram.take_matching(AxisTagLabel::shared("h"), number(), number());
      (void)ram.find_dummy(number(), number(), number(), std::nullopt, label());
      (void)ram.find_tile(number(), number(), number(), std::nullopt, AxisTagLabel::shared("w"));
    });
    ASSERT_EQ(outcome, "<no panic>") << round;
  }
}

}  // namespace
}  // namespace npu_ir_common
