// The unit records inside tensor-unit commands read from their stored form: defaults of
// left-out members, refusals of malformed members.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>

#include "npu-ir/tu_commands/fetch_sequencer.h"
#include "npu-ir/tu_commands/fetch_unit.h"
#include "npu-ir/tu_commands/operation_unit.h"
#include "npu-ir/tu_commands/register_file_records.h"
#include "npu-ir/tu_commands/stage_records.h"
#include "read_outcome.h"
#include "tu_record_fixtures.h"

namespace npu_ir {
namespace {

using testing::check_reads;
using testing::fetch_sequencer;
using testing::kMultiShape;
using testing::outcome;

// Reads stored records and checks both the values they hold and the exact text of their refusals.
// Accepted records come through this helper and are then examined member by member, while refused
// ones go through check_reads, which pairs a reader with its JSON and the expected outcome. The
// fixtures supply the required members, and each test appends or replaces only what it is about.
// Unlike read_stage, this helper needs no default-constructed T: it reports a failed read with its
// JSON and then asks for the value anyway.
template <class T>
T read(std::string_view json) {
  auto read = base::testing::read_json_text<T>(json);
  EXPECT_TRUE(read) << base::json::to_string(read.error()) << "\n" << json;
  return std::move(read).value();
}

// Covers both directions: first a record with only its required members, then one that states most
// of the optional ones with values unlike the defaults.
TEST(FetchSequencerRecords, LeftOutMembersTakeTheirDefaults) {
  const auto sequencer = read<FetchSequencer>(fetch_sequencer());
  EXPECT_FALSE(sequencer.buffer);
  EXPECT_TRUE(std::holds_alternative<fetch::fetch_mode::TensorLoop>(sequencer.fetch_mode));
  // The pointer form of get lets the test stop with a failure at the assertion below, before the
  // content is used.
  const auto* all_slice = std::get_if<fetch::padding::AllSlice>(&sequencer.padding);
  ASSERT_NE(all_slice, nullptr);
  EXPECT_TRUE(std::holds_alternative<fetch::slice_padding::None>(all_slice->inner));
  EXPECT_TRUE(std::holds_alternative<fetch::conversion::None>(sequencer.conversion));
  // These three are optional members, and leaving out the key gives the same empty state as
  // writing null.
  EXPECT_FALSE(sequencer.interleave || sequencer.custom_bases || sequencer.output_partitioning_shape);
  // The default mode is itself a variant with content, whose target volume is also empty.
  const auto* size_mode = std::get_if<fetch::fetch_size_mode::PreserveValidFlits>(&sequencer.fetch_size_mode);
  ASSERT_NE(size_mode, nullptr);
  EXPECT_FALSE(size_mode->target_tail_volume);
  // The main context is the default for this form of the sequencer; the Multi form defaults to
  // false.
  EXPECT_TRUE(sequencer.is_main_context);
  EXPECT_EQ(sequencer.sequencer.target_tail_shape_alignment, 8U);

  // The numbers sit where a wrong integer type would show: 4294967295 is the largest unsigned
  // 32-bit value and must not turn negative, and the zero point -3 must keep its sign. The
  // explicit null for custom_bases is accepted as absent.
  const auto stated = read<FetchSequencer>(fetch_sequencer(
      R"(, "padding": {"PerSlice": [{"LastAxisPad": {"pad_value": 4294967295, "last_axis": "None",
          "valid_count_axis": null, "left_padding": {"PadAllValidAxis": {"pad_count": 2}},
          "right_padding": {"FixedValidCount": {"valid_counts": [3]}}, "after_conversion": true}}]},
          "conversion": {"DequantizePerTensor": {"zero_point": {"Static": -3}, "element_type": "Float32"}},
          "custom_bases": null, "fetch_size_mode": {"CustomFetchSize": {"fetch_size": 16}},
          "is_main_context": false)"));
  // std::get throws when another alternative is held, so these lines also check which variant was
  // read.
  const auto& per_slice = std::get<fetch::padding::PerSlice>(stated.padding).inner;
  ASSERT_EQ(per_slice.size(), 1U);
  EXPECT_EQ(std::get<fetch::slice_padding::LastAxisPad>(per_slice[0]).pad_value, 4294967295U);
  const auto& dequantize = std::get<fetch::conversion::DequantizePerTensor>(stated.conversion);
  EXPECT_EQ(std::get<fetch::zero_point::Static>(dequantize.zero_point).value, -3);
  EXPECT_EQ(std::get<fetch::fetch_size_mode::CustomFetchSize>(stated.fetch_size_mode).fetch_size, 16U);
  EXPECT_FALSE(stated.custom_bases || stated.is_main_context);
}

