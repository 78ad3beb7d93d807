/*
 * Checks how symbolic size expressions are built, printed, ordered, hashed, queried and read from
 * JSON. Many checks compare the formatted text, because it exposes operand order and nesting
 * directly. Operators and from_operands sort the operands of sums and products, while the JSON
 * reader keeps the order it is given, so the same polynomial can yield different trees on the two
 * routes. The JSON tests go through read_expr, which parses the text and then reads its root, and
 * failures are compared as whole error trees.
 */
#include "npu-ir-common/sym/sym_expr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/testing/sym_builders.h"

namespace npu_ir_common {

namespace {

using namespace sym_test;
using base::json::ReadError;
namespace read_error = base::json::read_error;

// Sums and products may swap operands without changing the value. A ceiling division may not, so b
// divceil a keeps its order although a sorts first.
TEST(SymExpr, BinaryOrdersTheOperandsOfAddAndMulOnly) {
  EXPECT_EQ(fmt::format("{}", V("b") + V("a")), "(a + b)");
  EXPECT_EQ(fmt::format("{}", V("b") * C(2)), "(2 * b)");
  EXPECT_EQ(fmt::format("{}", ceil_div(V("b"), V("a"))), "(b divceil a)");
  EXPECT_EQ(fmt::format("{}", C(-1)), "-1");
}

TEST(SymExpr, FromOperandsBuildsASortedChain) {
  // An empty list gives the neutral value of the operator, 0 for a sum and 1 for a product;
  // DivCeil gives 1 as well.
  EXPECT_EQ(from_operands(SymExprOp::Add, {}), C(0));
  EXPECT_EQ(from_operands(SymExprOp::Mul, {}), C(1));
  EXPECT_EQ(from_operands(SymExprOp::DivCeil, {}), C(1));
  EXPECT_EQ(from_operands(SymExprOp::Add, {V("x")}), V("x"));
  // Sorting gives x, y, z. x + y is joined first, and adding z then puts the leaf ahead of the
  // node, because variables order before operator nodes.
  EXPECT_EQ(fmt::format("{}", from_operands(SymExprOp::Add, {V("z"), V("x"), V("y")})), "(z + (x + y))");
  // DivCeil keeps the given order.
  EXPECT_EQ(fmt::format("{}", from_operands(SymExprOp::DivCeil, {V("z"), V("x")})), "(z divceil x)");
}

TEST(SymExpr, TotalOrder) {
  const SymExpr ascending[] = {
      C(-5), C(3), V("a"), V("ab"), V("b"), V("a") + V("b"), V("a") * V("b"), ceil_div(V("a"), V("b"))};
  // Checking neighbours in both directions covers the whole list if the order is transitive.
  // Constants come first by value, then variables by text ("ab" falls between "a" and "b"), then
  // Add, Mul and DivCeil nodes.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    EXPECT_GT(ascending[i + 1], ascending[i]) << i;
  }
  // Nodes compare by operator, then lhs, then rhs.
  EXPECT_LT(C(1) + V("z"), C(2) + V("a"));
  EXPECT_LT(C(1) + V("a"), C(1) + V("b"));
  EXPECT_EQ(V("a") + V("b"), V("b") + V("a"));
  // Equality compares trees, not values: building a + 0 does not fold the zero away.
  EXPECT_NE(V("a") + C(0), V("a"));
}

TEST(SymExpr, OperandsFlattenOneOperator) {
  // The chain is built as ((1 + x) + (y * z)). Flattening follows only the root's operator, so the
  // product stays one operand.
  const SymExpr chain = from_operands(SymExprOp::Add, {V("x"), V("y") * V("z"), C(1)});
  EXPECT_THAT(operands(chain), ::testing::ElementsAre(C(1), V("x"), V("y") * V("z")));
  // A division yields its two direct operands, and the sum inside the dividend is not opened.
  EXPECT_THAT(operands(ceil_div(V("a") + V("b"), C(2))), ::testing::ElementsAre(V("a") + V("b"), C(2)));
  EXPECT_THAT(operands(V("n")), ::testing::ElementsAre(V("n")));
  // Asked for an operator other than the root's, flatten returns the expression itself as a single
  // item.
  EXPECT_THAT(flatten(V("x") * V("y"), SymExprOp::Add), ::testing::ElementsAre(V("x") * V("y")));
  // Regrouping a chain of ceiling divisions can change its value, so flattening one is refused by
  // a panic rather than answered with a list.
  EXPECT_EQ(base::testing::panic_message([] { flatten(ceil_div(V("a"), V("b")), SymExprOp::DivCeil); }),
            "assertion failed: inner.op.is_associative()");
}

TEST(SymExpr, VariablesAndDivCeilQueries) {
  const SymExpr expr = ceil_div(V("n") * V("m"), V("k")) + V("n");
  // n occurs twice in the expression but once in the set.
  EXPECT_EQ(variables(expr), (std::set<std::string>{"k", "m", "n"}));
  // The division sits below an Add root, so the query has to search the whole tree.
  EXPECT_TRUE(contains_div_ceil(expr));
  EXPECT_FALSE(contains_div_ceil(V("n") * C(2)));
}

TEST(SymExpr, ConstantExtraction) {
  EXPECT_EQ(C(0).to_constant().value(), 0u);
  EXPECT_EQ(C(7).const_value().value(), 7);
  EXPECT_EQ(C(-1).const_value().value(), -1);
  // const_value is signed and to_constant unsigned, so -1 has the former but not the latter.
  EXPECT_EQ(C(-1).to_constant().error().message(), "out of range integral type conversion attempted");
  EXPECT_EQ(V("n").to_constant().error().message(), "SymExpr is not a constant");
  EXPECT_EQ(SymExpr(V("n") + C(1)).const_value().error().message(), "SymExpr is not a constant");
  EXPECT_EQ(SymExpr(C(3)).as_constant().value(), 3u);
}

TEST(SymExpr, FromSizeRefusesSizesBeyondTheSignedRange) {
  // Constants are stored as signed 64-bit values: 2^63 - 1 is the largest size that fits, and 2^63
  // panics instead of turning negative.
  EXPECT_EQ(SymExpr::from_size(9223372036854775807u), C(std::numeric_limits<int64_t>::max()));
  try {
    SymExpr::from_size(9223372036854775808u);
    FAIL();
  } catch (const base::Panic& panic) {
    EXPECT_THAT(panic.message(), ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));
  }
}

