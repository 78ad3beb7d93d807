/*
 * Checks, case by case, how scalar values, element kinds, devices and tensor options are read from
 * JSON text and how they print. The float text parser is tested first on its own, at both widths,
 * then through the JSON reader that wraps its failures in messages, and last inside a ScalarValue,
 * where the same bit patterns become a ScalarFloat. Successful and failing reads are mostly tables
 * handed to the shared helpers, which trace the JSON of each row so that a failure names its
 * input. NaN is kept out of the equality tables because it never compares equal to itself.
 */
#include "npu-ir-aten/scalar_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/debug.h"
#include "base/json_parse.h"
#include "npu-ir-aten/serializable_float.h"
#include "read_cases.h"

namespace npu_ir_aten {
namespace {

using namespace testing;

// "0x", 24 zeros and a 1: 25 digits, the smallest subnormal.
const std::string k25Digits = "0x" + std::string(24, '0') + "1";

TEST(SerializableFloat, TextsGiveTheirBitPatterns) {
  const struct {
    std::string_view text;
    // An empty f64 marks a text that has to be refused.
    std::optional<uint64_t> f64;
    // For hexadecimal texts this is the low 32 bits of the pattern, not the number converted to a
    // float: 0x3FF0000000000000 is 1.0 as an f64 but gives 0 here. The three named values have a
    // pattern of their own for each width.
    std::optional<uint64_t> f32;
  } cases[] = {
      {"0x3FF0000000000000", 0x3FF0000000000000, 0},
      {"0x3ff0000000000000", 0x3FF0000000000000, 0},
      {"0x+3ff0000000000000", 0x3FF0000000000000, 0},
      {"0x3f800000", 0x3F800000, 0x3F800000},
      {"0x13f800000", 0x13F800000, 0x3F800000},  // the bits above the f32 dropped
      {k25Digits, 1, 1},                         // leading zeros do not count towards 2^64
      {"0xFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF},
      {"0x7ff8000000000001", 0x7FF8000000000001, 1},  // a NaN keeps its payload
      {"NaN", 0x7FF8000000000000, 0x7FC00000},
      {"INFINITY", 0x7FF0000000000000, 0x7F800000},
      {"NEG_INFINITY", 0xFFF0000000000000, 0xFF800000},
      {"0x10000000000000000", std::nullopt, std::nullopt},
      {"0x", std::nullopt, std::nullopt},
      {"0x+", std::nullopt, std::nullopt},
      {"0x++1", std::nullopt, std::nullopt},
      {"0x-1", std::nullopt, std::nullopt},
      {"0X10", std::nullopt, std::nullopt},
      {"0x1g", std::nullopt, std::nullopt},
      {"0x 1", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"Infinity", std::nullopt, std::nullopt},
      {"-INFINITY", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_serializable_float(c.text, FloatWidth::F64), c.f64);
    // Both widths refuse the same texts, so 0x10000000000000000, which is 2^64, fails as an f32
    // too although its low 32 bits could be taken.
    EXPECT_EQ(parse_serializable_float(c.text, FloatWidth::F32), c.f64 ? c.f32 : std::nullopt);
  }
}

// A JSON value that is not a string gets the type message whatever it holds, while a string that
// does not parse is quoted in the other message.
TEST(SerializableFloat, ReadsTextOnlyWithTheTwoMessages) {
  const auto read = [](std::string_view json) {
    const base::json::Document document = base::json::parse(json).value();
    return read_serializable_float(document.root(), FloatWidth::F64);
  };
  EXPECT_EQ(read(R"("0x3FF0000000000000")").value(), 0x3FF0000000000000U);
  EXPECT_EQ(read("1.5").error(), ReadError::message("Invalid type for SerializableFloat"));
  EXPECT_EQ(read("null").error(), ReadError::message("Invalid type for SerializableFloat"));
  EXPECT_EQ(read(R"("0x10000000000000000")").error(),
            ReadError::message("invalid string for SerializableFloat: 0x10000000000000000"));
}

// Four stored names lead to three value types, since both Float and SerializableFloat give a
// ScalarFloat. The rows also fix that Float takes an integer literal, that 18446744073709551615
// rounds to the nearest double (2^64), that extra members and unknown names beside a known one are
// ignored, and that Int wins over Bool even when Bool is written first.
TEST(ScalarValue, ReadsItsFourStoredKinds) {
  const double smallest_subnormal = std::numeric_limits<double>::denorm_min();
  expect_reads<ScalarValue>({
      {R"({"Int": {"value": -9223372036854775808}})", ScalarInt{std::numeric_limits<int64_t>::min()}},
      {R"({"Int": {"value": 9223372036854775807}})", ScalarInt{std::numeric_limits<int64_t>::max()}},
      {R"({"Float": {"value": 3}})", ScalarFloat{3.0}},
      {R"({"Float": {"value": 18446744073709551615}})", ScalarFloat{18446744073709551615.0}},
      {R"({"Float": {"value": -0.5, "extra": 1}})", ScalarFloat{-0.5}},
      {R"({"Bool": {"value": true}})", ScalarBool{true}},
      {R"({"SerializableFloat": {"value": "0x3FF0000000000000"}})", ScalarFloat{1.0}},
      {R"({"SerializableFloat": {"value": "NEG_INFINITY"}})", ScalarFloat{-std::numeric_limits<double>::infinity()}},
      {R"({"Bool": {"value": false}, "Int": {"value": 2}})", ScalarInt{2}},  // the earlier kind wins
      {R"({"Unknown": 1, "Bool": {"value": false}})", ScalarBool{false}},
  });
  // The doubled braces are literal braces to fmt; only the inner pair is replaced by the 25
  // digits. Their bit pattern is 1, which is denorm_min.
  EXPECT_EQ(read_text<ScalarValue>(fmt::format(R"({{"SerializableFloat": {{"value": "{}"}}}})", k25Digits)).value(),
            ScalarValue(ScalarFloat{smallest_subnormal}));
  // The bits are compared because an EXPECT_EQ on two NaN values would fail.
  const auto nan = read_text<ScalarValue>(R"({"SerializableFloat": {"value": "NaN"}})").value();
  EXPECT_EQ(std::bit_cast<uint64_t>(std::get<ScalarFloat>(nan).value), 0x7FF8000000000000U);
}

// A failure below the kind is reported under the field "value", while a bad name or bad content
// stands alone. Int refuses 3.0 even though it is integral, and 9223372036854775808 is one past
// the int64 maximum. Float refuses the text "NaN", which only SerializableFloat accepts.
TEST(ScalarValue, ReadFailures) {
  expect_read_errors<ScalarValue>({
      {R"("Int")", re::MissingVariantContent{}},
      {R"("SerializableFloat")", re::MissingVariantContent{}},
      {R"("Double")", re::UnknownVariant{}},
      {R"({"int": {"value": 1}})", re::UnknownVariant{}},
      {"{}", re::UnknownVariant{}},
      {"3", wrong_kind("enum variant")},
      {R"({"Int": 3})", wrong_kind("object")},
      {R"({"Int": {}})", fields({{"value", re::MissingMember{}}})},
      {R"({"Int": {"value": 3.0}})", fields({{"value", re::NoConversion{}}})},
      {R"({"Int": {"value": 9223372036854775808}})", fields({{"value", re::OutOfRange{}}})},
      {R"({"Int": {"value": "3"}})", fields({{"value", wrong_kind("integer")}})},
      {R"({"Float": {"value": "NaN"}})", fields({{"value", wrong_kind("number")}})},
      {R"({"Bool": {"value": 1}})", fields({{"value", wrong_kind("bool")}})},
      {R"({"SerializableFloat": {"value": 1.5}})",
       fields({{"value", ReadError::message("Invalid type for SerializableFloat")}})},
      {R"({"SerializableFloat": {"value": "0x10000000000000000"}})",
       fields({{"value", ReadError::message("invalid string for SerializableFloat: 0x10000000000000000")}})},
  });
}

// The display form prints integral floats without a fraction and never an exponent; an
// argument of kind float prints in the debug form.
TEST(ScalarValue, PrintedForm) {
  const struct {
    ScalarValue value;
    std::string_view text;
  } cases[] = {
      {ScalarInt{3}, "Int(3)"},
      {ScalarInt{std::numeric_limits<int64_t>::min()}, "Int(-9223372036854775808)"},
      {ScalarFloat{1.0}, "Float(1)"},
      {ScalarFloat{0.5}, "Float(0.5)"},
      {ScalarFloat{0.00001}, "Float(0.00001)"},
      {ScalarFloat{1e-7}, "Float(0.0000001)"},
      {ScalarFloat{1e20}, "Float(100000000000000000000)"},
      {ScalarFloat{-std::numeric_limits<double>::infinity()}, "Float(-inf)"},
      {ScalarFloat{std::numeric_limits<double>::quiet_NaN()}, "Float(NaN)"},
      {ScalarBool{true}, "Bool(true)"},
  };
  for (const auto& c : cases) {
    // One expected text serves both forms, so a change that makes display and debug output differ
    // fails here.
    EXPECT_EQ(fmt::format("{}", c.value), c.text);
    EXPECT_EQ(fmt::format("{:?}", c.value), c.text);
  }
  EXPECT_EQ(base::debug_string(std::optional<ScalarValue>(ScalarInt{3})), "Some(Int(3))");
}

TEST(TypeKinds, ReadAndPrint) {
  EXPECT_EQ(read_text<ScalarKind>(R"("Double")").value(), ScalarKind::Double);
  // The numeric values are pinned as well as the names: reordering the enumerators would break
  // these lines.
  EXPECT_EQ(static_cast<int>(read_text<ScalarKind>(R"("Double")").value()), 7);
  // A kind without content ignores whatever is stored beside its name.
  EXPECT_EQ(static_cast<int>(read_text<ScalarKind>(R"({"Half": [1, 2]})").value()), 5);
  EXPECT_EQ(static_cast<int>(ScalarKind::BFloat16), 15);
  EXPECT_EQ(read_error<ScalarKind>(R"("double")"), ReadError(re::UnknownVariant{}));

  const struct {
    std::string_view json;
    // Holds a value or an error, so rows that read and rows that fail go through the same
    // comparison.
    base::Result<DeviceKind, ReadError> device;
  } devices[] = {
      {R"("Cpu")", DeviceCpu{}},
      {R"({"Vulkan": 7})", DeviceVulkan{}},
      {R"({"Cuda": 1})", DeviceCuda{1}},
      {R"({"Mps": null, "Cuda": 2})", DeviceCuda{2}},
      {R"("Cuda")", base::unexpected(ReadError(re::MissingVariantContent{}))},
      {R"({"Cuda": -1})", base::unexpected(ReadError(re::OutOfRange{}))},
      {R"({"Cuda": 1.5})", base::unexpected(ReadError(re::NoConversion{}))},
      {R"({"Cuda": {"index": 1}})", base::unexpected(wrong_kind("unsigned integer"))},
  };
  for (const auto& c : devices) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_text<DeviceKind>(c.json), c.device);
  }

  // The parentheses around the expected value keep the comma inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(read_text<TensorOptions>(R"({"kind": "BFloat16", "device": {"Cuda": 0}})").value(),
            (TensorOptions{ScalarKind::BFloat16, DeviceCuda{0}}));
  // Missing members are collected into one error, kind before device, instead of stopping at the
  // first. In the next check kind reads well, so only device is reported.
  EXPECT_EQ(read_error<TensorOptions>("{}"), fields({{"kind", re::MissingMember{}}, {"device", re::MissingMember{}}}));
  EXPECT_EQ(read_error<TensorOptions>(R"({"kind": "Float", "device": "Cuda"})"),
            fields({{"device", re::MissingVariantContent{}}}));

  EXPECT_EQ(fmt::format("{:?}", TensorOptions{ScalarKind::BFloat16, DeviceCuda{0}}),
            "TensorOptions { kind: BFloat16, device: Cuda(0) }");
  EXPECT_EQ(fmt::format("{:?}", TensorOptions{ScalarKind::Float, DeviceCpu{}}),
            "TensorOptions { kind: Float, device: Cpu }");
}

}  // namespace
}  // namespace npu_ir_aten
