/*
 * Checks a map from tensor index to tensor: lookup, ordering, copying, buffer attachment and
 * reading from JSON, and then how a zero point operand resolves against such a map. Results are
 * compared as text, "ok" or the error message, so the exact wording is part of what is pinned.
 * Lookups come in a form that returns an error and a form that panics, and both carry the same
 * message. Copies of a map share tensor bytes until a mutable view is taken. Buffers are either
 * bound to an owned copy of one tensor or attached to the tensors inside the map.
 */
#include "npu-ir-common/tensor/tensor_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/element/zero_point_operand.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using namespace tensor_test;
using K = ElementKind;

// Keeps the map's own iteration order instead of sorting, so comparing against an ascending list
// also tests the order.
std::vector<uint64_t> indices_of(const TensorLikeMap& map) {
  std::vector<uint64_t> indices;
  for (const auto& [index, tensor] : map) indices.push_back(index.value);
  return indices;
}

TEST(TensorLikeMap, LookupsFailWithThePlainIndex) {
  TensorLikeMap map;
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(outcome(map.get(TensorIndex{0})), "no tensor exists for 0");
  // The largest 64-bit value shows that the index is printed unsigned and unshortened.
  EXPECT_EQ(outcome(map.get_mut(TensorIndex{kLargest})), "no tensor exists for 18446744073709551615");
  EXPECT_EQ(panic_message([&] { (void)map.index(TensorIndex{12}); }), "no tensor exists for 12");
  EXPECT_EQ(panic_message([&] { (void)map.index_mut(TensorIndex{kLargest}); }),
            "no tensor exists for 18446744073709551615");
  EXPECT_EQ(fmt::format("{} {:?}", TensorIndex{7}, base::dbg(TensorIndex{7})), "7 TensorIndex(7)");

  // Inserted as 5, 1, 3 but expected back as 1, 3, 5. Each shape holds its own index as the size,
  // so a tensor can be recognised after it leaves the map.
  for (uint64_t index : {5, 1, 3}) map.insert(TensorIndex{index}, TensorLike(unlabeled({index}), K::Float32));
  map.insert(TensorIndex{kLargest}, TensorLike(unlabeled({1}), K::Float32));
  EXPECT_EQ(indices_of(map), (std::vector<uint64_t>{1, 3, 5, kLargest}));
  // Inserting at an occupied index replaces the tensor: the size stays 4 and the element type
  // changes from Float32 to RawInt8.
  map.insert(TensorIndex{3}, TensorLike(unlabeled({7}), K::RawInt8));
  EXPECT_EQ(map.size(), 4U);
  EXPECT_EQ(map.index(TensorIndex{3}).element_type, ElementType(K::RawInt8));
  EXPECT_EQ(map.get(TensorIndex{kLargest}).value()->shape, unlabeled({1}));

  // Removal hands back the index together with the tensor; a second removal of the same index
  // yields nothing rather than an error.
  const auto removed = map.remove(TensorIndex{5});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->first, TensorIndex{5});
  EXPECT_EQ(removed->second.shape, unlabeled({5}));
  EXPECT_FALSE(map.remove(TensorIndex{5}));
  EXPECT_EQ(indices_of(map), (std::vector<uint64_t>{1, 3, kLargest}));

  TensorLikeMap one;
  // The debug text of a buffer ends in a newline, which is why the expected string has a line
  // break in the middle of the tensor.
  one.insert(TensorIndex{7}, tensor_on(unlabeled({1}), K::RawUint8, {5}));
  EXPECT_EQ(fmt::format("{:?}", base::dbg(one)),
            "TensorLikeMap { inner: IndexedMap({TensorIndex(7): TensorLike { shape: UnlabeledShape { inner: [1] }, "
            "element_type: RawUint8, buffer: [5]\n, name: \"\", source: Unknown, buffer_type: Sram }}) }");
}

