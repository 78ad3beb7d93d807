// Stored forms with one value replaced by a boundary value, or one member renamed away: the
// smallest form of every operator kind, tensor-unit commands of each kind and a bound
// vector-engine pass. Each read either fails with an error or gives a record that prints,
// renders, copies and answers its queries; the sanitizer tree checks that none of it misbehaves.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "npu-ir/tu_commands/command.h"
#include "npu-ir/ve_pass/pass_records.h"
#include "operator_test_support.h"
#include "tu_record_fixtures.h"

namespace npu_ir {
namespace {

using namespace testing;

// A half-open range of byte offsets into the text, with the quotes of a string included.
// member_name decides whether the sweep renames the span or replaces it with values.
struct JsonSpan {
  std::size_t begin;
  std::size_t end;
  bool member_name;
};

// The spans of the values and member names of a JSON text.
class JsonSpans {
 public:
  // The scan runs in the constructor and checks no syntax, so the text has to be complete,
  // well-formed JSON.
  explicit JsonSpans(std::string_view text) : text_(text) { value(); }
  // A container comes before its contents. For {"a": [1]} the spans are 0 to 10 for the object, 1
  // to 4 for the name, 6 to 9 for the array and 7 to 8 for the number.
  const std::vector<JsonSpan>& spans() const { return spans_; }

 private:
  void blank() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n')) ++at_;
  }
  // Expects at_ on the opening quote and leaves it just past the closing one. A backslash skips
  // two bytes, so an escaped quote does not end the string.
  void string(bool member_name) {
    const std::size_t begin = at_++;
    while (text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    ++at_;
    spans_.push_back({begin, at_, member_name});
  }
  void value() {
    blank();
    const std::size_t begin = at_;
    // An index is kept and not a reference, because the spans added for nested values can make the
    // vector reallocate.
    const std::size_t index = spans_.size();
    // A string records its own span, so it has to leave before the placeholder below is added.
    if (text_[at_] == '"') return string(false);
    // The placeholder reserves the place ahead of the children; its end is filled in once they
    // have been scanned.
    spans_.push_back({begin, begin, false});
    if (text_[at_] == '{' || text_[at_] == '[') {
      const char close = text_[at_] == '{' ? '}' : ']';
      const bool object = close == '}';
      ++at_;
      blank();
      // One pass takes one member or element, and an empty container ends the loop at once.
      while (text_[at_] != close) {
        if (object) {
          string(true);
          blank();
          ++at_;  // ':'
        }
        value();
        blank();
        if (text_[at_] == ',') ++at_;
        blank();
      }
      ++at_;
    } else {
      while (at_ < text_.size() && std::string_view(",]} \n").find(text_[at_]) == std::string_view::npos) ++at_;
    }
    spans_[index].end = at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<JsonSpan> spans_;
};

// The numbers sit at the limits of 8, 16, 32 and 64 bits, and the rest are values of other JSON
// types and small nested shapes, for fields that expect something else.
constexpr std::string_view kBoundaryValues[] = {
    "null", "true", "-1", "1.5", "0", "1", "255", "256", "65535", "65536", "4294967295", "4294967296",
    "18446744073709551615", "9223372036854775807", "-9223372036854775808", "1e300", R"("x")", R"("")", "[]",
    "{}", "[0]", "[1, 2]", "[0, 0, 0, 0]", "[[0, 0], [1, 1]]", R"({"inner": []})",
};

// Every form of `json` with one value replaced, or one member renamed away, given to `exercise`.
template <class Exercise>
std::size_t sweep_mutations(const std::string& json, Exercise&& exercise) {
  // Adds up what exercise returns, which is the number of changed texts that still read. For {"a":
  // [1]} it is called 76 times: once for the name and 25 times for each of three values.
  std::size_t reads = 0;
  // The scanner has to be a named object, since the loop below walks a reference to its vector.
  const JsonSpans spans(json);
  for (const JsonSpan& span : spans.spans()) {
    if (span.member_name) {
      std::string renamed = json;
      // The value stays in place under a name no record knows, so the reader meets a missing
      // member and an extra one together.
      renamed.replace(span.begin, span.end - span.begin, R"("zz_gone")");
      reads += exercise(renamed);
      continue;
    }
    for (const std::string_view replacement : kBoundaryValues) {
      // Each change starts from the untouched text, because a replacement of another length would
      // shift the offsets of the later spans.
      std::string mutated = json;
      mutated.replace(span.begin, span.end - span.begin, replacement);
      reads += exercise(mutated);
    }
  }
  return reads;
}

template <class T, class Use>
std::size_t read_and_exercise(const std::string& json, Use&& use) {
  const base::Result<T, base::json::ReadError> read = base::testing::read_json_text<T>(json);
  if (!read) {
    // Failing is an accepted outcome here, as long as the error has some text.
    EXPECT_FALSE(base::json::to_string(read.error()).empty()) << json;
    return 0;
  }
  EXPECT_TRUE(use(*read)) << json;
  // The copy is made after use has run and compared with the original, so it also covers a record
  // whose queries have already been called.
  const T copy = *read;
  EXPECT_EQ(copy, *read) << json;
  return 1;
}

// Axes of several kinds and tags, one of them nested inside a Pack, so that the sweep reaches
// every level of a shape.
constexpr std::string_view kShapeWithAxes =
    R"({"shape": [["Partitioning", [{"Axis": {"kind": "Orig", "axis": {"tag": {"Label": {"inner": {"inner": "p"}}},
        "offset": 0, "size": 4}, "aliases": [{"Outer": {"inner": "q"}}]}}]],
        ["InSlice", [{"Pack": {"sub_shape": {"lpad": 1, "axes": [{"Axis": {"kind": {"PackAlias": {"packed_stride": 2}},
        "axis": {"tag": {"LabelStride": {"label": {"inner": "h"}, "stride": 2}}, "offset": 1, "size": 3},
        "aliases": []}}], "rpad": 0}, "aliases": []}}]]],
        "packing": {"map": [{"key": {"Label": {"inner": {"inner": "c"}}}, "value": {"Axis": {"kind": "Tile",
        "axis": {"tag": "Broadcast", "offset": 0, "size": 2}, "aliases": []}}}]}, "tail_alignment": 8,
        "calculation_buffer_config": "NoConfig"})";

