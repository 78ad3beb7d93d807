#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/debug.h"
#include "npu-ir/ve_pass/axis_lists.h"
#include "npu-ir/ve_pass/branch_settings.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::AxisTagLabel;
using npu_ir_common::ClassEntry;

MultiShapeAxis A(std::string label, uint64_t size) {
  return MultiShapeAxis::new_axis(npu_ir_common::OrigKind{}, AxisTag::label_stride(AxisTagLabel::owned(label), 1), 0,
                                  size);
}
MultiShapeAxis P(std::vector<MultiShapeAxis> axes) { return MultiShapeAxis::pack_axes(std::move(axes)); }
MultiShapeAxis aliased(MultiShapeAxis axis, std::string label) {
  return std::move(axis).with_alias(AxisTagLabel::owned(std::move(label)));
}

std::string text(const std::vector<MultiShapeAxis>& axes) { return npu_ir_common::axes_text(axes); }

TEST(BranchSettings, PrintedForms) {
  namespace bc = vector_ops_common::branch_condition;
  using vector_ops_common::PassOperand;
  const vector_ops_common::BranchDecls decls{{{0, bc::NotEqual{PassOperand::i32(1)}}, {3, bc::True{}}}};
  EXPECT_EQ(fmt::format("{}", GenBranch(gen_branch::WithBranchDecls{decls})), "[0: != 1i, 3: true]");
  EXPECT_EQ(fmt::format("{}", GenBranch(gen_branch::WithBranchDecls{})), "[]");
  EXPECT_EQ(fmt::format("{}", GenBranch(gen_branch::WithNone{})), "none");
  EXPECT_EQ(fmt::format("{}", GenBranch(gen_branch::WithLog{})), "log");
  EXPECT_EQ(fmt::format("{}", AugBranch(aug_branch::WithCount{16})), "count 16");
  EXPECT_EQ(fmt::format("{}", AugBranch(aug_branch::WithCount{0})), "count 0");
  EXPECT_EQ(fmt::format("{}", AugBranch(aug_branch::WithNone{})), "none");
  EXPECT_EQ(fmt::format("{}", AugBranch(aug_branch::WithValid{})), "valid");
}

TEST(AxisLists, PackedAxesBeforeTheFpWay) {
  const MultiShapeAxis p1 = P({P({})});
  const MultiShapeAxis p3 = P({});
  const std::vector<MultiShapeAxis> axes{p1, A("h", 2), aliased(A("f", 4), "ve_fp_way"), p3};
  EXPECT_EQ(packed_axes_before_fp_way(axes), std::vector<MultiShapeAxis>{p1});
  // A pack holding a plain axis is not fully packed; the alias on an axis packed inside does
  // not stop the walk.
  const std::vector<MultiShapeAxis> inner_alias{P({A("h", 2)}), P({aliased(P({}), "ve_fp_way")}), p3};
  EXPECT_EQ(packed_axes_before_fp_way(inner_alias), (std::vector<MultiShapeAxis>{inner_alias[1], p3}));
  EXPECT_TRUE(packed_axes_before_fp_way(std::vector<MultiShapeAxis>{aliased(p1, "ve_fp_way"), p3}).empty());
  EXPECT_TRUE(packed_axes_before_fp_way({}).empty());
}

TEST(AxisLists, RemoveAxesIn) {
  std::vector<MultiShapeAxis> axes{A("h", 2), A("w", 4), A("h", 2), aliased(A("c", 8), "x")};
  const std::size_t capacity = axes.capacity();
  remove_axes_in(axes, std::vector<MultiShapeAxis>{A("h", 2), aliased(A("c", 8), "y")});
  EXPECT_EQ(axes, (std::vector<MultiShapeAxis>{A("w", 4), aliased(A("c", 8), "x")}));
  remove_axes_in(axes, {});
  EXPECT_EQ(axes.size(), 2U);
  remove_axes_in(axes, std::vector<MultiShapeAxis>{A("w", 4), aliased(A("c", 8), "x")});
  EXPECT_TRUE(axes.empty());
  EXPECT_EQ(axes.capacity(), capacity);
}

TEST(AxisLists, RemoveLabelledUnpackedAxes) {
  const MultiShapeAxis fully_packed = P({P({}), P({})});
  const MultiShapeAxis partly_packed = P({P({A("x", 2)}), P({})});
  std::vector<MultiShapeAxis> axes{A("h", 2), A("hw", 3), A("H", 4), fully_packed, partly_packed, P({})};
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
  std::vector<ClassEntry> entries{{npu_ir_common::AxisClass::Chip, {a, b, aliased(a, "x")}},
                                  {npu_ir_common::AxisClass::InSlice, {a, c}}};
  // Chains are not followed, equal axes are all replaced, an axis differing in an alias is not.
  substitute_axes(entries, std::vector<AxisSubstitution>{{a, b}, {b, c}, {c, c}});
  EXPECT_EQ(entries[0].axes, (std::vector<MultiShapeAxis>{b, c, aliased(a, "x")}));
  EXPECT_EQ(entries[1].axes, (std::vector<MultiShapeAxis>{b, c}));
  // A swap.
  substitute_axes(entries, std::vector<AxisSubstitution>{{b, c}, {c, b}});
  EXPECT_EQ(entries[1].axes, (std::vector<MultiShapeAxis>{c, b}));
  substitute_axes(entries, {});
  EXPECT_EQ(entries[1].axes, (std::vector<MultiShapeAxis>{c, b}));
}

}  // namespace
}  // namespace npu_ir