// Replaces the fetch mode, which the fetch_sequencer fixture fixes to TensorLoop. The mode is
// inserted as raw JSON, so a caller passes either a quoted name or a whole object.
std::string with_fetch_mode(std::string_view mode) {
  return fmt::format(R"({{"sequencer": {}, "buffer": null, "fetch_mode": {}}})", testing::sequencer_json(), mode);
}

// Null and left out are different things here. Padding and is_main_context have defaults when
// their key is absent, yet null is refused for both. The reverse holds for buffer and
// valid_count_axis: null is a valid value, but the key itself must be present.
TEST(FetchSequencerRecords, MalformedMembersAreRefused) {
  // The out-of-range values each lie one past a power-of-two limit: 256 in the table, 65536 in the
  // index lists and 2147483648 for a signed 32-bit zero point. Nested failures keep the path of
  // keys, so the message leads from the outer member to the inner one.
  check_reads({
      {outcome<FetchSequencer>, R"({"sequencer": 1})",
       "error: field errors (sequencer: invalid value (object expected), buffer: missing field, "
       "fetch_mode: missing field)"},
      {outcome<FetchSequencer>, fetch_sequencer(R"(, "padding": null)"),
       "error: field errors (padding: invalid value (enum variant expected))"},
      {outcome<FetchSequencer>, fetch_sequencer(R"(, "padding": "AllSlice")"),
       "error: field errors (padding: missing enum variant content)"},
      {outcome<FetchSequencer>, fetch_sequencer(R"(, "is_main_context": null)"),
       "error: field errors (is_main_context: invalid value (bool expected))"},
      {outcome<FetchSequencer>, with_fetch_mode(R"("TableLookUp")"),
       "error: field errors (fetch_mode: missing enum variant content)"},
      {outcome<FetchSequencer>, with_fetch_mode(R"({"TableLookUp": {"table": [1, 256], "value_type": "RawInt8",
           "table_dup_count": 1}})"),
       "error: field errors (fetch_mode: field errors (table: value is out of bounds))"},
      {outcome<FetchSequencer>, with_fetch_mode(R"({"IndirectLoop": {"indirect_axis": "None",
           "indirect_indices": {"broadcast_bitmap": 5, "indices_vec": [[65536]]}}})"),
       "error: field errors (fetch_mode: field errors (indirect_indices: field errors (indices_vec: value is out of "
       "bounds)))"},
      {outcome<FetchSequencer>, fetch_sequencer(R"(, "conversion": {"DequantizePerTensor": {
           "zero_point": {"Static": 2147483648}, "element_type": "Float32"}})"),
       "error: field errors (conversion: field errors (zero_point: value is out of bounds))"},
      {outcome<FetchSequencer>, fetch_sequencer(R"(, "padding": {"AllSlice": {"LastAxisPad": {"pad_value": 0,
           "last_axis": "None", "left_padding": "None", "right_padding": "None", "after_conversion": false}}})"),
       "error: field errors (padding: field errors (valid_count_axis: missing field))"},
  });
}

// A complete Multi sequencer with the zero point information put in as raw JSON. The rest argument
// lands inside the Multi object after its last member, so it has to begin with a comma.
std::string multi_fetch_sequencer(std::string_view zero_point_info, std::string_view rest = "") {
  return fmt::format(R"({{"Multi": {{"input_shape": {0}, "output_shape": {0}, "projection": {{"axes": [], "base": -4}},
      "fetch_mode_with_element_type": {{"input_element_type": "RawInt4", "output_element_type": "RawInt32",
          "zero_point_info": {1}, "fetch_mode": "TensorLoop"}},
      "padding": {{"AllSlice": "None"}}, "fetch_size": null, "aliases_to_preserve": []{2}}}}})",
                     kMultiShape, zero_point_info, rest);
}

