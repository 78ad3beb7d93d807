/*
 * Pins down what an element type reports about itself: sizes in bits and bytes, its decoded
 * four-bit form, and its printed and debug text. Narrow kinds have separate storage and codegen
 * sizes, so a size query that would be ambiguous, inexact or overflowing stops with a message
 * instead of returning a number. The final test covers the mapping from a kind to the C++ scalar
 * that holds it on the host. Most quantized types here share one per-tensor range of -1..1, and
 * the others spell out their own parameters.
 */
#include "npu-ir-common/element/element_type.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>

#include "base/testing/panic_message.h"
#include "npu-ir-common/element/element_host_type.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using K = ElementKind;

// An empty axis list means the single parameter applies to the whole tensor.
const QuantizationInfo kPerTensor{{{-1.0, 1.0}}, {}};

// Quantized kinds need this route, since the constructor that takes only a kind stops for them.
ElementType quantized(ElementKind kind, QuantizationInfo info = kPerTensor) {
  return ElementType(kind, std::move(info));
}

TEST(ElementType, SizeViewsOfTheNarrowKinds) {
  // Three four-bit elements take 12 bits, rounded up to 2 bytes.
  EXPECT_EQ(quantized(K::Int4).bytes_for(3), 2U);
  EXPECT_EQ(quantized(K::Int4).bytes_for(0), 0U);
  EXPECT_EQ(ElementType(K::RawInt9).storage_size(3), 6U);
  EXPECT_EQ(ElementType(K::RawInt5).storage_size(3), 3U);
  // RawInt5 counts as 4 bits for codegen, as the 2 elements in 1 byte below show, so 3 elements
  // need 12 bits, or 2 bytes. RawInt9 counts as one codegen byte per element, but is stored in 16
  // bits.
  EXPECT_EQ(ElementType(K::RawInt5).codegen_size(3), 2U);
  EXPECT_EQ(ElementType(K::RawInt9).codegen_size(3), 3U);
  EXPECT_EQ(ElementType(K::RawInt5).codegen_length_from_bytes(1), 2U);
  EXPECT_EQ(ElementType(K::RawInt9).storage_elements_in_bytes(2), 1U);
  EXPECT_EQ(quantized(K::Int4).elements_in_bytes(3), 6U);
  // Two codegen bytes hold 2 elements, and each of them takes 2 bytes in storage.
  EXPECT_EQ(ElementType(K::RawInt9).storage_size_of_codegen_bytes(2), 4U);
  // A decoded element occupies a whole byte, yet its bit width stays at four: size follows
  // storage, while width follows the value.
  EXPECT_EQ(quantized(K::Int4Decoded).size_in_bits(), 8U);
  EXPECT_EQ(quantized(K::Int4Decoded).bit_width(), BitWidth::FourBits);
  EXPECT_EQ(quantized(K::DoubleInt4).bit_width(), BitWidth::EightBits);
  EXPECT_EQ(ElementType(K::Bool).bit_width(), BitWidth::OneBit);
  EXPECT_EQ(ElementType(K::Float64).bytes_for(3), 24U);
  // Byte counts past 2^61 bytes: bytes x 8 wrapped to 32 bits, one Float32 element.
  EXPECT_EQ(ElementType(K::Float32).elements_in_bytes((uint64_t{1} << 61) + 4), (uint64_t{1} << 59) + 1);
  // Two elements per byte gives 2^63, which still fits 64 bits.
  EXPECT_EQ(quantized(K::Int4).elements_in_bytes(uint64_t{1} << 62), uint64_t{1} << 63);
  EXPECT_EQ(ElementType(K::RawInt4).storage_bits(), 4U);
}

