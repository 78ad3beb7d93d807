/*
 * Checks the parser that reads an axis tag or a bare label from the front of a text and hands back
 * the unread remainder. Callers can therefore continue after a tag, and an unexpected tail is no
 * error. Bracketed labels contain further tags, which are parsed recursively up to a fixed depth
 * and written back in normal form. The last test ties the parser to the formatter.
 */
#include "npu-ir-common/axis/axis_tag_parse.h"

#include <gtest/gtest.h>

#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using namespace sym_test;

TEST(AxisTagText, ParsesAPrefix) {
  // A numeric stride is taken only if it is all digits and fits: 4294967295 is read, while
  // 4294967296 stays in the remainder and the stride falls back to 1. Symbolic strides also accept
  // a sign, and a digit string too large for a number becomes a variable of that name.
  const struct {
    std::string_view input;
    // Items inside brackets are normalised, so "[a,b_2]" turns into the label "[a_1,b_2]".
    AxisTag tag;
    // An underscore is consumed only together with a valid stride, which is why "x_" leaves "_".
    // Likewise "sym__x" has no label after the prefix, so "sym" itself is read as the label.
    std::string_view rest;
  } cases[] = {
      {"x_4", LS("x", 4), ""},
      {"x", LS("x", 1), ""},
      {"x_", LS("x", 1), "_"},
      {"x_4/f", LS("x", 4), "/f"},
      {"x_4294967295", LS("x", 4294967295), ""},
      {"x_4294967296", LS("x", 1), "_4294967296"},
      {"x_+4", LS("x", 1), "_+4"},
      {"x/f", LS("x", 1), "/f"},
      {"anonymSPLIT(3)_1", LS("anonymSPLIT(3)", 1), ""},
      {"a1(b)c2", LS("a1(b)c2", 1), ""},
      {"sym_n", Sym("n", C(1)), ""},
      {"sym_n_-3", Sym("n", C(-3)), ""},
      {"sym_n_+3", Sym("n", C(3)), ""},
      {"sym_n_k", Sym("n", V("k")), ""},
      {"sym_n_k2_x", Sym("n", V("k2")), "_x"},
      {"sym_n_12ab", Sym("n", C(12)), "ab"},
      {"sym_n_99999999999", Sym("n", C(99999999999)), ""},
      {"sym_n_99999999999999999999", Sym("n", V("99999999999999999999")), ""},
      {"sym_n_-x", Sym("n", C(1)), "_-x"},
      {"sym__x", LS("sym", 1), "__x"},
      {"None", None(), ""},
      {"Nonexyz", None(), "xyz"},
      {"Dummy_2", Dummy(), "_2"},
      {"Broadcast,", Broadcast(), ","},
      {"dummy0", LS("dummy0", 1), ""},
      {"[a,b_2]_3", LS("[a_1,b_2]", 3), ""},
      {"[]", LS("[]", 1), ""},
      {"[sym_n_k,None]", LS("[sym_n_k,None]", 1), ""},
      {"[[a]]x", LS("[[a_1]_1]", 1), "x"},
      {"sym_[a]_2", Sym("[a_1]", C(2)), ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_axis_tag(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    // The diagnostic form is printed because different tags can share a plain text, such as None
    // and a label spelled "None".
    EXPECT_EQ(parsed->first, c.tag) << c.input << " gave " << fmt::format("{:?}", parsed->first);
    EXPECT_EQ(parsed->second, c.rest) << c.input;
  }
}

TEST(AxisTagText, RefusesWithoutConsuming) {
  for (const std::string_view input : {"", "_x", "/f", "[a", "[a,", "[,a]", "[a;b]", "+a", " x"}) {
    const auto parsed = parse_axis_tag(input);
    ASSERT_FALSE(parsed.has_value()) << input;
    // The error carries the whole input, even when the failure lies deep inside a bracket as in
    // "[a;b]".
    EXPECT_EQ(parsed.error(), AxisTagTextError{std::string(input)});
  }
  EXPECT_EQ(fmt::format("{}", parse_axis_tag("_x").error()), "no axis tag at \"_x\"");
}

TEST(AxisTagText, BoundsBracketNesting) {
  const auto nested = [](int depth) { return std::string(depth, '[') + "a" + std::string(depth, ']'); };
  EXPECT_TRUE(parse_axis_tag(nested(kMaxLabelNesting)).has_value());
  EXPECT_FALSE(parse_axis_tag(nested(kMaxLabelNesting + 1)).has_value());
  // Unclosed brackets far beyond the limit must also come back as an ordinary error.
  EXPECT_FALSE(parse_axis_tag(std::string(100000, '[')).has_value());
}

TEST(AxisLabelText, Labels) {
  const auto plain = parse_axis_label("ab(c)_2");
  // The label parser stops before a stride or a slash and leaves both to the caller.
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->first.text(), "ab(c)");
  EXPECT_EQ(plain->second, "_2");
  const auto bracketed = parse_axis_label("[a,b_2]/f");
  ASSERT_TRUE(bracketed.has_value());
  EXPECT_EQ(bracketed->first.text(), "[a_1,b_2]");
  EXPECT_EQ(bracketed->second, "/f");
  EXPECT_FALSE(parse_axis_label("/a").has_value());
}

TEST(AxisTagText, PrintedTagsReadBack) {
  // Tags without a stride are absent because "x" reads back with stride 1, and labels with a slash
  // because the parser stops in front of it.
  for (const AxisTag& tag :
       {LS("x", 4), LS("[a_1,b_2]", 3), Sym("n", V("k")), Sym("n", C(-3)), None(), Broadcast(), Dummy()}) {
    const std::string text = fmt::format("{}", tag);
    const auto parsed = parse_axis_tag(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->first, tag) << text;
    EXPECT_EQ(parsed->second, "") << text;
  }
}

}  // namespace
}  // namespace npu_ir_common
