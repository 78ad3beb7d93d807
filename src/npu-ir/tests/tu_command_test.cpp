// Tensor-unit commands and their records read from their stored form.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/operators/operator_values.h"
#include "npu-ir/tu_commands/command.h"
#include "read_outcome.h"
#include "tu_record_fixtures.h"

namespace npu_ir {
namespace {

using testing::check_reads;
using testing::kMultiShape;
using testing::outcome;

// A TuExec command whose fetch unit holds `fetch_sequencer`.
std::string tu_exec(std::string_view fetch_sequencer) {
  // Doubled braces come out as single JSON braces, and the three empty pairs take the sequencer,
  // the fetch network and the output shape in that order. The result is only the body of the
  // variant, so callers still wrap it in {"TuExec": ...}. There is no context_id key, which the
  // first test relies on.
  return fmt::format(R"({{"inner": {{"fetch_unit": {{"fetch_sequencer": {}, "fetch_network": {}}},
        "operation_unit": null, "global_adder_tree": null, "pass_op": null, "cast_compaction": null,
        "transpose_engine": null, "commit_to": "None", "output_shape": {},
        "context": {{"Main": {{"dual_channel": true}}}}, "num_exec": 2, "loop_axes": [], "fill_output_zero": false}}}})",
                     fetch_sequencer, testing::fetch_network(), kMultiShape);
}

// Only the input shape takes `size`; the output shape keeps the fixture's default. The two can
// thus differ, which lets a test tell which one a result came from. The in-slice range has size 0
// with unequal offsets, so the empty range is covered too.
std::string parallel_copy(uint64_t size, std::string_view element_type) {
  return fmt::format(R"({{"input_shape": {}, "output_shape": {}, "element_type": "{}", "partitioning_axis": 0,
      "in_slice_axis": 3, "range_from_input": {{
        "partitioning_range": {{"source_offset": 4, "destination_offset": 0, "size": 2}},
        "in_slice_range": {{"source_offset": 5, "destination_offset": 7, "size": 0}}}},
      "ranges_from_output": []}})",
                     testing::buffer_shape(size), testing::buffer_shape(), element_type);
}

TEST(TuCommands, ReadTheKindsOfACommand) {
  // The object carries two variant keys, and the read yields the later one, TuExec. The earlier
  // StoTrf entry has an empty load_tensor_register_file, yet it does not make the read fail.
  const auto both = base::testing::read_json_text<Command>(
      fmt::format(R"({{"StoTrf": {{"inner": {{"load_tensor_register_file": {{}}}}}}, "TuExec": {}}})",
                  tu_exec(fmt::format(R"({{"Base": {}}})", testing::fetch_sequencer()))));
  ASSERT_TRUE(both) << base::json::to_string(both.error());
  // From here to the end of the test this pointer hides the helper function of the same name, so
  // the helper has to be called before this line.
  const auto* tu_exec = std::get_if<command::TuExec>(&*both);
  ASSERT_NE(tu_exec, nullptr);
  EXPECT_EQ(tu_exec->inner.context, ExecutionContext(execution_context::Main{true}));
  EXPECT_EQ(tu_exec->inner.context_id, ContextId(context_id::Random{}));  // left out
  EXPECT_EQ(tu_exec->inner.commit_to, CommitTo(commit_to::None{}));
  EXPECT_EQ(tu_exec->inner.num_exec, 2U);

  // A null slot is kept as an empty entry and not dropped, so the copy in position 1 of the JSON
  // stays in position 1 of the vector.
  const auto copies = base::testing::read_json_text<Command>(
      fmt::format(R"({{"ParallelCopy": {{"inner": [null, {}]}}}})", parallel_copy(3, "RawInt8")));
  ASSERT_TRUE(copies) << base::json::to_string(copies.error());
  const auto& slots = std::get<command::ParallelCopy>(*copies).inner;
  // This must be fatal on a mismatch, because the next two lines index the vector without a bounds
  // check.
  ASSERT_EQ(slots.size(), 2U);
  EXPECT_FALSE(slots[0]);
  EXPECT_TRUE(slots[1]);

  // A known kind given as a bare string lacks its content, while an unknown kind is reported as
  // such in either form. Reading a record goes on past a bad field: the Void case lists both
  // output_shape and execution_context, and its valid fields do not appear. A bad slot in a list
  // is reported under the list's own key, without its position.
  check_reads({
      {outcome<Command>, R"("StoTrf")", "error: missing enum variant content"},
      {outcome<Command>, R"("Sto")", "error: unknown enum variant"},
      {outcome<Command>, R"({"Sto": {}})", "error: unknown enum variant"},
      {outcome<Command>, "[]", "error: invalid value (enum variant expected)"},
      {outcome<Command>, R"({"StoTrf": 5})", "error: invalid value (object expected)"},
      {outcome<Command>, R"({"Void": {}})", "error: field errors (inner: missing field)"},
      {outcome<Command>, R"({"ParallelMemSet": {"inner": [null, 3]}})",
       "error: field errors (inner: invalid value (object expected))"},
      {outcome<Command>,
       R"({"Void": {"inner": {"num_cycle": 9, "output_shape": {}, "output_buffer_type": "VAcc",
           "output_element_type": "RawInt8", "execution_context": "Main"}}})",
       "error: field errors (inner: field errors (output_shape: field errors (partitioning_shape: missing field, "
       "in_slice_shape: missing field, tail_shape: missing field, tail_shape_alignment: missing field), "
       "execution_context: missing enum variant content))"},
      {outcome<Command>, R"({"Concat": {"inner": {"output_shape": 1, "element_type": "RawInt8", "axis": 256}}})",
       "error: field errors (inner: field errors (output_shape: invalid value (object expected), axis: value is out "
       "of bounds, offsets: missing field))"},
  });
}

