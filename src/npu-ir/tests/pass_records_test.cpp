// The stored records of vector-engine passes: a pass, a bound pass and a multi-pass.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "npu-ir/operators/operator.h"
#include "npu-ir/ve_pass/pass_records.h"
#include "read_outcome.h"
#include "tu_record_fixtures.h"
#include "vector-ops-common/pass_values.h"

namespace npu_ir {
namespace {

using testing::bound_pass;
using testing::check_reads;
using testing::kMultiShape;
using testing::outcome;
using testing::printed;
using testing::ve_pass;

// Compares a pass field by field after reading it, then checks whole passes by their rendered text
// and by the error a malformed one gives. Branch settings come in two stored forms: a kind without
// content is a plain string such as "WithLog", a kind with content is an object keyed by the
// kind's name.
TEST(VePassRecords, BranchSettingsAndOperandShapes) {
  // The three texts become gen_branch, aug_branch and rhs_shapes; the other fields, among them the
  // cache size and the single node checked below, come from the fixture. The last text goes
  // through fmt::format, so its doubled braces are literal JSON braces and only the lone {} takes
  // the shape.
  const auto pass = base::testing::read_json_text<VePass>(
      ve_pass(R"({"WithBranchDecls": {"branch_decls": {"decls": [
                    {"id": 0, "cmp": "True"}, {"id": 1, "cmp": {"LessOrEqual": {"boundary": {"PoI32": {"v": -3}}}}}]}}})",
              R"({"WithCount": {"group_size": 4}})",
              fmt::format(R"([[{{"ScalarRegSram": {{"id": 1, "row_id": 2}}}}, {}]])", kMultiShape)));
  // Stops the test on a failed read, because the lines below dereference the result.
  ASSERT_TRUE(pass) << base::json::to_string(pass.error());
  namespace bc = vector_ops_common::branch_condition;
  // The order follows the stored list, and the stored {"PoI32": {"v": -3}} must come back as the
  // 32-bit integer operand -3, sign included.
  const vector_ops_common::BranchDecls decls{
      {{0, bc::True{}}, {1, bc::LessOrEqual{vector_ops_common::PassOperand::i32(-3)}}}};
  EXPECT_EQ(pass->gen_branch, GenBranch(gen_branch::WithBranchDecls{decls}));
  EXPECT_EQ(pass->aug_branch, AugBranch(aug_branch::WithCount{4}));
  ASSERT_EQ(pass->rhs_shapes.size(), 1U);
  // An entry of rhs_shapes is stored as a two-element array, operand first and shape second, and
  // read as a pair.
  EXPECT_EQ(pass->rhs_shapes[0].first, RhsOperand(rhs_operand::ScalarRegSram{1, RowId{2}}));
  // The field is optional, as the Some(2) in the rendered text below shows, so this comparison
  // also fails when no value was read.
  EXPECT_EQ(pass->cache_size_in_8way, 2U);
  EXPECT_EQ(pass->cache_write_back_option, CacheWriteBackOption::WithoutWriteBack);
  // An assertion rather than an expectation, since the next line indexes the first node.
  ASSERT_EQ(pass->nodes.size(), 1U);
  EXPECT_EQ(pass->nodes[0].alu_id, StoredAluId{3});

  // A row holds the reader with its rendering, the stored text and the expected text. Without a
  // third argument ve_pass leaves rhs_shapes empty. The error rows name the path from the outer
  // field to the faulty one: 2147483648 is 2^31, one more than a signed 32-bit integer holds, and
  // is reported at v through gen_branch, branch_decls, decls, cmp and boundary.
  check_reads({
      {outcome<VePass>, ve_pass(R"("WithLog")", R"("WithValid")"),
       R"(VePass { input_shape: [ InSlice: [] ] (8), input_element_type: Float32, rhs_shapes: [], )"
       R"(branch_log_shape: None, cache_shape: None, cache_element_type: None, cache_size_in_8way: Some(2), )"
       R"(original_shape: Some([]), output_shape: Some([ InSlice: [] ] (8)), output_element_type: None, nodes: )"
       R"([VePassNode { alu_id: AluId(3), pass_op: Concat { mode: Bypass }, branches: [] }], gen_branch: WithLog, )"
       R"(aug_branch: WithValid, write_log: false, is_split_concat_noop: false, num_branch_ids: 1, )"
       R"(is_valid_count_simulated_by_branch: false, cache_write_back_option: WithoutWriteBack })"},
      // A declaration names its branch by id, rendered as the id's kind around the number.
      {outcome<VePass>,
       ve_pass(R"({"WithBranchDecls": {"branch_decls": {"decls": [{"id": 3, "cmp": "True"}]}}})", R"("WithNone")"),
       R"(VePass { input_shape: [ InSlice: [] ] (8), input_element_type: Float32, rhs_shapes: [], )"
       R"(branch_log_shape: None, cache_shape: None, cache_element_type: None, cache_size_in_8way: Some(2), )"
       R"(original_shape: Some([]), output_shape: Some([ InSlice: [] ] (8)), output_element_type: None, nodes: )"
       R"([VePassNode { alu_id: AluId(3), pass_op: Concat { mode: Bypass }, branches: [] }], gen_branch: )"
       R"(WithBranchDecls { branch_decls: BranchDecls { decls: [BranchDecl { id: BranchId(3), cmp: True }] } }, )"
       R"(aug_branch: WithNone, write_log: false, is_split_concat_noop: false, num_branch_ids: 1, )"
       R"(is_valid_count_simulated_by_branch: false, cache_write_back_option: WithoutWriteBack })"},
      {outcome<VePass>, ve_pass(R"("WithBranchDecls")", R"("WithNone")"),
       "error: field errors (gen_branch: missing enum variant content)"},
      {outcome<VePass>, ve_pass(R"({"WithBranchDecls": {"branch_decls": {"decls": []}}})", R"("WithCount")"),
       "error: field errors (aug_branch: missing enum variant content)"},
      {outcome<VePass>,
       ve_pass(R"({"WithBranchDecls": {"branch_decls": {"decls": [
                     {"id": 0, "cmp": {"NotEqual": {"boundary": {"PoI32": {"v": 2147483648}}}}}]}}})",
               R"("WithNone")"),
       "error: field errors (gen_branch: field errors (branch_decls: field errors (decls: field errors (cmp: field "
       "errors (boundary: field errors (v: value is out of bounds))))))"},
      {outcome<VePass>, ve_pass(R"("WithLog")", R"("WithNone")", R"([[{"Vrf": {"id": 0}}]])"),
       "error: field errors (rhs_shapes: invalid value (an array of length 2 expected))"},
      {outcome<VePass>,
       ve_pass(R"("WithLog")", R"("WithNone")",
               fmt::format(R"([[{{"ScalarRegSram": {{"id": 1}}}}, {}]])", kMultiShape)),
       "error: field errors (rhs_shapes: field errors (row_id: missing field))"},
  });
}

