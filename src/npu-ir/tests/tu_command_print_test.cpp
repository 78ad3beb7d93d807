// The printed forms of tensor-unit commands and the fetch size they show.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/testing/read_json_text.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/tu_commands/fetch_size.h"
#include "read_outcome.h"
#include "tu_record_fixtures.h"
#include "tu_stage_fixtures.h"

namespace npu_ir {
namespace {

using testing::kMultiShape;
using testing::read_or_fail;

// Fetch and flit sizes below assume these widths.
npu_config::Config widths() {
  // Works on a copy of the global configuration, which takes effect only once a test puts it into
  // a ScopedConfigOverride.
  npu_config::Config config = npu_config::global_config();
  config.sram_access_width = 32;
  config.fetch_network_width = 32;
  config.te_io_width = 16;
  return config;
}

// Begins with a comma because it is appended after the members that fetch_sequencer() already
// wrote.
constexpr std::string_view kCustomSize = R"(, "fetch_size_mode": {"CustomFetchSize": {"fetch_size": 16}})";

// A TuExec command with a main-context fetch of a custom size; `rest` holds the members from
// "transpose_engine" on.
std::string tu_exec_print(std::string_view rest, std::string_view fetch_rest = kCustomSize) {
  // `rest` is pasted after "cast_compaction", whose comma is already in the text. It must
  // therefore start with a member and end without a comma, as tail() does. Passing an empty
  // `fetch_rest` drops the custom fetch size.
  return fmt::format(R"({{"TuExec": {{"inner": {{"fetch_unit": {{"fetch_sequencer": {{"Base": {}}},
        "fetch_network": {}}}, "operation_unit": null, "global_adder_tree": null, "pass_op": null,
        "cast_compaction": null, {}}}}}}})",
                     testing::fetch_sequencer(fetch_rest), testing::fetch_network(), rest);
}

std::string tail(std::string_view commit_to, std::string_view context, std::string_view context_id, uint64_t num_exec,
                 std::string_view loop_axes = "[]", std::string_view transpose_engine = "null") {
  // The transpose engine is the last parameter but the first member, so the format arguments are
  // not in parameter order. All of them are JSON text, which means that names such as "Sub" have
  // to come with their quotes.
  return fmt::format(R"("transpose_engine": {}, "commit_to": {}, "output_shape": {}, "context": {},
        "context_id": {}, "num_exec": {}, "loop_axes": {}, "fill_output_zero": false)",
                     transpose_engine, commit_to, kMultiShape, context, context_id, num_exec, loop_axes);
}

// The lines from the source shape to the fetch network, for the fetch of `tu_exec_print`.
constexpr std::string_view kFetch =
    "[] | [] | [] | [None=3] | [](8)\n"
    "fetch_sequencer: 0:[]\n"
    "fetch_size: 16\n"
    "\nfetch_network:\n"
    "  broadcast_kind: Direct, raw_i8\n"
    "          input: [ InSlice: [] ] (8)\n"
    "  broadcast: [ InSlice: [] ] (8)\n"
    "        output: [ InSlice: [] ] (8), (channels: 1 = flit_length: 32)\n\n";