TEST(TuCommands, CopyAndConcatRecords) {
  const auto copy = base::testing::read_json_text<CommandParallelCopy>(parallel_copy(3, "RawInt8"));
  ASSERT_TRUE(copy) << base::json::to_string(copy.error());
  EXPECT_EQ(copy->in_slice_axis.value, 3U);
  EXPECT_TRUE(copy->ranges_from_output.empty());
  // A range prints as offset..offset+size on both sides. Source offset 4 with size 2 gives 4..6
  // and destination offset 0 gives 0..2, while size 0 gives the empty 5..5 and 7..7.
  EXPECT_EQ(fmt::format("{}", copy->range_from_input),
            "partitioning_range: (4..6) -> (0..2), in_slice_range: (5..5) -> (7..7)");
  // The debug form of the ranges is the same text as the plain form, so changing one without the
  // other fails here.
  EXPECT_EQ(fmt::format("{:?}", copy->range_from_input), fmt::format("{}", copy->range_from_input));

  const auto concat = base::testing::read_json_text<CommandConcat>(fmt::format(
      R"({{"output_shape": {}, "element_type": "RawInt8", "axis": 2, "offsets": [0, 8]}})", testing::buffer_shape()));
  ASSERT_TRUE(concat) << base::json::to_string(concat.error());
  // The plain text of a concat holds just the axis and the offsets; the output shape and element
  // type are read but not printed.
  EXPECT_EQ(fmt::format("{}", *concat), "axis: 2\noffsets: [0, 8]");

  // An integer field refuses 1.0 although its value is whole. In the offsets [1, -2, "x"] the
  // reported error is the one for -2, so the list stops at its first bad element and "x" is not
  // mentioned.
  check_reads({
      {outcome<CommandConcat>, R"({"output_shape": {}, "element_type": "RawInt8"})",
       "error: field errors (output_shape: field errors (partitioning_shape: missing field, in_slice_shape: missing "
       "field, tail_shape: missing field, tail_shape_alignment: missing field), axis: missing field, offsets: missing "
       "field)"},
      {outcome<CommandConcat>,
       fmt::format(R"({{"output_shape": {}, "element_type": "RawInt8", "axis": 1.0, "offsets": [1, -2, "x"]}})",
                   testing::buffer_shape()),
       "error: field errors (axis: conversion not supported, offsets: value is out of bounds)"},
      {outcome<CommandParallelCopyInner>, R"({"partitioning_range": {"source_offset": 1, "size": 2},
           "in_slice_range": 3})",
       "error: field errors (partitioning_range: field errors (destination_offset: missing field), "
       "in_slice_range: invalid value (object expected))"},
  });
}

// Reads a command that the test expects to be well formed, printing the JSON beside the error
// otherwise. The check is EXPECT_TRUE because the ASSERT macros return without a value and so
// cannot be used in a function that returns a Command.
Command command(std::string_view json) {
  auto read = base::testing::read_json_text<Command>(json);
  EXPECT_TRUE(read) << base::json::to_string(read.error()) << "\n" << json;
  return std::move(read).value();
}