// Uses two renderings: printed gives the short display text, outcome the full record with its
// field names. The last two rows need the second one, because they check values filled in for
// fields that the stored text leaves out.
TEST(VePassRecords, NodeOperations) {
  // In a binary operation position 0 stands for %l and 1 for %r, so [1, 0] swaps the sides, [0]
  // prints the one operand without the operator and an empty list prints nothing. The width
  // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value, and one more is an error. A missing
  // is_reduce reads as false, while a missing is_reduce_last is an error.
  check_reads({
      {printed<VePassOp>, R"({"Ternary": {"op": "FmaF", "position": [0, 2, 3]}})", "fma, pos:[0, 2, 3]"},
      {printed<VePassOp>, R"({"Binary": {"op": "MaxI", "position": [1, 0]}})", "%r max_i %l"},
      {printed<VePassOp>, R"({"Binary": {"op": "MaxI", "position": [0]}})", "%l"},
      {printed<VePassOp>, R"({"Binary": {"op": "MaxI", "position": []}})", ""},
      {printed<VePassOp>, R"({"Unary": {"op": "Exp"}})", "exp"},
      {printed<VePassOp>, R"({"WriteCache": {}})", "WriteCache"},
      {printed<VePassOp>, R"({"FxpToFp": {"int_width": 4294967295}})", "ToFp(fxp_int:4294967295)"},
      {printed<VePassOp>, R"({"FpToFxp": {"int_width": 8}})", "ToFxp(fxp_int:8)"},
      {printed<VePassOp>, R"("WriteVrf")", "WriteVrf"},
      {printed<VePassOp>, R"({"Split": {"mode": "Buffering"}})", "SplitBuffering"},
      {printed<VePassOp>,
       R"({"LocalReduce": {"ops": ["LocalReduceAddF", "LocalReduceMaxF"],
           "reduce_axes": [{"inner": "C"}, {"inner": "W"}], "store": true, "store_mode": "Snoop"}})",
       "LReduce(+,max_f) [axes=C W]"},
      {printed<VePassOp>, R"({"FxpToFp": {"int_width": 4294967296}})",
       "error: field errors (int_width: value is out of bounds)"},
      {printed<VePassOp>, R"("Split")", "error: missing enum variant content"},
      {printed<VePassOp>, R"("Merge")", "error: unknown enum variant"},
      {printed<VePassOp>, R"({"Filter": {"is_reduce": true}})", "error: field errors (is_reduce_last: missing field)"},
      {outcome<VePassOp>, R"({"Filter": {"is_reduce_last": true}})",
       "Filter { is_reduce: false, is_reduce_last: true }"},
      {outcome<VePassOp>, R"({"WriteCache": {}})", "WriteCache { cache_alloc_type: Auto }"},
  });
}