TEST(TuCommandText, EveryKind) {
  const npu_config::testing::ScopedConfigOverride configured(widths());
  const std::string trf = fmt::format(R"({{"Trf": {{"write_to_tensor_register_file": {{"write_to_register_file": {},
      "mac_rows": 4, "output_shape": {}}}}}}})",
                                      testing::write_to_register_file(), kMultiShape);
  // The commit to the tensor register file and the StoTrf command are both expected to print this
  // block, so a change to its wording shows in two cases.
  constexpr std::string_view kTrfText =
      "fn_shape: [ InSlice: [] ] (8), raw_i8\ninterleaving_flit_count: 2, flit(32) pruning: valid(3) / period(4)\n"
      "output_shape: [ InSlice: [] ] (8)\n";
  const std::string vrf =
      R"({"Vrf": {"write_to_vector_register_file": {"data_offset": 0, "rf_size": 8, "write_row_offset": 0,
          "write_row_stride": 1}}})";
  // The shape {0} fills all three shape members. The valid count is {2} though it stands before
  // the commit size {1} in the text, following the lambda's parameters instead.
  const auto sram = [](uint64_t commit_in_size, uint64_t valid_count) {
    return fmt::format(R"({{"Sram": {{"commit_unit": {{"input_shape": {0}, "input_element_type": "Float32",
        "conversion": "NoCommitConversion", "valid_count": {2}, "sliced_shape": {0}, "commit_in_size": {1},
        "output_shape": {0}, "output_tail_shape_alignment": 8, "execution_context": "Sub"}}}}}})",
                       kMultiShape, commit_in_size, valid_count);
  };
  // The context comes last in a TuExec's text. Cases that stop early leave it out, which shows
  // that nothing is printed after the stop.
  constexpr std::string_view kContext = "context: Sub, id: Random\n";
  // The quotes around the element type are part of the text here, so callers pass the bare name.
  const auto transpose = [](std::string_view element_type) {
    return fmt::format(R"({{"input_shape": {0}, "sliced_shape": {0}, "output_shape": {0}, "element_type": "{1}",
        "fetch_in_cols": 4, "fetch_in_rows": 5, "fetch_out_rows": 6, "te_valid_length_multiple": 3}})",
                       kMultiShape, element_type);
  };
  struct Case {
    Command command;
    std::string text;
  };
  // A commit size prints in bytes and in elements: 32 bytes of Float32 are 32 / 4 = 8. Six bytes
  // would be one and a half, so printing stops right after the heading. A valid count of 0 prints
  // no line, while 5 does. Commands built in place keep their default values, and for these kinds
  // only the name is printed.
  const std::vector<Case> cases = {
      {read_or_fail<Command>(tu_exec_print(tail(sram(32, 0), R"("Sub")", R"("Random")", 1))),
       fmt::format("TuExec\n{}commit_unit:\n  input [ InSlice: [] ] (8)\ncommit_in_size: 32B (=8EA)\n"
                   " sliced [ InSlice: [] ] (8)\noutput [ InSlice: [] ] (8)\n\n{}",
                   kFetch, kContext)},
      {read_or_fail<Command>(tu_exec_print(tail(sram(32, 5), R"("Sub")", R"("Random")", 1))),
       fmt::format("TuExec\n{}commit_unit:\n  input [ InSlice: [] ] (8)\ncommit_in_size: 32B (=8EA)\nvalid_count: 5\n"
                   " sliced [ InSlice: [] ] (8)\noutput [ InSlice: [] ] (8)\n\n{}",
                   kFetch, kContext)},
      // A commit size that holds no whole number of elements stops the printing.
      {read_or_fail<Command>(tu_exec_print(tail(sram(6, 0), R"("Sub")", R"("Random")", 1))),
       fmt::format("TuExec\n{}commit_unit:\n<printing stopped: 6 bytes are not a whole number of Float32 elements>",
                   kFetch)},
      // A 4-bit transpose doubles the io width; the flit holds 64 of its elements.
      {read_or_fail<Command>(
           tu_exec_print(tail(R"("None")", R"("Sub")", R"("Random")", 1, "[]", transpose("RawInt4")))),
       fmt::format("TuExec\n{}\ntranspose_engine:\ninput  [ InSlice: [] ] (8) raw_i4\n"
                   "te_input_length per flit(64) = 3 x 32 EA\nsliced [ InSlice: [] ] (8)\n"
                   "fetch_in_rows(5) x [fetch_out_rows(6)](fetch_in_cols(4)) => fetch_out_rows(6) x "
                   "[fetch_in_rows(5)](flit(64))\noutput [ InSlice: [] ] (8)\n\nAll filtered\n{}",
                   kFetch, kContext)},
      {read_or_fail<Command>(
           tu_exec_print(tail(R"("None")", R"("Sub")", R"("Random")", 1, "[]", transpose("RawInt5")))),
       fmt::format("TuExec\n{}\ntranspose_engine:\n<printing stopped: RawInt5 has no single width in bits>", kFetch)},
      {read_or_fail<Command>(tu_exec_print(tail(R"("None")", R"("Sub")", R"("Random")", 1))),
       fmt::format("TuExec\n{}All filtered\ncontext: Sub, id: Random\n", kFetch)},
      // Only one execution is left out; loop axes print as tag=size.
      {read_or_fail<Command>(tu_exec_print(tail(R"("None")", R"("Sub")", R"("Random")", 0))),
       fmt::format("TuExec\nnum_exec: 0\n{}All filtered\ncontext: Sub, id: Random\n", kFetch)},
      {read_or_fail<Command>(tu_exec_print(
           tail(trf, R"({"Main": {"dual_channel": true}})", R"({"Id": {"inner": 3}})", 4,
                R"([{"tag": {"Label": {"inner": {"inner": "a"}}}, "size": 2}, {"tag": "None", "size": 5}])"))),
       fmt::format("TuExec\nnum_exec: 4\nloop_axes: [a=2, None=5]\n{}to Trf:\n{}\ncontext: Main dual:true, id: Id(3)\n",
                   kFetch, kTrfText)},
      {read_or_fail<Command>(tu_exec_print(tail(vrf, R"({"Main": {"dual_channel": false}})", R"("Random")", 1))),
       fmt::format("TuExec\n{}to Vrf\ncontext: Main dual:false, id: Random\n", kFetch)},
      {read_or_fail<Command>(fmt::format(R"({{"StoTrf": {{"inner": {{"load_tensor_register_file": {}}}}}}})",
                                         testing::load_tensor_register_file())),
       fmt::format("StoTrf\n{}", kTrfText)},
      {Command(std::in_place_type<command::StoVrf>), "StoVrf"},
      {Command(std::in_place_type<command::StoTab>), "StoTab"},
      {Command(std::in_place_type<command::ParallelCopy>), "ParallelCopy"},
      {Command(std::in_place_type<command::ParallelMemSet>), "ParallelMemSet"},
      {read_or_fail<Command>(fmt::format(R"({{"Concat": {{"inner": {{"output_shape": {}, "element_type": "RawInt8",
           "axis": 2, "offsets": [0, 4]}}}}}})",
                                         testing::buffer_shape())),
       "Concat\naxis: 2\noffsets: [0, 4]"},
      {Command(std::in_place_type<command::Void>), "Void"},
  };
  // Formatting has no error to return, so a failure becomes part of the text, after everything
  // printed before it.
  for (const Case& c : cases) EXPECT_EQ(fmt::format("{}", c.command), c.text);
}