TEST(TuCommands, SourceTensors) {
  // The null first slot makes the lookup skip ahead to the second one, whose shape is the
  // fixture's default and appears below as None=3.
  const std::string memset = fmt::format(R"({{"ParallelMemSet": {{"inner": [null, {{
      "shape": {}, "element_type": "RawInt8", "partitioning_axis": 0, "in_slice_axis": {{"Head": 1}}, "ranges": [
        {{"partitioning_range": {{"offset": 0, "size": 1}}, "in_slice_range": {{"offset": 0, "size": 3}},
          "value": "Zero"}}]}}]}}}})",
                                         testing::buffer_shape());
  // The JSON is an owning string because most entries are built by fmt::format, whose temporary
  // result would be gone by the time the loop runs. The expected shapes can be views, as they
  // point at literals. In the copy case None=5 is the size passed for the input shape, so the
  // source tensor is described by the input and not by the output, which has the default 3.
  const struct {
    std::string json;
    std::string_view shape;
    npu_ir_common::ElementKind element_kind;
    uint64_t data_length;
  } sources[] = {
      {memset, "[] | [] | [] | [None=3] | [](8)", npu_ir_common::ElementKind::RawInt8, 0},
      // The first present entry answers.
      {fmt::format(R"({{"ParallelCopy": {{"inner": [null, {}, {}]}}}})", parallel_copy(5, "Float32"),
                   parallel_copy(3, "RawInt8")),
       "[] | [] | [] | [None=5] | [](8)", npu_ir_common::ElementKind::Float32, 0},
      {fmt::format(R"({{"StoTrf": {{"inner": {{"load_tensor_register_file": {}}}}}}})",
                   testing::load_tensor_register_file("", "Bfloat16", 6)),
       "[] | [] | [] | [None=6] | [](8)", npu_ir_common::ElementKind::Bfloat16, 0},
      // A single-shape fetch sequencer's constant data comes along.
      {fmt::format(R"({{"TuExec": {}}})",
                   tu_exec(fmt::format(R"({{"Base": {}}})", testing::fetch_sequencer(R"(, "buffer": [1, 2, 3])")))),
       "[] | [] | [] | [None=3] | [](8)", npu_ir_common::ElementKind::RawInt8, 3},
  };
  for (const auto& source : sources) {
    const auto tensor = command(source.json).source_tensor();
    // A failure here ends the whole test, since the lines below read through the result; the JSON
    // in the message tells which entry it was.
    ASSERT_TRUE(tensor) << tensor.error().message() << "\n" << source.json;
    EXPECT_EQ(fmt::format("{}", tensor->shape), source.shape);
    EXPECT_EQ(tensor->element_type.kind(), source.element_kind);
    // The length is 0 for the commands that carry no data of their own and 3 for the sequencer
    // with the buffer [1, 2, 3].
    EXPECT_EQ(tensor->buffer.len(), source.data_length);
  }

  // These commands all read without error and fail only when asked for a source tensor. Void and
  // Concat give a plain "unsupported", while a list command names its kind, with the same wording
  // pattern for a list of nulls and for an empty list.
  const struct {
    std::string json;
    std::string_view message;
  } failures[] = {
      {R"({"Void": {"inner": {"num_cycle": 1, "output_shape": {"partitioning_shape": {"axes": [], "base": 0},
          "in_slice_shape": {"axes": [], "base": 0}, "tail_shape": {"axes": [], "base": 0}, "tail_shape_alignment": 8},
          "output_buffer_type": "Sram", "output_element_type": "RawInt8", "execution_context": "Sub"}}})",
       "unsupported"},
      {fmt::format(R"({{"Concat": {{"inner": {{"output_shape": {}, "element_type": "RawInt8", "axis": 0,
          "offsets": []}}}}}})",
                   testing::buffer_shape()),
       "unsupported"},
      {R"({"ParallelMemSet": {"inner": [null, null]}})",
       "a ParallelMemSet command without a present entry has no source tensor"},
      {R"({"ParallelCopy": {"inner": []}})", "a ParallelCopy command without a present entry has no source tensor"},
  };
  for (const auto& f : failures) {
    const auto source = command(f.json).source_tensor();
    ASSERT_FALSE(source) << f.json;
    EXPECT_EQ(source.error().message(), f.message);
  }

  // Constant data binds like any tensor's: a per-tensor quantized type needs one parameter.
  Command constant = command(fmt::format(
      R"({{"TuExec": {}}})",
      tu_exec(fmt::format(R"({{"Base": {}}})", testing::fetch_sequencer(R"(, "buffer": [1, 2, 3])")))));
  // This has to be a reference: the assignments below change the element type inside `constant`,
  // and a copy would leave the command as it was read. Each std::get throws if the variant holds
  // another alternative, so the JSON above must stay a TuExec with a Base sequencer.
  npu_ir_common::ElementType& type =
      std::get<fetch_sequencer_common::Base>(std::get<command::TuExec>(constant).inner.fetch_unit.fetch_sequencer)
          .inner.sequencer.element_type;
  // Two ranges are one too many for a type that is quantized per tensor, so binding the constant
  // data is expected to fail.
  type = npu_ir_common::ElementType(npu_ir_common::ElementKind::Int8,
                                    npu_ir_common::QuantizationInfo{{{-1.0, 1.0}, {-2.0, 2.0}}, {}});
  const auto two_parameters = constant.source_tensor();
  ASSERT_FALSE(two_parameters);
  // The expected message formats `type` itself, so this comparison has to come before the next
  // assignment replaces it.
  EXPECT_EQ(two_parameters.error().message(),
            fmt::format("per-tensor quantization({}) should have a single parameter", type));
  // With a single range the same command now succeeds and returns all three elements, so the
  // earlier failure leaves nothing behind and the type is looked at on each call.
  type = npu_ir_common::ElementType(npu_ir_common::ElementKind::Int8,
                                    npu_ir_common::QuantizationInfo{{{-1.0, 1.0}}, {}});
  EXPECT_EQ(constant.source_tensor().value().buffer.len(), 3U);
}