TEST(CommandMutations, EveryReadOfAMutatedCommandFailsOrGivesASoundCommand) {
  const std::string sequencer = testing::fetch_sequencer();
  const std::string tu_exec = fmt::format(
      R"({{"TuExec": {{"inner": {{"fetch_unit": {{"fetch_sequencer": {{"Base": {}}}, "fetch_network": {}}},
        "operation_unit": null, "global_adder_tree": null, "pass_op": null, "cast_compaction": null,
        "transpose_engine": null, "commit_to": "None", "output_shape": {},
        "context": {{"Main": {{"dual_channel": true}}}}, "num_exec": 2, "loop_axes": [],
        "fill_output_zero": false}}}}}})",
      sequencer, testing::fetch_network(), kShapeWithAxes);
  // The list of copies starts with null, so an empty slot is part of the seed as well as a filled
  // one.
  const std::string copy = fmt::format(R"({{"ParallelCopy": {{"inner": [null, {{"input_shape": {}, "output_shape": {},
      "element_type": "Float32", "partitioning_axis": 0, "in_slice_axis": 3, "range_from_input": {{
        "partitioning_range": {{"source_offset": 4, "destination_offset": 0, "size": 2}},
        "in_slice_range": {{"source_offset": 5, "destination_offset": 7, "size": 0}}}},
      "ranges_from_output": []}}]}}}})",
                                       testing::buffer_shape(5), testing::buffer_shape());
  const std::string memset = fmt::format(R"({{"ParallelMemSet": {{"inner": [{{
      "shape": {}, "element_type": "RawInt8", "partitioning_axis": 0, "in_slice_axis": {{"Head": 1}}, "ranges": [
        {{"partitioning_range": {{"offset": 0, "size": 1}}, "in_slice_range": {{"offset": 0, "size": 3}},
          "value": "Zero"}}]}}]}}}})",
                                         testing::buffer_shape());
  const std::string sto_trf = fmt::format(R"({{"StoTrf": {{"inner": {{"load_tensor_register_file": {}}}}}}})",
                                          testing::load_tensor_register_file());
  const std::string concat = fmt::format(
      R"({{"Concat": {{"inner": {{"output_shape": {}, "element_type": "RawInt8", "axis": 0, "offsets": [0, 2]}}}}}})",
      testing::buffer_shape());
  // Both renderings are built, and the source tensor's shape where the command has one, so the
  // code behind them runs on each record that reads.
  const auto use = [](const Command& command) {
    std::string text = fmt::format("{}", command) + fmt::format("{:?}", command);
    if (const auto source = command.source_tensor()) text += fmt::format("{:?}", source->shape);
    return !text.empty();
  };
  std::size_t reads = 0;
  for (const std::string& seed : {tu_exec, copy, memset, sto_trf, concat}) {
    SCOPED_TRACE(seed);
    // The unchanged seed has to read first; with a broken seed the sweep would meet little but
    // errors and still pass.
    ASSERT_EQ(read_and_exercise<Command>(seed, use), 1U) << testing::outcome<Command>(seed);
    reads += sweep_mutations(seed, [&](const std::string& json) { return read_and_exercise<Command>(json, use); });
  }
  const auto use_pass = [](const VePassWithContext& pass) { return !fmt::format("{:?}", pass).empty(); };
  const std::string pass = testing::bound_pass(R"("branch_log": {"Internal": 2},)");
  ASSERT_EQ(read_and_exercise<VePassWithContext>(pass, use_pass), 1U);
  reads += sweep_mutations(
      pass, [&](const std::string& json) { return read_and_exercise<VePassWithContext>(json, use_pass); });
  // The seeds' own reads are not counted, so this shows that at least one changed text was
  // accepted and exercised.
  EXPECT_GT(reads, 0U);
}