TEST(TuCommandText, TheOperationUnitShowsItsOutputShape) {
  const npu_config::testing::ScopedConfigOverride configured(widths());
  // Reads a command with a null operation unit. The unit is then created inside it, and `engine`
  // refers to that record, so later changes show when the command is formatted.
  Command command = read_or_fail<Command>(tu_exec_print(tail(R"("None")", R"("Sub")", R"("Random")", 1)));
  // Filled in place: no copy of the unit's records.
  DotProductEngine& engine = std::get<command::TuExec>(command).inner.operation_unit.emplace().dot_product_engine;
  // Taken from the configuration, so the partitioning axis covers every slice whatever number is
  // configured.
  const uint64_t slices = npu_config::global_config().num_slices;
  engine.input_shape.partitioning_shape.inner = {npu_ir_common::TaggedAxis::with_label_stride("p", 1, slices)};
  engine.input_shape.in_slice_shape.inner = {npu_ir_common::TaggedAxis::with_label_stride("k", 1, 8)};
  // 20 elements are not a multiple of the adder tree's width, so the expected alignment of 24
  // differs from the volume and shows the rounding.
  engine.input_shape.tail_shape.inner = {npu_ir_common::TaggedAxis::with_label_stride("w", 1, 20)};
  engine.input_element_type = npu_ir_common::ElementKind::RawInt8;
  engine.filter_element_type = npu_ir_common::ElementKind::RawInt8;

  // The input's parts, the tail aligned to its volume rounded up to the adder tree's width.
  npu_ir_common::BufferShape output = engine.input_shape;
  // `output` is a copy, so this changes the expectation and not the command. The expected text is
  // printed from the shape itself, which leaves only the derived shape under test.
  output.tail_shape_alignment = 24;
  EXPECT_EQ(fmt::format("{}", command),
            fmt::format("TuExec\n{}operation_unit:\n{}\nAll filtered\ncontext: Sub, id: Random\n", kFetch, output));

  // A record the derivation refuses stops the printing.
  std::get<command::TuExec>(command).inner.operation_unit->dot_product_engine.head_contraction_mode =
      head_contraction_mode::ContractionByAdd{{1}};
  // The input has a single in-slice axis, at index 0, so index 1 is refused. No "operation_unit:"
  // heading comes before the message: the shape is derived before the heading is written, unlike
  // the commit unit, whose heading is already there when it stops.
  EXPECT_EQ(
      fmt::format("{}", command),
      fmt::format("TuExec\n{}<printing stopped: head-contraction axis 1 is past the 1 in-slice axes left>", kFetch));
}