TEST(TuCommands, StoreToTensorRegisterFileText) {
  const Command store = command(fmt::format(R"({{"StoTrf": {{"inner": {{"load_tensor_register_file": {}}}}}}})",
                                            testing::load_tensor_register_file()));
  // The text is three lines and ends with a newline, which anything printed after it must allow
  // for.
  EXPECT_EQ(fmt::format("{}", std::get<command::StoTrf>(store).inner),
            "fn_shape: [ InSlice: [] ] (8), raw_i8\ninterleaving_flit_count: 2, flit(32) pruning: valid(3) / "
            "period(4)\noutput_shape: [ InSlice: [] ] (8)\n");
}

TEST(TuCommands, OutputPaddingsAreTriples) {
  const auto paddings = base::testing::read_json_text<std::vector<OutputPadding>>(R"([["Broadcast", 1, 2, 9]])");
  ASSERT_TRUE(paddings);
  // The fourth element, 9, is ignored, so a longer array is accepted and its first three elements
  // make the padding.
  EXPECT_EQ(*paddings, (std::vector<OutputPadding>{{npu_ir_common::BroadcastTag{}, 1, 2}}));
  // Too few elements are an error, though, so the length 3 named in the message acts as a minimum.
  EXPECT_EQ(
      base::json::to_string(base::testing::read_json_text_error<std::vector<OutputPadding>>(R"([["Broadcast", 1]])")),
      "invalid value (an array of length 3 expected)");
}

TEST(TuCommands, ExecutionContextsPrintTheirChannels) {
  EXPECT_EQ(fmt::format("{}", ExecutionContext(execution_context::Main{true})), "Main dual:true");
  EXPECT_EQ(fmt::format("{}", ExecutionContext(execution_context::Main{false})), "Main dual:false");
  EXPECT_EQ(fmt::format("{}", ExecutionContext(execution_context::Sub{})), "Sub");
}

TEST(TuCommands, ContextIdsAndFetchNetworkWidths) {
  EXPECT_EQ(fmt::format("{}", ContextId(context_id::Random{})), "Random");
  // The largest 64-bit value checks that the id prints as unsigned; a signed conversion would show
  // -1.
  EXPECT_EQ(fmt::format("{}", ContextId(context_id::Id{UINT64_MAX})), "Id(18446744073709551615)");
  // This is a copy, so editing it does not touch the global configuration; the override below is
  // what puts it into effect.
  npu_config::Config config = npu_config::global_config();
  config.fetch_network_width = 24;
  // The override needs a name to last until the end of the test. As an unnamed temporary it would
  // be destroyed at the end of this statement, before the widths are asked for.
  const npu_config::testing::ScopedConfigOverride configured(config);
  // Two channels double the configured width, 2 * 24 = 48; a single-channel Main and a Sub both
  // stay at 24.
  EXPECT_EQ(ExecutionContext(execution_context::Main{true}).fetch_network_width(), 48u);
  EXPECT_EQ(ExecutionContext(execution_context::Main{false}).fetch_network_width(), 24u);
  EXPECT_EQ(ExecutionContext(execution_context::Sub{}).fetch_network_width(), 24u);
}

