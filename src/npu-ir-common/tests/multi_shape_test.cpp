// The multi-part shape: its stored and printed forms, equality, the measures, aliases and
// tagged forms of its axes, axis access and the packing table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/multi/multi_shape_list_rules.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/multi_shape_builders.h"
#include "npu-ir-common/tests/shape_test_support.h"

namespace npu_ir_common {
namespace {

using namespace multi_test;
using namespace tag_test;
using namespace sym_test;
using base::testing::panic_message;
using shape_test::read_outcome;

// Returns the read error as a value so that tests can compare its structure as well as its text.
// Malformed JSON is a mistake in the test itself and is reported through the expectation, together
// with the text.
template <class T>
base::Result<T, base::json::ReadError> read_shape_text(std::string_view text) {
  auto document = base::json::parse(text);
  EXPECT_TRUE(document) << text;
  return base::json::read<T>(document->root());
}

using shape_test::text;

std::string alias_text(const AliasList& list) {
  std::vector<std::string> texts;
  for (const AxisAlias& alias : list) {
    const std::string_view label = alias.is_marker() ? "-" : alias.label().text();
    texts.push_back(fmt::format("{}:{}", alias.side() == AliasSide::Outer ? "O" : "I", label));
  }
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

// A marker is an alias with a side but no label. It records that the side carries an unnamed
// alias.
AxisAlias OM() { return AxisAlias::marker(AliasSide::Outer); }
AxisAlias IM() { return AxisAlias::marker(AliasSide::Inner); }

// A plain axis {LabelStride {label, 1}, 0, size} in the stored form.
std::string axis_json(std::string_view label, uint64_t size) {
  // Doubled braces are literal braces to fmt; the two single pairs take the label and the size.
  return fmt::format(
      R"({{"Axis": {{"kind": "Orig", "axis": {{"tag": {{"LabelStride": {{"label": {{"inner": "{}"}}, "stride": 1}}}},
         "offset": 0, "size": {}}}, "aliases": []}}}})",
      label, size);
}

// Takes the inner axes as JSON already joined by commas. Since the result is itself the JSON of an
// axis, it can be passed back in to build deeper packs.
std::string pack_json(std::string_view axes) {
  return fmt::format(R"({{"Pack": {{"sub_shape": {{"lpad": 0, "axes": [{}], "rpad": 0}}, "aliases": []}}}})", axes);
}

// --- stored forms ---------------------------------------------------------------------------

TEST(MultiShapeJson, AxesReadWithFieldErrorTrees) {
  // A bare string is enough for a variant without content, here the kind "Orig" and the tag
  // "Broadcast".
  EXPECT_EQ(read_shape_text<MultiShapeAxis>(
                R"({"Axis": {"kind": "Orig", "axis": {"tag": "Broadcast", "offset": 0, "size": 4}, "aliases": []}})")
                .value(),
            MultiShapeAxis(PlainAxis{OrigKind{}, OffsetAxis{Broadcast(), 0, 4}, {}}));

  using namespace base::json::read_error;
  using base::json::ReadError;
  // Reading goes on after a bad field, so one result gathers the errors of the whole object.
  // PackAlias needs content and gets none, the offset -1 is below the range, and size and aliases
  // are absent. The errors of the inner axis object nest under "axis".
  const ReadError nested =
      read_shape_text<MultiShapeAxis>(R"({"Axis": {"kind": "PackAlias", "axis": {"tag": "None", "offset": -1}}})")
          .error();
  EXPECT_EQ(nested, ReadError(FieldErrors{{
                        {"kind", MissingVariantContent{}},
                        {"axis", FieldErrors{{{"offset", OutOfRange{}}, {"size", MissingMember{}}}}},
                        {"aliases", MissingMember{}},
                    }}));

  // The outcomes are fragments of the message. The overflow row packs 2^32 by 2^32 positions,
  // which is 2^64, one more than 64 bits can hold. The rows about windows are well-formed JSON
  // whose values do not make a usable axis.
  const struct {
    std::string json;
    std::string_view outcome;
  } failures[] = {
      // "Axis" is probed first: the valid "Pack" is never looked at.
      {R"({"Pack": {"sub_shape": {"lpad": 0, "axes": [], "rpad": 0}, "aliases": []}, "Axis": 5})",
       "error: invalid value (object expected)"},
      {R"("Pack")", "error: missing enum variant content"},
      {R"("Chip")", "error: unknown enum variant"},
      {R"({"Chip": 1})", "error: unknown enum variant"},
      {R"(null)", "error: invalid value (enum variant expected)"},
      {R"({"Axis": {"kind": {"PackAlias": {"packed_stride": 2.5}}, "axis": {"tag": "None", "offset": 0, "size": 1},
           "aliases": []}})",
       "error: field errors (kind: field errors (packed_stride: conversion not supported))"},
      {R"({"Axis": {"kind": "Orig", "axis": {"tag": "None", "offset": 0, "size": 1}, "aliases": ["Inner"]}})",
       "error: field errors (aliases: missing enum variant content)"},
      // Packed volumes beyond 64 bits, and windows that span nothing.
      {pack_json(axis_json("a", uint64_t{1} << 32) + "," + axis_json("b", uint64_t{1} << 32)),
       "is malformed: its measures exceed 64 bits"},
      {R"({"UnSlide": {"windows": {"axes": [{"Axis": {"kind": "Orig", "axis": {"tag": "None", "offset": 0,
           "size": 0}, "aliases": []}}], "window_strides": [1]}, "aliases": []}})",
       "is malformed: a window axis has volume 0"},
      {R"({"UnSlide": {"windows": {"axes": [], "window_strides": [1]}, "aliases": []}})",
       "is malformed: its window axes and window strides differ in number"},
      // Windows of two labels have no tag to stand for them.
      {fmt::format(R"({{"UnSlide": {{"windows": {{"axes": [{}, {}], "window_strides": [1, 3]}}, "aliases": []}}}})",
                   axis_json("a", 3), axis_json("b", 2)),
       "is malformed: its window tags do not merge"},
  };
  // A substring match suffices because some messages wrap the fragment in further text.
  for (const auto& f : failures)
    EXPECT_THAT(read_outcome<MultiShapeAxis>(f.json), ::testing::HasSubstr(f.outcome)) << f.json;

  // Aliases keep the order they are read in; an empty label is a marker.
  const MultiShapeAxis aliased = read_shape_text<MultiShapeAxis>(
                                     R"({"Axis": {"kind": {"Tile": null, "Orig": 1}, "axis": {"tag": "None",
                                         "offset": 0, "size": 1}, "aliases": [{"Inner": {"inner": "a"}},
                                         {"Outer": {"inner": ""}}]}})")
                                     .value();
  // The inner alias was read first and stays ahead of the outer one.
  EXPECT_EQ(alias_text(aliased.aliases()), "[I:a, O:-]");
  // The kind object names both Tile and Orig. Orig is taken although Tile comes first in the text,
  // and its content 1 is ignored.
  EXPECT_TRUE(std::get<PlainAxis>(aliased).kind == MultiShapeAxisKind(OrigKind{}));
}