// The global adder tree shows its output shape, cast compaction its printed form.
TEST(TuCommandText, TheAdderTreeAndCastCompactionShowTheirShapes) {
  npu_config::Config config = widths();
  // This width is not among those that widths() sets, so the test fixes it for itself and does not
  // depend on the global value.
  config.ve_max_access_width = 8;
  const npu_config::testing::ScopedConfigOverride configured(config);
  Command command = read_or_fail<Command>(tu_exec_print(tail(R"("None")", R"("Sub")", R"("Random")", 1)));
  // A reference into the command. The stages assigned through it are the ones printed when
  // `command` is formatted.
  CommandTuExec& exec = std::get<command::TuExec>(command).inner;
  exec.global_adder_tree = read_or_fail<GlobalAdderTree>(testing::global_adder_tree(1, "", "[1]"));
  exec.cast_compaction = read_or_fail<CastCompaction>(testing::cast_compaction("Bfloat16", 1, 5));
  // The adder tree prints before the cast compaction, in the order the data passes them. In the
  // compaction, 5 elements of "i" are padded by 11 to 16, and the output's alignment is 16 as
  // well.
  EXPECT_EQ(fmt::format("{}", command),
            fmt::format("TuExec\n{}global_adder_tree:\n[] | [] | [a=2, b=4, y=32] | [x=16] | [](8)\n"
                        "cast_compaction:\ninput [ InSlice: [i_1=5] ] (8)\ncompaction_count: 1, output_element_type: "
                        "bf16\noutput [ InSlice: [[[i_1=5]+11]=16] ] (16)\n\nAll filtered\ncontext: Sub, id: Random\n",
                        kFetch));
  exec.cast_compaction->compaction_count = 0;
  // Compares from the heading on, since the part above was checked already. The heading is written
  // before the count is looked at. Were it missing, find would give npos and substr would throw.
  EXPECT_EQ(fmt::format("{}", command).substr(fmt::format("{}", command).find("cast_compaction:")),
            "cast_compaction:\n<printing stopped: a cast compaction's compaction_count is 0>");
}

TEST(TuCommandText, PrintingStopsWhereTheFetchSizeCannotBeDerived) {
  const npu_config::testing::ScopedConfigOverride configured(widths());
  // A sub fetch unit has one fetch size, 8 bytes for int8.
  const Command sub = read_or_fail<Command>(
      tu_exec_print(tail(R"("None")", R"("Sub")", R"("Random")", 2),
                    R"(, "is_main_context": false, "fetch_size_mode": {"CustomFetchSize": {"fetch_size": 16}})"));
  // What is printed before the fetch size is needed: the execution count, shown because it is not
  // 1, then the source shape and the sequencer.
  constexpr std::string_view kWritten = "num_exec: 2\n[] | [] | [] | [None=3] | [](8)\nfetch_sequencer: 0:[]\n";
  std::string text;
  // Called directly, print returns the error and leaves the finished lines in `text` without a
  // marker. The formatter below turns the same failure into the "printing stopped" text.
  const auto printed = std::get<command::TuExec>(sub).inner.print(text);
  // Has to stop the test when printing succeeded, because the next line reads the error.
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().message(), "sub fetch unit should have 8B fetch size, but 16B given");
  EXPECT_EQ(text, kWritten);
  EXPECT_EQ(fmt::format("{}", sub), fmt::format("TuExec\n{}<printing stopped: {}>", kWritten,
                                                "sub fetch unit should have 8B fetch size, but 16B given"));
}

TEST(TuCommandText, AMainContextShowsTheFetchSizeItChooses) {
  const npu_config::testing::ScopedConfigOverride configured(widths());
  // The empty last argument removes the custom size, so the main unit chooses one for its RawInt8
  // run and arrives at 8.
  const Command command = read_or_fail<Command>(tu_exec_print(tail(R"("None")", R"("Sub")", R"("Random")", 1), ""));
  std::string fetch(kFetch);
  // 14 is the length of "fetch_size: 16", so the whole entry is replaced. The rest of the fetch
  // text is the same for either size.
  fetch.replace(fetch.find("fetch_size: 16"), 14, "fetch_size: 8");
  EXPECT_EQ(fmt::format("{}", command), fmt::format("TuExec\n{}All filtered\ncontext: Sub, id: Random\n", fetch));
}

