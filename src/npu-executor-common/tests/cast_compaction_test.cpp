// The cast-compaction stage: its conversions word by word, the flits of each in-slice block
// padded to whole output flits, and its refusals.
#include "npu-executor-common/tu_stages/cast_compaction.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/read_json_text.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;

using npu_ir_common::ElementType;

// Drives calculate_cast_compaction on buffers of 32-bit words and compares the resulting tensors
// or error messages with values worked out by hand. Each test first installs the configuration of
// access_width_8, since flit sizes depend on it: 8 words come in per flit and 32 bytes go out. The
// stage record is then parsed here from JSON with a single in-slice axis of the given size, and
// the "Float32" in that text is only a placeholder, overwritten by the requested output type after
// parsing. Results are read back as typed elements, as raw bytes or as an error text.
npu_ir::CastCompaction compaction_of(ElementType output_type, uint64_t count, uint64_t slice) {
  const std::string json = fmt::format(
      R"({{"input_shape": {{"shape": [["InSlice", [{{"Axis": {{"kind": "Orig", "axis": {{"tag": {{"LabelStride":
          {{"label": {{"inner": "i"}}, "stride": 1}}}}, "offset": 0, "size": {}}}, "aliases": []}}}}]]],
          "packing": {{"map": []}}, "tail_alignment": 8, "calculation_buffer_config": "NoConfig"}},
          "output_element_type": "Float32", "compaction_count": {}}})",
      slice, count);
  npu_ir::CastCompaction stage = base::testing::read_json_text<npu_ir::CastCompaction>(json).value();
  stage.output_element_type = std::move(output_type);
  return stage;
}

// Changes a copy of the global configuration, so nothing else sees these widths until a test
// installs them. An output flit of 32 bytes holds 16 bf16 elements or 64 packed 4-bit ones, which
// is where the expected sizes below come from.
npu_config::Config access_width_8() {
  npu_config::Config config = npu_config::global_config();
  config.ve_max_access_width = 8;
  config.fetch_network_width = 32;
  return config;
}

// The caller picks T to match the stored width of the output type. The elements are copied, so the
// vector does not depend on the tensor's lifetime.
template <class T>
std::vector<T> compacted_values(const npu_ir_common::TensorLike& tensor) {
  const auto typed = tensor.buffer.as_typed_slice<T>();
  return {typed.begin(), typed.end()};
}

// The slice is fixed at 8 words. A success gives "a tensor", so an unexpected result shows up as a
// failed string comparison instead of reading an error that is not there.
std::string compaction_failure(ElementKind output_type, uint64_t count, std::vector<uint32_t> words) {
  const auto result =
      calculate_cast_compaction(compaction_of(output_type, count, 8), IrBuffer::from_vec(std::move(words)));
  return result ? std::string("a tensor") : result.error().message();
}

TEST(CastCompactionStage, SlicesCutIntoFlitsPaddedToOutputFlits) {
  // A named local, so the override covers every calculation in the test.
  const npu_config::testing::ScopedConfigOverride configured(access_width_8());
  // Two slices of 24 words, or 6 input flits of 8. Each call below gets its own copy, because the
  // expected codes are computed from this vector afterwards.
  std::vector<float> values(48);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
  // One flit of 8 words per output flit of 16: every flit ends in 8 zeros.
  const auto single = calculate_cast_compaction(compaction_of(ElementKind::Bfloat16, 1, 24),
                                                IrBuffer::from_vec(std::vector<float>(values)));
  ASSERT_TRUE(single) << single.error().message();
  const std::vector<uint16_t> bf16 = compacted_values<uint16_t>(*single);
  ASSERT_EQ(bf16.size(), 96U);
  for (size_t flit = 0; flit < 6; ++flit) {
    for (size_t k = 0; k < 16; ++k) {
      // Dropping the low 16 bits is exact here: integers up to 48 need at most 6 significant bits
      // and bf16 keeps 8, so no rounding is involved.
      const uint16_t expected =
          k < 8 ? static_cast<uint16_t>(std::bit_cast<uint32_t>(values[flit * 8 + k]) >> 16) : uint16_t{0};
      ASSERT_EQ(bf16[flit * 16 + k], expected) << "flit " << flit << " element " << k;
    }
  }
  // Two flits per output flit: a slice of 24 makes one full flit and one of 8 words and 8 zeros.
  const auto paired = calculate_cast_compaction(compaction_of(ElementKind::Bfloat16, 2, 24),
                                                IrBuffer::from_vec(std::vector<float>(values)));
  ASSERT_TRUE(paired) << paired.error().message();
  const std::vector<uint16_t> packed = compacted_values<uint16_t>(*paired);
  // The 3 flits of a slice need 2 output flits, so each slice takes 32 elements and the two take
  // 64.
  ASSERT_EQ(packed.size(), 64U);
  EXPECT_EQ(packed[15], 0x4180);  // 16.0
  EXPECT_EQ(packed[16], 0x4188);  // 17.0, the second flit of the first slice
  EXPECT_EQ(packed[23], 0x41C0);  // 24.0
  // Padding stops at the slice's end. If flits were paired across slices, 25.0 would land at index
  // 24.
  EXPECT_EQ(std::vector<uint16_t>(packed.begin() + 24, packed.begin() + 32), std::vector<uint16_t>(8, 0));
  EXPECT_EQ(packed[32], 0x41C8);  // 25.0 opens the second slice
}