// The stored form is a variant: the key Base or Multi chooses which sequencer record its value is
// read as.
TEST(FetchSequencerRecords, TheTwoFormsOfAFetchUnitsSequencer) {
  const auto multi = read<FetchSequencerCommon>(multi_fetch_sequencer(R"("None")"));
  const auto& inner = std::get<fetch_sequencer_common::Multi>(multi).inner;
  // A projection base may be negative.
  EXPECT_EQ(inner.projection.base, -4);
  // is_main_context is left out here and reads as false, whereas the plain FetchSequencer takes
  // true. Code that handles both forms cannot assume a common default.
  EXPECT_FALSE(inner.fetch_size || inner.custom_bases || inner.is_main_context);
  EXPECT_EQ(inner.fetch_mode_with_element_type.output_element_type.kind(), npu_ir_common::ElementKind::RawInt32);

  // With two keys the first one decides. The value 0 under Multi would not read as a sequencer, so
  // success shows that it is skipped.
  const auto base = read<FetchSequencerCommon>(fmt::format(R"({{"Base": {}, "Multi": 0}})", fetch_sequencer()));
  EXPECT_TRUE(std::holds_alternative<fetch_sequencer_common::Base>(base));

  // The first three rows cover a name without content, an unknown name and a value that is neither
  // text nor object. The fraction 1.5 is refused, not rounded.
  check_reads({
      {outcome<FetchSequencerCommon>, R"("Base")", "error: missing enum variant content"},
      {outcome<FetchSequencerCommon>, R"({"Single": {}})", "error: unknown enum variant"},
      {outcome<FetchSequencerCommon>, "7", "error: invalid value (enum variant expected)"},
      {outcome<FetchSequencerCommon>,
       multi_fetch_sequencer(R"({"DequantizePerAxis": {"zero_points": ["None"], "axis": "None"}})"),
       "error: field errors (fetch_mode_with_element_type: field errors (zero_point_info: field errors (zero_points: "
       "invalid value (an array of length 2 expected))))"},
      {outcome<FetchSequencerCommon>, multi_fetch_sequencer(R"("None")", R"(, "custom_bases": [1.5])"),
       "error: field errors (custom_bases: conversion not supported)"},
  });
  // Three entries are accepted where two are stored, although the row above with one entry is
  // refused: the expected length acts as a minimum, and the third entry is dropped.
  const auto per_axis = read<FetchSequencerCommon>(multi_fetch_sequencer(
      R"({"DequantizePerAxis": {"zero_points": ["None", {"Static": 7}, "Dynamic"], "axis": "None"}})"));
  const auto& info =
      std::get<fetch_sequencer_common::Multi>(per_axis).inner.fetch_mode_with_element_type.zero_point_info;
  // The value 7 comes from the second entry, which shows that the pair keeps the order of the
  // array.
  EXPECT_EQ(
      std::get<fetch::zero_point::Static>(std::get<zero_point_info::DequantizePerAxis>(info).zero_points.second).value,
      7);
}

