/*
 * Checks how split operations are read from JSON and how a repeat maps coordinates. Reading picks
 * one variant by its key, then reads that variant's content and reports the errors of its fields
 * together. For a repeat, find_position turns a coordinate into the index of one piece
 * combination, using the slice list, while input_coordinate drops the broadcast axes of one input.
 * Both return an error when the coordinate does not reach far enough.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "operator_test_support.h"

namespace npu_ir {
namespace {

using namespace testing;
using split_operation::Repeat;

// Built once before the tests run and pasted wherever a variant needs a graph that reads without
// error.
const std::string kGraph = minimal_json<GraphParts>();

// Only the chosen variant's content is read: the 1 under "Seq" would not do as its content, yet it
// does no harm because Chain is declared earlier. Variants without content accept the bare name as
// well as a key with any value, as "Join" with 5 shows.
TEST(SplitOperation, ReadsByVariant) {
  const struct {
    std::string json;
    std::string printed;
  } cases[] = {
      {R"({"Join": 5})", "SplitOperation::Join"},
      {R"("Join")", "SplitOperation::Join"},
      {R"("Reshape")", "SplitOperation::Reshape"},
      // Of several variant keys the one declared first decides.
      {fmt::format(R"({{"Seq": 1, "Chain": {{"inner": {}}}}})", kGraph), "SplitOperation::Chain"},
      {fmt::format(R"({{"Fold": 1, "Repeat": {{"graphs": [{0}, {0}], "input_broadcasts": [[1, [0, 2]]],
                                                "slice": [[0, [4, 4]], [1, [2]]]}}}})",
                   kGraph),
       "SplitOperation::Repeat\n                    num_graphs: 2\n                    input_broadcasts: [(1, [0, 2])]"
       "\n                    slice: [(0, [4, 4]), (1, [2])]\n                "},
      {fmt::format(R"({{"Contraction": {{"inner": {}, "mode": {{"Group": null}}}}}})", kGraph),
       "SplitOperation::Contraction\n                    mode: Group\n                "},
      {fmt::format(R"({{"Seq": {{"outer_loop": {{"inner": []}}, "tiled_loop_indices": [[0, 1]],
                       "inner": [{{"inner": {}, "sources": [{{"External": 0}}, {{"Internal": 3}}]}}]}}}})",
                   kGraph),
       "SplitOperation::Seq"},
      {fmt::format(R"({{"Fold": {{"fold_loop": {{"inner": []}}, "tiled_loop_indices": [], "inner": {}}}}})", kGraph),
       "SplitOperation::Fold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(fmt::format("{}", read_ok<SplitOperation>(c.json)), c.printed);
  }
  // The printed form of Seq shows none of its content, so the sources are checked separately.
  // Index 6 is the Seq row of the table above; a row inserted before it shifts the index, and
  // std::get throws on another variant.
  const auto seq = read_ok<SplitOperation>(cases[6].json);
  EXPECT_EQ(std::get<split_operation::Seq>(seq).inner.at(0).sources,
            (std::vector<ValueSource>{value_source::External{0}, value_source::Internal{3}}));
}

// Errors are compared as values, not as text, so each row states the nesting: the field of the
// variant's content, then the reason. Failures deep inside a list are reported on the field that
// holds the list, without an index.
TEST(SplitOperation, ReadErrors) {
  // The graphs list is empty and valid, so an error can come only from the two arguments.
  const auto repeat = [](std::string_view broadcasts, std::string_view slice) {
    return fmt::format(R"({{"Repeat": {{"graphs": [], "input_broadcasts": {}, "slice": {}}}}})", broadcasts, slice);
  };
  const struct {
    std::string json;
    ReadError error;
  } cases[] = {
      {R"("Fold")", re::MissingVariantContent{}},
      {R"("fold")", re::UnknownVariant{}},
      {R"({"Other": 1})", re::UnknownVariant{}},
      {"[]", wrong_kind("enum variant")},
      {R"({"Chain": 3})", wrong_kind("object")},
      // Every field is read: the missing mode beside the bad graph.
      {R"({"Contraction": {"inner": 1}})", fields({{"inner", wrong_kind("object")}, {"mode", re::MissingMember{}}})},
      {R"({"Contraction": {"inner": 1, "mode": "Any"}})",
       fields({{"inner", wrong_kind("object")}, {"mode", re::UnknownVariant{}}})},
      {repeat("[[0, [256]]]", "[]"), fields({{"input_broadcasts", re::OutOfRange{}}})},
      {repeat("[[0, [1.5]]]", "[]"), fields({{"input_broadcasts", re::NoConversion{}}})},
      {repeat("[[-1, []]]", "[]"), fields({{"input_broadcasts", re::OutOfRange{}}})},
      {repeat("[]", "[[0]]"), fields({{"slice", wrong_kind("an array of length 2")}})},
      {repeat("[]", "[[256, []]]"), fields({{"slice", re::OutOfRange{}}})},
      {repeat("[]", R"([[0, ["4"]]])"), fields({{"slice", wrong_kind("unsigned integer")}})},
      {repeat("[]", "{}"), fields({{"slice", wrong_kind("array")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(base::testing::read_json_text_error<SplitOperation>(c.json), c.error);
  }
}

// Puts the position or the error message into one string, so that the table can hold successes and
// failures alike.
std::string position_text(const Repeat& repeat, const std::vector<uint64_t>& coordinate) {
  const auto position = repeat.find_position(coordinate);
  return position ? fmt::format("{}", *position) : position.error().message();
}

// Each slice entry finds the piece that holds its axis's coordinate, and the piece indices form a
// mixed-radix number with the last entry varying fastest. For {5, 3}, 5 lies in piece 1 of [4, 4]
// and 3 in piece 1 of [2, 2, 2], giving 1 * 3 + 1 = 4. Coordinates that no slice entry names, such
// as the 99, are ignored.
TEST(SplitOperation, FindPosition) {
  Repeat repeat;
  repeat.slice = {{0, {4, 4}}, {1, {2, 2, 2}}};
  const struct {
    std::vector<uint64_t> coordinate;
    std::string position;
  } cases[] = {
      {{5, 3}, "4"},
      {{3, 0}, "0"},
      {{4, 0}, "3"},
      {{7, 5, 99}, "5"},
      {{8, 0}, "cannot find position: coordinate=8, sizes= [4, 4]"},
      {{0, 6}, "cannot find position: coordinate=6, sizes= [2, 2, 2]"},
      {{0}, "cannot find position: slice axis 1 is beyond the coordinate [0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(position_text(repeat, c.coordinate), c.position);

  // Without slice entries there is a single position, 0, even for an empty coordinate. An entry
  // with no pieces is different: it can hold no coordinate, so even 0 fails.
  EXPECT_EQ(position_text(Repeat{}, {}), "0");
  repeat.slice = {{0, {}}};
  EXPECT_EQ(position_text(repeat, {0}), "cannot find position: coordinate=0, sizes= []");
  // Pieces whose sum passes 64 bits still cover every coordinate.
  repeat.slice = {{0, {UINT64_MAX, 5}}};
  // The first piece covers 0 up to UINT64_MAX - 1, so this coordinate is the first one of piece 1.
  // A wrapped sum of the sizes would be 4 and would wrongly reject it.
  EXPECT_EQ(position_text(repeat, {UINT64_MAX}), "1");
  // 65 binary digits of 1 do not fit a position.
  repeat.slice.assign(65, {0, {1, 1}});
  EXPECT_EQ(position_text(repeat, {1}), "cannot find position: the position of coordinate [1] leaves 64 bits");
}

// Input 1 is named by two entries and their axes are combined: 0 and 2 are dropped from [7, 8, 9],
// leaving [8], and the repeated 0 changes nothing. An input without an entry keeps the whole
// coordinate. A broadcast axis past the end is an error, not ignored.
TEST(SplitOperation, InputCoordinate) {
  Repeat repeat;
  repeat.input_broadcasts = {{1, {0, 2}}, {1, {0}}, {2, {3}}};
  EXPECT_EQ(repeat.input_coordinate(1, std::vector<uint64_t>{7, 8, 9}).value(), (std::vector<uint64_t>{8}));
  EXPECT_EQ(repeat.input_coordinate(0, std::vector<uint64_t>{7, 8, 9}).value(), (std::vector<uint64_t>{7, 8, 9}));
  EXPECT_EQ(repeat.input_coordinate(2, std::vector<uint64_t>{7, 8, 9}).error().message(),
            "broadcast axis 3 of input 2 is beyond the coordinate [7, 8, 9]");
}

}  // namespace
}  // namespace npu_ir