// The short text starts with the valid branches in brackets and a space, then gives the operands
// after %r=. Without an operand the space stays, so the expected "[G3] " must keep it.
TEST(VePassRecords, NodeBranches) {
  // Bitmaps print in binary without padding: 5 gives 0b101 and 0 gives 0b0. The float constant is
  // stored as its bits in hexadecimal, 0x40000000 being 2.0, and a second operand follows after a
  // comma. Null and absent differ: write_cache_filter and operand2 may be null but must be
  // present. The last row has three faulty fields and expects all three in one error, so reading
  // must not stop at the first.
  check_reads({
      {printed<VePassBranch>, R"({"operand": null, "operand2": null, "valid_branch_ids": {"ValidGroup": {"id": 3}}})",
       "[G3] "},
      {printed<VePassBranch>,
       R"({"operand": {"Cached": {"write_cache_filter": 1}}, "operand2": null,
           "valid_branch_ids": {"ValidGroup": {"id": 3}}})",
       "[G3] %r=Cached(G1)"},
      {printed<VePassBranch>,
       R"({"operand": {"Load": {"id": {"Vacc": {"id": 1, "row_id": 2}}, "reshape_as": null}}, "operand2": null,
           "valid_branch_ids": {"ValidBranch": {"ids": [0, 2]}}})",
       "[0,2] %r=LoadVacc { id: VaccId(1), row_id: RowId(2) }"},
      {printed<VePassBranch>,
       R"({"operand": {"Const": {"v": {"PoF32": {"v": "0x40000000"}}}}, "operand2": {"PoI32": {"v": -7}},
           "valid_branch_ids": "ValidAlways"})",
       "[true] %r=2e0f,-7i"},
      {printed<VePassBranch>,
       R"({"operand": {"Cached": {"write_cache_filter": null}}, "operand2": null,
           "valid_branch_ids": {"ValidBitmap": {"bitmap": 5}}})",
       "[0b101] %r=Cached"},
      {printed<VePassBranch>,
       R"({"operand": null, "operand2": null, "valid_branch_ids": {"ValidBitmap": {"bitmap": 0}}})", "[0b0] "},
      {printed<VeRhsId>, R"({"BrLog": {"id": 4}})", "BrLogId4"},
      {printed<VeRhsId>, R"({"ScalarRegSram": {"id": 4}})", "ScalarSramId(4)"},
      {printed<VeRhsId>, R"("Vrf")", "error: missing enum variant content"},
      {printed<VePassBranch>, R"({"operand": {"Cached": {}}, "valid_branch_ids": {"ValidBitmap": {"bitmap": 256}}})",
       "error: field errors (operand: field errors (write_cache_filter: missing field), operand2: missing field, "
       "valid_branch_ids: field errors (bitmap: value is out of bounds))"},
  });
}