TEST(StageRecords, LeftOutMembersTakeTheirDefaults) {
  // fetch_in_cols is the largest unsigned 64-bit value. It has to come back exactly, which a
  // detour through a double would not allow.
  const auto transpose = read<TransposeEngine>(fmt::format(
      R"({{"input_shape": {0}, "sliced_shape": {0}, "output_shape": {0}, "element_type": "Bfloat16",
          "fetch_in_cols": 18446744073709551615, "fetch_in_rows": 2, "fetch_out_rows": 4, "te_valid_length_multiple": 1}})",
      kMultiShape));
  // A left-out context is the main one with its flag false, and a left-out context_id is Random;
  // neither is an empty state.
  EXPECT_EQ(transpose.context, ExecutionContext(execution_context::Main{false}));
  EXPECT_EQ(transpose.context_id, ContextId(context_id::Random{}));
  EXPECT_EQ(transpose.fetch_in_cols, 18446744073709551615U);

  // States no valid_count, slice_bitmap or custom_bases, so the checks below see their defaults
  // next to a conversion that was given.
  const auto commit = read<CommitUnit>(fmt::format(
      R"({{"input_shape": {0}, "input_element_type": "Float32", "conversion": "CommitF32ToBf16Relu",
          "sliced_shape": {0}, "commit_in_size": 32, "output_shape": {0}, "output_tail_shape_alignment": 16,
          "execution_context": "Sub"}})",
      kMultiShape));
  EXPECT_EQ(commit.conversion, CommitConversion::CommitF32ToBf16Relu);
  EXPECT_EQ(commit.valid_count, 0U);
  // The default bitmap has slices set; testing 0 and 255 probes it at both ends, not in between.
  EXPECT_TRUE(commit.slice_bitmap.contains(0) && commit.slice_bitmap.contains(255));
  EXPECT_FALSE(commit.custom_bases);

  const auto cast = read<CastCompaction>(
      fmt::format(R"({{"input_shape": {}, "output_element_type": "Bfloat16", "compaction_count": 1}})", kMultiShape));
  EXPECT_EQ(cast.context_id, ContextId(context_id::Random{}));

  // Nests the three stage records, each with only its required members. initial_shift_dim is
  // written as null because its key is required, while input_transpose can be left out altogether.
  const auto unit = read<OperationUnit>(fmt::format(
      R"({{"feed_buffer": {{"input_shape": {0}, "element_type": "RawInt8", "operations": [{{"Slice": {{"offset": 2}}}}],
             "sliding": {{"window_size": 3, "frame_sizes": [4], "step": 1}}, "tilings": [], "initial_shift_dim": null}},
          "tensor_register_file_sequencer": {{"sequencer": {1}}},
          "dot_product_engine": {{"input_shape": {0}, "input_element_type": "RawInt8", "filter_element_type": "RawInt8",
             "head_contraction_mode": {{"ContractionByMax": {{"axes": [0, 2]}}}}, "tail_contraction_mode": "None"}}}})",
      testing::buffer_shape(), testing::sequencer_json()));
  // A feed buffer that does not state its channels has one, not zero.
  EXPECT_EQ(unit.feed_buffer.num_channels, 1U);
  EXPECT_FALSE(unit.feed_buffer.input_transpose || unit.feed_buffer.initial_shift_dim);
  EXPECT_EQ(unit.tensor_register_file_sequencer.reg_read_cache_mode, RegReadCacheMode::RegReadCacheRandomMode);
  EXPECT_FALSE(unit.tensor_register_file_sequencer.int4_to_int8);
  // The contraction axes must arrive in the stored order; the accumulation order, rounding mode
  // and NaN flag checked after them are defaults.
  const DotProductEngine& engine = unit.dot_product_engine;
  EXPECT_EQ(std::get<head_contraction_mode::ContractionByMax>(engine.head_contraction_mode).axes,
            (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(engine.acc_major_mode, AccMajorMode::RowMajor);
  EXPECT_EQ(engine.fxp_shift_rounding_mode, FxpShiftRoundingMode::AwayFromZero);
  EXPECT_FALSE(engine.fp_ieee_nan_multiplication);
}

TEST(StageRecords, MalformedMembersAreRefused) {
  // Shape members shared by the transpose and commit rows. fmt does not parse inserted arguments
  // again, so the braces inside this text need no doubling there.
  const std::string shapes =
      fmt::format(R"("input_shape": {0}, "sliced_shape": {0}, "output_shape": {0})", kMultiShape);
  // Number members are strict: "8" in quotes is not an integer, -1 is out of bounds, and 4.0 is
  // refused although its value is whole. Null does not stand for a default either, as valid_count,
  // context, context_id and acc_major_mode show. In the transpose row the missing fetch_in_rows is
  // listed between its neighbours, so the report follows the record's member order.
  check_reads({
      {outcome<TransposeEngine>,
       fmt::format(R"({{{}, "element_type": "Bfloat16", "fetch_in_cols": "8", "fetch_out_rows": -1,
           "te_valid_length_multiple": 4.0, "context": null}})",
                   shapes),
       "error: field errors (fetch_in_cols: invalid value (unsigned integer expected), fetch_in_rows: missing field, "
       "fetch_out_rows: value is out of bounds, te_valid_length_multiple: conversion not supported, "
       "context: invalid value (enum variant expected))"},
      {outcome<CommitUnit>,
       fmt::format(R"({{{}, "input_element_type": "Float32", "conversion": "CommitF32ToF16", "valid_count": null,
           "commit_in_size": 32, "output_tail_shape_alignment": 16, "execution_context": "Sub",
           "slice_bitmap": {{"bitmap": [1, 2]}}}})",
                   shapes),
       "error: field errors (conversion: unknown enum variant, valid_count: invalid value (unsigned integer expected), "
       "slice_bitmap: field errors (bitmap: invalid value (an array of length 8 expected)))"},
      {outcome<CastCompaction>,
       fmt::format(R"({{"input_shape": {}, "output_element_type": "Bfloat16", "compaction_count": 1,
           "context_id": null}})",
                   kMultiShape),
       "error: field errors (context_id: invalid value (enum variant expected))"},
      {outcome<FeedBufferOperation>, R"("Slice")", "error: missing enum variant content"},
      {outcome<DotProductEngine>,
       fmt::format(R"({{"input_shape": {}, "input_element_type": "RawInt8", "filter_element_type": "RawInt8",
           "head_contraction_mode": "None", "tail_contraction_mode": {{"ContractionByAdd": {{}}}},
           "acc_major_mode": null}})",
                   testing::buffer_shape()),
       "error: field errors (tail_contraction_mode: field errors (num_axes: missing field), "
       "acc_major_mode: invalid value (enum variant expected))"},
  });
}