TEST(FetchSize, OfEachFormAndMode) {
  npu_config::Config config = widths();
  // Set apart from the fetch network's 32, so an expected 16 in the Multi cases can only stand for
  // the SRAM width.
  config.sram_access_width = 16;
  const npu_config::testing::ScopedConfigOverride configured(config);
  // Begins with a comma like kCustomSize. Some cases put it in front of a fetch size mode, and the
  // order of the two does not matter to the expected result.
  constexpr std::string_view kToInt32 =
      R"(, "conversion": {"DequantizePerTensor": {"zero_point": "None", "element_type": "RawInt32"}})";
  struct Case {
    std::string fetch_sequencer;  // its stored form
    std::string expected;         // the size, or the error
  };
  const auto base = [](std::string_view rest, std::string_view element_type = "RawInt8") {
    return fmt::format(R"({{"Base": {}}})", testing::fetch_sequencer(rest, element_type));
  };
  // The kind is the key of the object, so "Int4" gives a quantized type in place of a plain name
  // like RawInt4.
  const auto quantized = [](std::string_view kind) {
    return fmt::format(R"({{"{}": {{"quantization_info": {{"quantization_parameters": [{{"min": -1, "max": 1}}],
        "axes": []}}}}}})",
                       kind);
  };
  // The fetch size is JSON text: "null" asks for a derived size, a number is returned as stored.
  // Element types have to come quoted or as whole objects.
  const auto multi = [](std::string_view fetch_size, std::string_view input, std::string_view output) {
    return fmt::format(R"({{"Multi": {{"input_shape": {0}, "output_shape": {0}, "projection": {{"axes": [], "base": 0}},
        "fetch_mode_with_element_type": {{"input_element_type": {2}, "output_element_type": {3},
          "zero_point_info": "None", "fetch_mode": "TensorLoop"}},
        "padding": {{"AllSlice": "None"}}, "fetch_size": {1}, "aliases_to_preserve": []}}}})",
                       kMultiShape, fetch_size, input, output);
  };
  // A stored size of 0 in a Multi fetch is returned as 0, so it is not taken for an absent one.
  // With null, Int4 and RawInt4 behave alike: widened to RawInt32 they give 4, kept at 4 bits they
  // give the width of 16. DoubleInt4 does not count as 4-bit input here. A sub unit accepts a
  // custom size only if it equals its own, hence 8 passes for plain RawInt4 and fails once the
  // conversion makes it 4.
  const std::vector<Case> cases = {
      {base(kCustomSize), "16"},
      // A sub unit ignores its mode: 8 bytes, 4 when int4 is widened to int32.
      {base(R"(, "is_main_context": false)"), "8"},
      {base(fmt::format(R"(, "is_main_context": false{})", kToInt32), "RawInt4"), "4"},
      {base(fmt::format(R"(, "is_main_context": false{})", kToInt32)), "8"},
      {base(R"(, "is_main_context": false, "fetch_size_mode": {"CustomFetchSize": {"fetch_size": 8}})", "RawInt4"),
       "8"},
      {base(
           fmt::format(R"(, "is_main_context": false{}, "fetch_size_mode": {{"CustomFetchSize": {{"fetch_size": 8}}}})",
                       kToInt32),
           "RawInt4"),
       "sub fetch unit should have 4B fetch size, but 8B given"},
      // The sub unit's size of a 4-bit input depends on the conversion, so a broken one is the
      // error; other inputs do not look at it.
      {base(R"(, "is_main_context": false, "conversion": {"DequantizePerTensor": {"zero_point": "None",
            "element_type": "RawInt4"}})",
            "RawInt4"),
       "should be FetchConversion::None"},
      {base(R"(, "is_main_context": false, "conversion": {"DequantizePerAxis": {"element_type": "Float16",
            "axis": "None"}})",
            "RawInt4"),
       "unsupported fetch type conversion RawInt4, Float16"},
      {base(R"(, "is_main_context": false, "conversion": {"DequantizePerTensor": {"zero_point": "None",
            "element_type": "RawInt8"}})"),
       "8"},
      // A main unit takes the largest valid size that divides its 8-byte run.
      {base(""), "8"},
      {base(R"(, "fetch_size_mode": {"TargetTailAlignment": {"alignment": 16}})"),
       "self.target_tail_shape_alignment() (8) != alignment (16)"},
      {multi("0", R"("RawInt8")", R"("RawInt8")"), "0"},
      {multi("null", quantized("Int4"), R"("RawInt32")"), "4"},
      {multi("null", R"("RawInt4")", R"("RawInt32")"), "4"},
      // Only an int4 input widened to int32 leaves the SRAM access width.
      {multi("null", R"("RawInt4")", quantized("Int4")), "16"},
      {multi("null", quantized("DoubleInt4"), R"("RawInt32")"), "16"},
      {multi("null", R"("RawInt8")", R"("RawInt32")"), "16"},
      {multi("null", R"("RawInt4")", R"("Float16")"), "unsupported fetch type conversion RawInt4, Float16"},
  };
  for (const Case& c : cases) {
    const auto size = fetch_size(read_or_fail<FetchSequencerCommon>(c.fetch_sequencer));
    // The stored form is added to the failure message because many cases expect the same number.
    EXPECT_EQ(size ? fmt::format("{}", *size) : size.error().message(), c.expected) << c.fetch_sequencer;
  }
}