TEST(CastCompactionStage, ConversionsOfOneWord) {
  const npu_config::testing::ScopedConfigOverride configured(access_width_8());
  struct Case {
    ElementKind type;
    // Bits of an f32 for the float targets, an integer for the others.
    uint32_t word;
    uint32_t stored;  // the first output element
  };
  // The overflow row differs from the Cast kernel, whose tests expect such a value to saturate at
  // 0x7F7F. The integer rows keep the low bits: 300 is 0x12C, leaving 0x2C, or 44. For the 4-bit
  // rows, 9 is 1001 in binary and sign-extends to 0xF9, while -9 ends in 0111 and gives 7.
  const std::vector<Case> cases = {
      {ElementKind::Bfloat16, 0x3F808000, 0x3F80},  // halfway, to even
      {ElementKind::Bfloat16, 0x3F818000, 0x3F82},
      {ElementKind::Bfloat16, 0x3F808001, 0x3F81},
      {ElementKind::Bfloat16, 0x7F7FFFFF, 0x7F80},  // past the largest bf16: infinity
      {ElementKind::Bfloat16, 0x80000001, 0x8000},  // a subnormal: its signed zero
      {ElementKind::Bfloat16, 0xFFC12345, 0x7FC0},  // a negative NaN with a payload
      {ElementKind::Float16, 0x3F800000, 0x3C00},
      {ElementKind::RawInt16, 74565, 0x2345},
      {ElementKind::RawInt8, 300, 44},
      {ElementKind::Bool, 2, 2},
      {ElementKind::RawInt4, 9, 0xF9},
      {ElementKind::RawInt4, static_cast<uint32_t>(-9), 0x07},
  };
  for (const Case& each : cases) {
    const ElementType type(each.type);
    const auto result =
        calculate_cast_compaction(compaction_of(type, 1, 8), IrBuffer::from_vec(std::vector<uint32_t>(8, each.word)));
    ASSERT_TRUE(result) << fmt::format("{}", type) << ": " << result.error().message();
    // The read width must follow the output type: a bf16 0x3F80 read as bytes would give only its
    // low byte, 0x80. The raw 4-bit kind belongs with the byte reads, as its first byte is one
    // whole value and not a pair.
    const bool two_bytes =
        each.type == ElementKind::Bfloat16 || each.type == ElementKind::Float16 || each.type == ElementKind::RawInt16;
    const uint32_t stored = two_bytes ? result->buffer.as_typed_slice<uint16_t>()[0] : result->buffer.as_slice()[0];
    EXPECT_EQ(stored, each.stored) << fmt::format("{} of {:#x}", type, each.word);
  }
}

TEST(CastCompactionStage, Int4ResultsPackTwoPerByte) {
  const npu_config::testing::ScopedConfigOverride configured(access_width_8());
  const auto result = calculate_cast_compaction(
      compaction_of(ElementType::int4_with_zero_point_and_scale(0, 1).value(), 1, 8),
      IrBuffer::from_vec(std::vector<uint32_t>{7, 8, 15, static_cast<uint32_t>(-9), 0, 0, 0, 0}));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->element_type.kind(), ElementKind::Int4);
  // 7, -8, -1, 7 in nibbles, then zeros to the output flit of 64 values.
  const auto bytes = result->buffer.as_slice();
  ASSERT_EQ(bytes.size(), 32U);
  // The earlier value takes the low half: 7 and -8 (nibble 8) give 0x87, then -1 (nibble F) and 7
  // give 0x7F.
  EXPECT_EQ(bytes[0], 0x87);
  EXPECT_EQ(bytes[1], 0x7F);
}

TEST(CastCompactionStage, Refusals) {
  const npu_config::testing::ScopedConfigOverride configured(access_width_8());
  // One word is less than the slice of 8, yet the message expected is about the type, so a bad
  // type must be reported ahead of any complaint about length.
  EXPECT_EQ(compaction_failure(ElementKind::Float32, 1, {1}), "unsupported output element type f32");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the type's printed name open.
  EXPECT_EQ(compaction_failure(ElementKind::RawInt32, 1, {1}).rfind("unsupported output element type", 0), 0U);
  // Three bf16 flits do not fit into one output flit of two.
  EXPECT_EQ(compaction_failure(ElementKind::Bfloat16, 3, {1}),
            "compaction_count 3 is above the compaction ratio 2 of bf16");
  // An empty input is an empty result of the output shape.
  const auto empty = calculate_cast_compaction(compaction_of(ElementKind::Bfloat16, 1, 8), IrBuffer());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->buffer.len(), 0U);
}

}  // namespace
}  // namespace npu_executor_common