// The three stages are all required; each failure is kept under its key, in their order.
TEST(StageRecords, OperationUnitWantsAllThreeStages) {
  // Holds the key together with its value, so braces around it make an object with this single
  // member.
  const std::string feed_buffer = fmt::format(
      R"("feed_buffer": {{"input_shape": {}, "element_type": "RawInt8", "operations": [{{"Slice": {{"offset": 2}}}}],
         "sliding": {{"window_size": 3, "frame_sizes": [4], "step": 1}}, "tilings": [], "initial_shift_dim": null}})",
      testing::buffer_shape());
  // The second row gives a feed buffer that has only its element type, so both levels report what
  // they lack in one message. In the last row the text from the first brace on is the bare value
  // without its key; wrapped in an array it is refused, because a record is not read by position.
  check_reads({
      {outcome<OperationUnit>, "{" + feed_buffer + "}",
       "error: field errors (tensor_register_file_sequencer: missing field, dot_product_engine: missing field)"},
      {outcome<OperationUnit>, R"({"feed_buffer": {"element_type": "RawInt8"}})",
       "error: field errors (feed_buffer: field errors (input_shape: missing field, operations: missing field, "
       "sliding: missing field, tilings: missing field, initial_shift_dim: missing field), "
       "tensor_register_file_sequencer: missing field, dot_product_engine: missing field)"},
      {outcome<OperationUnit>, "[" + feed_buffer.substr(feed_buffer.find('{')) + "]",
       "error: invalid value (object expected)"},
  });
}

// The shapes in their printed form, the element type, the counts and the context by name.
TEST(StageRecords, TransposeEngineDebugForm) {
  // States both context members with values unlike their defaults, so that the printed text must
  // come from the record.
  const auto transpose = read<TransposeEngine>(fmt::format(
      R"({{"input_shape": {0}, "sliced_shape": {0}, "output_shape": {0}, "element_type": "Bfloat16",
          "fetch_in_cols": 8, "fetch_in_rows": 2, "fetch_out_rows": 4, "te_valid_length_multiple": 1,
          "context": {{"Main": {{"dual_channel": true}}}}, "context_id": {{"Id": {{"inner": 3}}}}}})",
      kMultiShape));
  // The expected text reuses the shape's own printing. The test thus fixes the names, the order
  // and the rest of the values, but not how a shape looks.
  const std::string shape = fmt::format("{}", transpose.input_shape);
  EXPECT_EQ(fmt::format("{:?}", transpose),
            fmt::format("TransposeEngine {{ input_shape: {0}, sliced_shape: {0}, output_shape: {0}, element_type: "
                        "Bfloat16, fetch_in_cols: 8, fetch_in_rows: 2, fetch_out_rows: 4, te_valid_length_multiple: 1, "
                        "context: Main {{ dual_channel: true }}, context_id: Id {{ inner: 3 }} }}",
                        shape));
}

