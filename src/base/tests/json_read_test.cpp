/*
 * Parses JSON text, reads it into C++ types with base::json::read and compares the value or the
 * exact error. The fixture namespace holds records, variants, wrappers and types that check
 * themselves; their read_json, read_json_into and from_text functions take a Tag, so overload
 * resolution picks the one for the type being read. read_text does the parsing and reading, and
 * read_ok and read_failure build on it for the two expected outcomes. Both record an unexpected
 * outcome and return a default value, so the remaining cases of a table still run.
 */
#include <gtest/gtest.h>

#include <boost/container/small_vector.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_parse.h"
#include "base/json_read.h"

// Records in the shape of the IR's multi-shape axes: variants with named, unit and tuple
// content, a recursive record held in its own allocation, and lists of variants.
namespace json_read_fixture {

// A record without fields: two of them are always equal, so comparing variants that hold one comes
// down to which alternative is active. Orig is declared first in AxisKind, which decides when
// several variant names are present.
struct Orig {
  bool operator==(const Orig&) const = default;
};
VL_RECORD(Orig, "Orig")
struct PackAlias {
  std::uint64_t packed_stride = 0;
  bool operator==(const PackAlias&) const = default;
};
VL_RECORD(PackAlias, "PackAlias", packed_stride)
struct Tile {
  bool operator==(const Tile&) const = default;
};
VL_RECORD(Tile, "Tile")
using AxisKind = std::variant<Orig, PackAlias, Tile>;

struct Label {
  std::string inner;
  bool operator==(const Label&) const = default;
};
VL_RECORD(Label, "Label", inner)
struct Outer {
  Label label;
  bool operator==(const Outer&) const = default;
};
// A tuple record with one field takes its content directly, without an array or the field's name:
// {"Outer": {"inner": "x"}}, where "inner" belongs to Label.
VL_TUPLE_RECORD(Outer, "Outer", label)
struct Inner {
  Label label;
  bool operator==(const Inner&) const = default;
};
VL_TUPLE_RECORD(Inner, "Inner", label)
using AxisAlias = std::variant<Outer, Inner>;

struct OffsetAxis {
  std::string tag;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const OffsetAxis&) const = default;
};
VL_RECORD(OffsetAxis, "OffsetAxis", tag, offset, size)

struct Axis {
  AxisKind kind;
  OffsetAxis axis;
  std::vector<AxisAlias> aliases;
  bool operator==(const Axis&) const = default;
};
VL_RECORD(Axis, "Axis", kind, axis, aliases)

// A value in its own allocation, read through a reader of its own.
template <class T>
struct Box {
  std::unique_ptr<T> value;
  // Compares the values and not the pointers, so both boxes must hold one. The reader below fills
  // each box it returns.
  friend bool operator==(const Box& a, const Box& b) { return *a.value == *b.value; }
};
template <class T>
base::Result<Box<T>, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<Box<T>>) {
  // VL_TRY returns a failed read to the caller unchanged, so the box adds no level to the error
  // text.
  return Box<T>{std::make_unique<T>(VL_TRY(base::json::read<T>(value)))};
}

// Declared ahead because the types form a cycle: Pack holds a SubShape, whose axes may again be
// Packs. The pointer in Box breaks the cycle, since Pack needs no complete SubShape for its
// layout.
struct SubShape;
struct Pack {
  Box<SubShape> sub_shape;
  std::vector<AxisAlias> aliases;
  bool operator==(const Pack&) const = default;
};
VL_RECORD(Pack, "Pack", sub_shape, aliases)

struct MultiShapeAxis : std::variant<Axis, Pack> {
  using variant::variant;
};

struct SubShape {
  std::uint64_t lpad = 0;
  std::vector<MultiShapeAxis> axes;
  std::uint64_t rpad = 0;
  bool operator==(const SubShape&) const = default;
};
VL_RECORD(SubShape, "SubShape", lpad, axes, rpad)

enum class AxisClass : std::uint8_t { Chip, Cluster, Split, Partitioning, InSlice, TrfMacRows, Access };
// These names are matched against the JSON text, including case. Where an object has several of
// them, the one declared first is taken.
VL_ENUM(AxisClass, Chip, Cluster, Split, Partitioning, InSlice, TrfMacRows, Access)

// Variants with one and with two unnamed values.
struct Const {
  std::int64_t value = 0;
  bool operator==(const Const&) const = default;
};
// One unnamed value stands bare as the variant's content: {"Const": -3}.
VL_TUPLE_RECORD(Const, "Const", value)
struct Span {
  std::uint64_t start = 0;
  std::string label;
  bool operator==(const Span&) const = default;
};
// Two unnamed values come as an array in field order: {"Span": [7, "x"]}.
VL_TUPLE_RECORD(Span, "Span", start, label)
using Expr = std::variant<Const, Span, Tile>;

struct TensorIndex {
  std::uint64_t value = 0;
  // The ordering lets this type serve as a std::map key, and defaulting it also declares the
  // equality that the tests compare with.
  auto operator<=>(const TensorIndex&) const = default;
};
VL_TUPLE_RECORD(TensorIndex, "TensorIndex", value)

