/*
 * Checks parse() and the Document tree it yields: which texts it accepts, how it stores them, and
 * the kind and place of the error for those it rejects. Accepted texts go through parse_ok, whose
 * Document gives a root() Value that as_array, as_object and the scalar accessors narrow further.
 * Tests of rejected texts call parse() directly and read error(). An accessor of the wrong kind or
 * number sort panics, so the table tests assert the kind or sort before they read a value. Apart
 * from the two helpers at the top, the tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/json_key_order.h"
#include "base/json_parse.h"
#include "base/json_value.h"
#include "base/panic.h"
#include "base/testing/colliding_names.h"
#include "base/testing/panic_message.h"

namespace base::json {
namespace {

using base::testing::panic_message;

// Returns a Document even when parsing fails, so callers can chain root() and an accessor in one
// expression. A Document used that way is a temporary that lives until the end of the full
// expression; a test that keeps an Array or Object stores the Document in a local first.
Document parse_ok(std::string_view text) {
  Result<Document, ParseError> parsed = parse(text);
  // ADD_FAILURE records the failure and carries on. The fatal ASSERT and FAIL macros return
  // without a value, so they can't be used in a function that returns a Document.
  if (!parsed) ADD_FAILURE() << "parse failed: " << to_string(parsed.error()) << " in " << text;
  // After a failure the caller gets the document for null, so an accessor for another kind that
  // follows will panic on top of the recorded failure.
  return parsed ? std::move(*parsed) : std::move(*parse("null"));
}

// Reads by iteration, which has to yield Values whether the array is held as bytes or as separate
// elements, so the same helper checks both forms. An element that is not an Unsigned number panics
// in as_unsigned.
std::vector<std::uint64_t> unsigned_elements(Array array) {
  std::vector<std::uint64_t> out;
  for (const Value element : array) out.push_back(element.as_unsigned());
  return out;
}

// The spelling and the range choose the sort together. A plain integer is Unsigned up to 2^64-1 or
// Signed down to -2^63, and one step beyond either end becomes Float. A fraction or exponent makes
// it Float even when the value is whole, as in 5.0 or 1e3. Too small a number, 1e-400, becomes 0,
// while too large a one is an error, tested further down.
TEST(JsonValueTest, NumbersKeepTheSortTheyAreWrittenIn) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::string_view text;
    NumberSort sort;
    double value;  // compared through the sort's own accessor
  } cases[] = {
      {"0", NumberSort::Unsigned, 0},
      {"18446744073709551615", NumberSort::Unsigned, static_cast<double>(kMax)},
      {"-1", NumberSort::Signed, -1},
      {"-9223372036854775808", NumberSort::Signed, static_cast<double>(kMin)},
      {"18446744073709551616", NumberSort::Float, 18446744073709551616.0},
      {"-9223372036854775809", NumberSort::Float, -9223372036854775809.0},
      {"123456789012345678901234567890", NumberSort::Float, 1.2345678901234568e29},
      {"5.0", NumberSort::Float, 5},
      {"1e3", NumberSort::Float, 1000},
      {"-2.5E-3", NumberSort::Float, -0.0025},
      {"0.1e+1", NumberSort::Float, 1},
      {"1e-400", NumberSort::Float, 0},
      {"1.7976931348623157e308", NumberSort::Float, 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Document doc = parse_ok(c.text);
    ASSERT_TRUE(doc.root().is_number());
    // Fatal, because the switch below calls the accessor for c.sort, which would panic on a number
    // of another sort. It ends the whole test, not just this row.
    ASSERT_EQ(doc.root().number_sort(), c.sort);
    switch (c.sort) {
      case NumberSort::Unsigned: EXPECT_EQ(static_cast<double>(doc.root().as_unsigned()), c.value); break;
      case NumberSort::Signed: EXPECT_EQ(static_cast<double>(doc.root().as_signed()), c.value); break;
      case NumberSort::Float: EXPECT_EQ(doc.root().as_float(), c.value); break;
    }
  }
  // The table compares as double, where 2^64-1 rounds to 2^64 and can't be told from its
  // neighbour. These two checks compare the limits exactly, as integers.
  EXPECT_EQ(parse_ok("18446744073709551615").root().as_unsigned(), kMax);
  EXPECT_EQ(parse_ok("-9223372036854775808").root().as_signed(), kMin);
  // -0 is not a negative integer: it is the floating-point -0.
  const Document negative_zero = parse_ok("-0");
  ASSERT_EQ(negative_zero.root().number_sort(), NumberSort::Float);
  // -0.0 == 0.0 holds, so comparing values would not notice a lost sign; only the sign bit shows
  // it.
  EXPECT_TRUE(std::signbit(negative_zero.root().as_float()));
}

TEST(JsonValueTest, ScalarsAndStrings) {
  // Whitespace is accepted before and after the root value; the false case below adds tab,
  // carriage return and newline.
  EXPECT_TRUE(parse_ok(" null ").root().is_null());
  EXPECT_TRUE(parse_ok("true").root().as_bool());
  EXPECT_FALSE(parse_ok("\tfalse\r\n").root().as_bool());
  EXPECT_EQ(parse_ok(R"("plain")").root().as_string(), "plain");
  // The raw literal leaves the escapes for the parser to decode. The pair d83d, de00 is one code
  // point: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which is the four bytes F0 9F 98 80 in UTF-8.
  EXPECT_EQ(parse_ok(R"("a\n\t\"\\\/\b\f\r\u00e9\ud83d\ude00z")").root().as_string(),
            "a\n\t\"\\/\b\f\r\xC3\xA9\xF0\x9F\x98\x80z");
  // The length 2 is given because a string_view built from a plain literal would stop at the zero
  // byte and be empty.
  EXPECT_EQ(parse_ok(R"("\u0000x")").root().as_string(), std::string_view("\0x", 2));
  // Unescaped UTF-8 comes through byte for byte, up to U+10FFFF, the highest code point.
  EXPECT_EQ(parse_ok("\"\xE2\x82\xAC \xF4\x8F\xBF\xBF\"").root().as_string(), "\xE2\x82\xAC \xF4\x8F\xBF\xBF");
  EXPECT_EQ(parse_ok(R"("")").root().as_string(), "");
}

TEST(JsonValueTest, AccessorsOfAnotherKindPanic) {
  const Document doc = parse_ok(R"({"a": 1})");
  EXPECT_EQ(panic_message([&] { (void)doc.root().as_array(); }), "a JSON value of kind Object was taken as Array");
  EXPECT_EQ(panic_message([&] { (void)doc.root().as_string(); }), "a JSON value of kind Object was taken as String");
  // The number 1 would fit every sort, yet only as_unsigned may read it: accessors check the
  // stored sort and do not convert.
  const Value one = *doc.root().as_object().find("a");
  EXPECT_EQ(panic_message([&] { (void)one.as_signed(); }), "a JSON number of sort Unsigned was taken as Signed");
  EXPECT_EQ(panic_message([&] { (void)one.as_float(); }), "a JSON number of sort Unsigned was taken as Float");
  // Index 1 in an array of one element is the first index out of range, so this pins the bound
  // exactly.
  EXPECT_EQ(panic_message([] { (void)parse_ok("[1]").root().as_array()[1]; }),
            "index out of bounds: the len is 1 but the index is 1");
}

TEST(JsonValueTest, SyntaxErrorsNameWhatAndWhere) {
  const struct {
    std::string_view text;
    ParseErrorKind kind;
    // Lines and columns count from 1. The column is that of the offending character, or one past
    // the end when the text runs out: the three blanks give column 4. A trailing comma is reported
    // at the bracket after it, an out-of-range number at its first character, malformed UTF-8 at
    // the first byte of the sequence, and a lone surrogate just after its escape.
    std::size_t line;
    std::size_t column;
  } cases[] = {
      {"", ParseErrorKind::EofWhileParsingValue, 1, 1},
      {"   ", ParseErrorKind::EofWhileParsingValue, 1, 4},
      {"[1, 2", ParseErrorKind::EofWhileParsingList, 1, 6},
      {"[1,", ParseErrorKind::EofWhileParsingValue, 1, 4},
      {"{\"a\": 1", ParseErrorKind::EofWhileParsingObject, 1, 8},
      {"\"abc", ParseErrorKind::EofWhileParsingString, 1, 5},
      {"[1 2]", ParseErrorKind::ExpectedListCommaOrEnd, 1, 4},
      {"{\"a\": 1 \"b\": 2}", ParseErrorKind::ExpectedObjectCommaOrEnd, 1, 9},
      {"{\"a\" 1}", ParseErrorKind::ExpectedColon, 1, 6},
      {"{1: 2}", ParseErrorKind::KeyMustBeString, 1, 2},
      {"[1, 2,]", ParseErrorKind::TrailingComma, 1, 7},
      {"[1,2,]", ParseErrorKind::TrailingComma, 1, 6},
      {"[1,2,0255,3]", ParseErrorKind::InvalidNumber, 1, 7},
      {"[10,20", ParseErrorKind::EofWhileParsingList, 1, 7},
      {"[10,20,", ParseErrorKind::EofWhileParsingValue, 1, 8},
      {"[10,20,3", ParseErrorKind::EofWhileParsingList, 1, 9},
      {"[\"a\",]", ParseErrorKind::TrailingComma, 1, 6},
      {"{\"a\": 1,}", ParseErrorKind::TrailingComma, 1, 9},
      {"[1] x", ParseErrorKind::TrailingCharacters, 1, 5},
      {"{}{}", ParseErrorKind::TrailingCharacters, 1, 3},
      {"nul", ParseErrorKind::EofWhileParsingValue, 1, 4},
      {"trUe", ParseErrorKind::ExpectedIdent, 1, 3},
      {"+1", ParseErrorKind::ExpectedValue, 1, 1},
      {"[,1]", ParseErrorKind::ExpectedValue, 1, 2},
      {"01", ParseErrorKind::InvalidNumber, 1, 2},
      {"[007]", ParseErrorKind::InvalidNumber, 1, 3},
      {"-x", ParseErrorKind::InvalidNumber, 1, 2},
      {"1.", ParseErrorKind::EofWhileParsingValue, 1, 3},
      {"1.e5", ParseErrorKind::InvalidNumber, 1, 3},
      {"[1e]", ParseErrorKind::InvalidNumber, 1, 4},
      {"1e400", ParseErrorKind::NumberOutOfRange, 1, 1},
      {"[-1e400]", ParseErrorKind::NumberOutOfRange, 1, 2},
      {R"("\x")", ParseErrorKind::InvalidEscape, 1, 3},
      {R"("\u12g4")", ParseErrorKind::InvalidEscape, 1, 6},
      {R"("\ud800")", ParseErrorKind::LoneLeadingSurrogateInHexEscape, 1, 8},
      {R"("\ud800\u0041")", ParseErrorKind::LoneLeadingSurrogateInHexEscape, 1, 8},
      {R"("\ud800\n")", ParseErrorKind::LoneLeadingSurrogateInHexEscape, 1, 8},
      {R"("\udc00")", ParseErrorKind::InvalidUnicodeCodePoint, 1, 8},
      {"\"\xFF\"", ParseErrorKind::InvalidUnicodeCodePoint, 1, 2},
      {"\"\xC0\xAF\"", ParseErrorKind::InvalidUnicodeCodePoint, 1, 2},
      {"\"\xED\xA0\x80\"", ParseErrorKind::InvalidUnicodeCodePoint, 1, 2},
      {"\"\xC3\"", ParseErrorKind::InvalidUnicodeCodePoint, 1, 2},
      {"\"a\nb\"", ParseErrorKind::ControlCharacterInString, 1, 3},
      {"{\n  \"a\": tru\n}", ParseErrorKind::ExpectedIdent, 2, 11},
      {"[\n1,\n\n  x]", ParseErrorKind::ExpectedValue, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Document, ParseError> parsed = parse(c.text);
    // Fatal, since error() is read next and a successful parse has none.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, c.kind) << to_string(parsed.error());
    EXPECT_EQ(parsed.error().line, c.line);
    EXPECT_EQ(parsed.error().column, c.column);
  }
  EXPECT_EQ(to_string(parse("[1] x").error()), "trailing characters at line 1 column 5");
  // The bracket, the quote and the six characters of the escape fill columns 1 to 8, so the error
  // is at the closing quote in column 9.
  EXPECT_EQ(to_string(parse(R"(["\ud83d"])").error()), "lone leading surrogate in hex escape at line 1 column 9");
  EXPECT_EQ(fmt::format("{}", parse("{\n  \"a\": tru\n}").error()), "expected ident at line 2 column 11");
}

TEST(JsonValueTest, NestingIsBoundedWithoutExhaustingTheStack) {
  // Builds depth openings, a 0 in the middle and depth closings, so the text is valid JSON apart
  // from its depth.
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "0";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse(nested(kMaxNestingDepth, "[", "]")));
  EXPECT_TRUE(parse(nested(kMaxNestingDepth, "{\"a\":", "}")));
  const struct {
    std::string text;
    // Counted in bytes from 0, and it names the bracket that goes one level too deep. Each object
    // level takes 5 bytes, so the first one too many starts at 5 * kMaxNestingDepth. The mixed
    // case has 6 bytes for two levels; with a limit of 127, 63 pairs make 126 levels, the next
    // brace is the 127th and the bracket 5 bytes after it is the 128th.
    std::size_t offset;
  } cases[] = {
      {nested(kMaxNestingDepth + 1, "[", "]"), kMaxNestingDepth},
      {nested(kMaxNestingDepth + 1, "{\"a\":", "}"), 5 * kMaxNestingDepth},
      {nested(kMaxNestingDepth / 2 + 1, "{\"a\":[", "]}"), 6 * (kMaxNestingDepth / 2) + 5},
      {std::string(1'000'000, '['), kMaxNestingDepth},
  };
  for (const auto& c : cases) {
    const Result<Document, ParseError> parsed = parse(c.text);
    ASSERT_FALSE(parsed);
    // The million unclosed brackets must give this error too, not an end-of-input one: parsing
    // stops at the limit and never gets to the end of the text.
    EXPECT_EQ(parsed.error().kind, ParseErrorKind::RecursionLimitExceeded);
    EXPECT_EQ(parsed.error().offset, c.offset);
  }
  // On a single line the column is the offset plus 1, so column 128 means offset 127, which fixes
  // the limit at 127 levels.
  EXPECT_EQ(to_string(parse(std::string(200, '[')).error()), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonValueTest, ObjectsKeepDocumentOrderAndTheLaterOfRepeatedNames) {
  // Small objects are scanned, larger ones indexed: both merge repeated names the same way.
  for (const std::size_t filler : {0, 40}) {
    SCOPED_TRACE(filler);
    // The names b and a open the object and come again after the filler, so with 40 fillers the
    // repeats are found in an object that has already grown large.
    std::string text = R"({"b": 1, "a": 2)";
    for (std::size_t i = 0; i < filler; ++i) text += fmt::format(R"(, "m{}": {})", i, i);
    text += R"(, "a": 3, "": 4, "b": 5, "A": 6})";
    const Document doc = parse_ok(text);
    const Object object = doc.root().as_object();
    // The four distinct names are b, a, the empty name and A; the second a and b add no members.
    ASSERT_EQ(object.size(), 4 + filler);
    // Holds views, not copies, so doc has to outlive this vector.
    std::vector<std::string_view> names;
    for (const Member& member : object) names.push_back(member.name);
    EXPECT_EQ(names[0], "b");
    EXPECT_EQ(names[1], "a");
    EXPECT_EQ(names[names.size() - 2], "");
    EXPECT_EQ(names.back(), "A");
    // A repeated name keeps the place of its first occurrence and takes the value of its last: b
    // still comes first but now holds 5.
    EXPECT_EQ(object.begin()->value.as_unsigned(), 5u);
    EXPECT_EQ(object.find("a")->as_unsigned(), 3u);
    EXPECT_EQ(object.find("")->as_unsigned(), 4u);
    EXPECT_EQ(object.find("A")->as_unsigned(), 6u);
    EXPECT_EQ(object.find("c"), nullptr);
    // A longer name that begins with a stored one is not a match.
    EXPECT_EQ(object.find("a "), nullptr);
    for (std::size_t i = 0; i < filler; ++i) EXPECT_EQ(object.find(fmt::format("m{}", i))->as_unsigned(), i);
    EXPECT_TRUE(doc.root().repeats_names());
  }
  const Document doc = parse_ok(R"({"a": 1, "a": 2})");
  EXPECT_EQ(doc.root().as_object().size(), 1u);
  EXPECT_EQ(doc.root().as_object().find("a")->as_unsigned(), 2u);
  EXPECT_TRUE(doc.root().repeats_names());
  // Only the object whose own text repeats a name says so.
  const Document nested = parse_ok(R"({"x": {"a": 1, "a": 2}, "y": {"a": 1, "b": 2}, "z": [{"a": 1}]})");
  const Object outer = nested.root().as_object();
  EXPECT_FALSE(nested.root().repeats_names());
  EXPECT_TRUE(outer.find("x")->repeats_names());
  EXPECT_FALSE(outer.find("y")->repeats_names());
  // An object inside an array answers for itself as well.
  EXPECT_FALSE(outer.find("z")->as_array()[0].repeats_names());
  EXPECT_TRUE(parse_ok("{}").root().as_object().empty());
  EXPECT_EQ(parse_ok(R"({"a\u0062": 1})").root().as_object().find("ab")->as_unsigned(), 1u);
}

TEST(JsonValueTest, NamesOfEveryLengthMatchOnlyThemselves) {
  // Names are compared in words from both ends: a name one byte off at its first, middle or
  // last byte is another name, for every length up to past two words.
  for (std::size_t length = 1; length <= 20; ++length) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    // Doubled braces are literal ones in a format string, so a length of 2 gives {"nn": 1}.
    const Document doc = parse_ok(fmt::format(R"({{"{}": 1}})", name));
    const Object object = doc.root().as_object();
    std::size_t cursor = 0;
    EXPECT_NE(object.find_from(name, cursor), nullptr);
    // For length 1 all three positions are 0, and for length 2 the last two coincide; the repeated
    // checks do no harm.
    for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
      std::string other = name;
      other[at] = 'm';
      // Set back before each lookup, so that no search depends on where an earlier one left the
      // cursor.
      cursor = 0;
      EXPECT_EQ(object.find_from(other, cursor), nullptr) << other;
    }
    // Same bytes but one longer, which a comparison that ignored the length would accept.
    EXPECT_EQ(object.find(name + "n"), nullptr);
  }
}

TEST(JsonValueTest, KeyOrderComparesUnsignedBytesWithPrefixesFirst) {
  const Document doc = parse_ok(R"({"b": 1, "\u00e9": 2, "ab": 3, "a": 4, "": 5, "B": 6, "a": 7})");
  std::vector<std::string_view> names;
  std::vector<std::uint64_t> values;
  for (const Member* member : members_in_key_order(doc.root().as_object())) {
    names.push_back(member->name);
    values.push_back(member->value.as_unsigned());
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"", "B", "a", "ab", "b", "\u00e9"}));
  // The value for a is 7, not 4, because repeated names were merged before the members were
  // ordered.
  EXPECT_EQ(values, (std::vector<std::uint64_t>{5, 6, 7, 3, 1, 2}));
  EXPECT_TRUE(members_in_key_order(parse_ok("{}").root().as_object()).empty());
  EXPECT_FALSE(members_are_in_key_order(doc.root().as_object()));
  EXPECT_TRUE(members_are_in_key_order(parse_ok(R"({"": 1, "a": 2, "ab": 3})").root().as_object()));
  std::vector<std::string_view> visited;
  // The callback returns false to stop, and the whole call then returns false. Here it stops on
  // the third name, which has already been visited.
  EXPECT_FALSE(for_each_member_in_key_order(doc.root().as_object(), [&](const Member& member) {
    visited.push_back(member.name);
    return visited.size() < 3;
  }));
  EXPECT_EQ(visited, (std::vector<std::string_view>{"", "B", "a"}));
}

// An array whose elements are all plain integers from 0 to 255 is held as bytes, which bytes()
// exposes. Iteration and indexing must still give ordinary Unsigned numbers.
TEST(JsonValueTest, ArraysOfBytesAreCompact) {
  const Document doc = parse_ok("[0, 255 ,7,\n10 ]");
  const Array array = doc.root().as_array();
  // Fatal, because the next check dereferences bytes().
  ASSERT_TRUE(array.bytes());
  EXPECT_EQ(std::vector<std::uint8_t>(array.bytes()->begin(), array.bytes()->end()),
            (std::vector<std::uint8_t>{0, 255, 7, 10}));
  EXPECT_EQ(unsigned_elements(array), (std::vector<std::uint64_t>{0, 255, 7, 10}));
  EXPECT_EQ(array[1].number_sort(), NumberSort::Unsigned);
  std::vector<std::uint64_t> expected;
  std::string text = "[";
  for (std::size_t i = 0; i < 10'000; ++i) {
    // 13 has no common factor with 256, so the values run through every byte before they repeat.
    expected.push_back((i * 13) % 256);
    // The separators vary so that spaces and line breaks turn up throughout a long array: i = 1
    // adds ",13" and i = 3 adds " ,", a newline and "39".
    text += fmt::format("{}{}", i == 0 ? "" : i % 3 ? "," : " ,\n", expected.back());
  }
  const Document long_array = parse_ok(text + "]");
  EXPECT_EQ(long_array.root().as_array().bytes()->size(), expected.size());
  EXPECT_EQ(unsigned_elements(long_array.root().as_array()), expected);
  // An empty array counts as compact, since no element rules it out.
  EXPECT_TRUE(parse_ok("[]").root().as_array().bytes());
  EXPECT_TRUE(parse_ok("[]").root().as_array().empty());
}

TEST(JsonValueTest, ArraysLeaveTheCompactFormAtTheFirstOtherElement) {
  const struct {
    std::string_view text;
    std::size_t size;
    Kind last_kind;
  } cases[] = {
      {"[1, 2, 256]", 3, Kind::Number},  {"[1, 2, -1]", 3, Kind::Number},   {"[1, 2, 2.0]", 3, Kind::Number},
      {"[1, 2, 1e1]", 3, Kind::Number},  {"[1, 2, 1000]", 3, Kind::Number}, {"[1, 2, \"3\"]", 3, Kind::String},
      {"[1, 2, [3]]", 3, Kind::Array},   {"[null, 1]", 2, Kind::Number},    {"[1, {}, 2]", 3, Kind::Number},
      {"[1,2,256]", 3, Kind::Number},    {"[1,2,2.5]", 3, Kind::Number},    {"[1,2,1e1]", 3, Kind::Number},
      {"[1,2,1000,7]", 4, Kind::Number}, {"[1,2,true]", 3, Kind::Bool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Document doc = parse_ok(c.text);
    const Array array = doc.root().as_array();
    EXPECT_FALSE(array.bytes());
    ASSERT_EQ(array.size(), c.size);
    // The last element is not always the one that broke the form: in [1, {}, 2] the object does,
    // and the number after it must still be kept.
    EXPECT_EQ(array[c.size - 1].kind(), c.last_kind);
    // Rows that start with 1 and 2 had those elements read before the form changed, so both must
    // survive the change. The two other rows have something else in the first two places.
    if (c.text.starts_with("[1, 2") || c.text.starts_with("[1,2")) {
      EXPECT_EQ(array[0].as_unsigned(), 1u);
      EXPECT_EQ(array[1].as_unsigned(), 2u);
    }
  }
  // Long arrays leave the compact form anywhere, with every element kept.
  for (const std::size_t breaks_at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{9999}}) {
    // Covers the first and last elements and both sides of index 4096.
    SCOPED_TRACE(breaks_at);
    std::vector<std::uint64_t> expected;
    std::string text = "[";
    for (std::size_t i = 0; i < 10'000; ++i) {
      // 256 + i is above 255 for every i, so exactly one element, such as 4352 at index 4096, does
      // not fit a byte.
      expected.push_back(i == breaks_at ? 256 + i : (i * 7) % 256);
      text += fmt::format("{}{}", i ? "," : "", expected.back());
    }
    const Document doc = parse_ok(text + "]");
    EXPECT_FALSE(doc.root().as_array().bytes());
    EXPECT_EQ(unsigned_elements(doc.root().as_array()), expected);
  }
  const Document doc = parse_ok("[[1, 2], [300], [], 5]");
  const Array outer = doc.root().as_array();
  // Each array picks its form alone: the outer one holds arrays and is not compact, yet [1, 2]
  // inside it is.
  EXPECT_FALSE(outer.bytes());
  EXPECT_TRUE(outer[0].as_array().bytes());
  EXPECT_FALSE(outer[1].as_array().bytes());
  EXPECT_EQ(unsigned_elements(outer[1].as_array()), std::vector<std::uint64_t>{300});
  EXPECT_EQ(outer[3].as_unsigned(), 5u);
}

TEST(JsonValueTest, WideArraysNestInsideEachOther) {
  // Each wide array leaves the shared stack for a run of its own, nested ones included.
  std::string inner = "[";
  // The fractions make every element a Float, which keeps the inner array out of the byte form.
  for (int i = 0; i < 5'000; ++i) inner += fmt::format("{}{}.5", i ? "," : "", i);
  inner += "]";
  std::string text = "[";
  // Puts the inner array at indexes 0, 1000, 2000, 3000 and 4000, so it is parsed both before and
  // after the outer array has grown wide. The -1 elements keep the outer array out of the byte
  // form.
  for (int i = 0; i < 5'000; ++i) text += fmt::format("{}{}", i ? "," : "", i % 1'000 == 0 ? inner : "-1");
  const Document doc = parse_ok(text + "]");
  const Array outer = doc.root().as_array();
  ASSERT_EQ(outer.size(), 5'000u);
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (i % 1'000 != 0) {
      ASSERT_EQ(outer[i].as_signed(), -1) << i;
      continue;
    }
    const Array elements = outer[i].as_array();
    ASSERT_EQ(elements.size(), 5'000u);
    // Halves are exact in binary, so comparing doubles for equality is sound here.
    EXPECT_EQ(elements[0].as_float(), 0.5);
    EXPECT_EQ(elements[4'999].as_float(), 4'999.5);
  }
}

// Names crafted offline to share one unseeded standard-library hash spread over the index like
// any names, because the index hashes with a key drawn per process.
TEST(JsonValueTest, CraftedCollidingNamesDoNotShareSlots) {
  constexpr std::size_t kNames = 4'096;
  const std::vector<std::string> names = base::testing::colliding_names(kNames);
  const std::size_t unseeded = std::hash<std::string_view>{}(names.front());
  // Checks the premise first: if the names did not collide under this library's std::hash, the
  // slot count below would prove nothing.
  for (const std::string& name : names) ASSERT_EQ(std::hash<std::string_view>{}(name), unseeded) << name;
  // 2 * 4096 - 1 = 8191 has its low 13 bits set. It works as a mask only because kNames is a power
  // of two.
  const std::size_t mask = 2 * kNames - 1;
  std::set<std::size_t> slots;
  for (const std::string& name : names) slots.insert(detail::hash_name(name) & mask);
  // Random slots for n names among 2n fill about 1 - e^(-1/2) of them, 39%.
  EXPECT_GT(slots.size(), kNames * 7 / 10);

  std::string text = "{";
  for (std::size_t i = 0; i < names.size(); ++i) text += fmt::format(R"({}"{}": {})", i ? ", " : "", names[i], i);
  const Document doc = parse_ok(text + "}");
  const Object object = doc.root().as_object();
  // Each name's value is its index, so a lookup that landed on another name would show up as a
  // wrong number.
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(object.find(names[i])->as_unsigned(), i);
  EXPECT_EQ(object.find(std::string(16, 'a')), nullptr);
}

TEST(JsonValueTest, RepeatedNamesAreMergedBeforeTheTreeHoldsThem) {
  std::string text = "{";
  // Each round writes k and one of the names 0 to 19, so 200,000 written members come down to 21
  // distinct names.
  for (int i = 0; i < 100'000; ++i) text += fmt::format(R"({}"k": {}, "{}": 0)", i ? ", " : "", i, i % 20);
  const Document doc = parse_ok(text + "}");
  const Object object = doc.root().as_object();
  ASSERT_EQ(object.size(), 21u);
  EXPECT_EQ(object.begin()->name, "k");
  EXPECT_EQ(object.find("k")->as_unsigned(), 99'999u);
  EXPECT_EQ(object.find("19")->as_unsigned(), 0u);
  // The names' texts (one copy per occurrence, 290 kB) and the 21 members, not 200,000.
  EXPECT_LT(doc.allocated_bytes(), 400'000u);
}

TEST(JsonValueTest, DocumentsMoveAndCountTheirMemory) {
  std::string text = "[";
  for (int i = 0; i < 100'000; ++i) text += i ? ",200" : "200";
  text += "]";
  Document doc = parse_ok(text);
  EXPECT_GE(doc.allocated_bytes(), 100'000u);
  // At one byte per element the data takes 100,000 bytes, so the whole document must stay under
  // two bytes per element, spare room included.
  EXPECT_LT(doc.allocated_bytes(), 200'000u);
  // Only moved is read from here on; the tree must be reachable through its new owner.
  const Document moved = std::move(doc);
  EXPECT_EQ(moved.root().as_array().size(), 100'000u);
}

}  // namespace
}  // namespace base::json