TEST(TuCommands, AlignedNumbersPrintTheAlignmentOfTheirKindAtPrintTime) {
  npu_config::Config config = npu_config::global_config();
  config.sram_access_width = 8;
  config.fetch_network_width = 260;
  config.num_slices = 64;
  config.num_clusters = 2;
  config.num_chips = 4;
  {
    // The inner block ends this override before the second one is set up, so the two are not
    // nested.
    const npu_config::testing::ScopedConfigOverride configured(config);
    // The integer type picks the alignment: under one configuration a uint32_t prints 256 and an
    // int64_t prints 4096.
    EXPECT_EQ(fmt::format("{:?}", AlignedNum<uint32_t>{4096}), "AlignedNum(alignment: 256, inner: UInt30(4096))");
    // Here 4096 is sram_access_width * num_slices * num_clusters * num_chips = 8 * 64 * 2 * 4. The
    // value -64 is not a multiple of it and prints all the same.
    EXPECT_EQ(fmt::format("{:?}", AlignedNum<int64_t>{-64}), "AlignedNum(alignment: 4096, inner: -64)");
    // The hex flag reaches only the inner value, 255 as ff; the alignment stays decimal.
    EXPECT_EQ(fmt::format("{:x?}", AlignedNum<int64_t>{255}), "AlignedNum(alignment: 4096, inner: ff)");
  }
  config.num_chips = 1;
  const npu_config::testing::ScopedConfigOverride one_chip(config);
  // With one chip the product falls to 8 * 64 * 2 * 1 = 1024. The number is built the same way as
  // before, so the alignment comes from the configuration in force when it is printed.
  EXPECT_EQ(fmt::format("{:?}", AlignedNum<int64_t>{-64}), "AlignedNum(alignment: 1024, inner: -64)");
}

// The stored form of an aligned number is {"inner": n}; the reader checks no alignment.
TEST(TuCommands, AlignedNumbersReadTheirStoredForm) {
  // Value and error both become a string, so one table can hold either outcome. The parsed
  // document is dereferenced unchecked, so each case must be valid JSON even when it is a bad
  // record.
  const auto read = [](std::string_view text) -> std::string {
    const auto document = base::json::parse(text);
    const auto number = AlignedNum<uint32_t>::deserialize(document->root());
    return number ? std::to_string(number->inner) : base::json::to_string(number.error());
  };
  // The full uint32_t range is read, up to 4294967295, and one more is out of bounds. An extra
  // "alignment" key is ignored, and 7 is accepted as it stands. A quoted "5" is not turned into a
  // number.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"({"inner": 0})", "0"},
      {R"({"inner": 4294967295, "alignment": 3})", "4294967295"},
      {R"({"inner": 7})", "7"},
      {R"({"inner": 4294967296})", "field errors (inner: value is out of bounds)"},
      {R"({"inner": -1})", "field errors (inner: value is out of bounds)"},
      {R"({"inner": 3.0})", "field errors (inner: conversion not supported)"},
      {R"({"inner": "5"})", "field errors (inner: invalid value (unsigned integer expected))"},
      {R"({})", "field errors (inner: missing field)"},
      {"7", "invalid value (object expected)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
  const auto document = base::json::parse(R"({"inner": -8})");
  // The signed form takes a negative number, which the unsigned one above refuses.
  EXPECT_EQ(AlignedNum<int64_t>::deserialize(document->root()).value().inner, -8);
}

TEST(TuCommands, SmallRecords) {
  // A value held directly by a variant reports its error bare, as Head with 256 does, while a
  // variant with named fields wraps it in "field errors", as Sram does. An aligned offset must be
  // an object, so a plain 64 fails. The alignment 512 in the SharedInput text depends on the
  // global configuration, as no override is active here. For main_output null reads as None, but
  // leaving the key out is an error.
  check_reads({
      {outcome<ExecutionContext>, R"("Sub")", "Sub"},
      {outcome<ExecutionContext>, R"("Main")", "error: missing enum variant content"},
      {outcome<ExecutionContext>, R"({"Main": {"dual_channel": true}})", "Main { dual_channel: true }"},
      {outcome<ContextId>, R"("Random")", "Random"},
      {outcome<ContextId>, R"({"Id": {"inner": 3}})", "Id { inner: 3 }"},
      {outcome<CommitTo>, R"({"Vrf": {"write_to_vector_register_file": {"data_offset": 1, "rf_size": 2,
           "write_row_offset": 3, "write_row_stride": 4}}})",
       "Vrf { write_to_vector_register_file: WriteToVectorRegisterFile { data_offset: 1, rf_size: 2, "
       "write_row_offset: 3, write_row_stride: 4 } }"},
      {outcome<CommitTo>, R"({"Sram": {"commit_unit": 4}})",
       "error: field errors (commit_unit: invalid value (object expected))"},
      {outcome<PromotionInfo>, R"({"PartialBroadcast": {"destinations": [0, 2]}})",
       "PartialBroadcast { destinations: [0, 2] }"},
      {outcome<ValidCountInfo>, R"("None")", "None"},
      {outcome<AxisPosition>, R"({"Tail": 2})", "Tail(2)"},
      {outcome<AxisPosition>, R"({"Head": 256})", "error: value is out of bounds"},
      {outcome<SharedInput>, R"({"inner": 4, "offset": {"inner": -64}, "buffer_type": "Sram"})",
       "SharedInput { inner: TensorIndex(4), offset: AlignedNum(alignment: 512, inner: -64), buffer_type: Sram }"},
      {outcome<SharedInput>, R"({"inner": 4, "offset": 64, "buffer_type": "Sram"})",
       "error: field errors (offset: invalid value (object expected))"},
      {outcome<CommandOutputs>, R"({"main_output": null, "vacc_outputs": [], "branch_log_output": null})",
       "CommandOutputs { main_output: None, vacc_outputs: [], branch_log_output: None }"},
      {outcome<CommandOutputs>, R"({"vacc_outputs": [], "branch_log_output": null})",
       "error: field errors (main_output: missing field)"},
  });
}

