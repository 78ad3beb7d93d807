/*
 * Checks the sizes, value ranges and failure messages of randomly filled IR buffers, and how two
 * environment variables steer the filling. Most tests go through made(), which starts from a
 * freshly seeded generator, so a buffer does not depend on draws made before it. ScopedEnv guards
 * change the settings and put the old values back at the end of their scope. Failures that panic
 * are captured as text by panic_message and compared with what is expected.
 */
#include "npu-test-ir/random_buffer.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <set>
#include <string>

#include "base/testing/panic_message.h"
#include "element_types.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-test-ir/random_elements.h"
#include "scoped_env.h"

namespace npu_test_ir {
namespace {

using base::testing::panic_message;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using testing::ScopedEnv;

npu_alu::TestRng seeded() { return npu_alu::TestRng::seeded(7); }

IrBuffer made(ElementKind kind, uint64_t count) {
  npu_alu::TestRng rng = seeded();
  return random_buffer(testing::type_of(kind), count, rng).value();
}

// The default mode, with nothing in the environment.
struct DefaultMode : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so both variables are cleared before the body
  // runs and restored after it. A guard opened inside a body returns to this unset state when its
  // block ends.
  ScopedEnv full{"FULL_RANGE_RANDOM_BUFFER", std::nullopt};
  ScopedEnv sigma{"NORMAL_RANDOM_BUFFER_STD_DEV", std::nullopt};
};

TEST_F(DefaultMode, ByteCountsPerType) {
  // Packed four-bit kinds hold two elements per byte and round up: 5 elements take 3 bytes and 4
  // take 2. DoubleInt4 and Int4Decoded use a whole byte per element.
  const struct {
    ElementKind kind;
    uint64_t count, bytes;
  } cases[] = {
      {ElementKind::Float32, 3, 12},   {ElementKind::Float64, 3, 24},    {ElementKind::Bfloat16, 3, 6},
      {ElementKind::Float16, 3, 6},    {ElementKind::Float8e4m3, 3, 3},  {ElementKind::Float8e5m2, 3, 3},
      {ElementKind::Bool, 3, 3},       {ElementKind::RawInt4, 5, 3},     {ElementKind::Int4, 4, 2},
      {ElementKind::RawInt16, 3, 6},   {ElementKind::Int32, 3, 12},      {ElementKind::RawInt64, 3, 24},
      {ElementKind::DoubleInt4, 5, 5}, {ElementKind::Int4Decoded, 5, 5}, {ElementKind::Uint8, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(made(c.kind, c.count).len(), c.bytes) << static_cast<int>(c.kind);
  // The fifth nibble lies in the low half of byte 2, and the unused high half must be zero.
  EXPECT_EQ(made(ElementKind::RawInt4, 5).as_slice()[2] >> 4, 0);
}

TEST_F(DefaultMode, ValuesStayInTheirRanges) {
  const uint64_t n = 4000;
  const IrBuffer int32 = made(ElementKind::Int32, n);
  const IrBuffer int64 = made(ElementKind::RawInt64, n);
  const IrBuffer float64 = made(ElementKind::Float64, n);
  const IrBuffer bools = made(ElementKind::Bool, n);
  const IrBuffer decoded = made(ElementKind::Int4Decoded, n);
  std::set<bool> signs;
  for (const int32_t v : int32.as_typed_slice<int32_t>()) {
    ASSERT_TRUE(v >= -32768 && v <= 32767);
    signs.insert(v < 0);
  }
  EXPECT_EQ(signs.size(), 2u);
  for (const int64_t v : int64.as_typed_slice<int64_t>()) ASSERT_TRUE(v >= INT32_MIN && v <= INT32_MAX);
  // The round trip through float must give back the same double, so the values carry float
  // precision at most. A NaN would fail too, being unequal to itself.
  for (const double v : float64.as_typed_slice<double>()) ASSERT_EQ(static_cast<double>(static_cast<float>(v)), v);
  for (const uint8_t v : bools.as_slice()) ASSERT_LE(v, 1);
  for (const int8_t v : decoded.as_typed_slice<int8_t>()) ASSERT_TRUE(v >= -8 && v <= 7);
}

TEST_F(DefaultMode, StandardDeviationSetting) {
  {
    const ScopedEnv zero("NORMAL_RANDOM_BUFFER_STD_DEV", "0");
    const IrBuffer floats = made(ElementKind::Float32, 50);
    // Comparing bits demands +0: -0.0f equals 0.0f as a float but has the word 0x80000000.
    for (const float v : floats.as_typed_slice<float>()) ASSERT_EQ(std::bit_cast<uint32_t>(v), 0u);
    const IrBuffer e5 = made(ElementKind::Float8e5m2, 50);
    const IrBuffer e4 = made(ElementKind::Float8e4m3, 50);
    for (const uint8_t v : e5.as_slice()) ASSERT_EQ(v, 0);
    for (const uint8_t v : e4.as_slice()) ASSERT_EQ(v, 0);
  }
  {
    // The largest finite E4M3 magnitude is 448 (0x7E), tiny beside this deviation, so nearly all
    // 200 draws should clamp there; 0x7F would be NaN. The threshold of 150 leaves room for the
    // few small draws.
    const ScopedEnv wide("NORMAL_RANDOM_BUFFER_STD_DEV", "100000");
    uint64_t saturated = 0;
    const IrBuffer e4 = made(ElementKind::Float8e4m3, 200);
    const IrBuffer e5 = made(ElementKind::Float8e5m2, 200);
    for (const uint8_t v : e4.as_slice()) {
      ASSERT_NE(v & 0x7F, 0x7F);
      saturated += (v & 0x7F) == 0x7E;
    }
    EXPECT_GT(saturated, 150u);
    // E5M2 can encode infinities, so this checks that draws beyond its finite limit do not turn
    // into one.
    for (const uint8_t v : e5.as_slice()) {
      ASSERT_TRUE(std::isfinite(npu_ir_common::f8_e5m2_to_f32(v))) << int{v};
    }
  }
  {
    // An infinite deviation parses without complaint. Integer kinds and empty float buffers accept
    // it, and the panic comes once a float has to be drawn.
    const ScopedEnv infinite("NORMAL_RANDOM_BUFFER_STD_DEV", "inf");
    EXPECT_EQ(made(ElementKind::RawInt8, 4).len(), 4u);
    EXPECT_EQ(made(ElementKind::Float32, 0).len(), 0u);
    EXPECT_NE(panic_message([] { (void)made(ElementKind::Float16, 1); }).find("BadVariance"), std::string::npos);
  }
}

// With this deviation a draw inside E5M2's finite limit of 57344 is practically impossible, so the
// retries run out. The failure comes back as an error value, hence the direct call instead of
// made(), which unwraps the result.
TEST_F(DefaultMode, ArbitrarilyWideE5m2StopsWithAnError) {
  const ScopedEnv huge("NORMAL_RANDOM_BUFFER_STD_DEV", "1e38");
  npu_alu::TestRng rng = seeded();
  auto buffer = random_buffer(testing::type_of(ElementKind::Float8e5m2), 3, rng);
  ASSERT_FALSE(buffer);
  EXPECT_EQ(buffer.error().message(), "no Float8e5m2 value within range after 1024 draws with standard deviation 1e38");
}

TEST_F(DefaultMode, UnusableSettingsStop) {
  const struct {
    const char* variable;
    const char* value;
    std::string message;
  } cases[] = {
      {"FULL_RANGE_RANDOM_BUFFER", "TRUE", "FULL_RANGE_RANDOM_BUFFER:TRUE cannot be parsed: ParseBoolError"},
      {"FULL_RANGE_RANDOM_BUFFER", "", "FULL_RANGE_RANDOM_BUFFER: cannot be parsed: ParseBoolError"},
      {"FULL_RANGE_RANDOM_BUFFER", "\xff", "value of FULL_RANGE_RANDOM_BUFFER is not a string"},
      {"NORMAL_RANDOM_BUFFER_STD_DEV", "",
       "NORMAL_RANDOM_BUFFER_STD_DEV: cannot be parsed: ParseFloatError { kind: Empty }"},
      {"NORMAL_RANDOM_BUFFER_STD_DEV", "abc",
       "NORMAL_RANDOM_BUFFER_STD_DEV:abc cannot be parsed: ParseFloatError { kind: Invalid }"},
      {"NORMAL_RANDOM_BUFFER_STD_DEV", " 1",
       "NORMAL_RANDOM_BUFFER_STD_DEV: 1 cannot be parsed: ParseFloatError { kind: Invalid }"},
      {"NORMAL_RANDOM_BUFFER_STD_DEV", "+-1",
       "NORMAL_RANDOM_BUFFER_STD_DEV:+-1 cannot be parsed: ParseFloatError { kind: Invalid }"},
  };
  // RawInt8 accepts even an infinite deviation, yet malformed text still stops it: the setting is
  // parsed whatever the element kind.
  for (const auto& c : cases) {
    const ScopedEnv set(c.variable, c.value);
    EXPECT_EQ(panic_message([] { (void)made(ElementKind::RawInt8, 1); }), c.message);
  }
  // This kind is refused even for zero elements; in full-range mode the same request stops with a
  // different message.
  EXPECT_EQ(panic_message([] { (void)made(ElementKind::RawInt5, 0); }), "not yet implemented");
}

TEST(StandardDeviationSetting, ReadsDecimalFloats) {
  const struct {
    const char* text;
    float value;
  } cases[] = {{"2", 2.0f}, {"+1.5", 1.5f}, {"-1", -1.0f}, {".5", 0.5f}, {"1e3", 1000.0f}, {"1e50", INFINITY}};
  for (const auto& c : cases) {
    const ScopedEnv set("NORMAL_RANDOM_BUFFER_STD_DEV", c.text);
    EXPECT_EQ(normal_std_dev_setting(), c.value) << c.text;
  }
}

// A program may set a locale whose decimal separator is a comma; out-of-range values keep
// reading their '.' as the decimal point.
TEST(StandardDeviationSetting, ReadsOutOfRangeFloatsWhateverTheLocale) {
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  const struct {
    const char* text;
    float value;
  } cases[] = {{"1.5e50", INFINITY}, {"-2.5e50", -INFINITY}, {"1.5e-60", 0.0f}, {"-1.5e-60", -0.0f}};
  for (const auto& c : cases) {
    const ScopedEnv set("NORMAL_RANDOM_BUFFER_STD_DEV", c.text);
    const float read = normal_std_dev_setting();
    // Comparing bits tells -0.0f from 0.0f, so the sign must survive underflow. EXPECT rather than
    // ASSERT keeps a mismatch from returning before the locale is restored.
    EXPECT_EQ(std::bit_cast<uint32_t>(read), std::bit_cast<uint32_t>(c.value)) << c.text << ": " << read;
  }
  std::setlocale(LC_NUMERIC, before.c_str());
}

TEST(FullRange, UniformBytesForEveryType) {
  const ScopedEnv full("FULL_RANGE_RANDOM_BUFFER", "true");
  // Malformed on purpose: full-range mode must work without tripping over the deviation.
  const ScopedEnv malformed("NORMAL_RANDOM_BUFFER_STD_DEV", "abc");
  const IrBuffer bools = made(ElementKind::Bool, 4000);
  const std::set<uint8_t> bool_bytes(bools.as_slice().begin(), bools.as_slice().end());
  // Here a bool byte may be any of 256 values, not just 0 or 1. With 4000 uniform draws, a given
  // value is missed with a chance of about 1.6e-7.
  EXPECT_EQ(bool_bytes.size(), 256u);
  EXPECT_EQ(made(ElementKind::RawInt4, 5).len(), 3u);
  EXPECT_EQ(made(ElementKind::Float32, 5).len(), 20u);
  EXPECT_EQ(panic_message([] { (void)made(ElementKind::RawInt5, 0); }), "size_in_bytes of i5 should not be used");
}

TEST(RandomElements, PackedNibblesAndE8Streams) {
  npu_alu::TestRng rng = seeded();
  EXPECT_EQ(random_int4_bytes(rng, 1)[0] >> 4, 0);
  const std::vector<uint8_t> three = random_int4_bytes(rng, 3);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[1] >> 4, 0);
  EXPECT_TRUE(random_int4_bytes(rng, 0).empty());
  // A count of 0 gives an empty result even with a NaN or infinite deviation; asking for one
  // element is enough to make an infinite one panic.
  EXPECT_TRUE(normal_f8_e4m3_bytes(rng, NAN, 0).empty());
  EXPECT_TRUE(normal_f8_e5m2_bytes(rng, INFINITY, 0).value().empty());
  EXPECT_NE(panic_message([&] { (void)normal_f8_e4m3_bytes(rng, -INFINITY, 1); }).find("BadVariance"),
            std::string::npos);
  // Mirrored samples: a negative deviation draws both signs like a positive one.
  std::set<bool> signs;
  for (const uint8_t v : normal_f8_e4m3_bytes(rng, -1.0f, 100)) signs.insert((v & 0x80) != 0);
  EXPECT_EQ(signs.size(), 2u);
}

}  // namespace
}  // namespace npu_test_ir