TEST(VePassRecords, BoundPassesAndMultiPasses) {
  // The argument is pasted into the stored object as a whole member, trailing comma included, so
  // an empty string later leaves branch_log out altogether.
  const auto bound = base::testing::read_json_text<VePassWithContext>(bound_pass(R"("branch_log": null,)"));
  ASSERT_TRUE(bound) << base::json::to_string(bound.error());
  // One false result proves all four optional fields empty, since a single present one would make
  // the disjunction true.
  EXPECT_FALSE(bound->branch_log || bound->interleaving_group_0_operand || bound->input_shape || bound->output_shape);
  EXPECT_EQ(bound->lhs, ValueSource(value_source::External{0}));
  EXPECT_EQ(bound->rhs_map.vrfs, (std::vector<ValueSource>{value_source::Internal{1}}));
  // Value sources are read here by the kinds External and Internal; another name such as Outer is
  // an error, reported under the field that holds it.
  EXPECT_EQ(outcome<RhsMap>(R"({"vrfs": [{"Outer": 0}], "scalar_reg_srams": []})"),
            "error: field errors (vrfs: unknown enum variant)");
  EXPECT_EQ(outcome<VePassWithContext>(bound_pass("")), "error: field errors (branch_log: missing field)");

  // The list deliberately holds External 0 twice, first with a Dummy axis of size 3 and then with
  // an empty shape, and Internal 0 ahead of both. A lookup that ignored the kind or took the last
  // match would return an empty shape.
  const std::string multi_pass = fmt::format(
      R"({{"num_inputs": 1, "pass_contexts": [{}], "mask_operands": [[{{"Internal": 0}}, {{"inner": []}}],
          [{{"External": 0}}, {{"inner": [{{"tag": "Dummy", "size": 3}}]}}],
          [{{"External": 0}}, {{"inner": []}}]]}})",
      bound_pass(R"("branch_log": {"Internal": 2},)"));
  // Embeds the multi-pass in a whole operator, so the read also passes through the operator's
  // option; value() requires that read to succeed.
  const Operator op = base::testing::read_json_text<Operator>(
                          fmt::format(
                              R"({{"name": "p", "option": {{"LowLevelVePassOps": {{"inputs": [1], "output": 2,
                              "inner": {}, "execution_context": "Sub"}}}}}})",
                              multi_pass))
                          .value();
  // Refers into op, which must therefore outlive it.
  const VeMultiPass& inner = op.option.get_if<op::LowLevelVePassOps>()->inner;
  EXPECT_EQ(inner.num_inputs, 1U);
  ASSERT_EQ(inner.pass_contexts.size(), 1U);
  EXPECT_TRUE(inner.pass_contexts[0].branch_log);
  // The first pair of the same kind and index answers; another kind with that index does not.
  const npu_ir_common::TaggedShape* external = inner.mask_operand(value_source::External{0});
  // Guards the dereference below, as a lookup without a match returns null; External 1 further
  // down is such a case.
  ASSERT_NE(external, nullptr);
  EXPECT_EQ(fmt::format("{}", *external), "[Dummy=3]");
  EXPECT_EQ(inner.mask_operand(value_source::Internal{0})->inner.size(), 0U);
  EXPECT_EQ(inner.mask_operand(value_source::External{1}), nullptr);
  EXPECT_EQ(inner.pass_contexts[0].lhs, ValueSource(value_source::External{0}));
  // The field may be null, but an unknown kind in it is still an error and does not read as an
  // empty value.
  EXPECT_EQ(outcome<VePassWithContext>(bound_pass(R"("branch_log": {"Outer": 2},)")),
            "error: field errors (branch_log: unknown enum variant)");
  // Only the first line of the operator's text is fixed here: the option's name with the execution
  // context in parentheses.
  EXPECT_TRUE(fmt::format("{}", op).starts_with("LowLevelVePassOps (Sub)\n")) << fmt::format("{}", op);
  // A mask operand needs both its source and its shape; a lone source is rejected for its array
  // length.
  EXPECT_EQ(outcome<VeMultiPass>(R"({"num_inputs": 1, "pass_contexts": [], "mask_operands": [[{"External": 0}]]})"),
            "error: field errors (mask_operands: invalid value (an array of length 2 expected))");
}

}  // namespace
}  // namespace npu_ir