template <class Payload>
std::string smallest_operator_form() {
  // The payload's record name doubles as the variant's name in the stored form.
  return fmt::format("{{\"name\":\"model/op\",\"option\":{{\"{}\":{}}}}}", base::reflect::record_name<Payload>(),
                     minimal_json<Payload>());
}

// A read operator prints, renders and answers its queries; its outputs by position are those of
// its output list, and a position past either list is refused.
bool exercise_operator(const Operator& op) {
  const std::string text = fmt::format("{}", op) + fmt::format("{:?}", op) + op.option.kind_name();
  if (const auto inputs = op.option.inputs()) {
    // The bound is inclusive on purpose: the last call asks for the position just past the list.
    for (uint64_t i = 0; i <= inputs->size(); ++i) (void)op.option.input(i);
  }
  if (const auto outputs = op.option.outputs()) {
    // value() throws when a position inside the list gives nothing, so a gap cannot pass
    // unnoticed.
    for (uint64_t i = 0; i < outputs->size(); ++i) EXPECT_EQ(op.option.output(i).value(), (*outputs)[i]);
    EXPECT_FALSE(op.option.output(outputs->size()).has_value());
  }
  (void)op.option.clipping();
  (void)op.option.inner_graphs();
  return !text.empty();
}

TEST(OperatorMutations, EveryReadOfAMutatedFormFailsOrGivesASoundOperator) {
  std::size_t reads = 0;
  // type_identity carries the payload list as a type, so no payload has to be constructed. The
  // fold over the comma then runs the inner lambda once for each kind, in list order.
  [&]<class... Payloads>(std::type_identity<std::tuple<Payloads...>>) {
    (([&] {
       const std::string json = smallest_operator_form<Payloads>();
       reads += sweep_mutations(
           json, [](const std::string& mutated) { return read_and_exercise<Operator>(mutated, exercise_operator); });
     }()),
     ...);
  }(std::type_identity<OperatorOption::PayloadList>{});
  EXPECT_GT(reads, 0U);
}

}  // namespace
}  // namespace npu_ir