TEST(MultiShapeJson, PackNestingIsBounded) {
  std::string nested = axis_json("a", 2);
  // The plain axis is already level one, so the loop starts at 1 and wraps it kMaxAxisNesting - 1
  // times. The result sits exactly on the limit and must read; one more pack must not.
  for (std::size_t depth = 1; depth < kMaxAxisNesting; ++depth) nested = pack_json(nested);
  EXPECT_TRUE(read_shape_text<MultiShapeAxis>(nested));
  // The error of the innermost axis, inside the field errors of every pack around it.
  EXPECT_THAT(read_outcome<MultiShapeAxis>(pack_json(nested)),
              ::testing::HasSubstr("(axes: multi-shape axes nest deeper than 16 levels)"));
}

TEST(MultiShapeJson, Shapes) {
  const std::string h = axis_json("h", 4);
  const std::string w = axis_json("w", 8);
  // Supplies an empty packing table and leaves the remaining members to the caller, so that a row
  // can spoil one member while the others stay valid.
  const auto shape_json = [](std::string_view shape, std::string_view rest) {
    return fmt::format(R"({{"shape": {}, "packing": {{"map": []}}, {}}})", shape, rest);
  };
  const std::string config = R"("tail_alignment": 8, "calculation_buffer_config": "NoConfig")";
  // Outcomes are the complete text, either the printed shape or the error. The first row also
  // shows that a class entry may hold more than two elements, the third being ignored, whereas an
  // entry with one element is refused.
  const struct {
    std::string json;
    std::string_view outcome;
  } cases[] = {
      {shape_json(fmt::format(R"([["InSlice", [{}], 7], ["Partitioning", []]])", h), config),
       "[ InSlice: [h_1=4] | Partitioning: [] ] (8)"},
      // A class listed twice keeps its first position and its last axes.
      {shape_json(fmt::format(R"([["InSlice", [{}]], ["Chip", []], [{{"InSlice": 0}}, [{}]]])", h, w), config),
       "[ InSlice: [w_1=8] | Chip: [] ] (8)"},
      {shape_json(R"([["InSlice"]])", config),
       "error: field errors (shape: invalid value (an array of length 2 expected))"},
      {shape_json("[]", R"("tail_alignment": 4.0, "calculation_buffer_config": {"TileAsStrideZero": null})"),
       "error: field errors (tail_alignment: conversion not supported)"},
      {shape_json("[]", R"("tail_alignment": -1, "calculation_buffer_config": "Tile")"),
       "error: field errors (tail_alignment: value is out of bounds, calculation_buffer_config: unknown enum "
       "variant)"},
      {shape_json("[]", R"("tail_alignment": "4", "calculation_buffer_config": 1)"),
       "error: field errors (tail_alignment: invalid value (unsigned integer expected), calculation_buffer_config: "
       "invalid value (enum variant expected))"},
      {R"({"shape": [], "packing": {"map": []}, "calculation_buffer_config": "NoConfig"})",
       "error: field errors (tail_alignment: missing field)"},
      {shape_json("[]", R"("tail_alignment": 2, "calculation_buffer_config": {"TileAsStrideZero": null})"),
       "[  ] (2), calc_buffer: TileAsStrideZero"},
      // The packing table: the last entry of a tag wins.
      {fmt::format(R"({{"shape": [], "packing": {{"map": [{{"key": {0}, "value": {1}}}, {{"key": {0}, "value":
           {2}}}]}}, {3}}})",
                   R"({"LabelStride": {"label": {"inner": "c"}, "stride": 4}})", h, w, config),
       "[  ] (8), packing: [*c{_4} -> w_1=8]"},
      // Packed axes are filed under labelled tags.
      {fmt::format(R"({{"shape": [], "packing": {{"map": [{{"key": "Dummy", "value": {}}}]}}, {}}})", h, config),
       "error: field errors (packing: field errors (map: the packing key Dummy carries no label))"},
      {fmt::format(R"({{"shape": [], "packing": {{"map": [3]}}, {}}})", config),
       "error: field errors (packing: field errors (map: invalid value (key value pair expected)))"},
      {fmt::format(R"({{"shape": [], "packing": {{"map": [{{"key": "Dummy"}}]}}, {}}})", config),
       "error: field errors (packing: field errors (map: missing field))"},
      // A size known only at run time reads: it counts as 1 in the bound of the positions.
      {shape_json(fmt::format(R"([["InSlice", [{}, {{"SymAxis": {{"kind": "Orig", "axis": {{"tag": {{"LabelStride":
           {{"label": {{"inner": "n"}}, "stride": 1}}}}, "offset": {{"Const": 0}}, "size": {{"Var": "n"}}}},
           "aliases": []}}}}]]])",
                              h),
                  config),
       "[ InSlice: [h_1=4, dyn_n_1=n] ] (8)"},
  };
  // Compared in full, so a change to the printed form of a shape also changes these rows.
  for (const auto& c : cases) EXPECT_EQ(read_outcome<MultiShape>(c.json), c.outcome) << c.json;

  // A class may be written as an object with one member, whose content is ignored. Names are case
  // sensitive.
  EXPECT_EQ(read_outcome<AxisClass>(R"({"InSlice": 0})"), "InSlice");
  EXPECT_EQ(read_outcome<AxisClass>(R"("inslice")"), "error: unknown enum variant");
  // The printed and the stored names of a memory kind differ: it prints as "vacc" but is read only
  // as "VAcc", so printed text cannot be read back.
  EXPECT_EQ(text(MemoryKind::VAcc), "vacc");
  EXPECT_EQ(read_shape_text<MemoryKind>(R"({"VAcc": 1})").value(), MemoryKind::VAcc);
  EXPECT_EQ(read_outcome<MemoryKind>(R"("vacc")"), "error: unknown enum variant");
}

// --- equality ---------------------------------------------------------------------------------

