/*
 * Pins down the bytes that buffers hold when they are packed from 4-bit values, converted from
 * integers, filled with ramps or drawn at random. The element type decides the storage form, the
 * wrap-around point and the rounding, so most checks compare raw bytes or bit patterns. Random
 * draws take their state from a seeded generator passed in by the caller, which advances from one
 * call to the next, or from an overload that needs none. Kinds without support panic with "not yet
 * implemented" instead of returning an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/nd_copy.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/buffer/int4_pack.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/buffer/value_samplers.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using K = ElementKind;
using tensor_test::bytes_of;
using tensor_test::elements_of;
using tensor_test::kInf;
using tensor_test::per_tensor;

TEST(Int4Packing, EveryByteRoundTrips) {
  std::vector<uint8_t> all(256);
  // The counter is an int because a uint8_t would wrap to 0 and never reach 256.
  for (int b = 0; b < 256; ++b) all[static_cast<size_t>(b)] = static_cast<uint8_t>(b);
  const HostVec<int8_t> values = unpack_i4_pairs(all, 0, all.size());
  ASSERT_EQ(values.size(), 512U);
  // The halves are sign-extended, so 0x8 to 0xF become -8 to -1.
  EXPECT_TRUE(std::ranges::all_of(values, [](int8_t v) { return v >= -8 && v <= 7; }));
  const HostVec<uint8_t> packed = pack_i4_pairs(std::span<const int8_t>(values.data(), values.size()));
  // Together the 256 bytes contain every pair of halves, so equality here covers both halves'
  // order and sign.
  EXPECT_TRUE(std::ranges::equal(packed, all));
  // The same through buffers: decoded one value per byte, encoded back.
  const IrBuffer decoded =
      IrBuffer::decode_int4(IrBuffer::from_vec(std::vector<uint8_t>(all)), ElementType(K::RawInt4));
  EXPECT_EQ(decoded.len(), 512U);
  // Decoding is triggered by a packed kind and encoding by the decoded one; each call names the
  // type its input is in.
  EXPECT_EQ(bytes_of(IrBuffer::encode_int4(decoded, per_tensor(K::Int4Decoded, -8, 7))), all);
}

TEST(Int4Packing, ExactBytes) {
  const std::vector<i4> values{i4(1), i4(-2), i4(3)};
  // The first value goes to the low half: 1 and -2 (0xE) give 0xE1. The odd third value leaves its
  // high half zero.
  EXPECT_EQ(bytes_of(IrBuffer::pack_int4(values)), (std::vector<uint8_t>{0xE1, 0x03}));
  // Written through the i4 view of a decoded buffer, then packed as Int4 data is.
  IrBuffer decoded = IrBuffer::allocate(3);
  auto array = base::NdArray<i4>::from_elements({3}, std::span<const i4>(values)).value();
  base::assign(decoded.view_mut<i4>({{3}, {}}, 0).value(), array.view());
  // Decoded form is one sign-extended byte per value, so -2 is stored as 0xFE, not 0x0E.
  EXPECT_EQ(bytes_of(decoded), (std::vector<uint8_t>{0x01, 0xFE, 0x03}));
  EXPECT_EQ(bytes_of(IrBuffer::encode_int4(decoded, per_tensor(K::Int4Decoded, -8, 7))),
            (std::vector<uint8_t>{0xE1, 0x03}));
  EXPECT_EQ(bytes_of(IrBuffer::pack_int4(std::vector<int8_t>{1, -1, 7})), (std::vector<uint8_t>{0xF1, 0x07}));
  // 7 fills the low half and -8 (0x8) the high half.
  EXPECT_EQ(bytes_of(IrBuffer::pack_int4(std::vector<int8_t>{7, -8})), (std::vector<uint8_t>{0x87}));

  const std::vector<uint8_t> bytes{0x21, 0xF8};
  const HostVec<int8_t> both = unpack_i4_pairs(bytes, 0, 2);
  EXPECT_EQ(std::vector<int8_t>(both.begin(), both.end()), (std::vector<int8_t>{1, 2, -8, -1}));
  // A request reaching past the input is cut to what is there: from byte 1 on just 0xF8 remains.
  const HostVec<int8_t> tail = unpack_i4_pairs(bytes, 1, 5);
  EXPECT_EQ(std::vector<int8_t>(tail.begin(), tail.end()), (std::vector<int8_t>{-8, -1}));
  // Starting beyond the last byte gives an empty result, not a panic.
  EXPECT_TRUE(unpack_i4_pairs(bytes, 3, 1).empty());
  EXPECT_TRUE(unpack_i4_pairs(bytes, 0, 0).empty());
  // A value skip drops values, not bytes: an odd one starts at a high half.
  const std::vector<uint8_t> ordered{0x21, 0x43};
  const HostVec<int8_t> skipped = unpack_i4_pairs(ordered, 0, 2, 1);
  EXPECT_EQ(std::vector<int8_t>(skipped.begin(), skipped.end()), (std::vector<int8_t>{2, 3, 4}));
  const std::vector<uint8_t> signs{0x8F, 0x7A};
  const HostVec<int8_t> signed_halves = unpack_i4_pairs(signs, 0, 2);
  // In 0x8F the low half F comes first as -1, then 8 as -8; 0x7A gives -6 and 7.
  EXPECT_EQ(std::vector<int8_t>(signed_halves.begin(), signed_halves.end()), (std::vector<int8_t>{-1, -8, -6, 7}));
  // Skipping five of four values leaves nothing and must not wrap the remaining count.
  EXPECT_TRUE(unpack_i4_pairs(ordered, 0, 2, 5).empty());
}

TEST(Int4Packing, OnlyTheirKindsConvert) {
  const IrBuffer three = IrBuffer::from_vec(std::vector<uint8_t>{0x21, 0x0F, 0x80});
  // A packed buffer does not record an odd count, so three bytes decode to six values, padding
  // halves included.
  EXPECT_EQ(bytes_of(IrBuffer::decode_int4(three, per_tensor(K::Int4, -8, 7))),
            (std::vector<uint8_t>{1, 2, 0xFF, 0, 0, 0xF8}));
  const IrBuffer same = IrBuffer::decode_int4(three, ElementType(K::Float32));
  // For a kind that is not packed the same block comes back without a copy.
  EXPECT_EQ(same.memory().ptr, three.memory().ptr);
  // Encoding keeps the low half of each byte and drops the high one: 0x21, 0x0F, 0x80 become 1, F,
  // 0, packed as 0xF1, 0x00.
  EXPECT_EQ(bytes_of(IrBuffer::encode_int4(three, per_tensor(K::Int4Decoded, -8, 7))),
            (std::vector<uint8_t>{0xF1, 0x00}));
  EXPECT_EQ(IrBuffer::encode_int4(IrBuffer(), per_tensor(K::Int4Decoded, -8, 7)).len(), 0U);
  // Int4 is already the packed form, so there is nothing to encode and the block is shared.
  EXPECT_EQ(IrBuffer::encode_int4(three, per_tensor(K::Int4, -8, 7)).memory().ptr, three.memory().ptr);
}

TEST(BufferValues, ConvertedIntegers) {
  const std::vector<int32_t> values{300, -1, 0};
  // Values are cut to the low 8 bits, neither saturated nor scaled by the quantization range: 300
  // - 256 = 44, and -1 becomes 255.
  EXPECT_EQ(bytes_of(IrBuffer::from_i32_values(values, per_tensor(K::Uint8, 0, 1))),
            (std::vector<uint8_t>{44, 255, 0}));
  // Bool takes nonzero as 1; cutting to 8 bits would have given 44 and 255 here.
  EXPECT_EQ(bytes_of(IrBuffer::from_i32_values(values, ElementType(K::Bool))), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(elements_of<int16_t>(IrBuffer::from_i32_values(values, ElementType(K::RawInt16))),
            (std::vector<int16_t>{300, -1, 0}));
  EXPECT_EQ(elements_of<int64_t>(IrBuffer::from_i32_values(values, ElementType(K::RawInt64))),
            (std::vector<int64_t>{300, -1, 0}));
  // 2^24 + 1 has no float32 form; the tie goes to the even neighbour 2^24.
  EXPECT_EQ(elements_of<float>(IrBuffer::from_i32_values(std::vector<int32_t>{16777217}, ElementType(K::Float32))),
            (std::vector<float>{16777216.0F}));
  EXPECT_EQ(elements_of<double>(IrBuffer::from_i32_values(values, ElementType(K::Float64))),
            (std::vector<double>{300, -1, 0}));
  for (const ElementKind kind : {K::Float16, K::Bfloat16, K::Float8e4m3, K::RawInt4, K::RawInt5, K::RawInt9}) {
    EXPECT_EQ(panic_message([&] { (void)IrBuffer::from_i32_values(values, ElementType(kind)); }),
              "not yet implemented");
  }
}

// Integer ramps start at the lowest value of their range, step by one and wrap after the highest,
// so the checks look just past the wrap.
TEST(BufferValues, Ramps) {
  // Index 256 is back at -128, hence index 257 holds -127.
  EXPECT_EQ(elements_of<int8_t>(IrBuffer::ramp(per_tensor(K::Int8, -1, 1), 258)).back(), -127);
  EXPECT_EQ(elements_of<int8_t>(IrBuffer::ramp(per_tensor(K::Int8, -1, 1), 258))[256], -128);
  EXPECT_EQ(bytes_of(IrBuffer::ramp(ElementType(K::Bool), 3)), (std::vector<uint8_t>{1, 0, 1}));
  // The 32-bit ramp spans just the 16-bit range and restarts after 65536 values.
  EXPECT_EQ(elements_of<int32_t>(IrBuffer::ramp(ElementType(K::RawInt32), 65537))[65536], -32768);
  EXPECT_EQ(elements_of<int64_t>(IrBuffer::ramp(ElementType(K::RawInt64), 2)),
            (std::vector<int64_t>{INT32_MIN, INT32_MIN + 1}));
  // 9-bit values are stored as int16 but wrap after 512 values, from 255 to -256.
  EXPECT_EQ(elements_of<int16_t>(IrBuffer::ramp(ElementType(K::RawInt9), 513))[512], -256);
  EXPECT_EQ(bytes_of(IrBuffer::ramp(ElementType(K::Float8e5m2), 257))[256], 0);
  const std::vector<uint16_t> bf16s = elements_of<uint16_t>(IrBuffer::ramp(ElementType(K::Bfloat16), 514));
  EXPECT_EQ(bf16s[0], 0xC380);    // -256
  // The bfloat16 ramp runs from -256 to 256 with both ends included, 513 values, so it restarts at
  // index 513.
  EXPECT_EQ(bf16s[512], 0x4380);  // 256
  EXPECT_EQ(bf16s[513], 0xC380);
  const std::vector<float> f32s = elements_of<float>(IrBuffer::ramp(ElementType(K::Float32), 16777218));
  EXPECT_EQ(f32s[16777215], 16777215.0F);
  // Index 2^24 + 1 cannot be held exactly and rounds to 2^24; the float32 ramp has not restarted
  // here.
  EXPECT_EQ(f32s[16777217], 16777216.0F);
  const std::vector<uint16_t> f16s = elements_of<uint16_t>(IrBuffer::ramp(ElementType(K::Float16), 2050));
  EXPECT_EQ(f16s[2048], 0x6800);  // 2048
  // Half precision has the same limit at 2^11: 2049 rounds to the even 2048.
  EXPECT_EQ(f16s[2049], 0x6800);
  // Three values -8, -7, -6 are the halves 8, 9, A, so they take two bytes.
  EXPECT_EQ(bytes_of(IrBuffer::ramp(per_tensor(K::Int4, -8, 7), 3)), (std::vector<uint8_t>{0x98, 0x0A}));
  // A DoubleInt4 element is a pair, so a length of 2 means four values and two full bytes.
  EXPECT_EQ(bytes_of(IrBuffer::ramp(per_tensor(K::DoubleInt4, -8, 7), 2)), (std::vector<uint8_t>{0x98, 0xBA}));
  EXPECT_EQ(bytes_of(IrBuffer::ramp(per_tensor(K::Int4Decoded, -8, 7), 17)).back(), 0xF8);
  EXPECT_EQ(panic_message([] { (void)IrBuffer::ramp(ElementType(K::RawInt5), 1); }), "not yet implemented");
}

TEST(BufferValues, RandomIntegersStayInTheirQuantizedRange) {
  ValueRng rng(17);
  // Scale 0.1 and zero point 0: the bounds -1 and 1 quantize to -10 and 10.
  const ElementType int8 = per_tensor(K::Int8, -12.8, 12.7);
  const std::vector<int8_t> drawn = elements_of<int8_t>(IrBuffer::random_uniform(rng, int8, 2000, -1.0, 1.0));
  // The half-open range -10 to 9 has 20 values, and 2000 draws are enough to meet them all,
  // including both ends.
  EXPECT_EQ(std::set<int8_t>(drawn.begin(), drawn.end()).size(), 20U);
  EXPECT_EQ(*std::ranges::min_element(drawn), -10);
  EXPECT_EQ(*std::ranges::max_element(drawn), 9);
  // Both bounds quantize to 0: an empty half-open range, a constant closed one.
  EXPECT_EQ(panic_message([&] { (void)IrBuffer::random_uniform(rng, int8, 3, 0.0, 0.04); }),
            "cannot sample empty range");
  // 0.04 / 0.1 = 0.4 rounds to 0, so the closed range is the single value 0.
  EXPECT_EQ(bytes_of(IrBuffer::random_uniform_inclusive(rng, int8, 3, 0.0, 0.04)), (std::vector<uint8_t>{0, 0, 0}));
  // Nothing drawn, nothing checked.
  EXPECT_EQ(IrBuffer::random_uniform(rng, int8, 0, 1.0, -1.0).len(), 0U);
  // The raw kinds round and saturate their bounds.
  const std::vector<uint8_t> u8s = bytes_of(IrBuffer::random_uniform(rng, ElementType(K::RawUint8), 3000, -kInf, kInf));
  // Infinite bounds saturate to 0 and 255, and the half-open form then leaves out 255.
  EXPECT_EQ(*std::ranges::max_element(u8s), 254);
  EXPECT_EQ(*std::ranges::min_element(u8s), 0);
  const std::vector<int64_t> i64s =
      elements_of<int64_t>(IrBuffer::random_uniform_inclusive(rng, ElementType(K::RawInt64), 100, -kInf, kInf));
  // The closed range covers the whole 64-bit span, whose number of values does not itself fit in
  // 64 bits. One large draw in a hundred shows that the upper part is reached.
  EXPECT_GT(*std::ranges::max_element(i64s), int64_t{1} << 60);
  const IrBuffer int4 = IrBuffer::random_uniform(rng, ElementType(K::RawInt4), 3, -8.0, 8.0);
  EXPECT_EQ(int4.len(), 2U);
  // Three values take two bytes, and the spare high half must be zero, not random.
  EXPECT_EQ(bytes_of(int4)[1] >> 4, 0);
  // Here the length counts pairs, one byte each.
  EXPECT_EQ(IrBuffer::random_uniform(rng, per_tensor(K::DoubleInt4, -8, 7), 3, -8.0, 8.0).len(), 3U);
  const std::vector<uint8_t> decoded =
      bytes_of(IrBuffer::random_uniform_inclusive(rng, per_tensor(K::Int4Decoded, -8, 7), 500, -8.0, 7.0));
  EXPECT_EQ(std::set<uint8_t>(decoded.begin(), decoded.end()).size(), 16U);
  EXPECT_TRUE(std::ranges::all_of(decoded, [](uint8_t b) { return b <= 7 || b >= 0xF8; }));
  // Bool ignores its bounds: 5.0 to 1.0 would be an empty range for the other kinds.
  const std::vector<uint8_t> bools = bytes_of(IrBuffer::random_uniform(rng, ElementType(K::Bool), 1000, 5.0, 1.0));
  EXPECT_EQ(std::set<uint8_t>(bools.begin(), bools.end()), (std::set<uint8_t>{0, 1}));
  for (const ElementKind kind : {K::Float8e4m3, K::Float8e5m2, K::RawInt5, K::RawInt9}) {
    EXPECT_EQ(panic_message([&] { (void)IrBuffer::random_uniform(rng, ElementType(kind), 1, 0.0, 1.0); }),
              "not yet implemented");
  }
}

TEST(BufferValues, RandomFloatsRespectTheirRangeForm) {
  ValueRng rng(5);
  const std::vector<float> f32s =
      elements_of<float>(IrBuffer::random_uniform(rng, ElementType(K::Float32), 4000, -1.0, 3.0));
  EXPECT_TRUE(std::ranges::all_of(f32s, [](float v) { return v >= -1.0F && v < 3.0F; }));
  // The minimum and maximum close to the bounds show that the draws fill the range and do not
  // cluster inside it.
  EXPECT_LT(*std::ranges::min_element(f32s), -0.99F);
  EXPECT_GT(*std::ranges::max_element(f32s), 2.99F);
  // A closed range of zero width is legal and yields its bound, while the half-open form panics
  // further down.
  EXPECT_EQ(elements_of<double>(IrBuffer::random_uniform_inclusive(rng, ElementType(K::Float64), 2, 1.5, 1.5)),
            (std::vector<double>{1.5, 1.5}));
  EXPECT_EQ(elements_of<uint16_t>(IrBuffer::random_uniform_inclusive(rng, ElementType(K::Bfloat16), 1, 1.0, 1.0)),
            (std::vector<uint16_t>{0x3F80}));
  // The f32 draw stays below 1 + 2^-10, the rounding to half reaches it.
  const std::vector<uint16_t> f16s =
      elements_of<uint16_t>(IrBuffer::random_uniform(rng, ElementType(K::Float16), 400, 1.0, 1.0 + 0x1p-10));
  EXPECT_EQ(std::set<uint16_t>(f16s.begin(), f16s.end()), (std::set<uint16_t>{0x3C00, 0x3C01}));
  EXPECT_EQ(panic_message([&] { (void)IrBuffer::random_uniform(rng, ElementType(K::Float32), 1, 1.0, 1.0); }),
            "cannot sample empty range");
  // NaN fails the ordering comparison and is therefore reported as an empty range.
  EXPECT_EQ(panic_message([&] { (void)IrBuffer::random_uniform(rng, ElementType(K::Float64), 1, std::nan(""), 1.0); }),
            "cannot sample empty range");
  // Both bounds fit in float32, but their distance of 6e38 exceeds its maximum of about 3.4e38.
  EXPECT_EQ(panic_message([&] { (void)IrBuffer::random_uniform(rng, ElementType(K::Float32), 1, -3e38, 3e38); }),
            "cannot sample a range whose width is not finite");
}

TEST(BufferValues, SeededGeneratorsRepeatThemselves) {
  // Two generators are needed because a draw advances its generator; reusing one would compare
  // different parts of the sequence.
  ValueRng first(99);
  ValueRng second(99);
  const ElementType type = per_tensor(K::Uint8, -1, 1);
  EXPECT_EQ(bytes_of(IrBuffer::random_uniform(first, type, 64, -1, 1)),
            bytes_of(IrBuffer::random_uniform(second, type, 64, -1, 1)));
  // Without a passed generator, two calls must differ. The 64 bytes make a chance match
  // practically impossible.
  EXPECT_NE(bytes_of(IrBuffer::random_uniform(type, 64, -1, 1)), bytes_of(IrBuffer::random_uniform(type, 64, -1, 1)));
}

TEST(BufferValues, CountingSequences) {
  const HostVec<int32_t> counted = counting_values<int32_t>(-2, 1, 6);
  // The end value 1 is included, so the sequence restarts after four values.
  EXPECT_EQ(std::vector<int32_t>(counted.begin(), counted.end()), (std::vector<int32_t>{-2, -1, 0, 1, -2, -1}));
  const HostVec<double> doubles = counting_floats<double>(9007199254740991.0, 3);
  // 2^53 - 1 and 2^53 are exact, 2^53 + 1 rounds back to 2^53: the value is start plus index,
  // rounded.
  EXPECT_EQ(std::vector<double>(doubles.begin(), doubles.end()),
            (std::vector<double>{9007199254740991.0, 9007199254740992.0, 9007199254740992.0}));
  // 0x8000 in the dropped half is an exact tie. 0x3F80 is even and stays, while the odd 0x3F81 in
  // the next check goes up to 0x3F82.
  EXPECT_EQ(bf16_nearest_even(std::bit_cast<float>(0x3F808000U)).bits, 0x3F80);
  EXPECT_EQ(bf16_nearest_even(std::bit_cast<float>(0x3F818000U)).bits, 0x3F82);
  EXPECT_EQ(bf16_nearest_even(std::bit_cast<float>(0x00000001U)).bits, 0x0000);
  // Cutting this NaN gives 0xFF81; the quiet bit 0x40 is then set, making 0xFFC1.
  EXPECT_EQ(bf16_nearest_even(std::bit_cast<float>(0xFF812345U)).bits, 0xFFC1);
}

}  // namespace
}  // namespace npu_ir_common
