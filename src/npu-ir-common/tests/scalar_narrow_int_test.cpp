/*
 * Tests signed integers of 4, 5 and 9 bits, held sign-extended in a wider integer, and the byte
 * that packs two 4-bit values. Constructors stop on a value out of range, while try_from_i32
 * returns an error with the value in its text.
 */
#include "npu-ir-common/element/scalar_narrow_int.h"

#include <gtest/gtest.h>

#include "base/testing/panic_message.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;

TEST(NarrowInt, ConstructorsAcceptExactlyTheirRange) {
  EXPECT_EQ(i4(-8).value(), -8);
  EXPECT_EQ(i4(7).value(), 7);
  EXPECT_EQ(i5(-16).value(), -16);
  EXPECT_EQ(i9(int16_t{-256}).value(), -256);
  EXPECT_EQ(i9(int16_t{255}).value(), 255);
  // The check demands that the upper bits are copies of the sign. 8 & 0b11111000 is 8 and fails;
  // -9 is 0b11110111, which masks to 0b11110000 and fails too.
  EXPECT_EQ(panic_message([] { i4(8); }), "assertion failed: &[0b11111000, 0b00000000].contains(&(n & 0b11111000))");
  EXPECT_EQ(panic_message([] { i4(-9); }), "assertion failed: &[0b11111000, 0b00000000].contains(&(n & 0b11111000))");
  EXPECT_EQ(panic_message([] { i5(16); }), "assertion failed: &[0xf0, 0x00].contains(&(n & 0xf0))");
  EXPECT_EQ(panic_message([] { i9(int16_t{256}); }), "assertion failed: &[0xff00, 0x0000].contains(&(n & 0xff00))");
  EXPECT_EQ(panic_message([] { i9(int16_t{-257}); }), "assertion failed: &[0xff00, 0x0000].contains(&(n & 0xff00))");
}

TEST(NarrowInt, CheckedConversionFromI32ReturnsAnError) {
  EXPECT_EQ(i4::try_from_i32(-8).value().value(), -8);
  EXPECT_EQ(i4::try_from_i32(8).error().message(), "8 does not fit for i4");
  EXPECT_EQ(i5::try_from_i32(-17).error().message(), "-17 does not fit for i5");
  EXPECT_EQ(i9::try_from_i32(256).error().message(), "256 does not fit for i9");
  EXPECT_EQ(i9::try_from_i32(-256).value().value(), -256);
}

TEST(NarrowInt, BitsOfTheTwosComplementValue) {
  const i4 minus_two(-2);  // 1110
  EXPECT_FALSE(minus_two.bit(0));
  EXPECT_TRUE(minus_two.bit(1));
  EXPECT_TRUE(minus_two.bit(3));
  // The value has four bits, so index 3 is the sign and index 4 is refused, not read from the sign
  // extension.
  EXPECT_EQ(panic_message([&] { (void)minus_two.bit(4); }), "invalid bit index");
}

TEST(NarrowInt, PrintsInDecimal) {
  EXPECT_EQ(fmt::format("{}", i4(-3)), "-3");
  EXPECT_EQ(fmt::format("{:?}", i9(int16_t{-200})), "-200");
}

TEST(DoubleInt4, PacksLowThenHighNibble) {
  // The first argument fills the low nibble: -1 is 0xF and 2 is 0x2, giving 0x2F. Printing also
  // puts the low value first.
  const di4 pair(i4(-1), i4(2));
  EXPECT_EQ(pair.bits(), 0x2F);
  EXPECT_EQ(fmt::format("{}", pair), "-1/2");
  EXPECT_EQ(fmt::format("{}", di4::MIN), "-8/-8");
  EXPECT_EQ(di4::MIN.bits(), 0x88);
  EXPECT_EQ(fmt::format("{}", di4::from_bits(0x8F)), "-1/-8");
  EXPECT_EQ(pair.with_lo(i4(5)).bits(), 0x25);
  // The low nibble is still F and not 5, so with_lo above returned a new pair and left this one
  // unchanged.
  EXPECT_EQ(pair.with_hi(i4(-8)).bits(), 0x8F);
}

}  // namespace
}  // namespace npu_ir_common
