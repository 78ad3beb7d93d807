/*
 * Checks how a pad value (zero, minimum or a given bit pattern) becomes the bits that fill padding
 * for an element type. The one-byte and wider tests compare the exact pattern per element and, for
 * some types, the 32-bit word made by repeating it. The rejection test pins the fatal text for
 * patterns that do not fit, for a call of the wrong width and for a zero point out of range. The
 * last test covers the NaN pattern of float types.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/testing/panic_message.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using K = ElementKind;
using tensor_test::per_tensor;

const PadValue kZero = PadZero{};
const PadValue kMin = PadMin{};
// The pattern travels as 64 raw bits whatever the element width, so the range check belongs to the
// pad_bits call and not to this constructor.
PadValue custom(uint64_t bits) { return PadCustom{bits}; }
// The cast sign-extends: -1 becomes 64 one bits. The range checks for signed types accept such a
// value because its upper bits are copies of the sign.
PadValue custom_signed(int64_t value) { return PadCustom{static_cast<uint64_t>(value)}; }

TEST(PadValue, OneBytePatterns) {
  // The range -8..7 gives a scale of 1. The single byte holds -8 sign-extended (0xF8), while the
  // word packs eight 4-bit elements, hence the repeated 8.
  const ElementType int4 = per_tensor(K::Int4, -8, 7);
  EXPECT_EQ(int4.pad_bits_1b(kMin), 0xF8);
  EXPECT_EQ(int4.pad_word(kMin), 0x88888888U);
  EXPECT_EQ(int4.pad_bits_1b(custom_signed(-1)), 0xFF);
  EXPECT_EQ(int4.pad_word(custom_signed(-1)), 0xFFFFFFFFU);
  // A signed byte takes the pattern in either form: 200 fits in 8 bits as it stands and gives
  // 0xC8, and -128 passes as a sign-extended value and gives 0x80.
  EXPECT_EQ(per_tensor(K::Int8, -1, 1).pad_bits_1b(custom(200)), 0xC8);
  EXPECT_EQ(per_tensor(K::Int8, -1, 1).pad_bits_1b(custom_signed(-128)), 0x80);
  const ElementType uint8 = per_tensor(K::Uint8, -1, 1);
  // Padding with zero means the code that stands for real 0, which is the zero point. For -1..1 in
  // Uint8 that is 127.5 rounded to 128, or 0x80.
  EXPECT_EQ(uint8.pad_bits_1b(kZero), 0x80);
  EXPECT_EQ(uint8.pad_word(kZero), 0x80808080U);
  // Both nibbles carry the zero point. With -7..8 the scale is 1 and the zero point is -8 + 7 =
  // -1, so 0xFF; with -11..4 it is -8 + 11 = 3, so 0x33.
  EXPECT_EQ(per_tensor(K::DoubleInt4, -7, 8).pad_bits_1b(kZero), 0xFF);
  EXPECT_EQ(per_tensor(K::DoubleInt4, -11, 4).pad_bits_1b(kZero), 0x33);
  EXPECT_EQ(per_tensor(K::DoubleInt4, -11, 4).pad_bits_1b(kMin), 0x88);
  EXPECT_EQ(ElementType(K::Bool).pad_bits_1b(custom(1)), 0x01);
  // This format has no infinity, so its minimum is the finite -448 (0xFE); the next format has one
  // and pads with -inf (0xFC).
  EXPECT_EQ(ElementType(K::Float8e4m3).pad_bits_1b(kMin), 0xFE);
  EXPECT_EQ(ElementType(K::Float8e5m2).pad_bits_1b(kMin), 0xFC);
  EXPECT_EQ(ElementType(K::RawInt5).pad_bits_1b(kMin), 0xF0);
  EXPECT_EQ(ElementType(K::RawInt8).pad_bits_1b(kZero), 0x00);
}

TEST(PadValue, WiderPatterns) {
  EXPECT_EQ(ElementType(K::Bfloat16).pad_bits_2b(kMin), 0xFF80);
  // A two-byte pattern appears twice in the word.
  EXPECT_EQ(ElementType(K::Bfloat16).pad_word(kMin), 0xFF80FF80U);
  EXPECT_EQ(ElementType(K::Float16).pad_bits_2b(kMin), 0xFC00);
  // The 9-bit minimum -256 is stored sign-extended in 16 bits, which gives 0xFF00.
  EXPECT_EQ(ElementType(K::RawInt9).pad_bits_2b(kMin), 0xFF00);
  EXPECT_EQ(ElementType(K::RawInt9).pad_bits_2b(custom(0xFF80)), 0xFF80);
  EXPECT_EQ(ElementType(K::RawInt16).pad_bits_2b(custom_signed(-1)), 0xFFFF);
  EXPECT_EQ(ElementType(K::RawInt16).pad_bits_2b(custom(65535)), 0xFFFF);
  EXPECT_EQ(ElementType(K::Float32).pad_bits_4b(kMin), 0xFF800000U);
  EXPECT_EQ(ElementType(K::RawInt32).pad_bits_4b(kMin), 0x80000000U);
  EXPECT_EQ(per_tensor(K::Int32, -1, 1).pad_bits_4b(kZero), 0U);
  EXPECT_EQ(ElementType(K::Float64).pad_bits_8b(kMin), 0xFFF0000000000000U);
  // The expected word equals the low 32 bits of the 8-byte pattern above, which are zero for -inf.
  EXPECT_EQ(ElementType(K::Float64).pad_word(kMin), 0U);
  EXPECT_EQ(ElementType(K::RawInt64).pad_bits_8b(kMin), 0x8000000000000000U);
  EXPECT_EQ(ElementType(K::RawInt64).pad_bits_8b(custom_signed(-5)), static_cast<uint64_t>(-5));
}

TEST(PadValue, RejectedPatternsStop) {
  // A signed n-bit type accepts bits that fit in n bits unsigned, or a sign-extended negative. 256
  // fails both for n = 8: 256 >> 8 is 1, and its complement still has high bits set.
  const std::string signed_range = "assertion failed: bits >> n == 0 || !bits >> (n - 1) == 0";
  // 12 is the nibble 1100, but the 4-bit type wants it sign-extended: 12 & 0b11111000 is 8,
  // neither of the two allowed results. The same value would have to come as -4.
  EXPECT_EQ(panic_message([] { per_tensor(K::Int4, -8, 7).pad_bits_1b(custom(12)); }),
            "assertion failed: &[0b11111000, 0b00000000].contains(&(n & 0b11111000))");
  EXPECT_EQ(panic_message([] { per_tensor(K::Int8, -1, 1).pad_bits_1b(custom(256)); }), signed_range);
  EXPECT_EQ(panic_message([] { ElementType(K::RawInt32).pad_bits_4b(custom(0x100000000)); }), signed_range);
  EXPECT_EQ(panic_message([] { ElementType(K::Bool).pad_bits_1b(custom(2)); }), "assertion failed: bits >> 1 == 0");
  EXPECT_EQ(panic_message([] { ElementType(K::RawUint8).pad_bits_1b(custom(256)); }),
            "assertion failed: bits >> 8 == 0");
  EXPECT_EQ(panic_message([] { ElementType(K::Float16).pad_bits_2b(custom(0x10000)); }),
            "assertion failed: bits >> 16 == 0");
  // 0x1FF & 0xff00 is 0x0100, so a bare 9-bit pattern is refused; -1 has to arrive with its upper
  // bits set.
  EXPECT_EQ(panic_message([] { ElementType(K::RawInt9).pad_bits_2b(custom(0x1FF)); }),
            "assertion failed: &[0xff00, 0x0000].contains(&(n & 0xff00))");
  EXPECT_EQ(panic_message([] { ElementType(K::Float32).pad_bits_4b(custom(0x100000000)); }),
            "assertion failed: bits >> 32 == 0");
  EXPECT_EQ(panic_message([] { ElementType(K::Float32).pad_bits_2b(kMin); }), "element type(f32) should be 2B");
  EXPECT_EQ(panic_message([] { ElementType(K::RawInt9).pad_word(kMin); }), "element type(raw_i9) should be 1B");
  EXPECT_EQ(panic_message([] { ElementType(K::RawInt5).pad_word(kMin); }), "size_in_bytes of i5 should not be used");
  // The range 5..6 has a scale of 1/255, so the zero point is -128 - 5 x 255 = -1403, far outside
  // 8 bits.
  EXPECT_EQ(panic_message([] { per_tensor(K::Int8, 5, 6).pad_bits_1b(kZero); }),
            "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  EXPECT_TRUE(panic_message([] {
                // Here the scale is 1/15 and the zero point -8 - 5 x 15 = -83. Just the start of
                // the text is compared.
                per_tensor(K::Int4, 5, 6).pad_bits_1b(kZero);
              }).starts_with("called `Result::unwrap()` on an `Err` value: -83 does not fit for i4"));
}

TEST(PadValue, NaNPatterns) {
  EXPECT_EQ(ElementType(K::Float8e4m3).nan_pad_value().value(), PadValue(PadCustom{0x7F}));
  EXPECT_EQ(ElementType(K::Float8e5m2).nan_pad_value().value(), PadValue(PadCustom{0x7E}));
  EXPECT_EQ(ElementType(K::Float32).nan_pad_value().value(), PadValue(PadCustom{0x7FC00000}));
  EXPECT_EQ(ElementType(K::Bfloat16).nan_pad_value().value(), PadValue(PadCustom{0x7FC0}));
  EXPECT_EQ(ElementType(K::Float16).nan_pad_value().value(), PadValue(PadCustom{0x7E00}));
  // A quantized type reports an error the caller can handle, whereas Float64 stops the program.
  EXPECT_EQ(per_tensor(K::Int8, -1, 1).nan_pad_value().error().message(),
            "NAN pad value for float type is supported only");
  EXPECT_EQ(panic_message([] { (void)ElementType(K::Float64).nan_pad_value(); }), "not yet implemented");
}

}  // namespace
}  // namespace npu_ir_common
