/*
 * Runs the pass helpers on small hand-built shapes and compares their results with exact text or
 * lists. The early tests cover printed forms and list edits on axes; the middle ones label lanes
 * on a shape, then feed that shape to next_shape, so the lane helpers must run before the shape
 * operations that look for their labels. The last tests turn an unpadded length and a tiled shape
 * into a branch program, and then into a fetch sequencer carrying it. Widths and slice counts come
 * from the global configuration, which a test replaces for the length of a scope through
 * ScopedConfigOverride.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/debug.h"
#include "base/panic.h"
#include "base/testing/read_json_text.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/valid_count_fetch.h"
#include "npu-ir/ve_pass/axis_lists.h"
#include "npu-ir/ve_pass/branch_settings.h"
#include "npu-ir/ve_pass/pass_lanes.h"
#include "npu-ir/ve_pass/pass_shapes.h"
#include "npu-ir/ve_pass/valid_counts.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::AxisTagLabel;
using npu_ir_common::ClassEntry;

// Stride 1 and a default OrigKind are fixed here, so two calls with the same label and size give
// equal axes. The expected lists below rely on that.
MultiShapeAxis A(std::string label, uint64_t size) {
  return MultiShapeAxis::new_axis(npu_ir_common::OrigKind{}, AxisTag::label_stride(AxisTagLabel::owned(label), 1), 0,
                                  size);
}
// An empty list is allowed: P({}) is a pack with nothing inside, which the list tests use as the
// smallest fully packed axis.
MultiShapeAxis P(std::vector<MultiShapeAxis> axes) { return MultiShapeAxis::pack_axes(std::move(axes)); }
// The axis is taken by value, so the caller's own axis keeps its old form and can be compared with
// the aliased one.
MultiShapeAxis aliased(MultiShapeAxis axis, std::string label) {
  return std::move(axis).with_alias(AxisTagLabel::owned(std::move(label)));
}

std::string text(const std::vector<MultiShapeAxis>& axes) { return npu_ir_common::axes_text(axes); }

TEST(BranchSettings, PrintedForms) {
  namespace bc = vector_ops_common::branch_condition;
  using vector_ops_common::PassOperand;
  // Pairs of branch id and condition. Ids need not be consecutive (0 and 3 here), and the integer
  // operand prints with the suffix i.
  const vector_ops_common::BranchDecls decls{{{0, bc::NotEqual{PassOperand::i32(1)}}, {3, bc::True{}}}};
  EXPECT_EQ(fmt::format("{}", GenBranch(gen_branch::WithBranchDecls{decls})), "[0: != 1i, 3: true]");
  // A declaration list without entries still prints its brackets, which keeps it apart from the
  // "none" of WithNone.
  EXPECT_EQ(fmt::format("{}", GenBranch(gen_branch::WithBranchDecls{})), "[]");
  EXPECT_EQ(fmt::format("{}", GenBranch(gen_branch::WithNone{})), "none");
  EXPECT_EQ(fmt::format("{}", GenBranch(gen_branch::WithLog{})), "log");
  EXPECT_EQ(fmt::format("{}", AugBranch(aug_branch::WithCount{16})), "count 16");
  // A count of zero prints as a count and does not collapse into "none".
  EXPECT_EQ(fmt::format("{}", AugBranch(aug_branch::WithCount{0})), "count 0");
  EXPECT_EQ(fmt::format("{}", AugBranch(aug_branch::WithNone{})), "none");
  EXPECT_EQ(fmt::format("{}", AugBranch(aug_branch::WithValid{})), "valid");
}

// The walk runs from the front, keeps the fully packed axes and stops at the first axis that
// itself carries the ve_fp_way alias.
TEST(AxisLists, PackedAxesBeforeTheFpWay) {
  const MultiShapeAxis p1 = P({P({})});
  const MultiShapeAxis p3 = P({});
  const std::vector<MultiShapeAxis> axes{p1, A("h", 2), aliased(A("f", 4), "ve_fp_way"), p3};
  // p1 is kept, h is passed over because it is a plain axis, and the aliased f ends the walk, so
  // p3 is not reached although it is packed.
  EXPECT_EQ(packed_axes_before_fp_way(axes), std::vector<MultiShapeAxis>{p1});
  // A pack holding a plain axis is not fully packed; the alias on an axis packed inside does
  // not stop the walk.
  const std::vector<MultiShapeAxis> inner_alias{P({A("h", 2)}), P({aliased(P({}), "ve_fp_way")}), p3};
  // Element 0 holds the plain axis h and drops out. Element 1 has the alias one level down, so it
  // is kept and the walk goes on to p3.
  EXPECT_EQ(packed_axes_before_fp_way(inner_alias), (std::vector<MultiShapeAxis>{inner_alias[1], p3}));
  // The stop is tested before the packing: an aliased axis is left out even when it is fully
  // packed itself.
  EXPECT_TRUE(packed_axes_before_fp_way(std::vector<MultiShapeAxis>{aliased(p1, "ve_fp_way"), p3}).empty());
  EXPECT_TRUE(packed_axes_before_fp_way({}).empty());
}

// Removal works in place and compares whole axes, alias included, so both copies of h go while c
// with alias x survives a request to remove c with alias y.
TEST(AxisLists, RemoveAxesIn) {
  std::vector<MultiShapeAxis> axes{A("h", 2), A("w", 4), A("h", 2), aliased(A("c", 8), "x")};
  // Taken before the first removal, so that the last check can show that emptying the list neither
  // shrinks nor reallocates its storage.
  const std::size_t capacity = axes.capacity();
  remove_axes_in(axes, std::vector<MultiShapeAxis>{A("h", 2), aliased(A("c", 8), "y")});
  EXPECT_EQ(axes, (std::vector<MultiShapeAxis>{A("w", 4), aliased(A("c", 8), "x")}));
  remove_axes_in(axes, {});
  EXPECT_EQ(axes.size(), 2U);
  remove_axes_in(axes, std::vector<MultiShapeAxis>{A("w", 4), aliased(A("c", 8), "x")});
  EXPECT_TRUE(axes.empty());
  EXPECT_EQ(axes.capacity(), capacity);
}

// An axis goes when its label is listed and it is not fully packed. Labels match as a whole and by
// case: h is removed, hw and H stay.
TEST(AxisLists, RemoveLabelledUnpackedAxes) {
  const MultiShapeAxis fully_packed = P({P({}), P({})});
  const MultiShapeAxis partly_packed = P({P({A("x", 2)}), P({})});
  std::vector<MultiShapeAxis> axes{A("h", 2), A("hw", 3), A("H", 4), fully_packed, partly_packed, P({})};
  // Both packs are listed by their own label text, so the packing alone decides between them:
  // fully_packed stays, while partly_packed goes because it holds x.
  const std::vector<std::string> labels{"h", fmt::format("{}", fully_packed.label().text()),
                                        fmt::format("{}", partly_packed.label().text())};
  remove_labelled_unpacked_axes(axes, labels);
  EXPECT_EQ(text(axes), text({A("hw", 3), A("H", 4), fully_packed, P({})}));
  remove_labelled_unpacked_axes(axes, {});
  EXPECT_EQ(axes.size(), 4U);
}

TEST(AxisLists, SubstituteAxes) {
  const MultiShapeAxis a = A("a", 2);
  const MultiShapeAxis b = A("b", 3);
  const MultiShapeAxis c = A("c", 4);
  // The third axis of the first entry has a's label and size but an alias as well, which makes it
  // a different axis for the substitution.
  std::vector<ClassEntry> entries{{npu_ir_common::AxisClass::Chip, {a, b, aliased(a, "x")}},
                                  {npu_ir_common::AxisClass::InSlice, {a, c}}};
  // Chains are not followed, equal axes are all replaced, an axis differing in an alias is not.
  substitute_axes(entries, std::vector<AxisSubstitution>{{a, b}, {b, c}, {c, c}});
  // One pass over the original axes: a becomes b and is not looked up again, while the old b
  // becomes c. Applying the pairs one after the other would have turned a into c as well.
  EXPECT_EQ(entries[0].axes, (std::vector<MultiShapeAxis>{b, c, aliased(a, "x")}));
  EXPECT_EQ(entries[1].axes, (std::vector<MultiShapeAxis>{b, c}));
  // A swap.
  substitute_axes(entries, std::vector<AxisSubstitution>{{b, c}, {c, b}});
  // From {b, c} the swap gives {c, b}. Run in sequence, the first pair would give {c, c} and the
  // second {b, b}.
  EXPECT_EQ(entries[1].axes, (std::vector<MultiShapeAxis>{c, b}));
  substitute_axes(entries, {});
  EXPECT_EQ(entries[1].axes, (std::vector<MultiShapeAxis>{c, b}));
}

using npu_ir_common::AxisClass;
using npu_ir_common::ElementKind;
using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeAxis;
using npu_ir_common::StridedAxis;

MultiShape in_slice(std::vector<MultiShapeAxis> axes) {
  return MultiShape::from_class_axes({{AxisClass::InSlice, std::move(axes)}});
}

// Changes a copy of the current configuration; nothing takes effect until a ScopedConfigOverride
// installs it, and the other settings keep their values.
npu_config::Config access_width(uint32_t width) {
  npu_config::Config config = npu_config::global_config();
  config.ve_max_access_width = width;
  return config;
}

// Folds success and failure into one string, so a table can expect either a shape or an "error: "
// text with the same comparison.
template <class T>
std::string shown(const base::Result<T, base::Report>& result) {
  if (!result) return "error: " + result.error().message();
  return fmt::format("{}", *result);
}

// For helpers that change the shape in place and return no value. The shape comes in by reference
// and is rendered inside this body, so the text shows it after the call in the first argument,
// whatever order the arguments are evaluated in.
std::string shown(const base::Result<void, base::Report>& result, const MultiShape& shape) {
  if (!result) return "error: " + result.error().message();
  return fmt::format("{}", shape);
}

TEST(PassBranchCodes, CodesAndIdSets) {
  // Ids 0 to 3 give a code with that many low bits set, for example id 2 gives binary 11, which is
  // 3. Id 4 breaks the pattern with -1, which is 0xFF as a byte.
  const struct {
    uint64_t id;
    int code;
  } codes[] = {{0, 0}, {1, 1}, {2, 3}, {3, 7}, {4, -1}};
  for (const auto& c : codes) EXPECT_EQ(branch_code(BranchId{c.id}).value(), c.code) << c.id;
  EXPECT_EQ(static_cast<uint8_t>(branch_code(BranchId{4}).value()), 0xFF);
  EXPECT_EQ(branch_code(BranchId{5}).error().message(), "invalid branch id");
  // 2^32 would become the valid id 0 if it were cut to 32 bits, so the range must be tested on the
  // full 64-bit value.
  EXPECT_EQ(branch_code(BranchId{uint64_t{1} << 32}).error().message(), "invalid branch id");

  // Id 2 has code 3. The value 8 is the group bit and does not affect the match, so 11 = 8 + 3 is
  // contained too, while 7 is the code of id 3.
  const IdSet two = id_set::ValidBranch{{BranchId{2}}};
  EXPECT_TRUE(two.contains(3));
  EXPECT_TRUE(two.contains(11));
  EXPECT_FALSE(two.contains(7));
  EXPECT_TRUE(IdSet(id_set::ValidBranch{{BranchId{4}}}).contains(branch_code(BranchId{4}).value()));
  EXPECT_TRUE(IdSet(id_set::ValidBranch{{BranchId{0}}}).contains(8));
  // A code no branch id and group bit give.
  EXPECT_THROW(two.contains(5), base::Panic);

  // Group 1 looks at the group bit alone: codes 8 to 15 are in, 0 to 7 are out. Unlike the branch
  // set above, it answers for codes such as 5 instead of panicking.
  const IdSet group = id_set::ValidGroup{GroupId{1}};
  for (int code = 0; code < 16; ++code) {
    EXPECT_EQ(group.contains(static_cast<BranchCode>(code)), code >= 8) << code;
    // A bitmap contains no code here even with its eight bits set; its value is read through
    // bitmap() instead.
    EXPECT_FALSE(IdSet(id_set::ValidBitmap{0xFF}).contains(static_cast<BranchCode>(code)));
    EXPECT_TRUE(IdSet(id_set::ValidAlways{}).contains(static_cast<BranchCode>(code)));
  }
  // Code 15 has the group bit set, yet group 3 does not contain it, so the group id is not reduced
  // to its lowest bit.
  EXPECT_FALSE(IdSet(id_set::ValidGroup{GroupId{3}}).contains(15));
  EXPECT_EQ(IdSet(id_set::ValidBitmap{5}).bitmap(), std::optional<uint8_t>{5});
  EXPECT_EQ(two.bitmap(), std::nullopt);
}

TEST(PassNodes, AluNamePrintedFormAndRendering) {
  // The constant is stored as the bits of an IEEE single: 0x40000000 is 2.0, which prints as 2e0f.
  const auto node = base::testing::read_json_text<VePassNode>(
      R"({"alu_id": 6, "pass_op": {"Unary": {"op": "Exp"}}, "branches": [
          {"operand": {"Const": {"v": {"PoF32": {"v": "0x40000000"}}}}, "operand2": null,
           "valid_branch_ids": "ValidAlways"}]})");
  ASSERT_TRUE(node) << base::json::to_string(node.error());
  std::string text;
  ASSERT_TRUE(print_node(text, *node));
  EXPECT_EQ(text, "FxpAdd: exp [true] %r=2e0f, ");

  // Sample points of the index to name table, with both ends: 0 is the first index and 30 the last
  // one that has a name.
  const struct {
    uint64_t alu;
    std::string_view name;
  } names[] = {{0, "Branch"}, {19, "SplitLayer"}, {24, "ReduceAccTree"}, {30, "ConcatLayer"}};
  for (const auto& c : names) {
    // Without branches the line ends after the operation, and the separating space after its name
    // remains.
    VePassNode named{StoredAluId{c.alu}, ve_pass_op::WriteVrf{}, {}};
    std::string line;
    ASSERT_TRUE(print_node(line, named));
    EXPECT_EQ(line, fmt::format("{}: WriteVrf ", c.name));
  }

  VePassNode plain{StoredAluId{0}, ve_pass_op::WriteVrf{}, {}};
  // The debug form shows the stored index, not the name, so it does not depend on the index being
  // a known ALU.
  EXPECT_EQ(fmt::format("{:?}", plain), "VePassNode { alu_id: AluId(0), pass_op: WriteVrf, branches: [] }");
  EXPECT_EQ(fmt::format("{:?}", IdSet(id_set::ValidBranch{{BranchId{0}, BranchId{2}}})),
            "ValidBranch { ids: [BranchId(0), BranchId(2)] }");
  EXPECT_EQ(fmt::format("{:?}", branch_operand::Cached{GroupId{1}}), "Cached { write_cache_filter: Some(GroupId(1)) }");

  // An index above 30 reads; asking for the ALU, or printing the node, fails.
  const auto high =
      base::testing::read_json_text<VePassNode>(R"({"alu_id": 31, "pass_op": "WriteVrf", "branches": []})");
  ASSERT_TRUE(high);
  EXPECT_EQ(high->alu().error().message(), "AluId(31) is not alu id");
  std::string none;
  EXPECT_EQ(print_node(none, *high).error().message(), "AluId(31) is not alu id");
  // The name is looked up before text is appended, so a failed print leaves the caller's string as
  // it was.
  EXPECT_EQ(none, "");
}

TEST(PassBranches, SecondOperandAsF32) {
  // Three outcomes must stay apart: no operand is a success holding nullopt, a float operand is
  // its value, and an integer operand is an error rather than a conversion.
  VePassBranch branch{std::nullopt, std::nullopt, id_set::ValidAlways{}};
  EXPECT_EQ(branch.operand2_f32().value(), std::nullopt);
  branch.operand2 = vector_ops_common::PassOperand::f32(1.5F);
  EXPECT_EQ(branch.operand2_f32().value(), std::optional<float>{1.5F});
  branch.operand2 = vector_ops_common::PassOperand::i32(3);
  EXPECT_FALSE(branch.operand2_f32());
}

TEST(PassLanes, WidthsAndLabels) {
  {
    const npu_config::testing::ScopedConfigOverride configured(access_width(33));
    // Half the access width, rounded down: 33 / 2 = 16. The inner scope ends here, so that the
    // next override starts from the normal configuration.
    EXPECT_EQ(ve_fp_way(), 16U);
  }
  const npu_config::testing::ScopedConfigOverride configured(access_width(32));
  EXPECT_EQ(ve_way(), 32U);
  MultiShape way = in_slice({A("h", 4), A("w", 64)});
  // The innermost 32 elements become the labelled axis and the rest stays outside with its stride:
  // 64 = 2 x 32, printed as w_32=2.
  EXPECT_EQ(shown(add_ve_way(way), way), "[ InSlice: [h_1=4, w_32=2, <ve_way>w_1=32<ve_way>] ] (8)");
  MultiShape fp_way = in_slice({A("h", 4), A("w", 64)});
  // The same split at half the width: 64 = 4 x 16, so the outer part has stride 16 and size 4.
  EXPECT_EQ(shown(add_ve_fp_way(fp_way), fp_way), "[ InSlice: [h_1=4, w_16=4, <ve_fp_way>w_1=16<ve_fp_way>] ] (8)");
  // A count of 4 puts a group axis of size 2 at stride 4. The lanes then read 4 x 2 x 4 = 32 from
  // outside in, so their total is unchanged.
  MultiShape grouped = in_slice({A("h", 4), A("w", 64)});
  // The group covers strides 4 to 8, inside the ve_way axis labelled after it.
  EXPECT_EQ(shown(add_group_and_ve_way(grouped, aug_branch::WithCount{4}), grouped),
            "[ InSlice: [h_1=4, w_32=2, <ve_way>[w_8=4, <group>w_4=2<group>, w_1=4]=32<ve_way>] ] (8)");
  // The valid setting adds no group axis, so the result is the one add_ve_way gives.
  MultiShape valid = in_slice({A("h", 4), A("w", 64)});
  EXPECT_EQ(shown(add_group_and_ve_way(valid, aug_branch::WithValid{}), valid),
            "[ InSlice: [h_1=4, w_32=2, <ve_way>w_1=32<ve_way>] ] (8)");
  // A class reaching no multiple of the width is refused without aligning up.
  MultiShape short_class = in_slice({A("w", 20)});
  // 20 elements do not reach 32. Just the prefix is checked, which leaves the wording of the error
  // open.
  EXPECT_TRUE(shown(add_ve_way(short_class), short_class).starts_with("error: "))
      << shown(add_ve_way(short_class), short_class);
}

std::string after(const VePassOp& op, const MultiShape& shape, bool has_original = false) {
  return shown(next_shape(op, shape, has_original));
}

VePassOp read_op(std::string_view json) { return base::testing::read_json_text<VePassOp>(json).value(); }

TEST(PassShapes, EachOperationsShape) {
  const npu_config::testing::ScopedConfigOverride configured(access_width(32));
  // Two starting shapes: lanes has the ve_way label alone, grouped has the group axis inside it as
  // well. Operations that reduce over the group need the second.
  MultiShape lanes = in_slice({A("h", 4), A("w", 64)});
  ASSERT_TRUE(add_ve_way(lanes));
  MultiShape grouped = in_slice({A("h", 4), A("w", 64)});
  ASSERT_TRUE(add_group_and_ve_way(grouped, aug_branch::WithCount{4}));
  // Each row reads its operation from stored JSON. Dropping the group turns 32 lanes into 4 x 4 =
  // 16. Dropping the innermost axis leaves h 4 x w 2 = 8 elements, so h is padded by 12 to 16 and
  // 16 x 2 reaches the width of 32.
  const struct {
    std::string_view op;
    const MultiShape* shape;
    std::string_view expected;
  } cases[] = {
      {R"({"Unary": {"op": "Exp"}})", &lanes, "[ InSlice: [h_1=4, w_32=2, <ve_way>w_1=32<ve_way>] ] (8)"},
      {R"({"Filter": {"is_reduce_last": false}})", &lanes, "[ InSlice: [h_1=4, w_32=2, <ve_way>w_1=32<ve_way>] ] (8)"},
      {R"({"Filter": {"is_reduce": true, "is_reduce_last": false}})", &lanes, "error: cannot find group"},
      {R"({"Filter": {"is_reduce": true, "is_reduce_last": false}})", &grouped,
       "[ InSlice: [h_1=4, w_32=2, <ve_way>[w_8=4, w_1=4]=16<ve_way>] ] (8)"},
      // The innermost axis goes, and the class is padded to the access width.
      {R"({"Filter": {"is_reduce": true, "is_reduce_last": true}})", &lanes,
       "[ InSlice: [[[h_1=4]+12]=16, w_32=2] ] (8)"},
      {R"({"Split": {"mode": "Buffering"}})", &lanes,
       "[ InSlice: [h_1=4, w_32=2, <ve_way>w_16=2, <ve_fp_way>[w_1=16<ve_way>]=16<ve_fp_way>] ] (8)"},
      // Bypass keeps the first half of the lanes.
      {R"({"Split": {"mode": "Bypass"}})", &lanes,
       "[ InSlice: [h_1=4, w_32=2, [[]+1]=2, <ve_fp_way>w_1=16<ve_fp_way>] ] (8)"},
      {R"({"Concat": {"mode": "Bypass"}})", &lanes, "error: cannot find ve_fp_way"},
      {R"({"LocalReduce": {"ops": ["LocalReduceAddF", "LocalReduceMaxF"], "reduce_axes": [], "store": true,
          "store_mode": "Blocking"}})",
       &lanes, "error: not yet implemented"},
      {R"({"LocalReduce": {"ops": ["LocalReduceAddF", "LocalReduceMaxF"], "reduce_axes": [], "store": true,
          "store_mode": "Snoop"}})",
       &lanes, "[ InSlice: [h_1=4, w_32=2, <ve_way>w_1=32<ve_way>] ] (8)"},
      {R"({"LocalReduce": {"ops": ["LocalReduceAddF"], "reduce_axes": [{"inner": "h"}], "store": true,
          "store_mode": "Blocking"}})",
       &lanes, "[ InSlice: [w_32=2, <ve_way>w_16=2, <ve_fp_way>[w_1=16<ve_way>]=16<ve_fp_way>] ] (8)"},
      {R"({"GlobalReduce": {"op": "GlobalReduceAddF", "reduction_ratio": 4, "broadcast": false}})", &lanes,
       "error: not yet implemented"},
  };
  for (const auto& c : cases) EXPECT_EQ(after(read_op(c.op), *c.shape), c.expected) << c.op;
  // Compares the shape itself as well, since equal text alone would not prove that Unary hands
  // back an equal shape.
  EXPECT_EQ(next_shape(read_op(R"({"Unary": {"op": "Exp"}})"), lanes, false).value(), lanes);
  // Concat pads the half lanes of a Bypass split back to the access width.
  const MultiShape split = next_shape(read_op(R"({"Split": {"mode": "Bypass"}})"), lanes, false).value();
  // The 16 remaining lanes get 16 elements of padding and the ve_way label replaces ve_fp_way. The
  // axis of the dropped half stays as padding of size 2.
  EXPECT_EQ(after(read_op(R"({"Concat": {"mode": "Bypass"}})"), split),
            "[ InSlice: [h_1=4, w_32=2, [[]+1]=2, <ve_way>[[w_1=16]+16]=32<ve_way>] ] (8)");
  // A shape without axes has no innermost axis to reduce, and that is an error, not an empty
  // result.
  EXPECT_EQ(after(read_op(R"({"Filter": {"is_reduce": true, "is_reduce_last": true}})"), MultiShape{}),
            "error: Sholud have last axis");
}

TEST(PassShapes, LocalReduceVolumes) {
  const npu_config::testing::ScopedConfigOverride configured(access_width(32));
  const std::vector<AxisTagLabel> h{AxisTagLabel::owned("h")};
  // h is reduced away and c stays outside it. The 16 elements of w become the ve_fp_way lanes, as
  // 16 is half of the configured 32.
  const auto reduced = local_reduce_shape(in_slice({A("c", 2), A("h", 4), A("w", 16)}), h, false);
  ASSERT_TRUE(reduced) << reduced.error().message();
  EXPECT_EQ(fmt::format("{}", reduced->shape), "[ InSlice: [c_1=2, <ve_fp_way>w_1=16<ve_fp_way>] ] (8)");
  EXPECT_EQ(reduced->volume_after_pop, 4U);
  // The innermost strided axis outside the lanes is reduced.
  EXPECT_EQ(reduced->accumulation_step, 16U);
  // c now lies inside the reduced h, so its 9 values are all pending before the first one can be
  // popped, one more than the 8 accumulators. The error states the condition that has to hold.
  const auto refused = local_reduce_shape(in_slice({A("h", 2), A("c", 9), A("w", 16)}), h, false);
  EXPECT_EQ(refused ? std::string("read") : refused.error().message(),
            "non_reduce_volume_before_pop(9) <= acc_max_size(8)");

  std::vector<StridedAxis> strided{{{}, 1, 8}, {{}, 1, -6}, {{}, 1, 3}};
  // Strides are divided in place as integers: 8 gives 4, -6 gives -3 with its sign kept, and 3
  // gives 1 because the remainder is dropped.
  divide_strides(strided, 2);
  EXPECT_EQ(strided[0].stride, 4);
  EXPECT_EQ(strided[1].stride, -3);
  EXPECT_EQ(strided[2].stride, 1);
}

npu_config::Config slices(uint32_t n) {
  npu_config::Config config = npu_config::global_config();
  config.num_slices = n;
  return config;
}

// A pass simulating valid counts over an unpadded "x" of `l` elements.
VePass simulating(uint64_t l) {
  VePass pass;
  // The flag and the original shape belong together; BranchPrograms takes each away in turn and
  // expects a refusal.
  pass.is_valid_count_simulated_by_branch = true;
  pass.original_shape = npu_ir_common::TaggedShape{{{AxisTag::new_label("x"), l}}};
  return pass;
}

// Tiles of `h` elements of "x" over Partitioning axes of "x" (outermost first) and an
// inner unlabelled axis of `inner` partitions.
MultiShape tiled(std::vector<uint64_t> tiles, uint64_t inner, uint64_t h) {
  std::vector<MultiShapeAxis> partitioning;
  for (const uint64_t n : tiles) partitioning.push_back(A("x", n));
  // Size 1 adds no axis, but size 0 does, which is how the zero stride case below is built.
  if (inner != 1) partitioning.push_back(A("q", inner));
  return MultiShape::from_class_axes(
      {{AxisClass::Partitioning, std::move(partitioning)}, {AxisClass::InSlice, {A("x", h)}}});
}

// The arguments are the repeats, the slices per tile w, the tiles per repeat P, and the first and
// past-the-last tile. Repeat r covers r x w x P + first x w up to r x w x P + last x w, end
// excluded: for 2, 2, 2, 1, 2 that is 2 to 4 and 6 to 8.
TEST(ValidCounts, SliceRanges) {
  EXPECT_EQ(slice_ranges(2, 2, 2, 1, 2), (std::vector<SliceRange>{{2, 4}, {6, 8}}));
  EXPECT_EQ(slice_ranges(1, 1, 4, 2, 4), (std::vector<SliceRange>{{2, 4}}));
  EXPECT_EQ(slice_ranges(2, 1, 4, 3, 4), (std::vector<SliceRange>{{3, 4}, {7, 8}}));
  // First and last tile are equal, so there is nothing to cover and no empty ranges are listed.
  EXPECT_TRUE(slice_ranges(2, 1, 4, 4, 4).empty());
}

TEST(ValidCounts, BranchPrograms) {
  const npu_config::testing::ScopedConfigOverride configured(slices(8));
  const ElementKind f32 = ElementKind::Float32;
  const ValidCountBranchProgram partial = valid_count_branch_program(simulating(100), tiled({4}, 1, 32), f32).value();
  ASSERT_TRUE(partial.partial_tile);
  // 100 = 3 x 32 + 4: tile 3 has 4 valid and 28 invalid elements. Eight slices repeat the four
  // tiles twice, so it lies in slices 3 and 7. 0x7FC00000 is the quiet NaN of a 32-bit float.
  EXPECT_EQ(*partial.partial_tile, (PartialTileBranch{{{3, 4}, {7, 8}}, 4, 28, 0x7FC00000}));
  EXPECT_TRUE(partial.padded_tiles.ranges.empty());
  EXPECT_EQ(partial.padded_tiles.axis_label, "last_axis");
  // Eight elements of an 8-bit float fill 8 bytes: 30 lanes round up to 32.
  const auto f8 = valid_count_branch_program(simulating(100), tiled({4}, 1, 30), ElementKind::Float8e4m3).value();
  // The last tile has 100 % 30 = 10 valid elements. The invalid count runs to the rounded size, 32
  // - 10 = 22, not to the 30 of the tile.
  EXPECT_EQ(f8.partial_tile->invalid_in_last, 32U - 100U % 30U);
  EXPECT_EQ(f8.partial_tile->nan_pattern, 0x7FU);
  {
    const npu_config::testing::ScopedConfigOverride four(slices(4));
    const auto padded = valid_count_branch_program(simulating(64), tiled({4}, 1, 32), ElementKind::Float16).value();
    // 64 elements fill tiles 0 and 1 exactly, so no tile is partial, and tiles 2 and 3 consist of
    // padding alone. With four slices that is the single range 2 to 4.
    EXPECT_FALSE(padded.partial_tile);
    EXPECT_EQ(padded.padded_tiles.ranges, (std::vector<SliceRange>{{2, 4}}));
    EXPECT_EQ(padded.padded_tiles.nan_pattern, 0x7E00U);
  }
  // w 2 (an inner partition of 2), P 2: tile 1 lies in slices 2, 3, 6 and 7.
  const auto strided = valid_count_branch_program(simulating(48), tiled({2}, 2, 32), f32).value();
  // 48 = 32 + 16 makes tile 1 the partial one, and 8 / (2 x 2) gives two repeats.
  EXPECT_EQ(strided.partial_tile->ranges, (std::vector<SliceRange>{{2, 4}, {6, 8}}));

  // A success becomes a plain text, so a missing refusal shows up as a mismatch instead of a read
  // of an absent error.
  const auto error = [](const VePass& pass, const MultiShape& shape, ElementKind kind) {
    const auto program = valid_count_branch_program(pass, shape, kind);
    return program ? std::string("a program") : program.error().message();
  };
  VePass off = simulating(100);
  off.is_valid_count_simulated_by_branch = false;
  EXPECT_EQ(error(off, tiled({4}, 1, 32), f32), "self.is_valid_count_simulated_by_branch (false) != true (true)");
  EXPECT_EQ(error(simulating(100), tiled({4}, 1, 32), ElementKind::RawInt8),
            "input_element_type.is_float() (false) != true (true)");
  VePass no_original = simulating(100);
  no_original.original_shape.reset();
  EXPECT_EQ(error(no_original, tiled({4}, 1, 32), f32),
            "internal error: entered unreachable code: when is_valid_count_simulated_by_branch is on, original_shape "
            "should be defined");
  // Float64 gets past the float check and is turned down later, hence the different message from
  // the integer type above.
  EXPECT_EQ(error(simulating(100), tiled({4}, 1, 32), ElementKind::Float64), "not yet implemented");
  // Whole repeats are required: 3 x 2 = 6 slices do not divide 8.
  EXPECT_EQ(error(simulating(100), tiled({2}, 3, 32), f32), "num_slices (8) is no multiple of w (3) x P (2)");
  // Zero sizes get a refusal of their own, as they would otherwise stand as divisors in the tile
  // arithmetic.
  EXPECT_EQ(error(simulating(100), tiled({4}, 1, 0), f32), "the tile (0), stride (1) and tiles (4) of x must not be 0");
  EXPECT_EQ(error(simulating(100), tiled({2}, 0, 32), f32),
            "the tile (32), stride (0) and tiles (2) of x must not be 0");
  // The one Partitioning axis is q, so x is not found. The comparison stops after 28 characters,
  // where the rendered shape begins.
  EXPECT_EQ(error(simulating(100), tiled({}, 8, 32), f32).substr(0, 28), "no Partitioning axis of [ Pa");
  // Four tiles of 32 hold 128 elements, fewer than the 200 claimed as valid.
  EXPECT_EQ(error(simulating(200), tiled({4}, 1, 32), f32), "200 valid elements of x exceed 4 tiles of 32");
  // An unpadded axis without a label is refused wherever it stands.
  for (const bool first : {true, false}) {
    VePass unlabelled = simulating(100);
    // A reference into the pass, so the expected message below renders the shape with the
    // unlabelled axis already in it.
    auto& axes = unlabelled.original_shape->inner;
    axes.insert(first ? axes.begin() : axes.end(), npu_ir_common::TaggedAxis{AxisTag(), 5});
    EXPECT_EQ(error(unlabelled, tiled({4}, 1, 32), f32),
              fmt::format("the original shape {} has an axis without a label", *unlabelled.original_shape));
  }
  {
    const npu_config::testing::ScopedConfigOverride six(slices(6));
    EXPECT_EQ(error(simulating(100), tiled({4}, 1, 32), f32), "num_slices (6) is no multiple of w (1) x P (4)");
  }
}

TEST(ValidCounts, FetchSequencerCarriesTheProgramOnItsLastAxis) {
  const npu_config::testing::ScopedConfigOverride configured(slices(4));
  VePass pass = simulating(100);
  const MultiShape shape = tiled({4}, 1, 32);
  // Needed because no sequencer is given below: the new one is built from the input shape and
  // element type stored in the pass.
  pass.input_shape = shape;
  pass.input_element_type = ElementKind::Float32;
  const auto built = valid_count_fetch_sequencer(pass, nullptr, shape, ElementKind::Float32);
  ASSERT_TRUE(built) << built.error().message();
  // The program must equal the one computed directly, so both entry points stay in step.
  EXPECT_EQ(built->program, valid_count_branch_program(pass, shape, ElementKind::Float32).value());
  const std::vector<npu_ir_common::StridedAxis>& axes = built->fetch.sequencer.projection.axes;
  ASSERT_FALSE(axes.empty());
  // The same label that the branch program names in padded_tiles.axis_label; if the two differed,
  // the program would name an axis the sequencer does not have.
  EXPECT_EQ(axes.back().tag.find_label()->text(), "last_axis");
  EXPECT_EQ(axes.back().size, 32U);

  // A given sequencer is copied; the first axis equal to the innermost takes the label.
  FetchSequencer given;
  const AxisTag b = AxisTag::label_stride(AxisTagLabel::owned("b"), 1);
  // The first and third axes are equal on purpose. The search starts at the front, so index 0
  // takes the new label and keeps its stride of 1, while index 2 remains b.
  given.sequencer.projection = {{{b, 4, 1}, {AxisTag::new_label("a"), 2, 4}, {b, 4, 1}}, 0};
  const auto copied = valid_count_fetch_sequencer(pass, &given, shape, ElementKind::Float32).value();
  EXPECT_EQ(copied.fetch.sequencer.projection.axes[0].tag, AxisTag::label_stride(AxisTagLabel::owned("last_axis"), 1));
  EXPECT_EQ(copied.fetch.sequencer.projection.axes[2].tag, b);

  const auto error = [&](const FetchSequencer* fetch, const VePass& with) {
    const auto result = valid_count_fetch_sequencer(with, fetch, shape, ElementKind::Float32);
    return result ? std::string("a sequencer") : result.error().message();
  };
  const FetchSequencer empty;
  EXPECT_EQ(error(&empty, pass), "a fetch sequencer without axes cannot take the label last_axis");
  VePass off = pass;
  off.is_valid_count_simulated_by_branch = false;
  EXPECT_EQ(error(&given, off), "self.is_valid_count_simulated_by_branch (false) != true (true)");
  // A new sequencer over a shape that packs to no axes: the branch program is judged first.
  const MultiShape no_lanes = MultiShape::from_class_axes({{AxisClass::Partitioning, {A("x", 4)}}});
  // Takes the pass by value, so replacing its input shape does not reach the later cases.
  const auto built_over = [&](VePass with) {
    with.input_shape = no_lanes;
    const auto result = valid_count_fetch_sequencer(with, nullptr, no_lanes, ElementKind::Float32);
    return result ? std::string("a sequencer") : result.error().message();
  };
  // Both the flag and the shape are unusable here, and the flag is the one reported. With the flag
  // on, the next check gets the error about the shape.
  EXPECT_EQ(built_over(off), "self.is_valid_count_simulated_by_branch (false) != true (true)");
  EXPECT_EQ(built_over(pass).substr(0, 10), "the shape ");
}


}  // namespace
}  // namespace npu_ir