TEST(SymExpr, DiagnosticRendering) {
  EXPECT_EQ(fmt::format("{:?}", C(5)), "Const(5)");
  EXPECT_EQ(fmt::format("{:?}", V("n")), "Var(\"n\")");
  EXPECT_EQ(fmt::format("{:?}", C(2) + V("n")), "BinOp { inner: BinOp { op: Add, args: (Const(2), Var(\"n\")) } }");
  // The alternate form spreads the tree over indented lines, with a comma after each item, and is
  // matched down to the spacing.
  EXPECT_EQ(fmt::format("{:#?}", ceil_div(V("n"), C(4))),
            "BinOp {\n"
            "    inner: BinOp {\n"
            "        op: DivCeil,\n"
            "        args: (\n"
            "            Var(\n"
            "                \"n\",\n"
            "            ),\n"
            "            Const(\n"
            "                4,\n"
            "            ),\n"
            "        ),\n"
            "    },\n"
            "}");
}

TEST(SymExpr, HashFollowsEquality) {
  const base::WordHash hash;
  EXPECT_EQ(hash(V("a") + V("b")), hash(V("b") + V("a")));
  // Unequal expressions are allowed to collide in general; these checks hold for the chosen pairs
  // and show that the operator and the constant enter the hash.
  EXPECT_NE(hash(V("a") + V("b")), hash(V("a") * V("b")));
  EXPECT_NE(hash(C(1)), hash(C(2)));
}

// Returns read errors to the caller. Text that is not valid JSON counts as a test failure, so
// cases must be well formed even when they describe a bad expression.
base::Result<SymExpr, ReadError> read_expr(std::string_view text) {
  auto doc = base::json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return base::json::read<SymExpr>(doc->root());
}