struct Tensor {
  std::string name;
  std::optional<std::uint32_t> scale;
  std::vector<std::uint8_t> buffer;
  bool operator==(const Tensor&) const = default;
};
VL_RECORD(Tensor, "Tensor", name, scale, buffer)

// A value with a text form of its own ("0x1f"), and a record with per-field rules.
struct Hex {
  std::uint32_t value = 0;
  bool operator==(const Hex&) const = default;
};
VL_RECORD(Hex, "Hex", value)
base::Result<Hex, std::string> from_text(std::string_view text, base::json::Tag<Hex>) {
  // A bare "0x" is refused as well; without the size test the loop would have no digits to look at
  // and the result would be 0.
  if (!text.starts_with("0x") || text.size() == 2) return base::unexpected(fmt::format("not hexadecimal: {}", text));
  Hex hex;
  for (const char c : text.substr(2)) {
    // Letters a to f give 10 to 15. Anything else, capital letters included, gives -1 and is
    // refused.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return base::unexpected(fmt::format("not hexadecimal: {}", text));
    // For "0x1f" the value goes 0 * 16 + 1 = 1, then 1 * 16 + 15 = 31.
    hex.value = hex.value * 16 + static_cast<std::uint32_t>(digit);
  }
  return hex;
}

struct Register {
  std::string name;
  Hex address;
  // This initial value is what remains when the member is absent, because the rules below mark
  // "width" as defaulted.
  std::uint32_t width = 32;
  bool operator==(const Register&) const = default;
};
VL_RECORD(Register, "Register", name, address, width)
VL_JSON_FIELD_RULES(Register, base::json::text_form("address"), base::json::defaulted("width"))

// A type that checks itself after its parts are read.
struct EvenCount {
  std::uint32_t count = 0;
  bool operator==(const EvenCount&) const = default;
};
VL_RECORD(EvenCount, "EvenCount", count)
base::Result<EvenCount, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<EvenCount>) {
  // Reads the fields by the record's own rules. Calling read<EvenCount> here would lead back to
  // this overload and never end.
  EvenCount even = VL_TRY(base::json::read_by_rules<EvenCount>(value));
  // Runs only after every field has been read, so a missing count is reported as such and not as
  // an odd one. Zero counts as even.
  if (even.count % 2 != 0) return base::unexpected(base::json::ReadError::message("count must be even"));
  return even;
}

struct Counts {
  EvenCount first;
  EvenCount second;
  bool operator==(const Counts&) const = default;
};
VL_RECORD(Counts, "Counts", first, second)

// A type that reads itself in place and checks what it read, held every way a value is read in
// its place: as a field, a list element, an optional's content and a variant's content.
struct OddCount {
  std::uint32_t count = 0;
  bool operator==(const OddCount&) const = default;
};
VL_RECORD(OddCount, "OddCount", count)
std::optional<base::json::ReadError> read_json_into(const base::json::Value& value, base::json::Tag<OddCount>,
                                                    OddCount& odd) {
  // An empty optional means success. A field failure returns before the check below, which would
  // otherwise judge a count that was never read.
  if (std::optional<base::json::ReadError> error = base::json::read_by_rules_into(value, odd)) return error;
  // The rejected count is already stored in odd at this point, so a caller must go by the returned
  // error and not by the object.
  if (odd.count % 2 == 0) return base::json::ReadError::message("count must be odd");
  return std::nullopt;
}

struct OddCounts {
  OddCount first;
  std::vector<OddCount> more;
  std::optional<OddCount> last;
  std::variant<Tile, OddCount> choice;
  bool operator==(const OddCounts&) const = default;
};
VL_RECORD(OddCounts, "OddCounts", first, more, last, choice)

// A variant that wraps it: read straight into the wrapper's field.
struct WrappedOdd {
  OddCount inner;
  bool operator==(const WrappedOdd&) const = default;
};
// The field name "inner" never appears in the JSON: {"WrappedOdd": {"count": 3}} reads the object
// directly as the OddCount.
VL_TUPLE_RECORD(WrappedOdd, "WrappedOdd", inner)
using WrappedOddChoice = std::variant<Tile, WrappedOdd>;

}  // namespace json_read_fixture