TEST(ElementType, SizeQueriesThatStop) {
  EXPECT_EQ(panic_message([] { (void)quantized(K::Int4).size_in_bytes(); }), "size_in_bytes of i4 should not be used");
  EXPECT_EQ(panic_message([] { (void)ElementType(K::RawInt5).size_in_bits(); }),
            "size_in_bytes of i5 should not be used");
  EXPECT_EQ(panic_message([] { (void)ElementType(K::RawInt9).bytes_for(1); }),
            "i9 has two types of size_in_bytes. 1 == codegen size(10 bits is considered as 1 byte). 2 == "
            "calcluation size backed by i16 buffer.");
  // One byte is 8 bits, which is not a whole number of 16-bit elements. The count is refused
  // rather than rounded down; the same goes for 3 bytes of Float32.
  EXPECT_EQ(panic_message([] { (void)ElementType(K::RawInt9).storage_elements_in_bytes(1); }),
            "assertion failed: bytes * 8 % bits == 0");
  EXPECT_EQ(panic_message([] { (void)ElementType(K::Float32).elements_in_bytes(3); }),
            "assertion failed: bytes * 8 % bits == 0");
  EXPECT_EQ(panic_message([] { (void)ElementType(K::RawInt5).bit_width(); }),
            "assertion failed: !matches!(self, ElementType::RawInt5 | ElementType::RawInt9)");
  EXPECT_EQ(panic_message([] { ElementType quantized_without_info(K::Int8); }),
            "assertion failed: !kind.is_quantized()");
  // Byte counts past 64 bits stop, where they wrapped to a small count (4, 0, 2).
  EXPECT_EQ(panic_message([] { (void)ElementType(K::Float32).bytes_for((uint64_t{1} << 62) + 1); }),
            "attempt to multiply with overflow");
  // 2^61 x 8 is exactly 2^64, the first product that no longer fits.
  EXPECT_EQ(panic_message([] { (void)ElementType(K::Float64).storage_size(uint64_t{1} << 61); }),
            "attempt to multiply with overflow");
  EXPECT_EQ(panic_message([] { (void)ElementType(K::RawInt9).storage_size(uint64_t{1} << 63); }),
            "attempt to multiply with overflow");
}

TEST(ElementType, DecodingTheFourBitKinds) {
  // The two decoding calls differ on two kinds. The plain one decodes DoubleInt4 and leaves
  // RawInt4 alone; the "with raw" one leaves DoubleInt4 alone and decodes RawInt4. Where the
  // source has quantization parameters, they are carried over unchanged.
  const ElementType int4 = quantized(K::Int4);
  EXPECT_EQ(int4.to_int4_decoded(), quantized(K::Int4Decoded));
  EXPECT_EQ(quantized(K::DoubleInt4).to_int4_decoded(), quantized(K::Int4Decoded));
  EXPECT_EQ(ElementType(K::RawInt4).to_int4_decoded(), ElementType(K::RawInt4));
  EXPECT_EQ(quantized(K::DoubleInt4).to_int4_decoded_with_raw(), quantized(K::DoubleInt4));
  EXPECT_EQ(int4.to_int4_decoded_with_raw(), quantized(K::Int4Decoded));
  // A raw kind has no parameters to carry over, so its decoded form gets the widest finite range.
  constexpr double kLargest = std::numeric_limits<double>::max();
  EXPECT_EQ(ElementType(K::RawInt4).to_int4_decoded_with_raw(),
            quantized(K::Int4Decoded, QuantizationInfo{{{-kLargest, kLargest}}, {}}));
}