TEST(TensorLikeMap, CopiesShareTensorDataUntilOneWrites) {
  TensorLikeMap map;
  map.insert(TensorIndex{1}, tensor_on(unlabeled({2}), K::RawUint8, {1, 2}));
  TensorLikeMap copy = map;
  // Equal addresses prove that copying the map did not copy the bytes.
  EXPECT_EQ(copy.index(TensorIndex{1}).buffer.memory().ptr, map.index(TensorIndex{1}).buffer.memory().ptr);
  // Taking the mutable view must detach the copy's buffer first; otherwise the fill with 9 would
  // also show up in the original map, which has to keep {1, 2}.
  copy.index_mut(TensorIndex{1}).view_mut<uint8_t>().value().fill(9);
  EXPECT_EQ(bytes_of(map.index(TensorIndex{1}).buffer), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(bytes_of(copy.index(TensorIndex{1}).buffer), (std::vector<uint8_t>{9, 9}));
}

TEST(TensorLikeMap, BuffersAttachThroughThePerTensorRule) {
  TensorLikeMap map;
  // Two parameters on a type with no quantized axis break the rule that per-tensor quantization
  // has exactly one, so binding a buffer to this tensor reports an error.
  TensorLike named(unlabeled({2}), ElementType(K::Int8, per_tensor(2)));
  named.name = "x";
  named.buffer_type = BufferType::Dram;
  map.insert(TensorIndex{1}, named);
  map.insert(TensorIndex{2}, TensorLike(unlabeled({2}), K::RawInt8));
  const std::string broken =
      fmt::format("per-tensor quantization({}) should have a single parameter", named.element_type);

  // The buffer goes onto the returned tensor only: the entry in the map is still empty when it is
  // checked below.
  EXPECT_EQ(outcome(map.get_owned(TensorIndex{2}, IrBuffer::from_vec(std::vector<uint8_t>{4, 5}))), "ok");
  EXPECT_EQ(outcome(map.get_owned(TensorIndex{1}, IrBuffer())), broken);
  EXPECT_EQ(outcome(map.get_owned(TensorIndex{3}, IrBuffer())), "no tensor exists for 3");
  EXPECT_TRUE(map.index(TensorIndex{2}).buffer.is_empty());

  std::vector<std::pair<TensorIndex, IrBuffer>> table;
  // The valid tensor comes first and the one that breaks the rule second. The call reports the
  // broken rule, yet both buffers are in place afterwards, so an error of this kind does not mean
  // that the map is unchanged.
  table.emplace_back(TensorIndex{2}, IrBuffer::from_vec(std::vector<uint8_t>{4, 5}));
  table.emplace_back(TensorIndex{1}, IrBuffer::from_vec(std::vector<uint8_t>{6, 7}));
  EXPECT_EQ(outcome(map.attach_buffers(std::move(table))), broken);
  EXPECT_EQ(bytes_of(map.index(TensorIndex{2}).buffer), (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(bytes_of(map.index(TensorIndex{1}).buffer), (std::vector<uint8_t>{6, 7}));
  EXPECT_EQ(map.index(TensorIndex{1}).name, "x");
}

TEST(TensorLikeMap, AttachingChecksEveryIndexBeforeBindingAny) {
  using Buffers = std::vector<std::pair<TensorIndex, IrBuffer>>;
  // Fills each buffer with its index as a single byte. A tensor that was rebound then shows its
  // index, while an untouched one still shows the initial 7.
  const auto buffers = [](std::vector<uint64_t> indices) {
    Buffers out;
    for (const uint64_t index : indices)
      out.emplace_back(TensorIndex{index}, IrBuffer::from_vec(std::vector<uint8_t>{uint8_t(index)}));
    return out;
  };
  TensorLikeMap empty;
  EXPECT_EQ(outcome(empty.attach_buffers({})), "ok");
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(outcome(empty.attach_buffers(buffers({8}))), "no tensor exists for 8");
  EXPECT_TRUE(empty.empty());

  TensorLikeMap map;
  map.insert(TensorIndex{1}, tensor_on(unlabeled({1}), K::RawUint8, {7}));
  map.insert(TensorIndex{2}, tensor_on(unlabeled({1}), K::RawUint8, {7}));
  EXPECT_EQ(outcome(map.attach_buffers({})), "ok");
  // The missing index comes last: the tensors before it keep their buffers.
  EXPECT_EQ(outcome(map.attach_buffers(buffers({1, 2, 9, 4}))), "no tensor exists for 9");
  // Indices 9 and 4 are both absent, and the first in table order is the one reported. Tensors 1
  // and 2 come before it but still hold 7, so the lookup pass finishes before anything is bound.
  EXPECT_EQ(bytes_of(map.index(TensorIndex{1}).buffer), std::vector<uint8_t>{7});
  EXPECT_EQ(bytes_of(map.index(TensorIndex{2}).buffer), std::vector<uint8_t>{7});
  EXPECT_EQ(indices_of(map), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(outcome(map.attach_buffers(buffers({2}))), "ok");
  EXPECT_EQ(bytes_of(map.index(TensorIndex{1}).buffer), std::vector<uint8_t>{7});
  EXPECT_EQ(bytes_of(map.index(TensorIndex{2}).buffer), std::vector<uint8_t>{2});
}

TEST(TensorLikeMap, ReadsItsStoredForm) {
  // Flattens a map to "index=name:buffer type:byte count;" per tensor, or to the error text, so
  // that one string comparison covers success and failure.
  const auto read = [](std::string_view text) -> std::string {
    auto document = base::json::parse(text);
    if (!document) return "unparsed";
    auto map = TensorLikeMap::deserialize(document->root());
    if (!map) return "error: " + base::json::to_string(map.error());
    std::string out;
    for (const auto& [index, tensor] : *map) {
      out += fmt::format("{}={}:{}:{};", index.value, tensor.name, base::dbg(tensor.buffer_type),
                         bytes_of(tensor.buffer).size());
    }
    return out;
  };
  // The braces are doubled because the text passes through fmt, which turns each pair into one
  // literal brace.
  const auto record = [](std::string_view name, std::string_view buffer) {
    return fmt::format(R"({{"shape": {{"UnlabeledShape": {{"inner": {{"sizes": [2]}}}}}}, "element_type": "RawInt8",
                          "buffer": {}, "name": "{}", "source": "Unknown", "buffer_type": "Dram"}})",
                       buffer, name);
  };
  // Key "4" occurs twice and the later record wins, giving B with 2 bytes and not A with 1. The
  // unknown field "other" is ignored, and the output is ordered by index, not by position in the
  // text.
  EXPECT_EQ(read(fmt::format(R"({{"inner": {{"4": {}, "2": {}, "4": {}}}, "other": 1}})", record("A", "[1]"),
                             record("C", "[]"), record("B", "[1, 2]"))),
            "2=C:Dram:0;4=B:Dram:2;");
  EXPECT_EQ(read(R"({"inner": {}})"), "");
  // The lambda's return type is deduced by value, so the tensor is copied out before the temporary
  // map is destroyed.
  const TensorLike read_back = [&] {
    auto document = base::json::parse(fmt::format(R"({{"inner": {{"0": {}}}}})", record("t/u", "[7, 8]")));
    return TensorLikeMap::deserialize(document->root()).value().index(TensorIndex{0});
  }();
  EXPECT_EQ(read_back.shape, unlabeled({2}));
  EXPECT_EQ(read_back.element_type, ElementType(K::RawInt8));
  EXPECT_EQ(read_back.source, TensorOrigin(UnknownOrigin{}));

  // The failures, as the reader reports them; a failing entry fails the field "inner".
  const std::vector<std::pair<std::string_view, std::string_view>> failures = {
      {R"([])", "error: invalid value (object expected)"},
      {R"({})", "error: field errors (inner: missing field)"},
      {R"({"inner": []})", "error: field errors (inner: invalid value (map expected))"},
      {R"({"inner": {"x": {}}})", "error: field errors (inner: invalid value (key expected))"},
      {R"({"inner": {"1": {"name": 5}}})",
       "error: field errors (inner: field errors (shape: missing field, element_type: missing field, buffer: "
       "missing field, name: invalid value (string expected), source: missing field, buffer_type: missing field))"},
  };
  // A bad key is reported instead of the problems of its value, as "x" with an empty object shows.
  // Within one tensor the field errors are collected, so a wrong "name" appears beside the five
  // missing fields.
  for (const auto& [text, error] : failures) EXPECT_EQ(read(text), error) << text;
}

TEST(TensorLikeMap, MemberNamesReadAsIndices) {
  // Names the tensors t0, t1 and so on by position, which reveals the surviving one when two keys
  // read as the same index.
  const auto indices = [](std::vector<std::string_view> keys) -> std::string {
    std::string members;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      members += fmt::format(R"({}"{}": {{"shape": {{"UnlabeledShape": {{"inner": {{"sizes": [1]}}}}}},
                                 "element_type": "RawInt8", "buffer": [], "name": "t{}", "source": "Unknown",
                                 "buffer_type": "Dram"}})",
                             i == 0 ? "" : ", ", keys[i], i);
    }
    auto document = base::json::parse(fmt::format(R"({{"inner": {{{}}}}})", members));
    auto map = TensorLikeMap::deserialize(document->root());
    if (!map) return base::json::to_string(map.error());
    std::string out;
    for (const auto& [index, tensor] : *map) out += fmt::format("{}={};", index.value, tensor.name);
    return out;
  };
  // Leading zeros and a plus sign are accepted, so "3" and "+3" collide and the later entry stays.
  // A minus sign is refused even for zero, as are fractions, exponents, spaces and the empty key.
  const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> cases = {
      {{"007"}, "7=t0;"},
      {{"+7"}, "7=t0;"},
      {{"3", "+3"}, "3=t1;"},
      {{"3", "3"}, "3=t1;"},
      {{"-1"}, "field errors (inner: invalid value (key expected))"},
      {{"-0"}, "field errors (inner: invalid value (key expected))"},
      {{"1.5"}, "field errors (inner: invalid value (key expected))"},
      {{"1e3"}, "field errors (inner: invalid value (key expected))"},
      {{" 1"}, "field errors (inner: invalid value (key expected))"},
      {{"x"}, "field errors (inner: invalid value (key expected))"},
      {{""}, "field errors (inner: invalid value (key expected))"},
  };
  for (const auto& [keys, expected] : cases) EXPECT_EQ(indices(keys), expected) << keys.back();
}