namespace base::json {

// gtest finds PrintTo by argument-dependent lookup, which does not see into an unnamed namespace,
// so this has to stand outside the one below.
static void PrintTo(const ReadError& error, std::ostream* out) { *out << to_string(error); }

namespace {

using namespace json_read_fixture;

// The Document ends with this function, so T must own what it reads rather than refer to the
// parsed text. A parse failure is recorded here and then returned as an error of its own, so
// callers see a failed read.
template <class T>
Result<T, ReadError> read_text(std::string_view text) {
  Result<Document, ParseError> doc = parse(text);
  if (!doc) {
    ADD_FAILURE() << "parse failed: " << to_string(doc.error()) << " in " << text;
    return unexpected(ReadError::message("unparsed"));
  }
  return read<T>(doc->root());
}

// T needs a default constructor for the failing path. ADD_FAILURE is used because the fatal gtest
// assertions work only in functions that return void.
template <class T>
T read_ok(std::string_view text) {
  Result<T, ReadError> result = read_text<T>(text);
  if (!result) {
    ADD_FAILURE() << "read failed: " << to_string(result.error()) << " in " << text;
    return T{};
  }
  return std::move(*result);
}

// The signature is the same for every T, so the tables below can keep different instantiations as
// plain function pointers. An unexpected success returns an empty string, which matches no
// expected error.
template <class T>
std::string read_failure(std::string_view text) {
  Result<T, ReadError> result = read_text<T>(text);
  if (result) {
    ADD_FAILURE() << "read succeeded: " << text;
    return {};
  }
  return to_string(result.error());
}

ReadError wrong(std::string expected) { return ReadError::wrong_kind(std::move(expected)); }
ReadError field_errors(std::vector<read_error::FieldError> entries) {
  return read_error::FieldErrors{std::move(entries)};
}

TEST(JsonReadTest, ErrorsPrintInTheirFixedForms) {
  // Nested field errors print inside their parent's parentheses, and an empty list still prints
  // its parentheses. Position errors look the same with an index in place of the name, listing
  // only the positions that failed.
  const struct {
    ReadError error;
    std::string_view text;
  } cases[] = {
      {read_error::OutOfRange{}, "value is out of bounds"},
      {read_error::NoConversion{}, "conversion not supported"},
      {read_error::MissingMember{}, "missing field"},
      {read_error::UnknownVariant{}, "unknown enum variant"},
      {read_error::MissingVariantContent{}, "missing enum variant content"},
      {wrong("an array of length 2"), "invalid value (an array of length 2 expected)"},
      {read_error::Message{"per-tensor check failed"}, "per-tensor check failed"},
      {field_errors({}), "field errors ()"},
      {field_errors({{"a", read_error::MissingMember{}},
                     {"b", field_errors({{"c", read_error::OutOfRange{}}, {"d", wrong("string")}})}}),
       "field errors (a: missing field, b: field errors (c: value is out of bounds, d: invalid value (string "
       "expected)))"},
      {read_error::PositionErrors{{{0, read_error::NoConversion{}}, {3, read_error::UnknownVariant{}}}},
       "field errors (0: conversion not supported, 3: unknown enum variant)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(JsonReadTest, ScalarsFollowTheNumberSorts) {
  // The number's written form decides the error. An integer that fits 64 bits but not the target
  // is out of bounds, as 9223372036854775808 is for int64. A fraction, an exponent or an integer
  // beyond 64 bits is not taken as an integer at all, so 5.0, 1e2 and 18446744073709551616 give
  // "conversion not supported".
  const struct {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view failure;
  } cases[] = {
      {read_failure<std::uint64_t>, "5.0", "conversion not supported"},
      {read_failure<std::uint64_t>, "-1", "value is out of bounds"},
      {read_failure<std::uint64_t>, "\"5\"", "invalid value (unsigned integer expected)"},
      {read_failure<std::uint64_t>, "null", "invalid value (unsigned integer expected)"},
      {read_failure<std::uint64_t>, "18446744073709551616", "conversion not supported"},
      {read_failure<std::uint8_t>, "256", "value is out of bounds"},
      {read_failure<std::uint16_t>, "65536", "value is out of bounds"},
      {read_failure<std::uint32_t>, "4294967296", "value is out of bounds"},
      {read_failure<std::int32_t>, "2147483648", "value is out of bounds"},
      {read_failure<std::int32_t>, "-2147483649", "value is out of bounds"},
      {read_failure<std::int8_t>, "-129", "value is out of bounds"},
      {read_failure<std::int64_t>, "9223372036854775808", "value is out of bounds"},
      {read_failure<std::int64_t>, "-9223372036854775809", "conversion not supported"},
      {read_failure<std::int16_t>, "1e2", "conversion not supported"},
      {read_failure<std::int16_t>, "true", "invalid value (integer expected)"},
      {read_failure<double>, "\"1.5\"", "invalid value (number expected)"},
      {read_failure<float>, "[]", "invalid value (number expected)"},
      {read_failure<bool>, "1", "invalid value (bool expected)"},
      {read_failure<std::string>, "1", "invalid value (string expected)"},
      {read_failure<std::string>, "null", "invalid value (string expected)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.failure) << c.text;

  EXPECT_EQ(read_ok<std::uint8_t>("255"), 255);
  EXPECT_EQ(read_ok<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_ok<std::int8_t>("-128"), -128);
  EXPECT_EQ(read_ok<std::int32_t>("2147483647"), 2147483647);
  EXPECT_EQ(read_ok<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // 2^64 - 1 has no exact double; the text and the C++ literal both round to 2^64.
  EXPECT_EQ(read_ok<double>("18446744073709551615"), 18446744073709551615.0);
  EXPECT_EQ(read_ok<double>("-3"), -3.0);
  EXPECT_EQ(read_ok<double>("2.5e-3"), 0.0025);
  // An integer goes to the nearest double first, then to a float.
  EXPECT_EQ(read_ok<float>("16777217"), 16777216.0f);
  EXPECT_EQ(read_ok<float>("0.1"), 0.1f);
  EXPECT_EQ(read_ok<float>("3.4028235e38"), std::numeric_limits<float>::max());
  // The largest float is about 3.40282347e38, and texts up to about 3.40282357e38 round down to
  // it. This one lies just below that border, and the next one lies above it and becomes infinity.
  EXPECT_EQ(read_ok<float>("3.40282356e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(read_ok<float>("-3.4028236e38"), -std::numeric_limits<float>::infinity());
  // Finite as a double but too large for a float: the result is infinity and not an out-of-bounds
  // error.
  EXPECT_EQ(read_ok<float>("1e300"), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(read_ok<bool>("true"));
  // The escape for U+00E9 is stored as its two UTF-8 bytes.
  EXPECT_EQ(read_ok<std::string>("\"a\\u00e9\""), "a\xC3\xA9");
}

TEST(JsonReadTest, RecordsReadEveryFieldAndCollectTheFailures) {
  // Members may come in any order, and one that the record does not know, here "extra", is
  // ignored.
  EXPECT_EQ(read_ok<OffsetAxis>(R"({"size": 4, "tag": "Broadcast", "offset": 0, "extra": [1]})"),
            (OffsetAxis{"Broadcast", 0, 4}));
  EXPECT_EQ(read_failure<OffsetAxis>(R"({"tag": "x"})"), "field errors (offset: missing field, size: missing field)");
  EXPECT_EQ(read_failure<OffsetAxis>(R"([])"), "invalid value (object expected)");
  // Failures are listed in the order the fields are declared: size comes first in the text but
  // last in the message.
  EXPECT_EQ(read_failure<OffsetAxis>(R"({"size": -1, "tag": 3, "offset": 1.5})"),
            "field errors (tag: invalid value (string expected), offset: conversion not supported, size: value is out "
            "of bounds)");
  const Result<OffsetAxis, ReadError> result = read_text<OffsetAxis>(R"({"tag": "x", "offset": -1})");
  ASSERT_FALSE(result);
  // Compares the error's structure as well, so the field names and causes are checked apart from
  // how they print.
  EXPECT_EQ(result.error(),
            field_errors({{"offset", read_error::OutOfRange{}}, {"size", read_error::MissingMember{}}}));
}

TEST(JsonReadTest, OptionalMembersMustBePresent) {
  // An explicit null gives an empty optional, whereas leaving the member out is an error, as the
  // third case shows.
  EXPECT_EQ(read_ok<Tensor>(R"({"name": "t", "scale": null, "buffer": []})"), (Tensor{"t", std::nullopt, {}}));
  EXPECT_EQ(read_ok<Tensor>(R"({"name": "t", "scale": 3, "buffer": [1]})"), (Tensor{"t", 3, {1}}));
  EXPECT_EQ(read_failure<Tensor>(R"({"name": "t", "buffer": []})"), "field errors (scale: missing field)");
  // A value that is present is read as the content type, and its own error is passed up.
  EXPECT_EQ(read_failure<Tensor>(R"({"name": "t", "scale": -3, "buffer": []})"),
            "field errors (scale: value is out of bounds)");
}

TEST(JsonReadTest, MultiShapeAxesReadWithNestedErrors) {
  const MultiShapeAxis axis = read_ok<MultiShapeAxis>(
      R"({"Axis": {"kind": "Orig", "axis": {"tag": "Broadcast", "offset": 0, "size": 4}, "aliases": []}})");
  EXPECT_EQ(axis, MultiShapeAxis(Axis{Orig{}, OffsetAxis{"Broadcast", 0, 4}, {}}));

  // The first case fails in four places at two levels and reports all of them. A string can name
  // only a variant without content, hence the error for "Pack". A known name must be a string or
  // an object's member; null and arrays are refused before any name is looked up.
  const struct {
    std::string_view text;
    std::string_view failure;
  } cases[] = {
      {R"({"Axis": {"kind": "PackAlias", "axis": {"tag": "None", "offset": -1}}})",
       "field errors (kind: missing enum variant content, axis: field errors (offset: value is out of bounds, "
       "size: missing field), aliases: missing field)"},
      // The first declared variant present decides; the valid "Pack" is never looked at.
      {R"({"Pack": {"sub_shape": {"lpad": 0, "axes": [], "rpad": 0}, "aliases": []}, "Axis": 5})",
       "invalid value (object expected)"},
      {R"("Pack")", "missing enum variant content"},
      {R"("Chip")", "unknown enum variant"},
      {R"({"Chip": {}})", "unknown enum variant"},
      {R"({})", "unknown enum variant"},
      {R"(null)", "invalid value (enum variant expected)"},
      {R"([{"Axis": 1}])", "invalid value (enum variant expected)"},
      {R"({"Axis": {"kind": {"PackAlias": {"packed_stride": 2.5}}, "axis": {"tag": "a", "offset": 0, "size": 1},
           "aliases": [{"Inner": {"inner": "a"}}, "Inner"]}})",
       "field errors (kind: field errors (packed_stride: conversion not supported), aliases: missing enum variant "
       "content)"},
      // An error in the third axis of a sub-shape carries no position.
      {R"({"Pack": {"sub_shape": {"lpad": 1, "rpad": 2, "axes": [
           {"Pack": {"sub_shape": {"lpad": 0, "axes": [], "rpad": 0}, "aliases": []}},
           {"Axis": {"kind": "Tile", "axis": {"tag": "x", "offset": 0, "size": 1}, "aliases": []}},
           {"Axis": {"kind": "Tile", "axis": {"tag": "x", "offset": 0, "size": "1"}, "aliases": []}}]},
         "aliases": [{"Outer": {"inner": 7}}]}})",
       "field errors (sub_shape: field errors (axes: field errors (axis: field errors (size: invalid value (unsigned "
       "integer expected)))), aliases: field errors (inner: invalid value (string expected)))"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure<MultiShapeAxis>(c.text), c.failure) << c.text;

  // The text exercises the recursion: a Pack holds a sub-shape whose single axis is an Axis with
  // aliases of both kinds.
  const MultiShapeAxis pack = read_ok<MultiShapeAxis>(
      R"({"Pack": {"sub_shape": {"lpad": 1, "rpad": 2, "axes": [
          {"Axis": {"kind": {"Tile": null, "Orig": 1}, "axis": {"tag": "y", "offset": 3, "size": 8},
                    "aliases": [{"Inner": {"inner": "a"}}, {"Outer": {"inner": ""}}]}}]},
         "aliases": []}})");
  // Fatal, because std::get below throws if the variant holds the other alternative.
  ASSERT_EQ(pack.index(), 1u);
  const SubShape& sub_shape = *std::get<Pack>(pack).sub_shape.value;
  EXPECT_EQ(sub_shape.lpad, 1u);
  EXPECT_EQ(sub_shape.rpad, 2u);
  // Fatal as well, since axes[0] must exist for the comparison that follows.
  ASSERT_EQ(sub_shape.axes.size(), 1u);
  // Both unit variants are present: the one declared first wins. Aliases keep their order.
  EXPECT_EQ(sub_shape.axes[0],
            MultiShapeAxis(Axis{Orig{}, OffsetAxis{"y", 3, 8}, {Inner{Label{"a"}}, Outer{Label{""}}}}));
}