// Every key of a command's context must be present, the optional ones too (null is none); a
// list must be an array of tensor indices, its first bad index the list's error.
TEST(TuCommands, CommandContextKeysAreAllRequired) {
  // `rest` lands directly after the last fixed key, so it must bring its own leading comma. An
  // empty `rest` still gives valid JSON, just without trf, trf_scratchpad and zero_points.
  const auto context = [](std::string_view sram_inputs, std::string_view lookup_table, std::string_view rest) {
    return fmt::format(
        R"({{"sram_inputs": {}, "ve_rhs_scalar_reg_srams": [], "ve_rhs_vrfs": [], "ve_rhs_vacc": null,
            "lookup_table": {}, "fetch_custom_base": null, "commit_custom_base": null, "custom_snoop_bitmap": [],
            "custom_padding": null, "branch_log": null, "vrf_cache_scratchpad": null, "shared_input": null{}}})",
        sram_inputs, lookup_table, rest);
  };
  // Results and errors follow the record's own field order, not the JSON's: trf comes last in the
  // text but prints second. Null is fine for an optional index, yet sram_inputs refuses it because
  // a list has to be an array. In [0, -1, 2.0] the error is for -1; the last case has 2.0 alone,
  // to reach the conversion error that -1 hides.
  check_reads({
      {outcome<CommandContext>, context("[]", "[]", R"(, "trf": null, "trf_scratchpad": 2, "zero_points": 3)"),
       "CommandContext { sram_inputs: [], trf: None, ve_rhs_scalar_reg_srams: [], ve_rhs_vrfs: [], ve_rhs_vacc: None, "
       "lookup_table: [], fetch_custom_base: None, commit_custom_base: None, custom_snoop_bitmap: [], custom_padding: "
       "None, branch_log: None, vrf_cache_scratchpad: None, trf_scratchpad: Some(TensorIndex(2)), shared_input: None, "
       "zero_points: Some(TensorIndex(3)) }"},
      {outcome<CommandContext>, context("[1]", "[]", ""),
       "error: field errors (trf: missing field, trf_scratchpad: missing field, zero_points: missing field)"},
      {outcome<CommandContext>,
       context("null", "[0, -1, 2.0]", R"(, "trf": 1, "trf_scratchpad": null, "zero_points": null)"),
       "error: field errors (sram_inputs: invalid value (array expected), lookup_table: value is out of bounds)"},
      {outcome<CommandContext>, context("[]", "[2.0]", R"(, "trf": null, "trf_scratchpad": null, "zero_points": null)"),
       "error: field errors (lookup_table: conversion not supported)"},
  });
}

}  // namespace
}  // namespace npu_ir