TEST(ZeroPointOperand, ResolvesByTheTensorsElementType) {
  TensorLikeMap map;
  // Stores the bytes without matching them to the shape, which lets the cases below use buffers
  // that are too long, too short or empty.
  const auto add = [&](uint64_t index, ElementType type, std::vector<uint8_t> bytes) {
    map.insert(TensorIndex{index}, tensor_on(unlabeled({1}), std::move(type), std::move(bytes)));
  };
  add(1, ElementType(K::Int8, per_tensor(1)), {0xFF});
  // The second byte must be ignored: only the first element, 0x7F or 127, counts.
  add(2, K::RawInt8, {0x7F, 0x01});
  // Read as unsigned this is 200; a signed read of the same byte would give -56.
  add(3, ElementType(K::Uint8, per_tensor(1)), {200});
  // Little-endian 0x80000100, which is -2147483648 + 256 = -2147483392.
  add(4, ElementType(K::Int32, per_tensor(1)), {0x00, 0x01, 0x00, 0x80});
  // The low four bits hold the first element: 0xE is 14, or -2 as a signed 4-bit value.
  add(5, ElementType(K::Int4, per_tensor(1)), {0x9E});
  // The fifth byte is 1, giving 2 to the power 32, which no longer fits in 32 bits.
  add(6, K::RawInt64, {0, 0, 0, 0, 1, 0, 0, 0});
  add(7, K::Float32, {0, 0, 0, 0});
  add(8, ElementType(K::Uint8, per_tensor(1)), {});
  // One byte is half of a 16-bit element, and it is reported like an empty buffer.
  add(9, K::RawInt16, {0xFF});
  const auto resolved = [&](const ZeroPointOperand& operand) -> std::string {
    // Three outcomes are possible: an error, success without a zero point, and success with a
    // value.
    const auto result = operand.resolve(map);
    if (!result) return result.error().message();
    return *result ? std::to_string(**result) : "none";
  };
  struct Case {
    ZeroPointOperand operand;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {NoZeroPoint{}, "none"},
      {ConstantZeroPoint{-3}, "-3"},
      {TensorZeroPoint{TensorIndex{1}}, "-1"},
      {TensorZeroPoint{TensorIndex{2}}, "127"},
      {TensorZeroPoint{TensorIndex{3}}, "200"},
      {TensorZeroPoint{TensorIndex{4}}, "-2147483392"},
      {TensorZeroPoint{TensorIndex{5}}, "-2"},
      {TensorZeroPoint{TensorIndex{6}}, "zero point 4294967296 of tensor 6 exceeds 32 bits"},
      {TensorZeroPoint{TensorIndex{7}}, "zero point tensor 7 holds Float32 elements, not integers"},
      {TensorZeroPoint{TensorIndex{8}}, "zero point tensor 8 has no data"},
      {TensorZeroPoint{TensorIndex{9}}, "zero point tensor 9 has no data"},
      {TensorZeroPoint{TensorIndex{10}}, "no tensor exists for 10"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(c.operand), c.outcome);
}

}  // namespace
}  // namespace npu_ir_common