TEST(JsonReadTest, EnumerationsReadByVariantName) {
  // A variant without fields is recognised by its name alone: whatever value stands beside the
  // name is ignored, and so is an unknown member before it.
  for (const std::string_view text :
       {R"("Tile")", R"({"Tile": null})", R"({"Tile": 3})", R"({"Tile": {"x": 1}})", R"({"x": 1, "Tile": 1})"}) {
    EXPECT_EQ(read_ok<AxisKind>(text), AxisKind(Tile{})) << text;
  }
  // Declaration order beats text order: Tile comes first in the object, but Orig is declared
  // first. The next line shows the same against a variant with valid content.
  EXPECT_EQ(read_ok<AxisKind>(R"({"Tile": [], "Orig": 1})"), AxisKind(Orig{}));
  EXPECT_EQ(read_ok<AxisKind>(R"({"PackAlias": {"packed_stride": 4}, "Orig": null})"), AxisKind(Orig{}));
  EXPECT_EQ(read_ok<AxisKind>(R"({"PackAlias": {"packed_stride": 4}})"), AxisKind(PackAlias{4}));
  // PackAlias has a named field, so its content must be an object; the bare number that Const
  // would take is refused.
  EXPECT_EQ(read_failure<AxisKind>(R"({"PackAlias": 4})"), "invalid value (object expected)");

  EXPECT_EQ(read_ok<AxisClass>(R"("InSlice")"), AxisClass::InSlice);
  EXPECT_EQ(read_ok<AxisClass>(R"({"InSlice": 0})"), AxisClass::InSlice);
  // Access comes first in the text, yet Chip wins by declaration order, as it does for variants.
  EXPECT_EQ(read_ok<AxisClass>(R"({"Access": 0, "Chip": 0})"), AxisClass::Chip);
  EXPECT_EQ(read_failure<AxisClass>(R"("inslice")"), "unknown enum variant");
  EXPECT_EQ(read_failure<AxisClass>(R"({"inslice": 0})"), "unknown enum variant");
  EXPECT_EQ(read_failure<AxisClass>(R"(4)"), "invalid value (enum variant expected)");
}