TEST(ElementType, PrintedForm) {
  EXPECT_EQ(to_string(ElementType()), "f32");
  EXPECT_EQ(to_string(ElementType(K::RawInt64)), "raw_i64");
  // The scale is 2 / 255. The zero point is -128 + 127.5 = -0.5, printed as 0; for u8 below it is
  // 127.5, printed as 128.
  EXPECT_EQ(to_string(quantized(K::Int8)), "i8\n(axes: [], <(m:-1, M:1) x 1>)\n(s: 0.00784313725490196, o: 0) x 1");
  // Only the first parameter is printed, followed by the count of all of them, so the other three
  // ranges do not show up in the text.
  const QuantizationInfo per_axis{{{-1.0, 1.0}, {0.0, 4.0}, {-2.0, 2.0}, {0.0, 1.0}}, {AxisIndex{0}, AxisIndex{2}}};
  EXPECT_EQ(to_string(quantized(K::Uint8, per_axis)),
            "u8\n(axes: [AxisIndex(0), AxisIndex(2)], <(m:-1, M:1) x 4>)\n(s: 0.00784313725490196, o: 128) x 4");
  EXPECT_EQ(to_string(quantized(K::Int8, QuantizationInfo{})), "i8\n(axes: [], <none x 0>)\n(s: none, o: none) x 0");
}

// A first parameter without a zero point prints "o: none", never stopping: the printed type
// stands in messages about that very fault.
TEST(ElementType, PrintedFormOfAParameterWithoutZeroPoint) {
  // Equal non-zero ends give the scale 2^-52 but an infinite zero point. In the next case the zero
  // point is finite but does not fit int32. A 0..0 range does have a zero point, so it prints "o:
  // 0".
  EXPECT_EQ(to_string(quantized(K::Int8, QuantizationInfo{{{2.0, 2.0}}, {}})),
            "i8\n(axes: [], <(m:2, M:2) x 1>)\n(s: 0.0000000000000002220446049250313, o: none) x 1");
  EXPECT_EQ(to_string(quantized(K::Int32, QuantizationInfo{{{1.0, 2.0}, {-1.0, 1.0}}, {}})),
            "i32\n(axes: [], <(m:1, M:2) x 2>)\n(s: 0.00000000023283064370807974, o: none) x 2");
  EXPECT_EQ(to_string(quantized(K::Int8, QuantizationInfo{{{0.0, 0.0}}, {}})),
            "i8\n(axes: [], <(m:0, M:0) x 1>)\n(s: 0.0000000000000002220446049250313, o: 0) x 1");
}

TEST(ElementType, DebugRendering) {
  EXPECT_EQ(fmt::format("{:?}", ElementType(K::Bfloat16)), "Bfloat16");
  // Debug text writes -1.0 where the printed form writes -1, and it leaves out the derived scale
  // and zero point.
  EXPECT_EQ(fmt::format("{:?}", quantized(K::Uint8)),
            "Uint8 { quantization_info: QuantizationInfo { quantization_parameters: [QuantizationParameter { min: "
            "-1.0, max: 1.0 }], axes: [] } }");
  EXPECT_EQ(
      fmt::format("{:?}", quantized(K::Int4Decoded, QuantizationInfo{{}, {AxisIndex{1}}})),
      "Int4Decoded { quantization_info: QuantizationInfo { quantization_parameters: [], axes: [AxisIndex(1)] } }");
}

TEST(ElementHostType, VisitorGivesTheServingHostScalar) {
  const auto host_size = [](ElementKind kind) {
    // The visitor passes a type tag, not a value, so the lambda can deduce T without an element
    // being built. It has to return the same type for every kind, here size_t.
    return visit_element_type(kind, []<class T>(std::type_identity<T>) { return sizeof(T); });
  };
  EXPECT_EQ(host_size(K::Float64), 8U);
  // RawInt9 is held in 16 bits, in line with its storage size above, and an Int4 element takes a
  // whole byte on the host.
  EXPECT_EQ(host_size(K::RawInt9), 2U);
  EXPECT_EQ(host_size(K::Int4), 1U);
  static_assert(std::is_same_v<HostScalar<K::DoubleInt4>, di4>);
  static_assert(std::is_same_v<HostScalar<K::Uint8>, uint8_t>);
  static_assert(std::is_same_v<HostScalar<K::Float8e5m2>, f8_e5>);
}

}  // namespace
}  // namespace npu_ir_common