TEST(SymExprJson, ReadsTheTreeAsWritten) {
  const auto expr = read_expr(
      R"({"BinOp": {"inner": {"op": "Add", "args": [{"BinOp": {"inner": {"op": "Mul", "args": [{"Var": "n"}, {"Const": 2}]}}},)"
      R"( {"Const": 1}]}}})");
  ASSERT_TRUE(expr.has_value()) << base::json::to_string(expr.error());
  // No reordering: the Mul node keeps n before 2, the Add node its node before 1.
  EXPECT_EQ(fmt::format("{}", *expr), "((n * 2) + 1)");
  EXPECT_EQ(read_expr(R"({"Const": -3})").value(), C(-3));
  EXPECT_EQ(read_expr(R"({"Const": 9223372036854775807})").value(), C(std::numeric_limits<int64_t>::max()));
  // With two variant members in one object, the later one gives the result here.
  EXPECT_EQ(read_expr(R"({"Var": "n", "Const": 4})").value(), C(4));
  // An operator may also be written as an object with null content, and the third element of args
  // is ignored. One element, by contrast, is an error in the table below.
  EXPECT_EQ(
      read_expr(R"({"BinOp": {"inner": {"op": {"DivCeil": null}, "args": [{"Var": "a"}, {"Var": "b"}, 7]}}})").value(),
      ceil_div(V("a"), V("b")));
}

// An object's errors are gathered per field: a bad op does not hide a bad args, and nesting shows
// where each one lies.
TEST(SymExprJson, ErrorTrees) {
  using read_error::FieldError;
  using read_error::FieldErrors;
  const ReadError out_of_range = read_error::OutOfRange{};
  const ReadError missing = read_error::MissingMember{};
  const ReadError unknown = read_error::UnknownVariant{};
  const struct {
    std::string_view json;
    ReadError error;
  } cases[] = {
      {R"({"Const": 9223372036854775808})", out_of_range},
      {R"({"Const": 1.0})", read_error::NoConversion{}},
      {R"({"Const": "1"})", ReadError::wrong_kind("integer")},
      {R"({"Var": 1})", ReadError::wrong_kind("string")},
      {R"("Var")", read_error::MissingVariantContent{}},
      {R"("Sum")", unknown},
      {R"({"Sum": 1})", unknown},
      {R"(3)", ReadError::wrong_kind("enum variant")},
      {R"({"BinOp": 3})", ReadError::wrong_kind("object")},
      {R"({"BinOp": {}})", FieldErrors{{FieldError{"inner", missing}}}},
      {R"({"BinOp": {"inner": []}})", FieldErrors{{FieldError{"inner", ReadError::wrong_kind("object")}}}},
      {R"({"BinOp": {"inner": {"op": "Sub", "args": [{"Var": "a"}]}}})",
       FieldErrors{
           {FieldError{"inner", FieldErrors{{FieldError{"op", unknown},
                                             FieldError{"args", ReadError::wrong_kind("an array of length 2")}}}}}}},
      {R"({"BinOp": {"inner": {"op": 1, "args": {"a": 1}}}})",
       FieldErrors{
           {FieldError{"inner", FieldErrors{{FieldError{"op", ReadError::wrong_kind("enum variant")},
                                             FieldError{"args", ReadError::wrong_kind("an array of length 2")}}}}}}},
      {R"({"BinOp": {"inner": {"args": [{"Var": "a"}, {"Const": -1.5}]}}})",
       FieldErrors{{FieldError{
           "inner", FieldErrors{{FieldError{"op", missing}, FieldError{"args", read_error::NoConversion{}}}}}}}},
  };
  for (const auto& c : cases) {
    const auto result = read_expr(c.json);
    // The error is read next, so a case that unexpectedly succeeds has to stop the test here.
    ASSERT_FALSE(result.has_value()) << c.json;
    EXPECT_EQ(result.error(), c.error) << c.json << "\n  got: " << base::json::to_string(result.error());
  }
}

}  // namespace
}  // namespace npu_ir_common