TEST(JsonReadTest, VariantContentFollowsTheVariantShape) {
  EXPECT_EQ(read_ok<Expr>(R"({"Const": -3})"), Expr(Const{-3}));
  // Elements beyond the declared two are ignored, while an array that is too short fails as a
  // whole.
  EXPECT_EQ(read_ok<Expr>(R"({"Span": [7, "x", "ignored"]})"), Expr(Span{7, "x"}));
  EXPECT_EQ(read_ok<Expr>(R"("Tile")"), Expr(Tile{}));
  // When the length is right, every element is tried and each failure is listed under its index,
  // so [-1, 2] reports both 0 and 1.
  const struct {
    std::string_view text;
    std::string_view failure;
  } cases[] = {
      {R"({"Const": "x"})", "invalid value (integer expected)"},
      {R"("Const")", "missing enum variant content"},
      {R"({"Span": {"start": 1}})", "invalid value (array expected)"},
      {R"({"Span": [1]})", "invalid value (array of length 2 expected)"},
      {R"({"Span": [-1, 2]})", "field errors (0: value is out of bounds, 1: invalid value (string expected))"},
      {R"({"Span": [1, 2]})", "field errors (1: invalid value (string expected))"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure<Expr>(c.text), c.failure) << c.text;
  const Result<Expr, ReadError> result = read_text<Expr>(R"({"Span": [1.5, "a"]})");
  ASSERT_FALSE(result);
  // Only the failing index 0 is listed; the string at index 1 read well and leaves no entry.
  EXPECT_EQ(result.error(), ReadError(read_error::PositionErrors{{{0, read_error::NoConversion{}}}}));
}

TEST(JsonReadTest, WrappersAreTheWrappedValue) {
  // Outside a variant, too, a tuple record with one field reads as the bare value, so "[5]" is
  // refused below.
  EXPECT_EQ(read_ok<TensorIndex>("5"), TensorIndex{5});
  EXPECT_EQ(read_failure<TensorIndex>("-5"), "value is out of bounds");
  EXPECT_EQ(read_failure<TensorIndex>("[5]"), "invalid value (unsigned integer expected)");
}

TEST(JsonReadTest, ListsStopAtTheFirstFailingElement) {
  // 300 and 70000 do not fit a byte, so this list cannot come from a compact byte array.
  EXPECT_EQ(read_ok<std::vector<std::uint32_t>>("[1, 300, 70000]"), (std::vector<std::uint32_t>{1, 300, 70000}));
  EXPECT_EQ(read_ok<std::vector<std::uint16_t>>("[1, 2]"), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(read_ok<std::vector<std::int8_t>>("[]"), std::vector<std::int8_t>{});
  // The string at index 1 ends the read: the -1 after it is never reported, and the error carries
  // no index.
  EXPECT_EQ(read_failure<std::vector<std::uint32_t>>(R"([1, "x", -1])"), "invalid value (unsigned integer expected)");
  EXPECT_EQ(read_failure<std::vector<std::int8_t>>("[1, 200]"), "value is out of bounds");
  EXPECT_EQ(read_failure<std::vector<std::uint32_t>>("{}"), "invalid value (array expected)");
  EXPECT_EQ(read_failure<std::vector<OffsetAxis>>(R"([{"tag": "a", "offset": 0, "size": 0}, {"tag": "b"}])"),
            "field errors (offset: missing field, size: missing field)");
  // A list whose storage is advised for huge pages (several MB of records) reads whole.
  std::string many = "[";
  // With a 32-byte std::string a record takes 48 bytes, so this count gives about 4.8 million
  // bytes of list storage.
  constexpr std::uint64_t kMany = 100000;
  for (std::uint64_t k = 0; k < kMany; ++k)
    many += fmt::format(R"({}{{"tag": "a", "offset": 0, "size": {}}})", k == 0 ? "" : ",", k);
  const std::vector<OffsetAxis> read_many = read_ok<std::vector<OffsetAxis>>(many + "]");
  ASSERT_EQ(read_many.size(), kMany);
  // Guards the test's purpose: if the records shrink or the threshold grows, this fails instead of
  // letting the list fall below the huge-page size unnoticed.
  ASSERT_GE(kMany * sizeof(OffsetAxis), base::json::detail::kHugePageListBytes);
  // Each record's size field equals its index, so the last and the middle element show whether the
  // order survived.
  EXPECT_EQ(read_many[kMany - 1], (OffsetAxis{"a", 0, kMany - 1}));
  EXPECT_EQ(read_many[kMany / 2], (OffsetAxis{"a", 0, kMany / 2}));

  // Byte lists take a compact array whole, and read a general one element by element.
  EXPECT_EQ(read_ok<std::vector<std::uint8_t>>("[0, 255, 17]"), (std::vector<std::uint8_t>{0, 255, 17}));
  // Five elements exceed the inline room of four, so the bytes must also arrive when the vector
  // moves to the heap.
  EXPECT_EQ((read_ok<boost::container::small_vector<std::uint8_t, 4>>("[1, 2, 3, 4, 5]")),
            (boost::container::small_vector<std::uint8_t, 4>{1, 2, 3, 4, 5}));
  // One element that is not a byte sends the array down the general path, where it fails with the
  // usual number error.
  EXPECT_EQ(read_failure<std::vector<std::uint8_t>>("[1, 256]"), "value is out of bounds");
  EXPECT_EQ(read_failure<std::vector<std::uint8_t>>("[1, 2.0]"), "conversion not supported");
  EXPECT_EQ(read_failure<std::vector<std::uint8_t>>("[1, null]"), "invalid value (unsigned integer expected)");
}

TEST(JsonReadTest, FixedTuplesNeedAtLeastTheirLength) {
  // Elements past the needed length are ignored whatever their type, here an empty object.
  EXPECT_EQ((read_ok<std::pair<std::uint32_t, std::string>>(R"([1, "a", {}])")),
            (std::pair<std::uint32_t, std::string>(1, "a")));
  EXPECT_EQ((read_ok<std::tuple<bool, std::int8_t, double>>("[true, -1, 2]")),
            (std::tuple<bool, std::int8_t, double>{true, -1, 2.0}));
  EXPECT_EQ((read_ok<std::array<std::uint8_t, 3>>("[1, 2, 3, 4]")), (std::array<std::uint8_t, 3>{1, 2, 3}));
  // A wrong length and a value that is no array give the same message. Unlike Span's content,
  // plain tuples stop at the first failure and give no index: in the last case the 2 is reported
  // and the "x" after it is not.
  const struct {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view failure;
  } cases[] = {
      {read_failure<std::pair<std::uint32_t, std::uint32_t>>, "[1]", "invalid value (an array of length 2 expected)"},
      {read_failure<std::pair<std::uint32_t, std::uint32_t>>, "{}", "invalid value (an array of length 2 expected)"},
      {read_failure<std::tuple<bool, bool, bool>>, "[true]", "invalid value (an array of length 3 expected)"},
      {read_failure<std::array<std::uint64_t, 8>>, "[1, 2]", "invalid value (an array of length 8 expected)"},
      {read_failure<std::array<std::uint8_t, 32>>, "7", "invalid value (an array of length 32 expected)"},
      {read_failure<std::tuple<std::uint8_t, std::string, bool>>, R"([1, 2, "x"])", "invalid value (string expected)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.failure) << c.text;
}

// The ordering of a map whose stored keys also name 0 by "-0".
struct NegativeZeroOrder : std::less<std::uint32_t> {
  // Only the type carries this flag; the comparison itself is inherited from std::less and stays
  // the usual numeric order.
  static constexpr bool kReadsNegativeZeroKey = true;
};

TEST(JsonReadTest, IntegerKeyedMapsReadTheKeyText) {
  using Map = std::map<std::uint32_t, std::string>;
  // "+7" and "007" both mean the key 7, and the later member replaces the earlier one, so "c"
  // remains.
  EXPECT_EQ(read_ok<Map>(R"({"+7": "a", "3": "b", "007": "c"})"), (Map{{3, "b"}, {7, "c"}}));
  EXPECT_EQ(read_ok<Map>(R"({"4294967295": "max", "+0": "zero", "0000": "also zero"})"),
            (Map{{0, "also zero"}, {4294967295u, "max"}}));
  EXPECT_EQ(read_ok<Map>("{}"), Map{});
  // A signed text is no key, a negative zero neither; a map whose ordering declares so takes
  // "-0" (and "-" with more zeros) as the key 0, and still no other signed text.
  using NegativeZeroMap = std::map<std::uint32_t, std::string, NegativeZeroOrder>;
  // "-0" and "-000" are the same key as well, and again the later value is kept.
  EXPECT_EQ(read_ok<NegativeZeroMap>(R"({"-0": "a", "2": "b", "-000": "c"})"), (NegativeZeroMap{{0, "c"}, {2, "b"}}));
  for (const std::string_view key :
       {"-0",  "-000", "-1", "-", "--0", "-01", "-+0", "+-0", "- 0",        "1.5",
        "1e2", "x",    "",   "+", "++1", " 1",  "1 ",  "0x1", "4294967296", "99999999999999999999999"}) {
    // The valid key "1" comes first, so the error can only come from the key under test.
    const std::string text = fmt::format(R"({{"1": "a", "{}": "b"}})", key);
    const Result<Map, ReadError> result = read_text<Map>(text);
    ASSERT_FALSE(result) << key;
    EXPECT_EQ(result.error(), wrong("key")) << key;
    // These two are good keys for the other map and were read above; the remaining texts must fail
    // in both.
    if (key == "-0" || key == "-000") continue;
    const Result<NegativeZeroMap, ReadError> table = read_text<NegativeZeroMap>(text);
    ASSERT_FALSE(table) << key;
    EXPECT_EQ(table.error(), wrong("key")) << key;
  }
  EXPECT_EQ(read_failure<Map>(R"([])"), "invalid value (map expected)");
  // Members are read in order and the first failure ends the read, so the bad value under "1"
  // hides the bad key after it.
  EXPECT_EQ(read_failure<Map>(R"({"1": 1, "x": "a"})"), "invalid value (string expected)");
  // A key is read before its value: "x" is reported although 1 is no string either.
  EXPECT_EQ(read_failure<Map>(R"({"x": 1, "1": 1})"), "invalid value (key expected)");
  // A key too large for its type gives the general key error, not the out-of-bounds error that a
  // value would get.
  EXPECT_EQ((read_failure<std::map<std::uint8_t, bool>>(R"({"256": true})")), "invalid value (key expected)");

  using IndexMap = std::unordered_map<std::uint64_t, OffsetAxis>;
  // The value's error is passed up without naming the key "2".
  EXPECT_EQ(read_failure<IndexMap>(R"({"2": {"tag": "a"}})"),
            "field errors (offset: missing field, size: missing field)");
  using Tensors = std::map<TensorIndex, std::int16_t>;
  // A wrapped integer works as a key in the same way. The map orders the keys by number, so 2
  // comes before the largest 64-bit value.
  EXPECT_EQ(read_ok<Tensors>(R"({"18446744073709551615": -1, "2": 2})"),
            (Tensors{{TensorIndex{2}, 2}, {TensorIndex{18446744073709551615u}, -1}}));
  // One more than the largest 64-bit value, so it is no key.
  EXPECT_EQ(read_failure<Tensors>(R"({"18446744073709551616": -1})"), "invalid value (key expected)");
}

TEST(JsonReadTest, FieldRulesAndOwnChecks) {
  EXPECT_EQ(read_ok<Register>(R"({"name": "r", "address": "0x1f"})"), (Register{"r", Hex{31}, 32}));
  EXPECT_EQ(read_ok<Register>(R"({"name": "r", "address": "0x0", "width": 8})"), (Register{"r", Hex{0}, 8}));
  // The text form accepts nothing but a string, so the record form of Hex is refused here. Having
  // a default does not excuse a width that is present but wrong.
  EXPECT_EQ(read_failure<Register>(R"({"name": "r", "address": {"value": 1}, "width": -1})"),
            "field errors (address: invalid value (string expected), width: value is out of bounds)");
  // The string that from_text returns becomes the field's error message word for word.
  EXPECT_EQ(read_failure<Register>(R"({"name": "r", "address": "1f"})"), "field errors (address: not hexadecimal: 1f)");
  // Only "width" has a default; reading "address" as text does not make it optional.
  EXPECT_EQ(read_failure<Register>(R"({"name": "r"})"), "field errors (address: missing field)");
  // The text form is a rule of the field, not of the type.
  EXPECT_EQ(read_ok<Hex>(R"({"value": 5})"), Hex{5});

  EXPECT_EQ(read_ok<Counts>(R"({"first": {"count": 2}, "second": {"count": 0}})"), (Counts{{2}, {0}}));
  EXPECT_EQ(read_failure<EvenCount>(R"({"count": 3})"), "count must be even");
  // The message from a type's own check is listed under the field that holds it, next to ordinary
  // field errors.
  EXPECT_EQ(read_failure<Counts>(R"({"first": {"count": 3}, "second": {}})"),
            "field errors (first: count must be even, second: field errors (count: missing field))");

  // Each OddCount here passes its check in a different holder: a field, two list elements, an
  // optional and a variant.
  EXPECT_EQ(read_ok<OddCounts>(R"({"first": {"count": 1}, "more": [{"count": 3}, {"count": 5}], "last": {"count": 7},
                                  "choice": {"OddCount": {"count": 9}}})"),
            (OddCounts{{1}, {{3}, {5}}, OddCount{7}, OddCount{9}}));
  // The same holders with even counts: each one must run the check and pass its message up. The
  // list adds no index for its second element.
  EXPECT_EQ(read_failure<OddCounts>(R"({"first": {"count": 2}, "more": [{"count": 3}, {"count": 4}],
                                       "last": {"count": 6}, "choice": {"OddCount": {"count": 8}}})"),
            "field errors (first: count must be odd, more: count must be odd, last: count must be odd, "
            "choice: count must be odd)");
  // The -1 fails as a field, so the odd check is not reached. The empty list, the null and the
  // Tile hold no OddCount and add no errors.
  EXPECT_EQ(read_failure<OddCounts>(R"({"first": {"count": -1}, "more": [], "last": null, "choice": "Tile"})"),
            "field errors (first: field errors (count: value is out of bounds))");
  EXPECT_EQ(read_failure<OddCount>(R"({"count": 2})"), "count must be odd");
  EXPECT_EQ(read_ok<WrappedOddChoice>(R"({"WrappedOdd": {"count": 3}})"), WrappedOddChoice(WrappedOdd{{3}}));
  // Neither the variant nor the wrapper adds a level to the message of the inner check.
  EXPECT_EQ(read_failure<WrappedOddChoice>(R"({"WrappedOdd": {"count": 4}})"), "count must be odd");
  EXPECT_EQ(read_failure<WrappedOddChoice>(R"({"WrappedOdd": {}})"), "field errors (count: missing field)");
}

}  // namespace
}  // namespace base::json