TEST(MultiShapeAxes, StructuralEquality) {
  const MultiShapeAxis sym = MultiShapeAxis::new_sym_axis(LS("n", 1), V("n") + C(1));
  const MultiShapeAxis deep = P(0, {P(1, {A("a", 2)}, 0), A("b", 3)}, 0);
  // Equality compares structure, not meaning. A symbolic axis of constant size 4 differs from a
  // plain axis of size 4, n + n differs from 2 * n, and aliases in another order make another
  // axis. A difference deep inside a pack counts too.
  const struct {
    MultiShapeAxis a;
    MultiShapeAxis b;
    bool equal;
  } cases[] = {
      {A("n", 4), MultiShapeAxis::new_sym_axis(LS("n", 1), C(4)), false},
      // Sizes of equal value written differently.
      {sym, MultiShapeAxis::new_sym_axis(LS("n", 1), V("n") + C(1)), true},
      {MultiShapeAxis::new_sym_axis(LS("n", 1), V("n") + V("n")),
       MultiShapeAxis::new_sym_axis(LS("n", 1), C(2) * V("n")), false},
      {with_aliases(A("h", 2), {O("a"), I("b")}), with_aliases(A("h", 2), {I("b"), O("a")}), false},
      {with_aliases(A("h", 2), {}), A("h", 2), true},
      {deep, P(0, {P(1, {A("a", 2)}, 1), A("b", 3)}, 0), false},
      {deep, MultiShapeAxis(deep), true},
      {U({A("a", 3)}, {1}), U({A("a", 3)}, {2}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << text(c.a) << " vs " << text(c.b);

  MultiShape a;
  a.shape = {{AxisClass::InSlice, {A("h", 2)}}, {AxisClass::Partitioning, {A("p", 4)}}};
  MultiShape b = a;
  b.tail_alignment = 1;
  b.calculation_buffer_config = CalculationBufferConfig::TileAsStrideZero;
  // Tail alignment and the calculation buffer setting take no part in the comparison. Code that
  // needs those to match must compare them separately.
  EXPECT_EQ(a, b);
  // The same two classes in the opposite order. The order of classes is part of the shape, since
  // it decides which class is outermost.
  b.shape = {{AxisClass::Partitioning, {A("p", 4)}}, {AxisClass::InSlice, {A("h", 2)}}};
  EXPECT_NE(a, b);
}

// --- measures -------------------------------------------------------------------------------

TEST(MultiShapeAxes, Measures) {
  // For a pack, the volume counts padding and the size does not: 2 + 3 * 4 + 1 = 15 against 12.
  // With a pack of 1 + 3 + 1 = 5 inside, the volume is 5 * 4 = 20, the size 3 * 4 = 12, and the
  // inner padding of 1 grows to 1 * 4 = 4 on either side. Windows span 1 + (3 - 1) * 1 + (2 - 1) *
  // 3 = 6. A pack without axes counts as one position.
  const struct {
    MultiShapeAxis axis;
    uint64_t volume, size, leading, trailing;
  } cases[] = {
      {A("h", 4, 2), 4, 4, 0, 0},
      {P(2, {A("a", 3), A("b", 4)}, 1), 15, 12, 2, 1},
      // The inner pack is the first axis of size 2 or more: in the leading run, stride 4.
      {P(0, {P(1, {A("a", 3)}, 1), A("b", 4)}, 0), 20, 12, 4, 4},
      // After the leading run packs contribute nothing.
      {P(0, {A("a", 2), P(1, {A("b", 3)}, 0)}, 0), 8, 8, 0, 0},
      {P(0, {A("a", 1), P(1, {A("b", 3)}, 0)}, 0), 4, 3, 1, 0},
      {P(2, {}, 3), 6, 1, 2, 3},
      {U({A("a", 3), A("b", 2)}, {1, 3}), 6, 6, 0, 0},
      {U({}, {}), 1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.axis.volume(), c.volume) << text(c.axis);
    EXPECT_EQ(c.axis.size(), c.size) << text(c.axis);
    EXPECT_EQ(c.axis.leading_padding(), c.leading) << text(c.axis);
    const SubShape* sub = c.axis.if_sub_shape();
    // Trailing padding exists on packs alone; for a plain or window axis the expected value is 0.
    EXPECT_EQ(sub ? sub->trailing_padding() : 0, c.trailing) << text(c.axis);
    EXPECT_EQ(c.axis.is_padded(), c.leading + c.trailing != 0) << text(c.axis);
  }
  // Leaves out the padding of the pack: 3 * 4 = 12, where the volume expression on the next line
  // still gives 2 + 12 + 1 = 15.
  EXPECT_EQ(P(2, {A("a", 3), A("b", 4)}, 1).unpacked_volume(), 12u);
  EXPECT_EQ(text(P(2, {A("a", 3), A("b", 4)}, 1).volume_expr()), "15");
  EXPECT_EQ(text(MultiShapeAxis::new_sym_axis(LS("n", 1), V("n")).volume_expr()), "n");

  // Measures return plain numbers, so input they cannot measure panics. A window axis of size 0
  // spans nothing, a symbolic size has no number yet, and 2^40 * 2^40 = 2^80 must not wrap
  // silently.
  EXPECT_EQ(panic_message([] { (void)U({A("a", 0)}, {1}).size(); }), "kernel(0) > 0");
  EXPECT_THAT(panic_message([] { (void)MultiShapeAxis::new_sym_axis(LS("n", 1), V("n")).size(); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value: SymExpr is not a constant"));
  EXPECT_EQ(panic_message([] { (void)P(0, {A("a", uint64_t{1} << 40), A("b", uint64_t{1} << 40)}, 0).volume(); }),
            "attempt to multiply with overflow");
}

TEST(MultiShapeAxes, PlainAxesTheyStandFor) {
  // Several axes get a tag that names the group, and the padding counts in the size: 2 * 3 + 1 =
  // 7.
  EXPECT_EQ(text(P(0, {A("a", 2), A("b", 3)}, 1).to_axis()), "[a_1,b_1]_1=7");
  // No axis inside carries a label, so the tag is the dummy one. The size is still the volume, 1 *
  // (1 + 1 + 0) = 2.
  EXPECT_EQ(text(P(0, {P(0, {}, 0), P(1, {}, 0)}, 0).to_axis()), "dummy_1=2");
  // A pack around a single axis stands for that axis, offset included. Unlike in the group above,
  // its padding of 1 and 1 is not added to the size.
  EXPECT_EQ(text(P(1, {A("h", 4, 2)}, 1).to_axis()), "h_1=(2,4)");
  // Both windows carry the label h and their strides fit together, so one h axis can stand for
  // them, with the span 1 + 2 * 1 + 1 * 3 = 6.
  EXPECT_EQ(text(U({A("h", 3), A("h", 2)}, {1, 3}).to_axis()), "h_1=6");
  // The pack without axes has no label to contribute and is left out of the group tag.
  EXPECT_EQ(text(group_tag(std::vector{A("a", 2), P(0, {}, 1), A("b", 3)})), "[a_1,b_1]_1");
  EXPECT_EQ(text(group_tag({})), "dummy_1");
  // True for an empty list, as no axis contradicts it. Callers that need at least one pack must
  // check for that themselves.
  EXPECT_TRUE(all_packed({}));
  EXPECT_FALSE(all_packed(std::vector{A("a", 1)}));
  EXPECT_EQ(A("h", 4).label_stride(), 1u);
  // The stride of the tag is multiplied by the stride within the packed axis: 4 * 2 = 8.
  EXPECT_EQ(MultiShapeAxis::from_packed_tag(LS("h", 4), 2, 0, 3).label_stride(), 8u);

  // Size 1 is not enough to be trivial. An alias or a nonzero offset carries information that
  // would be lost if the axis were dropped.
  EXPECT_TRUE(A("h", 1).is_trivial());
  EXPECT_FALSE(with_aliases(A("h", 1), {O("x")}).is_trivial());
  EXPECT_FALSE(A("h", 1, 3).is_trivial());

  MultiShapeAxis single = P(0, {A("h", 4)}, 0);
  // The reference leads through the pack to its one inner axis, so both the axis and the printed
  // volume become 6. With two axes inside there is no single size to hand out, and the call
  // panics.
  single.valid_size_mut() = 6;
  EXPECT_EQ(text(single), "[h_1=6]=6");
  EXPECT_EQ(panic_message([] { P(0, {A("a", 2), A("b", 2)}, 0).valid_size_mut(); }), "cannot get mutable valid_size");
  // An original and a tile axis have no common tag, so the window axis cannot be turned into a
  // plain one.
  EXPECT_EQ(panic_message([] { (void)U({A("a", 2), Tile("b", 2)}, {1, 1}).to_axis(); }),
            "called `Option::unwrap()` on a `None` value");
  // A plain axis needs a tag with both a label and a nonzero stride. A bare label and a stride of
  // 0 are refused by separate assertions.
  EXPECT_EQ(panic_message([] { MultiShapeAxis::new_axis(OrigKind{}, L("h"), 0, 2); }),
            "assertion failed: tag.has_label_stride()");
  EXPECT_EQ(panic_message([] { MultiShapeAxis::new_axis(OrigKind{}, LS("h", 0), 0, 2); }),
            "assertion failed: tag.stride() != 0");
}

TEST(MultiShapeAxes, TaggedForms) {
  const MultiShapeAxis hash_tile = Tile("#", 3);
  // The label "#" turns into a broadcast only on a tile axis. An original axis with the same label
  // keeps it as an ordinary tag.
  EXPECT_EQ(text(hash_tile.to_tagged_axis()), "Broadcast=3");
  EXPECT_EQ(text(A("#", 3).to_tagged_axis()), "#_1=3");
  // The inner packs have volumes 2 and 1, so the volume is 2. The sized form below drops the
  // padding and leaves 1.
  EXPECT_EQ(text(P(0, {P(0, {}, 1), P(0, {}, 0)}, 0).to_tagged_axis()), "Dummy=2");
  EXPECT_EQ(text(P(0, {P(0, {}, 1), P(0, {}, 0)}, 0).to_sized_tagged_axis()), "Dummy=1");
  EXPECT_EQ(text(P(0, {P(0, {}, 1), P(0, {}, 0)}, 0).to_packed_tagged_axis()), "Dummy=2");
  // The packed form leaves out the padding of the outer pack: the volume would be 1 + 1 * 2 = 3,
  // but the size is 2. In the Dummy case above the padding belongs to an inner pack, and there it
  // still counts.
  EXPECT_EQ(text(P(1, {P(0, {}, 0), A("a", 2)}, 0).to_packed_tagged_axis()), "[a_1]_1=2");
  const MultiShapeAxis sym = MultiShapeAxis::new_sym_axis(LS("n", 1), V("n"));
  // The dynamic form keeps the size as an expression. The static form needs a number, so it panics
  // for n.
  EXPECT_EQ(text(sym.to_dynamic_tagged_axis()), "n_1=n");
  EXPECT_THAT(panic_message([&] { (void)sym.to_tagged_axis(); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));

  // An axis without a tag gets a label built from the given kind and index, which keeps unnamed
  // axes apart. A broadcast becomes the "#" tile, and a label without a stride gets stride 1.
  EXPECT_EQ(text(MultiShapeAxis::from_axis(AnonymKind::Chip, 2, TaggedAxis{None(), 4})), "anonymCHIP(2)_1=4");
  EXPECT_EQ(text(MultiShapeAxis::from_axis(AnonymKind::T, 0, TaggedAxis{Broadcast(), 3})), "#=3");
  EXPECT_EQ(text(MultiShapeAxis::from_axis(AnonymKind::T, 0, TaggedAxis{L("c"), 3})), "c_1=3");
  EXPECT_EQ(panic_message([] { MultiShapeAxis::from_axis(AnonymKind::T, 0, TaggedAxis{Sym("c", V("s")), 3}); }),
            "not yet implemented");
}

// --- aliases ----------------------------------------------------------------------------------

TEST(MultiShapeAxes, AliasListRules) {
  // One alias of each sort: labelled outer, inner marker, outer marker, labelled inner. A rule
  // that removes too much or too little therefore shows up at once.
  const AliasList list = {O("a"), IM(), OM(), I("b")};
  const struct {
    void (*rule)(AliasList&);
    std::string_view left;
  } removals[] = {
      {remove_labelled_outer_aliases, "[I:-, O:-, I:b]"},
      {remove_labelled_inner_aliases, "[O:a, I:-, O:-]"},
      {remove_outer_markers, "[O:a, I:-, I:b]"},
      {remove_inner_markers, "[O:a, O:-, I:b]"},
  };
  for (const auto& r : removals) {
    // The rules edit the list in place, so they work on a fresh copy for each row.
    AliasList copy = list;
    r.rule(copy);
    EXPECT_EQ(alias_text(copy), r.left);
    AliasList empty;
    r.rule(empty);
    EXPECT_TRUE(empty.empty());
  }
  // Markers are included in the label lists, with an empty label. That is why there are 2 outer
  // labels and why the joined inner ones begin with "|".
  EXPECT_EQ(outer_alias_labels(list).size(), 2u);
  EXPECT_EQ(fmt::format("{}", fmt::join(inner_alias_labels(list), "|")), "|b");

  AliasList source = list;
  AliasList target;
  // Moves labelled aliases and markers of the outer side alike and keeps the order on both lists.
  // The second call finds no outer alias left and changes nothing.
  move_outer_aliases(target, source);
  EXPECT_EQ(alias_text(source), "[I:-, I:b]");
  EXPECT_EQ(alias_text(target), "[O:a, O:-]");
  move_outer_aliases(target, source);
  EXPECT_EQ(alias_text(source), "[I:-, I:b]");

  AliasList copied;
  // Copies only labelled aliases; the inner marker of the list stays behind.
  copy_labelled_inner_aliases(copied, list);
  EXPECT_EQ(alias_text(copied), "[I:b]");

  AliasList labelled = {O("b"), I("b"), OM(), I("a")};
  // An empty label must not match the marker, although the marker has no label text. Otherwise
  // asking for an empty name would strip the markers. A real label is removed from both sides.
  remove_aliases_labelled(labelled, "");
  EXPECT_EQ(labelled.size(), 4u);
  remove_aliases_labelled(labelled, "b");
  EXPECT_EQ(alias_text(labelled), "[O:-, I:a]");

  // A shared label stays shared in a copy; an owned one is duplicated.
  AliasList shared = {OuterAlias{AxisTagLabel::shared("s")}};
  AliasList copies;
  copy_labelled_outer_aliases(copies, shared);
  EXPECT_TRUE(copies.front().label().inner.is_shared());
}

TEST(MultiShapeAxes, AxisAliases) {
  // One call adds the label to both sides. The new aliases end up ahead of the inner "w" that was
  // there before.
  EXPECT_EQ(alias_text(with_aliases(A("h", 2), {I("w")}).with_alias(AxisTagLabel::owned("h")).aliases()),
            "[O:h, I:h, I:w]");
  // Adding a label that the side already has leaves the list as it is.
  EXPECT_EQ(
      alias_text(
          A("h", 2).with_outer_alias(AxisTagLabel::owned("a")).with_outer_alias(AxisTagLabel::owned("a")).aliases()),
      "[O:a]");
  // Carries a marker besides the labelled aliases, to show that the marker is not passed on to the
  // other axis.
  const MultiShapeAxis source = with_aliases(A("s", 2), {OM(), O("a"), I("b")});
  EXPECT_EQ(alias_text(A("h", 2).with_outer_aliases_of(source).aliases()), "[O:a]");
  EXPECT_EQ(alias_text(A("h", 2).with_inner_aliases_of(source).aliases()), "[I:b]");

  MultiShapeAxis cleared = with_aliases(P(0, {with_aliases(A("a", 2), {I("x"), IM()})}, 0), {OM(), O("a"), IM()});
  // Clearing reaches into the pack, but on both levels it removes labelled aliases only. Markers
  // stay until they are changed through their own setters.
  cleared.clear_aliases();
  EXPECT_EQ(alias_text(cleared.aliases()), "[O:-, I:-]");
  EXPECT_EQ(alias_text(cleared.if_sub_shape()->axes[0].aliases()), "[I:-]");

  MultiShapeAxis marked = with_aliases(A("h", 2), {OM()});
  // The marker is already there, so setting it again must not add a second one.
  marked.set_unnamed_outer(true);
  EXPECT_EQ(alias_text(marked.aliases()), "[O:-]");
  marked = with_aliases(A("h", 2), {I("x")});
  // A missing marker is appended after the existing aliases, and the inner side is not touched.
  marked.set_unnamed_outer(true);
  EXPECT_EQ(alias_text(marked.aliases()), "[I:x, O:-]");
  EXPECT_FALSE(marked.has_unnamed_inner());
  EXPECT_TRUE(std::move(marked).with_unnamed_inner(true).has_unnamed_inner());

  const MultiShapeAxis pack = P(0, {with_aliases(A("a", 2), {I("x")})}, 0);
  // The flag tells whether the axes inside a pack are searched as well. The alias sits on the
  // inner axis, so only the deep search finds it.
  EXPECT_FALSE(pack.has_alias("x", false));
  EXPECT_TRUE(pack.has_alias("x", true));
  MultiShapeAxis removed = pack;
  // Removal goes into the pack without being asked to, unlike the search above.
  removed.remove_alias("x");
  EXPECT_FALSE(removed.has_alias("x", true));

  // Window axes are never visited.
  MultiShapeAxis unslide = U({with_aliases(A("a", 2), {O("w")})}, {1});
  unslide.clear_aliases();
  // Puts both markers on the window axis itself and stops there.
  unslide.set_unnamed_aliases_deep(true);
  EXPECT_EQ(alias_text(unslide.aliases()), "[O:-, I:-]");
  EXPECT_EQ(alias_text(unslide.if_windows()->axes[0].aliases()), "[O:w]");

  MultiShape shape = in_slice({with_aliases(A("a", 2), {O("a")}), P(0, {A("b", 2)}, 0)});
  // Adds both markers to the top-level axes and to those inside the pack, and keeps the labelled
  // alias of a.
  shape = std::move(shape).with_anonymous_aliases();
  EXPECT_EQ(text(shape), "[ InSlice: [<a, >a_1=2<>, <>[<>b_1=2<>]=2<>] ] (8)");
  // The call consumes its shape, so it runs on a copy. A second pass over a marked shape changes
  // nothing.
  MultiShape again = shape;
  EXPECT_EQ(std::move(again).with_anonymous_aliases(), shape);
}

// --- printed forms ----------------------------------------------------------------------------

TEST(MultiShapePrinting, ShapesAndAxes) {
  // The number in parentheses is the tail alignment, 8 unless a test sets another.
  EXPECT_EQ(text(in_slice({A("h", 4)})), "[ InSlice: [h_1=4] ] (8)");
  EXPECT_EQ(text(A("h", 4, 2)), "h_1=(2,4)");
  EXPECT_EQ(text(MultiShapeAxis::from_packed_tag(LS("h", 3), 1, 0, 4)), "*{_3}h_3=4");
  EXPECT_EQ(text(Tile("t", 4)), "#t_1=4");
  EXPECT_EQ(text(Tile("#", 4)), "#=4");
  // Padding is printed beside the inner list and only where it is not 0, while the number after
  // "=" is the volume with the padding: 1 + 2 * 3 = 7.
  EXPECT_EQ(text(P(1, {A("a", 2), A("b", 3)}, 0)), "[1+[a_1=2, b_1=3]]=7");
  EXPECT_EQ(text(P(0, {A("a", 2), A("b", 3)}, 2)), "[[a_1=2, b_1=3]+2]=8");
  EXPECT_EQ(text(P(0, {A("a", 2), A("b", 3)}, 0)), "[a_1=2, b_1=3]=6");
  // Window axes print as size:stride. The line break before the closing bracket is part of the
  // format, and error messages that quote a shape contain it as well.
  EXPECT_EQ(text(U({A("a", 3), A("b", 2)}, {1, 3})), "$[(a_1=3:1)+(b_1=2:3)\n]=6");
  EXPECT_EQ(text(MultiShapeAxis::new_sym_axis(LS("n", 1), V("n"))), "dyn_n_1=n");
  EXPECT_EQ(text(MultiShapeAxis(SymbolicAxis{TileKind{}, SymOffsetAxis{LS("#", 1), C(0), V("n")}, {}})), "#dyn_=n");
  EXPECT_EQ(text(MultiShapeAxis(SymbolicAxis{OrigKind{}, SymOffsetAxis{LS("h", 1), C(2), V("n")}, {}})),
            "dyn_h_1=(2,n)");
  // Outer aliases are printed before the axis and inner ones after it. A marker prints as an empty
  // name, hence the "<, a>".
  EXPECT_EQ(text(with_aliases(A("h", 4), {OM(), O("a"), I("x")})), "<, a>h_1=4<x>");

  MultiShape shape = in_slice({A("h", 4)});
  shape.calculation_buffer_config = CalculationBufferConfig::TileAsStrideZero;
  EXPECT_EQ(text(shape), "[ InSlice: [h_1=4] ] (8), calc_buffer: TileAsStrideZero");
  // The debug format gives the same text as the plain one.
  EXPECT_EQ(fmt::format("{:?}", shape), text(shape));
  // A pack around one axis is filed under the tag of that axis. The packing table is printed ahead
  // of the calculation buffer setting.
  ASSERT_TRUE(MultiShape::register_packing(shape.packing, P(0, {A("c", 4)}, 0)));
  EXPECT_EQ(text(shape), "[ InSlice: [h_1=4] ] (8), packing: [*c{_1} -> [c_1=4]=4], calc_buffer: TileAsStrideZero");
}

// --- axis access ------------------------------------------------------------------------------

TEST(MultiShapeAccess, ClassesAndLeaves) {
  MultiShape shape;
  // Three axes at the top level, but four leaves: a, b, c and p. Which of the two numbers a method
  // works with is what the following checks tell apart.
  shape.shape = {{AxisClass::InSlice, {P(0, {A("a", 2), A("b", 3)}, 0), A("c", 4)}},
                 {AxisClass::Partitioning, {A("p", 4)}}};
  EXPECT_THAT(shape.classes(), ::testing::ElementsAre(AxisClass::InSlice, AxisClass::Partitioning));
  // Counts top-level axes, so the pack is one. The positions taken by axis_at count leaves instead
  // and run on through the classes, which is how position 3 reaches p.
  EXPECT_EQ(shape.axis_count(), 3u);
  EXPECT_EQ(text(shape.axis_at(0)), "a_1=2");
  EXPECT_EQ(text(shape.axis_at(3)), "p_1=4");
  // A class that the shape does not have is skipped.
  EXPECT_EQ(shape.leaf_axes(std::vector{AxisClass::Partitioning, AxisClass::Chip}).size(), 1u);
  // One volume for each top-level axis, the pack contributing 2 * 3 = 6.
  EXPECT_THAT(shape.axis_volumes(), ::testing::ElementsAre(6, 4, 4));
  // An absent class looks like an empty list here, while class_axes and class_shape report it as
  // an error. Use those where absent and empty must be told apart.
  EXPECT_TRUE(shape.axes_of_class(AxisClass::Chip).empty());
  EXPECT_EQ(
      shape.class_axes(AxisClass::Chip).error().message(),
      "axis_class Chip is not member of shape [ InSlice: [[a_1=2, b_1=3]=6, c_1=4] | Partitioning: [p_1=4] ] (8)");
  const MultiShape::ClassShape partitioning = shape.class_shape(AxisClass::Partitioning).value();
  // The class shape points into the shape and copies nothing, so it must not outlive the shape or
  // be used after the lists change.
  EXPECT_EQ(partitioning.axes.data(), shape.axes_of_class(AxisClass::Partitioning).data());
  EXPECT_EQ(partitioning.packing, &shape.packing);
  EXPECT_EQ(shape.class_shape(AxisClass::Chip).error().message(), shape.class_axes(AxisClass::Chip).error().message());
  EXPECT_TRUE(shape.is_partitioned());
  // Both accessors count 4 leaves and panic past the end, but with different messages.
  EXPECT_EQ(panic_message([&] { (void)shape.axis_at(4); }), "index out of bounds: the len is 4 but the index is 4");
  EXPECT_EQ(panic_message([&] { (void)shape.axis_at_mut(9); }), "removal index (is 9) should be < len (is 4)");

  // The volume is 6 * 4 * 4 = 96 elements of 4 bytes, which gives 384.
  EXPECT_EQ(shape.size_in_bytes(ElementKind::Float32).value(), 384u);
  // Elements smaller than a byte are packed and the total is rounded up: 5 * 4 = 20 bits take 3
  // bytes.
  EXPECT_EQ(in_slice({A("h", 5)}).size_in_bytes(ElementKind::RawInt4).value(), 3u);
  EXPECT_THAT(panic_message([] { (void)in_slice({A("h", 5)}).size_in_bytes(ElementKind::RawInt9); }),
              ::testing::StartsWith("i9 has two types of size_in_bytes"));
}

TEST(MultiShapeAccess, DeepIndices) {
  MultiShape shape = in_slice({A("h", 2), P(0, {A("a", 2), U({A("w", 3)}, {1})}, 0)});
  // The first number selects an axis of the class, and each further one goes a level down into a
  // pack or into windows. {1, 0} is therefore the first axis inside the pack.
  const std::vector<uint64_t> into_pack{1, 0};
  EXPECT_EQ(text(*shape.find_axis_at_deep_index(AxisClass::InSlice, into_pack).value()), "a_1=2");
  // An index has to end exactly at an axis. {0, 0} goes on past the plain axis h, the empty index
  // names no axis, and {1, 5} points beyond the two axes of the pack.
  const struct {
    std::vector<uint64_t> index;
    std::string_view outcome;
  } cases[] = {
      {{1, 1, 0}, "w_1=3"},
      {{0, 0}, "deep_index.is_empty() (false) != true (true)"},
      {{}, "deep_index.is_empty() (true) != false (false)"},
      {{1, 5}, "index out of bounds: the len is 2 but the index is 5"},
  };
  for (const auto& c : cases) {
    const auto found = shape.find_axis_at_deep_index(AxisClass::InSlice, c.index);
    EXPECT_EQ(found ? text(**found) : found.error().message(), c.outcome);
  }
  // The searching form treats an absent class as an empty list and complains about the index. The
  // mutable accessor below names the missing class instead.
  EXPECT_TRUE(shape.find_axis_at_deep_index(AxisClass::Chip, into_pack).error().message().starts_with("index out"));
  EXPECT_EQ(shape.axis_at_deep_index(AxisClass::Chip, into_pack).error().message(),
            "axis_class Chip is not member of shape [ InSlice: [h_1=2, [a_1=2, $[(w_1=3:1)\n]=3]=6] ] (8)");

  // The axis pointer refers to the stored axis, so the new size is seen when a is read back from
  // the shape as leaf 1.
  auto [axis, packing] = shape.axis_at_deep_index(AxisClass::InSlice, into_pack).value();
  axis->valid_size_mut() = 7;
  EXPECT_EQ(packing, &shape.packing);
  EXPECT_EQ(text(shape.axis_at(1)), "a_1=7");

  // An empty index is valid here and stands for the axis list of the class itself. Deeper indices
  // must end at a pack or at windows; a plain axis has no list inside.
  EXPECT_TRUE(std::holds_alternative<std::vector<MultiShapeAxis>*>(
      shape.sub_shape_at_deep_index_mut(AxisClass::InSlice, {}).value()));
  const std::vector<uint64_t> to_windows{1, 1};
  EXPECT_TRUE(std::holds_alternative<UnSlideWindows*>(
      shape.sub_shape_at_deep_index_mut(AxisClass::InSlice, to_windows).value()));
  const std::vector<uint64_t> to_plain{0};
  EXPECT_EQ(shape.sub_shape_at_deep_index_mut(AxisClass::InSlice, to_plain).error().message(),
            "axis.is_pack() || axis.is_unslide() (false) != true (true)");

  std::vector<std::string> lists;
  // A list comes before the lists nested in it. The empty path is the class itself with 2 axes,
  // "1" the pack with 2, and "1.1" the windows with 1.
  for (const auto& [path, axes] : shape.nested_axis_lists(AxisClass::InSlice)) {
    lists.push_back(fmt::format("{}:{}", fmt::join(path, "."), axes->size()));
  }
  EXPECT_THAT(lists, ::testing::ElementsAre(":2", "1:2", "1.1:1"));
}

TEST(MultiShapeAccess, AlignedInnerAxes) {
  const MultiShape shape = in_slice({A("x", 6), A("y", 4)});
  // Formats the axis at which the alignment is reached, its position, and the factor that is
  // needed from it.
  const auto cut = [&](const MultiShape& s, uint64_t alignment, bool strict) {
    const auto found = s.aligned_inner_axes(AxisClass::InSlice, alignment, strict);
    return found ? fmt::format("{} at {} by {}", *found->axis, found->position, found->factor) : "none";
  };
  // Counted from the innermost axis, y covers 4 of the 8, so a factor of 2 must come from x, and 6
  // divides by 2. For 16 the factor would be 4, which does not divide 6, so nothing is found.
  EXPECT_EQ(cut(shape, 8, false), "x_1=6 at 0 by 2");
  EXPECT_EQ(cut(shape, 16, false), "none");
  EXPECT_EQ(cut(in_slice({A("x", 2), A("y", 4)}), 4, true), "y_1=4 at 1 by 4");
  // An innermost axis of size 0 cannot contribute to an alignment, and the search gives no result.
  EXPECT_EQ(cut(in_slice({A("x", 2), A("y", 0)}), 4, false), "none");
  EXPECT_EQ(cut(in_slice({}), 4, false), "none");
}

// --- packing table ----------------------------------------------------------------------------

TEST(MultiShapePacking, RegisterAndFind) {
  Packing packing;
  const MultiShapeAxis pack = P(0, {A("a", 2), A("b", 3)}, 0);
  EXPECT_EQ(text(MultiShape::register_packing(packing, pack).value()), "[a_1,b_1]_1");
  // Registering an equal pack again returns the same tag and adds no entry, so callers need not
  // check beforehand.
  EXPECT_EQ(text(MultiShape::register_packing(packing, pack).value()), "[a_1,b_1]_1");
  EXPECT_EQ(packing.map.size(), 1u);
  // The tag names labels and strides but no sizes, so this pack falls under the tag already taken.
  // It is refused, because replacing the entry would change what existing uses of the tag mean.
  EXPECT_EQ(MultiShape::register_packing(packing, P(0, {A("a", 2), A("b", 4)}, 0)).error().message(),
            "prev ([a_1=2, b_1=3]=6) != &sub_shape ([a_1=2, b_1=4]=8)");

  Packing strides;
  for (const uint64_t stride : {1, 4, 8}) {
    ASSERT_TRUE(MultiShape::register_packing(strides, MultiShapeAxis::new_axis(OrigKind{}, LS("h", stride), 0, 2)));
  }
  // Without an exact match the search takes the greatest registered stride not above the wanted
  // one: 6 lies between 4 and 8 and finds 4. An unknown label gives a null pointer.
  EXPECT_EQ(text(*strides.find_by_label_stride(LS("h", 6))), "h_4");
  EXPECT_EQ(text(*strides.find_by_label_stride(LS("h", 8))), "h_8");
  EXPECT_EQ(strides.find_by_label_stride(LS("w", 6)), nullptr);

  // This axis refers to the packed tag x with stride 4, so the entry registered for x below is in
  // use. The entries of h are not referred to by the shape and are reported as orphans.
  MultiShape shape = in_slice({MultiShapeAxis::from_packed_tag(LS("x", 4), 1, 0, 2)});
  shape.packing = strides;
  MultiShape::register_packing(shape.packing, MultiShapeAxis::new_axis(OrigKind{}, LS("x", 4), 0, 2)).value();
  EXPECT_THAT(shape.orphan_packing_tags(), ::testing::ElementsAre(LS("h", 1), LS("h", 4), LS("h", 8)));
}

// --- list rules -------------------------------------------------------------------------------

TEST(MultiShapeListRules, ConvertedAxesAndClassEntries) {
  // The empty span is typed so that the overload for static axes is chosen.
  EXPECT_TRUE(multi_shape_axes_with_origin(std::span<const TaggedAxis>(), AnonymKind::T, 0).empty());
  const std::vector<TaggedAxis> tail = {{LS("n", 1), 4}, {None(), 8}};
  // The number in an anonymous label is the position of the axis in the list. The unnamed axis
  // comes second and gets 1, although it is the first without a name.
  EXPECT_EQ(axes_text(multi_shape_axes_with_origin(tail, AnonymKind::T, 0)), "[n_1=4, anonymT(1)_1=8]");
  EXPECT_EQ(axes_text(multi_shape_axes_with_origin(tail, AnonymKind::H, 0)), "[n_1=4, anonymH(1)_1=8]");
  // Symbolic sizes follow the same naming. The bare label m gets stride 1, and a constant size
  // still yields a dynamic axis.
  const std::vector<DynamicTaggedAxis> dynamic = {{LS("n", 2), V("n")}, {None(), C(3)}, {L("m"), V("m")}};
  EXPECT_EQ(axes_text(multi_shape_axes_with_origin(dynamic, AnonymKind::FromTaggedShape, 0)),
            "[dyn_n_2=n, dyn_anonymfrom_tagged_shape(1)_1=3, dyn_m_1=m]");
  // Broadcasts convert for static axes only; with a symbolic size the call panics.
  EXPECT_EQ(panic_message([] {
              MultiShapeAxis::from_sym_axis(AnonymKind::FromTaggedShape, 0, DynamicTaggedAxis{Broadcast(), V("n")});
            }),
            "not implemented: broadcast is not supported in axis of symbolic");

  MultiShape shape;
  shape.shape = {{AxisClass::Partitioning, {A("p", 4)}}, {AxisClass::InSlice, {A("h", 2)}}};
  EXPECT_THAT(axis_classes_of_entries(shape.shape.entries()),
              ::testing::ElementsAre(AxisClass::Partitioning, AxisClass::InSlice));
  // The given entry goes ahead of those of the shape, which keep their order.
  const auto pairs = class_entry_pairs({AxisClass::Split, {A("s", 2)}}, shape.shape.entries());
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(fmt::format("{} {} {}", pairs[0].first, pairs[1].first, axes_text(pairs[2].second)),
            "Split Partitioning [h_1=2]");
  // Chip is not in the shape and is passed over. The result points at the original entry, so the
  // shape has to stay alive while it is used.
  const auto selected = entries_of_classes(shape.shape.entries(), std::vector{AxisClass::InSlice, AxisClass::Chip});
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].second, &shape.shape.entries()[1]);

  const std::vector<MultiShapeAxis> axes = {A("a", 2), P(0, {A("b", 3), A("c", 4)}, 0), P(1, {}, 0)};
  // In a pairing a pack is represented by its last inner axis, here c for the pack of b and c. A
  // pack without axes represents itself.
  const auto zipped = zip_axes_with_values(axes, std::vector<uint64_t>{1, 2, 3});
  ASSERT_EQ(zipped.size(), 3u);
  EXPECT_EQ(fmt::format("{}:{} {}:{} {}:{}", *zipped[0].first, zipped[0].second, *zipped[1].first, zipped[1].second,
                        *zipped[2].first, zipped[2].second),
            "a_1=2:1 c_1=4:2 [1+[]]=2:3");
  // The lists must have the same length; a mismatch panics and no axis is dropped.
  EXPECT_EQ(panic_message([&] { zip_axes_with_values(axes, std::vector<uint64_t>{1}); }),
            "3 axes cannot pair with 1 values");

  // Packs stand for their leaves, nested ones too; a pack without leaves stands for itself.
  const std::vector<MultiShapeAxis> packed = {A("x", 2), P(1, {A("y", 3), P(0, {A("z", 4)}, 0)}, 2), A("w", 5),
                                              P(0, {P(2, {}, 0)}, 1)};
  // Padding of packs that have leaves disappears, as with the 1 and 2 around y and z. The last
  // pack has no leaves and becomes a Dummy with its full volume: (2 + 1) + 1 = 4.
  EXPECT_EQ(fmt::format("{}", TaggedShape{expand_packed_axes(packed)}), "[x_1=2, y_1=3, z_1=4, w_1=5, Dummy=4]");
  EXPECT_TRUE(expand_packed_axes({}).empty());
}

// The fields of an access record that the rules read.
struct Access {
  // The rules accept this local type, so they depend only on its members. The names must match
  // those of real access records.
  std::optional<std::string> orig_axis;
  uint64_t stride = 0;
  uint64_t lpad = 0;
  uint64_t valid_size = 0;
  uint64_t rpad = 0;
  uint64_t axis_class_stride = 1;
  AxisClass axis_class = AxisClass::InSlice;
};

// The factor belongs to the group as a whole, and the expansion hands it to the last entry.
struct PackGroup {
  std::vector<uint64_t> strides;
  std::vector<std::pair<uint64_t, char>> entries;
  uint64_t factor = 1;
};

TEST(MultiShapeListRules, StreamPackingLists) {
  // The first and third records span one position in total, one through its valid size and one
  // through its left padding, and both are dropped. The last record spans 0, not 1, and is kept.
  std::vector<Access> accesses = {{.valid_size = 1}, {.valid_size = 4}, {.lpad = 1}, {}};
  drop_unit_access_infos(accesses);
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_EQ(accesses[0].valid_size, 4u);
  EXPECT_EQ(accesses[1].valid_size + accesses[1].lpad, 0u);
  EXPECT_TRUE(access_infos_with_orig_axis(std::span<const Access>(accesses)).empty());
  // Only records that name an original axis are selected. They are returned as a pointer to the
  // record, paired with its stride.
  accesses[1].orig_axis = "h";
  accesses[1].stride = 7;
  const auto with_orig = access_infos_with_orig_axis(std::span<const Access>(accesses));
  ASSERT_EQ(with_orig.size(), 1u);
  EXPECT_EQ(with_orig[0].first, &accesses[1]);
  EXPECT_EQ(with_orig[0].second, 7u);

  // In the first group A and B get factor 1 and C, the last, gets 4. The only entry of the second
  // group is also its last and gets 3. The numbers stored beside the letters do not appear in the
  // result.
  const std::vector<PackGroup> groups = {{{9}, {{0, 'A'}, {1, 'B'}, {2, 'C'}}, 4}, {{}, {{0, 'D'}}, 3}};
  const auto pairs = expand_pack_groups(groups);
  std::string expanded;
  for (const auto& [axis, factor] : pairs) expanded += fmt::format("{}{} ", axis, factor);
  EXPECT_EQ(expanded, "A1 B1 C4 D3 ");
  EXPECT_TRUE(expand_pack_groups(std::vector<PackGroup>{}).empty());
  // No groups at all is fine, but a group without entries has no last entry to carry its factor,
  // so it panics.
  EXPECT_EQ(panic_message([] { expand_pack_groups(std::vector<PackGroup>{{}}); }),
            "called `Option::unwrap()` on a `None` value");

  // Records 0 and 1 differ only in right padding, and records 0 and 3 only in their class. A check
  // that keeps one of such a pair and drops the other therefore shows which member decided it.
  const std::vector<Access> candidates = {
      {.valid_size = 4, .rpad = 4, .axis_class_stride = 2},
      {.valid_size = 4, .axis_class_stride = 2},
      {.valid_size = 50, .axis_class_stride = 2},
      {.valid_size = 4, .rpad = 4, .axis_class_stride = 2, .axis_class = AxisClass::Chip}};
  // Collects the positions in the original list, which the rule returns along with the records.
  const auto positions = [&](uint64_t a, uint64_t v, std::optional<AxisClass> axis_class) {
    std::vector<std::size_t> found;
    for (const auto& [index, access] : projection_candidates(std::span(candidates), a, v, 20, axis_class)) {
      found.push_back(index);
    }
    return found;
  };
  // With a = 2 record 0 stays and record 1, which has no right padding, does not. No class is
  // given, so the Chip record is accepted too.
  EXPECT_THAT(positions(2, 0, std::nullopt), ::testing::ElementsAre(0, 3));
  // With a = 1 record 1 qualifies as well, and naming InSlice removes record 3.
  EXPECT_THAT(positions(1, 0, AxisClass::InSlice), ::testing::ElementsAre(0, 1));
  // Raising v to 30 leaves only the record with valid size 50; the others have a valid size of 4.
  EXPECT_THAT(positions(1, 30, std::nullopt), ::testing::ElementsAre(2));
}

}  // namespace
}  // namespace npu_ir_common