// None and Some are stored variants here, so an absent write is spelled "None" and not null.
TEST(RegisterFileRecords, OptionalTensorRegisterFileWrite) {
  EXPECT_EQ(outcome<TensorRegisterFileWrite>(R"("None")"), "None");
  EXPECT_EQ(outcome<TensorRegisterFileWrite>(R"({"None": null})"), "None");
  const auto some = read<TensorRegisterFileWrite>(
      fmt::format(R"({{"Some": {{"write_to_register_file": {}, "mac_rows": 4}}}})", testing::write_to_register_file()));
  ASSERT_TRUE(std::holds_alternative<tensor_register_file_write::Some>(some));
  EXPECT_EQ(std::get<tensor_register_file_write::Some>(some).mac_rows, 4U);
  // rfind with start position 0 can match only at the beginning, so this checks the prefix and
  // leaves the wording of the error open.
  EXPECT_EQ(outcome<TensorRegisterFileWrite>(R"("Some")").rfind("error: ", 0), 0U);
  EXPECT_EQ(outcome<TensorRegisterFileWrite>(R"({"Other": 1})").rfind("error: ", 0), 0U);
}

TEST(RegisterFileRecords, LoadsAndWrites) {
  // Without mac_rows_axes the row count is the empty product 1, not 0.
  const auto plain = read<LoadTensorRegisterFile>(testing::load_tensor_register_file());
  EXPECT_EQ(*plain.mac_rows(), 1U);
  EXPECT_EQ(plain.execution_context, ExecutionContext(execution_context::Main{false}));
  const WriteToRegisterFile& write = plain.load_register_file.write_to_rf;
  EXPECT_EQ(write.register_file_type, RegisterFileType::TensorRegisterFile);
  EXPECT_EQ(write.write_valid_flits_per_period, 3U);
  EXPECT_EQ(write.flit_size, 32U);

  // The row count is the product of the axis sizes, 4 * 8 = 32.
  const auto rows = read<LoadTensorRegisterFile>(testing::load_tensor_register_file(
      R"(, "mac_rows_axes": [{"tag": "None", "size": 4}, {"tag": "None", "size": 8}], "execution_context": "Sub")"));
  EXPECT_EQ(*rows.mac_rows(), 32U);
  // Each size fits in 64 bits, but 2^32 * 2^32 = 2^64 is one more than they can count. The record
  // still reads; mac_rows returns the error where a plain multiplication would wrap to 0.
  const auto overflowing = read<LoadTensorRegisterFile>(testing::load_tensor_register_file(
      R"(, "mac_rows_axes": [{"tag": "None", "size": 4294967296}, {"tag": "None", "size": 4294967296}])"));
  EXPECT_EQ(overflowing.mac_rows().error().message(), "the mac rows axes hold more rows than 64 bits count");
  // Rendered with the derived row count in place of its axes.
  const std::string rendered = fmt::format("{:?}", rows);
  EXPECT_NE(rendered.find("mac_rows: 32, execution_context: Sub }"), std::string::npos) << rendered;
  EXPECT_EQ(rendered.find("mac_rows_axes"), std::string::npos);

  // An empty write_to_rf lists all ten of its members under its own key, between the outer members
  // that are missing as well. The outer buffer may be null in a valid load but has to be present.
  // RegisterFileType takes the object form too and ignores the value 1.
  check_reads({
      {outcome<LoadRegisterFile>, R"({"write_to_rf": {}})",
       "error: field errors (fetch_sequencer: missing field, fetch_network: missing field, write_to_rf: field errors "
       "(register_file_type: missing field, source_shape: missing field, element_type: missing field, data_offset: "
       "missing field, rf_offset: missing field, rf_size: missing field, write_flits_per_period: missing field, "
       "write_valid_flits_per_period: missing field, interleaving_flit_count: missing field, flit_size: missing "
       "field), buffer: missing field)"},
      {outcome<RegisterFileType>, R"({"MockTensorRegisterFile": 1})", "MockTensorRegisterFile"},
      {outcome<RegisterFileType>, R"("Trf")", "error: unknown enum variant"},
  });
}

}  // namespace
}  // namespace npu_ir
