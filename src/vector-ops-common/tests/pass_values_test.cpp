/*
 * Checks how pass operands, branch conditions and the cache, buffering and store settings are read
 * from JSON, and how operands compare and print. Reading goes through read_text, which parses the
 * text and then reads the typed value from its root; failures are compared as whole error values,
 * nested by member. Float operands are built from bit patterns where a NaN payload, a subnormal or
 * the sign of zero matters.
 */
#include "vector-ops-common/pass_values.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "base/json_parse.h"
#include "vector_ops_common_test_support.h"

namespace vector_ops_common {
namespace {

using base::json::ReadError;
using ops_test::read_text;
namespace re = base::json::read_error;

// Builds the error of an object whose members failed: each entry names a member and holds that
// member's own error.
ReadError fields(std::vector<re::FieldError> errors) { return re::FieldErrors{std::move(errors)}; }
// Makes a float operand from an exact bit pattern, for values that a literal cannot state
// precisely, such as a chosen NaN.
PassOperand f32_bits(uint32_t bits) { return PassOperand::f32(std::bit_cast<float>(bits)); }

TEST(PassOperand, Readers) {
  EXPECT_EQ(read_text<PassOperand>(R"({"PoI32": {"v": 2147483647}})").value(), PassOperand::i32(2147483647));
  // The minimum is written as a subtraction because 2147483648 does not fit an int, so its negated
  // literal would have a wider type.
  EXPECT_EQ(read_text<PassOperand>(R"({"PoI32": {"v": -2147483648}})").value(), PassOperand::i32(-2147483647 - 1));
  // One above the maximum is out of range, whereas a fraction such as 1.5 in the next case has no
  // conversion at all; the two errors stay distinct.
  EXPECT_EQ(read_text<PassOperand>(R"({"PoI32": {"v": 2147483648}})").error(), fields({{"v", re::OutOfRange{}}}));
  EXPECT_EQ(read_text<PassOperand>(R"({"PoI32": {"v": 1.5}})").error(), fields({{"v", re::NoConversion{}}}));
  // The bare name is recognised but is not enough, because this variant needs its content object.
  EXPECT_EQ(read_text<PassOperand>(R"("PoI32")").error(), ReadError(re::MissingVariantContent{}));
  EXPECT_EQ(read_text<PassOperand>(R"({"PoF32": 1})").error(), ReadError::wrong_kind("object"));
  // A float operand is written as text, so even a plain JSON number is refused.
  EXPECT_EQ(read_text<PassOperand>(R"({"PoF32": {"v": 1.0}})").error(),
            fields({{"v", ReadError::message("Invalid type for SerializableFloat")}}));
  // After "0x" a plus sign is allowed, either letter case works, and digits beyond 32 bits are
  // dropped from the top: "0x13f800000" gives 0x3F800000. A number that does not fit 64 bits is
  // refused, as is a prefix without digits. The special names are matched exactly, so "NaN" is
  // read and "nan" is not.
  const std::pair<std::string_view, std::optional<uint32_t>> texts[] = {
      {"0x3f800000", 0x3F800000},  {"0x3F800000", 0x3F800000},
      {"0x+3f800000", 0x3F800000}, {"0x13f800000", 0x3F800000},
      {"0x7fc00123", 0x7FC00123},  {"NaN", 0x7FC00000},
      {"INFINITY", 0x7F800000},    {"NEG_INFINITY", 0xFF800000},
      {"0x", std::nullopt},        {"0x-1", std::nullopt},
      {"nan", std::nullopt},       {"0x+", std::nullopt},
      {"0x1g", std::nullopt},      {"0x10000000000000000", std::nullopt},
      {"3f800000", std::nullopt},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(parse_serializable_f32(text), expected) << text;
  EXPECT_EQ(read_text<PassOperand>(R"({"PoF32": {"v": "0x"}})").error(),
            fields({{"v", ReadError::message("invalid string for SerializableFloat: 0x")}}));
}

TEST(BranchValues, Readers) {
  namespace bc = branch_condition;
  EXPECT_EQ(read_text<BranchCondition>(R"("True")").value(), BranchCondition(bc::True{}));
  // Only a condition without a boundary, such as True, can be given as a bare name.
  EXPECT_EQ(read_text<BranchCondition>(R"("LessOrEqual")").error(), ReadError(re::MissingVariantContent{}));
  EXPECT_EQ(read_text<BranchCondition>(R"({"LessOrEqual": 3})").error(), ReadError::wrong_kind("object"));
  // Both absent members are reported together; the reader does not stop at the first.
  EXPECT_EQ(read_text<BranchDecl>("{}").error(), fields({{"id", re::MissingMember{}}, {"cmp", re::MissingMember{}}}));
  const BranchDecls decls = read_text<BranchDecls>(
                                R"({"decls": [{"id": 1, "cmp": {"NotEqual": {"boundary": {"PoI32": {"v": 0}}}}},
                                              {"id": 2, "cmp": "True"}]})")
                                .value();
  // Stops the test on a wrong count, because the next line indexes the vector.
  ASSERT_EQ(decls.decls.size(), 2U);
  EXPECT_EQ(decls.decls[0].cmp, BranchCondition(bc::NotEqual{PassOperand::i32(0)}));
  // The member's error is wrapped under its name, so the path to the wrong value is kept.
  EXPECT_EQ(read_text<BranchDecls>(R"({"decls": 1})").error(), fields({{"decls", ReadError::wrong_kind("array")}}));
  EXPECT_EQ(read_text<CacheAllocType>(R"({"Custom": {"base": 4096}})").value(),
            CacheAllocType(cache_alloc_type::Custom{4096}));
  EXPECT_EQ(read_text<CacheAllocType>(R"("Auto")").value(), CacheAllocType(cache_alloc_type::Auto{}));
  EXPECT_EQ(read_text<BufferingMode>(R"("Buffering")").value(), BufferingMode::Buffering);
  // For a kind without content, the object form is accepted and the value beside the key is
  // ignored.
  EXPECT_EQ(read_text<StoreMode>(R"({"Snoop": 0})").value(), StoreMode::Snoop);
}

TEST(PassOperand, ComparisonsOfOneKind) {
  // The two comparisons are not mirror images: x.le(y) flushes subnormals but y.ge(x) does not.
  // Swapping the operands and the method can therefore change the answer, as these two lines show
  // with 0x00000001 and 0.
  EXPECT_TRUE(f32_bits(0x00000001).le(f32_bits(0)).value());   // the subnormal counts as zero
  EXPECT_FALSE(f32_bits(0).ge(f32_bits(0x00000001)).value());  // no flush here
  const PassOperand nan = f32_bits(0x7FC00000);
  // A NaN on either side makes the comparison false, which is a value and not an error.
  EXPECT_FALSE(nan.le(PassOperand::f32(1.0F)).value());
  EXPECT_FALSE(PassOperand::f32(1.0F).ge(nan).value());
  EXPECT_TRUE(PassOperand::i32(-3).le(PassOperand::i32(2)).value());
  // Mixed kinds give an error instead of false, so callers must check the result before they read
  // it.
  EXPECT_EQ(PassOperand::i32(1).le(PassOperand::f32(1.0F)).error().message(),
            "pass operands of different kinds (i32 and f32) do not compare");
  EXPECT_FALSE(PassOperand::f32(1.0F).ge(PassOperand::i32(1)).has_value());
  EXPECT_EQ(PassOperand::i32(3).as_f32().error().message(), "the i32 pass operand 3i is not an f32");
  EXPECT_EQ(PassOperand::f32(2.5F).as_f32().value(), 2.5F);
  // The magnitude is not a plain clearing of the sign bit: negative zero keeps its sign, and the
  // NaN in the case below gains one, going from 0x7FC00000 to 0xFFC00000.
  EXPECT_EQ(PassOperand::f32(-0.0F).abs(), f32_bits(0x80000000));
  EXPECT_EQ(PassOperand::f32(-3.5F).abs(), PassOperand::f32(3.5F));
  EXPECT_EQ(nan.abs(), f32_bits(0xFFC00000));
  // The smallest integer has no positive counterpart in 32 bits and comes back unchanged.
  EXPECT_EQ(PassOperand::i32(std::numeric_limits<int32_t>::min()).abs(),
            PassOperand::i32(std::numeric_limits<int32_t>::min()));
  EXPECT_TRUE(nan.is_nan());
  EXPECT_FALSE(PassOperand::i32(0).is_nan());
  EXPECT_EQ(pass_operand_kind(npu_ir_common::ElementKind::Float32).value(), PassOperandKind::F32);
  EXPECT_EQ(pass_operand_kind(npu_ir_common::ElementKind::RawInt32).value(), PassOperandKind::I32);
  EXPECT_EQ(pass_operand_kind(npu_ir_common::ElementKind::Bfloat16).error().message(), "not supported");
  // 30 is the last accepted id, and 31 is the first one refused.
  EXPECT_EQ(AluId::try_from(30).value(), AluId{30});
  EXPECT_EQ(AluId::try_from(31).error().message(), "AluId(31) is not alu id");
  EXPECT_EQ(narrow_u32(UINT32_MAX).value(), UINT32_MAX);
  // 2^32 is one more than the largest 32-bit value, so narrowing reports an error and does not
  // wrap to 0.
  EXPECT_FALSE(narrow_u32(uint64_t{1} << 32).has_value());
}

TEST(PassValues, PrintedForms) {
  // The text has one digit before the point and only as many digits as identify the float: 1234.5
  // becomes "1.2345e3", and 0.1F becomes "1e-1" although the stored value is not exactly 0.1. The
  // last row is the smallest subnormal.
  const std::pair<float, std::string_view> floats[] = {{1.0F, "1e0"},
                                                       {0.5F, "5e-1"},
                                                       {1234.5F, "1.2345e3"},
                                                       {0.0F, "0e0"},
                                                       {-0.0F, "-0e0"},
                                                       {0.1F, "1e-1"},
                                                       {std::numeric_limits<float>::infinity(), "inf"},
                                                       {-std::numeric_limits<float>::infinity(), "-inf"},
                                                       {std::nanf(""), "NaN"},
                                                       {3.4028235e38F, "3.4028235e38"},
                                                       {0x1p-149F, "1e-45"}};
  for (const auto& [value, expected] : floats) EXPECT_EQ(f32_lower_exp_text(value), expected);
  // The suffix tells the kinds apart, f for floats and i for integers. The width of 9 adds no
  // padding.
  EXPECT_EQ(fmt::format("{} {} {:>9}", PassOperand::f32(1.0F), PassOperand::i32(-7), PassOperand::f32(0.1F)),
            "1e0f -7i 1e-1f");
  namespace bc = branch_condition;
  // An unsigned comparison prints its boundary inside abs(), and True prints no boundary.
  const BranchDecls decls{
      {{1, bc::NotEqual{PassOperand::i32(0)}}, {2, bc::LessOrEqualUnsigned{PassOperand::f32(2)}}, {3, bc::True{}}}};
  EXPECT_EQ(fmt::format("{}", decls), "1: != 0i, 2: <= abs(2e0f), 3: true");
  // The alternate form puts a line break between declarations in place of the comma and blank.
  EXPECT_EQ(fmt::format("{:#}", decls), "1: != 0i\n2: <= abs(2e0f)\n3: true");
  EXPECT_EQ(fmt::format("{}", BranchDecls{}), "");
  EXPECT_EQ(fmt::format("{} {} {}", BranchCondition(bc::LessOrEqual{PassOperand::i32(1)}),
                        BranchCondition(bc::GreaterOrEqual{PassOperand::i32(2)}),
                        BranchCondition(bc::GreaterOrEqualUnsigned{PassOperand::i32(3)})),
            "<= 1i >= 2i >= abs(3i)");
}

}  // namespace
}  // namespace vector_ops_common
