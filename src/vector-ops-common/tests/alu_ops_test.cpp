/*
 * Checks the text forms of the ALU operation enums in three directions: formatting a kind, parsing
 * a kind from the front of a text, and reading a kind from JSON. Formatting and parsing share
 * operator texts such as ">>_round", while the JSON reader takes enumerator names such as "AddF".
 * The parser hands back what it did not consume, so the expectations compare the kind and the rest
 * together.
 */
#include "vector-ops-common/alu_ops.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "vector_ops_common_test_support.h"

namespace vector_ops_common {
namespace {

using base::json::ReadError;
using ops_test::read_text;

// Repacks the parser's result as a pair so that one EXPECT_EQ covers both the kind and the rest.
// The rest is a view, so callers keep the parsed text alive while they compare it.
template <class E>
std::optional<std::pair<E, std::string_view>> parse(std::string_view text) {
  const auto parsed = parse_alu_kind<E>(text);
  if (!parsed) return std::nullopt;
  return std::pair{parsed->kind, parsed->rest};
}

TEST(AluOps, PrintedForms) {
  EXPECT_EQ(fmt::format("{}", AluBinaryOp::ArithRightShiftRound), ">>_round");
  // Width and the alternate flag change nothing: the output is "*_mask", the separator "|" and
  // then "|min|_i", with no padding to 12 columns.
  EXPECT_EQ(fmt::format("{:>12}|{:#}", AluBinaryOp::MaskMulF, AluBinaryOp::AbsMinI), "*_mask||min|_i");
  // The debug form gives the enumerator's name instead of its operator text.
  EXPECT_EQ(fmt::format("{:?}", AluBinaryOp::MaskMulF), "MaskMulF");
  EXPECT_EQ(fmt::format("{} {} {} {}", AluUnaryOp::NegF, AluTernaryOp::MaskFmaF, LocalReduceOp::LocalReduceAddFxpSat,
                        CompareOp::GreaterOrEqualUnsigned),
            "neg_f mask_fma +_fxp_sat >=_unsigned");
  EXPECT_EQ(fmt::format("{} {}", GlobalReduceOp::GlobalReduceMulF, GlobalReduceOp::GlobalReduceMinF),
            "GReduceMulF GReduceMinF");
  // The casts rely on the numbering of the enumerators: 0 to 5 are the bit kinds and 17 to 25 the
  // float kinds, so an enumerator inserted among them moves these bounds.
  for (int i = 0; i < 30; ++i) {
    const auto op = static_cast<AluBinaryOp>(i);
    EXPECT_EQ(is_float_kind(op), i >= 17 && i <= 25) << i;
    EXPECT_EQ(is_bit_kind(op), i <= 5) << i;
    // Printing then parsing gives every kind back but MaskMulF, whose text reads as MulF.
    const std::string text = fmt::format("{}", op);
    const auto parsed = parse<AluBinaryOp>(text);
    // Stops the test on a failed parse, because the comparison below dereferences the optional.
    ASSERT_TRUE(parsed) << text;
    const auto expected = op == AluBinaryOp::MaskMulF ? std::pair{AluBinaryOp::MulF, std::string_view("_mask")}
                                                      : std::pair{op, std::string_view()};
    EXPECT_EQ(*parsed, expected);
  }
}

TEST(AluOps, ParsersTakeTheLongestTextAndLeaveTheRest) {
  using B = AluBinaryOp;
  // A longer operator must win over its own prefix: "<<_sat3" gives LeftShiftSat and leaves "3".
  // An incomplete suffix falls back to the shorter operator, so ">>_roun" gives ArithRightShift
  // and leaves "_roun". Leading blanks are not skipped, which is why " +" is refused.
  const std::pair<std::string_view, std::optional<std::pair<B, std::string_view>>> binary[] = {
      {"<<_sat3", std::pair{B::LeftShiftSat, "3"}},
      {"<<3", std::pair{B::LeftShift, "3"}},
      {">>>3", std::pair{B::LogicRightShift, "3"}},
      {">>_round", std::pair{B::ArithRightShiftRound, ""}},
      {">>_roun", std::pair{B::ArithRightShift, "_roun"}},
      {"+_fxp_sat", std::pair{B::AddFxpSat, ""}},
      {"+_fxq", std::pair{B::AddF, "_fxq"}},
      {"*_mask", std::pair{B::MulF, "_mask"}},
      {"|_i", std::pair{B::BitOrI, ""}},
      {"|min|_f x", std::pair{B::AbsMinF, " x"}},
      {" +", std::nullopt},
      {"", std::nullopt},
      {"%", std::nullopt},
  };
  for (const auto& [text, expected] : binary) EXPECT_EQ(parse<B>(text), expected) << text;
  EXPECT_EQ(parse<CompareOp>("<=_unsigned"), (std::pair{CompareOp::LessOrEqualUnsigned, std::string_view()}));
  EXPECT_EQ(parse<CompareOp>("<=_unsig"), (std::pair{CompareOp::LessOrEqual, std::string_view("_unsig")}));
  EXPECT_EQ(parse<AluUnaryOp>("Exp"), std::nullopt);
  // There is no word boundary check: "exp" is taken and "m1" is left, so a caller that wants a
  // whole word has to look at the rest.
  EXPECT_EQ(parse<AluUnaryOp>("expm1"), (std::pair{AluUnaryOp::Exp, std::string_view("m1")}));
  EXPECT_EQ(parse<AluUnaryOp>("neg_exp"), (std::pair{AluUnaryOp::NegExp, std::string_view()}));
  EXPECT_EQ(parse<LocalReduceOp>("+_fxp_sat"), (std::pair{LocalReduceOp::LocalReduceAddFxpSat, std::string_view()}));
  EXPECT_EQ(parse<LocalReduceOp>("min_f)"), (std::pair{LocalReduceOp::LocalReduceMinF, std::string_view(")")}));
}

TEST(AluOps, ReadersTakeNamesAndObjects) {
  EXPECT_EQ(read_text<AluBinaryOp>(R"("AddF")").value(), AluBinaryOp::AddF);
  // In the object form the key names the kind and its value is ignored; with two keys, as in the
  // next case, the later one decides.
  EXPECT_EQ(read_text<AluBinaryOp>(R"({"AddF": [1, 2]})").value(), AluBinaryOp::AddF);
  EXPECT_EQ(read_text<AluBinaryOp>(R"({"SubF": null, "AddF": null})").value(), AluBinaryOp::AddF);
  EXPECT_EQ(read_text<GlobalReduceOp>(R"("GlobalReduceMaxI")").value(), GlobalReduceOp::GlobalReduceMaxI);
  EXPECT_EQ(read_text<AluBinaryOp>(R"("addf")").error(), ReadError(base::json::read_error::UnknownVariant{}));
  EXPECT_EQ(read_text<CompareOp>(R"({"Nope": 1})").error(), ReadError(base::json::read_error::UnknownVariant{}));
  // A JSON value of the wrong type is a different error from a string or key that names no
  // enumerator.
  EXPECT_EQ(read_text<AluUnaryOp>("3").error(), ReadError::wrong_kind("enum variant"));
}

}  // namespace
}  // namespace vector_ops_common
