// The stage chains of a LowLevelTuOps operator: each TensorUnit read from its stored form with
// every failure under its key, rendered, compared and copied; damaged stored forms are refused.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "npu-ir/operators/operator.h"
#include "npu-ir/tu_commands/tensor_unit.h"
#include "npu-ir/tu_commands/tensor_units.h"
#include "operator_test_support.h"
#include "read_outcome.h"
#include "tu_stage_fixtures.h"

namespace npu_ir {
namespace {

using testing::check_reads;
using testing::Members;
using testing::object_of;
using testing::outcome;
using testing::with_member;
using testing::without_member;

// Doubled braces are literal braces to fmt, and the three single pairs take the fetch sequencer,
// the fetch network and the write record in that order. Only the vector register file unit in
// every_stage() uses this text.
std::string load_register_file() {
  return fmt::format(R"({{"fetch_sequencer": {}, "fetch_network": {}, "write_to_rf": {}, "buffer": null}})",
                     testing::fetch_sequencer(), testing::fetch_network(), testing::write_to_register_file());
}

// A stage chain with every stage present.
Members every_stage() {
  // The base members leave the optional stages null, so the table below only has to name the keys
  // whose values change. Keys it does not name, such as "context" and "gat_after_ve", keep the
  // base value.
  Members members = testing::tensor_unit_members();
  // The operation unit's text numbers its arguments because the buffer shape {0} is used twice.
  // fmt refuses a string that mixes numbered and plain braces, so a new argument there needs a
  // number too.
  const std::pair<std::string_view, std::string> stages[] = {
      {"load_tensor_register_file", testing::load_tensor_register_file()},
      {"operation_unit", fmt::format(
                             R"({{"feed_buffer": {{"input_shape": {0}, "element_type": "RawInt8", "operations": [],
               "sliding": {{"window_size": 3, "frame_sizes": [4], "step": 1}}, "tilings": [], "initial_shift_dim": null}},
               "tensor_register_file_sequencer": {{"sequencer": {1}}},
               "dot_product_engine": {{"input_shape": {0}, "input_element_type": "RawInt8", "filter_element_type": "RawInt8",
               "head_contraction_mode": "None", "tail_contraction_mode": "None"}}}})",
                             testing::buffer_shape(), testing::sequencer_json())},
      {"global_adder_tree", testing::global_adder_tree(1)},
      {"vector_register_file_unit",
       fmt::format(R"({{"load_vector_register_file": {{"load_register_file": {}}}, "vector_register_file_sequencer":
           {{"read_indexer": [null, {{"sequencer": {}, "indexer_module": "FxpAdd"}}], "write_indexer": null}}}})",
                   load_register_file(), testing::sequencer_json())},
      {"vector_engine", testing::vector_engine("ContractionByMul",
                                               testing::tagged_buffer_shape("", testing::labelled_axis("a", 2) + ", " +
                                                                                    testing::labelled_axis("b", 4)))},
      {"local_vector_reduce_tree", testing::local_vector_reduce_tree(R"(, "group_size": 2)")},
      {"cast_compaction", testing::cast_compaction("Bfloat16", 1)},
      {"transpose_engine", testing::transpose_engine()},
      {"write_to_tensor_register_file", fmt::format(R"({{"Some": {{"write_to_register_file": {}, "mac_rows": 4}}}})",
                                                    testing::write_to_register_file())},
  };
  // with_member takes the moved list and hands back the changed one, so the result has to be
  // assigned before the next key is applied.
  for (const auto& [key, value] : stages) members = with_member(std::move(members), key, value);
  return members;
}