TEST(FetchSize, ZeroPointLoopsConvertByExactKinds) {
  // The output kind sits inside the fetch mode, apart from the "conversion" member. `rest` can
  // therefore add a conversion on top of the loop, as the last case does.
  const auto loop = [](std::string_view input, std::string_view output, std::string_view rest = "") {
    return read_or_fail<FetchSequencer>(testing::fetch_sequencer(
        fmt::format(R"(, "fetch_mode": {{"TensorLoopWithZeropoints": {{"output_element_type": "{}",
            "zero_points_shape": {}, "zero_points_buffer": []}}}}{})",
                    output, testing::buffer_shape(), rest),
        input));
  };
  npu_config::Config config = npu_config::global_config();
  // The architecture number alone decides the outcome of the next checks: the pair RawInt4 to
  // RawInt9 used in them is one that number 3 converts.
  config.architecture_id = 1;
  {
    // The block ends this override before the loop below sets up others.
    const npu_config::testing::ScopedConfigOverride other_chip(config);
    EXPECT_EQ(type_conversion(loop("RawInt4", "RawInt9")).error().message(), "currently only support morvanth-s");
  }
  // A tolvek or unknown chip is the command's error, not a stop.
  for (const auto& [id, message] : {std::pair<uint32_t, std::string_view>{2, "not implemented: tolvek is deprecated"},
                                    {7, "invalid architecture id: 7"}}) {
    // The override is made after the number is changed and ends with the iteration, so each number
    // is tried alone.
    config.architecture_id = id;
    const npu_config::testing::ScopedConfigOverride other_chip(config);
    EXPECT_EQ(type_conversion(loop("RawInt4", "RawInt9")).error().message(), message);
  }
  // The one number in this test for which a conversion is found. Its override stays to the end of
  // the test and covers all the cases below.
  config.architecture_id = 3;
  const npu_config::testing::ScopedConfigOverride morvanth_s(config);
  // The loops are read in the check, so that no fetch sequencer is copied.
  struct Case {
    std::string_view input;
    std::string_view output;
    std::string_view rest;
    std::string_view expected;
  };
  // The pair of kinds has to be a known one: RawInt8 goes to RawInt32 but not to RawInt5. The last
  // case repeats the first pair with a conversion set as well, and is refused although that
  // conversion names the same output kind.
  const Case cases[] = {
      {"RawInt4", "RawInt9", "", "Int4ToInt9"},
      {"RawInt8", "RawInt32", "", "Int8ToInt32"},
      {"RawInt8", "RawInt5", "", "a zero-point fetch loop from RawInt8 to RawInt5 is not supported"},
      {"RawInt4", "RawInt9",
       R"(, "conversion": {"DequantizePerTensor": {"zero_point": "None", "element_type": "RawInt9"}})",
       "Expect FetchConversion::None, but DequantizePerTensor { zero_point: None, element_type: RawInt9 } was set"},
  };
  for (const Case& c : cases) {
    const auto kind = type_conversion(loop(c.input, c.output, c.rest));
    // The debug text of the kind is compared, so a found conversion and an error message share one
    // column.
    EXPECT_EQ(kind ? base::debug_string(*kind) : kind.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace npu_ir