TEST(TensorUnit, EveryStageReadsRendersAndComparesByValue) {
  const TensorUnit unit = testing::read_ok<TensorUnit>(object_of(every_stage()));
  // These eight stages are optionals. The write to the tensor register file is a variant and is
  // checked by its alternative further down.
  EXPECT_TRUE(unit.load_tensor_register_file && unit.operation_unit && unit.global_adder_tree &&
              unit.vector_register_file_unit && unit.vector_engine && unit.local_vector_reduce_tree &&
              unit.cast_compaction && unit.transpose_engine);
  EXPECT_EQ(unit.vector_engine->operation, VectorEngineOperation::ContractionByMul);
  EXPECT_EQ(unit.local_vector_reduce_tree->group_size, 2U);
  EXPECT_TRUE(unit.gat_after_ve);
  // std::get throws when the variant holds another alternative, so this line also checks that
  // "Some" was read.
  EXPECT_EQ(std::get<tensor_register_file_write::Some>(unit.write_to_tensor_register_file).mac_rows, 4U);

  const TensorUnit copy = unit;
  EXPECT_EQ(copy, unit);
  // The change goes into a stage of a second copy. Were that stage shared between copies, or left
  // out of the comparison, the two units would still compare equal.
  TensorUnit changed = unit;
  changed.vector_engine->group_size = 3;
  EXPECT_NE(changed, unit);

  // The fragments keep the separators around them, so they also pin which field follows a closed
  // value. A present optional stage prints as "Some(" with its type, while the register file write
  // prints its own variant name, "Some {".
  const std::string rendered = fmt::format("{:?}", unit);
  for (const std::string_view part :
       {"TensorUnit { fetch_sequencer: ", ", vector_engine: Some(VectorEngine { input_shape: ",
        ", local_vector_reduce_tree: Some(LocalVectorReduceTree { ", ", gat_after_ve: true, ",
        ", context: Main { dual_channel: true }, context_id: Random, write_to_tensor_register_file: Some { "}) {
    EXPECT_NE(rendered.find(part), std::string::npos) << part << "\n" << rendered;
  }

  // The operator holds the list, compares it by value and renders each chain.
  const std::string op = fmt::format(R"({{"LowLevelTuOps": {{"inputs": [0, 1], "output": 2, "inner": [{}, {}]}}}})",
                                     object_of(every_stage()), object_of(testing::tensor_unit_members()));
  // This object has to outlive tu_ops, which is a reference into the list it holds.
  const OperatorOption option = testing::option(op);
  const auto& tu_ops = *option.get_if<op::LowLevelTuOps>();
  // Stops the test on a wrong count, because the next lines index units 0 and 1.
  ASSERT_EQ(tu_ops.inner.units().size(), 2U);
  EXPECT_EQ(tu_ops.inner.units()[0], unit);
  EXPECT_FALSE(tu_ops.inner.units()[1].vector_engine);
  const OperatorOption option_copy = option;
  EXPECT_EQ(option_copy, option);
  // The debug form spells out the whole chain. The plain form, checked next, is the operator's
  // name alone.
  EXPECT_NE(fmt::format("{:?}", option).find("inner: [TensorUnit { fetch_sequencer: "), std::string::npos);
  EXPECT_EQ(fmt::format("{}", option), "LowLevelTuOps");
}

TEST(TensorUnit, ReaderKeepsEveryFailureUnderItsKey) {
  // A stage that is not used still needs its key: leaving out "transpose_engine" is an error
  // below, while the null it holds here reads as absent.
  const Members required = testing::tensor_unit_members();
  // "context_id" is the key that may be left out, and it then reads as Random. Leaving out
  // "context" is a missing field.
  const std::string context_id = outcome<TensorUnit>(object_of(without_member(required, "context_id")));
  EXPECT_NE(context_id.find("context_id: Random"), std::string::npos) << context_id;
  // Each row gives a reader, a stored text and the expected outcome. The row with three damaged
  // members expects all three failures in one error, so reading goes on after the first. A text of
  // the wrong outer kind is refused as a whole, with no list of fields.
  check_reads({
      {outcome<TensorUnit>, object_of(without_member(required, "context")),
       "error: field errors (context: missing field)"},
      {outcome<TensorUnit>, object_of(without_member(required, "transpose_engine")),
       "error: field errors (transpose_engine: missing field)"},
      {outcome<TensorUnit>, object_of(with_member(required, "commit_unit", "null")),
       "error: field errors (commit_unit: invalid value (object expected))"},
      {outcome<TensorUnit>, object_of(with_member(required, "gat_after_ve", "1")),
       "error: field errors (gat_after_ve: invalid value (bool expected))"},
      {outcome<TensorUnit>,
       object_of(with_member(with_member(without_member(required, "fetch_network"), "vector_engine", "[]"),
                             "write_to_tensor_register_file", "null")),
       "error: field errors (fetch_network: missing field, vector_engine: invalid value (object expected), "
       "write_to_tensor_register_file: invalid value (enum variant expected))"},
      {outcome<TensorUnit>, R"("TensorUnit")", "error: invalid value (object expected)"},
      {outcome<TensorUnits>, object_of(required), "error: invalid value (array expected)"},
  });
  // A null stage is an absent one.
  const TensorUnit unit = testing::read_ok<TensorUnit>(object_of(required));
  EXPECT_FALSE(unit.transpose_engine || unit.global_adder_tree || unit.operation_unit);
}

// Cut short anywhere, or with a stage's value replaced by one of another kind, the stored form
// is refused with an error, never read in part.
TEST(TensorUnit, DamagedStoredFormsAreRefused) {
  const std::string whole = object_of(every_stage());
  // Tries prefixes of 0, 37, 74 and so on, always shorter than the whole text. The opening bracket
  // is never closed, so no cut can be a complete list.
  for (std::size_t length = 0; length < whole.size(); length += 37) {
    const std::string cut = "[" + whole.substr(0, length);
    EXPECT_FALSE(base::testing::read_json_text<TensorUnits>(cut)) << cut;
  }
  for (const auto& member : every_stage()) {
    const std::string& key = member.first;
    // The four values cover a string, a list, a number and an object without members. The empty
    // object matters for stages stored as objects: its kind is right, so it has to be refused for
    // what it lacks.
    for (const std::string_view other : {R"("x")", "[1]", "-1", "{}"}) {
      // Starts from a fresh chain each time, so exactly one member is damaged and the refusal can
      // be put down to that key.
      const std::string text = object_of(with_member(every_stage(), key, std::string(other)));
      const auto read = base::testing::read_json_text<TensorUnit>(text);
      EXPECT_FALSE(read) << key << ": " << other;
    }
  }
}

}  // namespace
}  // namespace npu_ir
