/*
 * Checks the exact text that debug formatting gives for records, enums, containers, numbers and
 * strings. The records at the top are described by macros, and the tests render them through fmt
 * specs such as `{:?}` or through `debug_string` and `pretty_debug_string`. Whole strings are
 * compared, so a changed blank or comma fails a test. Two tests drive `DebugWriter` directly over
 * a sink, to see what a refused write does and how a record with undisclosed fields ends.
 */
#include "base/debug.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/testing/panic_message.h"

namespace base::test_records {

struct TensorIndex {
  uint64_t value;
};
// A tuple record renders its values by position: the field name does not appear, so index 7 gives
// `TensorIndex(7)`.
VL_TUPLE_RECORD(TensorIndex, "TensorIndex", value)

struct OperatorIndex {
  uint64_t value;
};
VL_TUPLE_RECORD(OperatorIndex, "OperatorIndex", value)

struct Noop {
  TensorIndex input;
  TensorIndex output;
};
VL_RECORD(Noop, "Noop", input, output)

struct Empty {};
// Without fields only the name is written, with no braces, in the one-line and the pretty layout
// alike.
VL_RECORD(Empty, "Empty")

struct Unit {};
// The rendered name is this string and not the C++ type name: `Unit{}` comes out as `Sub`.
VL_RECORD(Unit, "Sub")

struct Main {
  bool dual_channel;
};
VL_RECORD(Main, "Main", dual_channel)

using ExecutionContext = std::variant<Main, Unit>;

// A variant field renders as the alternative it holds, with no wrapper of its own.
struct Operator {
  std::string name;
  std::variant<Noop, Empty> option;
};
VL_RECORD(Operator, "Operator", name, option)

enum class ReduceKind { Add, Max, Mul };
VL_ENUM(ReduceKind, Add, Max, Mul)

struct Reduce {
  ReduceKind op_kind;
  std::vector<TensorIndex> inputs;
  std::optional<TensorIndex> extra;
};
VL_RECORD(Reduce, "Reduce", op_kind, inputs, extra)

struct QuantizationParameter {
  double min;
  double max;
};
VL_RECORD(QuantizationParameter, "QuantizationParameter", min, max)

struct Floats {
  float half;
  float tiny;
  float three;
  double big;
};
// The values used with this record cover both notations: 0.5 and 3.0 stay decimal, with `.0` kept
// on a whole number, while 1e-5 and 1e16 take an exponent.
VL_RECORD(Floats, "Floats", half, tiny, three, big)

struct Mixed {
  // One field of each kind, so that a single rendering shows which of them a number spec changes.
  TensorIndex index;
  int8_t negative;
  float scale;
  bool flag;
  std::string text;
};
VL_RECORD(Mixed, "Mixed", index, negative, scale, flag, text)

// A described record that is also a range: formatted by its rendering, also where fmt's range
// formatter is seen (base/debug.h includes fmt/ranges.h).
struct Batch {
  std::vector<TensorIndex> items;
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
};
VL_RECORD(Batch, "Batch", items)

}  // namespace base::test_records

// The records' names stay inside this file's namespace: in a unity batch the next file's code
// must not find them.
namespace base::debug_cases {
namespace {

using namespace test_records;

TEST(DebugRendering, OneLineForms) {
  const Operator op{"conv_1", Noop{{0}, {1}}};
  EXPECT_EQ(fmt::format("{:?}", op),
            R"(Operator { name: "conv_1", option: Noop { input: TensorIndex(0), output: TensorIndex(1) } })");
  EXPECT_EQ(fmt::format("{:?}", Empty{}), "Empty");
  EXPECT_EQ(fmt::format("{:#?}", Empty{}), "Empty");
  // A bare variant is passed through `dbg`, as are the plain numbers and vectors further down, so
  // that the debug spec is read by this renderer.
  EXPECT_EQ(fmt::format("{:?}", dbg(ExecutionContext{Unit{}})), "Sub");
  EXPECT_EQ(fmt::format("{:?}", dbg(ExecutionContext{Main{true}})), "Main { dual_channel: true }");
  EXPECT_EQ(fmt::format("{:?}", Reduce{ReduceKind::Max, {}, TensorIndex{7}}),
            "Reduce { op_kind: Max, inputs: [], extra: Some(TensorIndex(7)) }");
  EXPECT_EQ(fmt::format("{:?}", Reduce{ReduceKind::Add, {{1}, {2}}, std::nullopt}),
            "Reduce { op_kind: Add, inputs: [TensorIndex(1), TensorIndex(2)], extra: None }");
  EXPECT_EQ(debug_string(std::vector<QuantizationParameter>{{-1.0, 1.0}}),
            "[QuantizationParameter { min: -1.0, max: 1.0 }]");
  EXPECT_EQ(debug_string(Floats{0.5f, 1e-5f, 3.0f, 1e16}), "Floats { half: 0.5, tiny: 1e-5, three: 3.0, big: 1e16 }");
}

TEST(DebugRendering, ADescribedRangeIsRenderedAsItsRecord) {
  EXPECT_EQ(fmt::format("{:?}", Batch{{{1}, {2}}}), "Batch { items: [TensorIndex(1), TensorIndex(2)] }");
}

TEST(DebugRendering, Collections) {
  // `TensorIndex` has no `operator<`, so the map needs an ordering of its own. A lambda without
  // captures can be default-constructed, which lets its type alone serve as the comparator.
  const std::map<TensorIndex, OperatorIndex, decltype([](auto a, auto b) { return a.value < b.value; })> map{
      {{0}, {2}}, {{1}, {2}}};
  EXPECT_EQ(debug_string(map), "{TensorIndex(0): OperatorIndex(2), TensorIndex(1): OperatorIndex(2)}");
  EXPECT_EQ(debug_string(std::set<int>{}), "{}");
  // An empty container stays on one line even in the pretty layout.
  EXPECT_EQ(pretty_debug_string(std::set<int>{}), "{}");
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
  EXPECT_EQ(pretty_debug_string(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_string(std::set<int>{3, 1}), "{1, 3}");
  EXPECT_EQ(debug_string(std::pair<int, std::string>{1, "a"}), R"((1, "a"))");
  // The trailing comma tells a tuple of one element from a value in parentheses.
  EXPECT_EQ(debug_string(std::tuple<int>{1}), "(1,)");
  EXPECT_EQ(pretty_debug_string(std::tuple<int>{1}), "(\n    1,\n)");
  EXPECT_EQ(debug_string(std::tuple<>{}), "()");
  EXPECT_EQ(debug_string(std::monostate{}), "()");
  EXPECT_EQ(debug_string(Range<uint64_t>{2, 5}), "2..5");
  // `uint8_t` elements are numbers here, not characters.
  EXPECT_EQ(debug_string(std::array<uint8_t, 2>{1, 255}), "[1, 255]");
}

TEST(DebugRendering, PrettyLayoutNestsByFourBlanks) {
  const Operator op{"conv_1", Noop{{0}, {1}}};
  // Each item ends in a comma, the last one too, and a tuple record is broken over lines like a
  // named one. The variant adds no level.
  EXPECT_EQ(fmt::format("{:#?}", op),
            "Operator {\n"
            "    name: \"conv_1\",\n"
            "    option: Noop {\n"
            "        input: TensorIndex(\n"
            "            0,\n"
            "        ),\n"
            "        output: TensorIndex(\n"
            "            1,\n"
            "        ),\n"
            "    },\n"
            "}");
  EXPECT_EQ(pretty_debug_string(std::map<int, std::vector<int>>{{1, {2}}}), "{\n    1: [\n        2,\n    ],\n}");
}

TEST(DebugRendering, HexadecimalReachesIntegersOnly) {
  const Mixed value{{255}, -1, 0.5f, true, "a"};
  // A negative integer shows its two's complement in its own width: the `int8_t` -1 is `ff`, not
  // `ffffffff`.
  EXPECT_EQ(fmt::format("{:x?}", value),
            R"(Mixed { index: TensorIndex(ff), negative: ff, scale: 0.5, flag: true, text: "a" })");
  EXPECT_EQ(fmt::format("{:X?}", TensorIndex{255}), "TensorIndex(FF)");
  // `#` acts twice here: it chooses the pretty layout and adds the `0x` prefix.
  EXPECT_EQ(fmt::format("{:#x?}", TensorIndex{255}), "TensorIndex(\n    0xff,\n)");
}

TEST(DebugRendering, WidthAndPrecisionReachNumbers) {
  // The width goes to the number inside, not to the record: 7 in width 5 gets four blanks within
  // the parentheses.
  EXPECT_EQ(fmt::format("{:5?}", TensorIndex{7}), "TensorIndex(    7)");
  EXPECT_EQ(fmt::format("{:<3?}", dbg(std::vector<int>{1, -2})), "[1  , -2 ]");
  // The sign counts towards the width and stays in front of the zeros.
  EXPECT_EQ(fmt::format("{:05?}", dbg(-42)), "-0042");
  // Five fill characters remain for a centred 42; the odd one goes to the right.
  EXPECT_EQ(fmt::format("{:*^7?}", dbg(42)), "**42***");
  EXPECT_EQ(fmt::format("{:+?}", dbg(3)), "+3");
  // 0.0625 is exact in binary, so three decimals are a tie, which goes to the even digit: 0.062.
  EXPECT_EQ(fmt::format("{:.3?}", QuantizationParameter{-1.0, 0.0625}),
            "QuantizationParameter { min: -1.000, max: 0.062 }");
  EXPECT_EQ(fmt::format("{:08.2?}", dbg(-1.5)), "-0001.50");
  // Text ignores the width: the four characters with quotes stay unpadded in width 5.
  EXPECT_EQ(fmt::format("{:5?}", dbg(std::string("ab"))), R"("ab")");
}

TEST(DebugRendering, TextEscapes) {
  // clang-format off
  const struct {
    // A `std::string`, since one case holds a NUL byte and needs its explicit length of 4; a C
    // string would end there.
    std::string text;
    std::string rendered;
  } cases[] = {
      {"a\"b\nc", R"("a\"b\nc")"},
      {"tab\there\r", R"("tab\there\r")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"back\\slash 'single'", R"("back\\slash 'single'")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xcc\x81" "a\xcc\x81", "\"\\u{301}a\xcc\x81\""},
      {"\xe2\x80\x8b", R"("\u{200b}")"},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      // Combining marks at the start: Arabic fathatan, Devanagari nukta, a kana voicing mark,
      // a variation selector, a supplementary variation selector; inside the text they stay.
      {"\xd9\x8b", R"("\u{64b}")"},
      {"\xe0\xa4\xbc", R"("\u{93c}")"},
      {"\xe3\x82\x99", R"("\u{3099}")"},
      {"\xef\xb8\x8fx\xef\xb8\x8f", "\"\\u{fe0f}x\xef\xb8\x8f\""},
      {"\xf3\xa0\x84\x80", R"("\u{e0100}")"},
      // Separators but the space, format characters, private use: no-break space, ideographic
      // space, a language tag, a soft hyphen, a private-use character.
      {"a\xc2\xa0" "b \xe3\x80\x80", R"("a\u{a0}b \u{3000}")"},
      {"\xf3\xa0\x80\x81\xc2\xad\xee\x80\x80", R"("\u{e0001}\u{ad}\u{e000}")"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.text), c.rendered) << c.rendered;
  // Only the delimiting quote is escaped: a character escapes `'` and leaves `"`, a string the
  // reverse.
  EXPECT_EQ(debug_string('\''), R"('\'')");
  EXPECT_EQ(debug_string('"'), R"('"')");
  EXPECT_EQ(debug_string(U'\n'), R"('\n')");
  // Written raw, a lone combining mark would join the opening quote.
  EXPECT_EQ(debug_string(U'\u0301'), R"('\u{301}')");
  // A plain char is a byte, signed or not: its code is the byte's (a control past 0x7f escaped).
  EXPECT_EQ(debug_string(static_cast<char>(0xE9)), "'\xc3\xa9'");
  EXPECT_EQ(debug_string(static_cast<char>(-1)), "'\xc3\xbf'");
  EXPECT_EQ(debug_string(static_cast<char>(0x85)), R"('\u{85}')");
  // Values that are no characters never come out as invalid UTF-8.
  EXPECT_EQ(debug_string(static_cast<char32_t>(0x110000)), R"('\u{110000}')");
  // A surrogate has no UTF-8 encoding, and 0x110000 is one past the last code point, so both are
  // written as escaped numbers.
  EXPECT_EQ(debug_string(static_cast<char32_t>(0xD800)), R"('\u{d800}')");
}

// A sink that refuses writes after a budget of bytes.
class RefusingSink final : public DebugSink {
 public:
  explicit RefusingSink(size_t budget) : budget_(budget) {}
  bool write(std::string_view text) override {
    // A text that exactly fits is accepted. A longer one is refused whole and leaves the budget as
    // it was, so a shorter text sent afterwards could still get into `written`.
    if (text.size() > budget_) {
      ++refused;
      return false;
    }
    budget_ -= text.size();
    written.append(text);
    return true;
  }
  std::string written;
  int refused = 0;

 private:
  size_t budget_;
};

TEST(DebugRendering, RefusedWriteStopsAtOnce) {
  const Operator op{"conv_1", Noop{{0}, {1}}};
  const std::string full = debug_string(op);
  // The budgets stop the rendering at its start, at two points on the way and just before its end.
  for (size_t budget : {size_t{0}, size_t{5}, size_t{20}, full.size() - 1}) {
    RefusingSink sink(budget);
    DebugSpec spec;
    DebugWriter writer(sink, spec);
    EXPECT_FALSE(render_debug(writer, op));
    // What was accepted must be a plain prefix of the full text, with no later piece added after a
    // gap.
    EXPECT_TRUE(full.starts_with(sink.written));
    EXPECT_EQ(sink.refused, 1) << "nothing is written after the refused write";
  }
  // A budget of exactly the full length must suffice, which pins the other side of the last budget
  // above.
  RefusingSink roomy(full.size());
  DebugSpec spec;
  DebugWriter writer(roomy, spec);
  EXPECT_TRUE(render_debug(writer, op));
  EXPECT_EQ(roomy.written, full);
}

// "{}" asks for the display text. A literal format string that asks it of a type without one
// does not compile (where fmt checks empty specs at compile time); a format string made at run
// time stops with a Panic.
TEST(DebugRendering, DisplayTextOnlyOfTypesThatHaveOne) {
  EXPECT_EQ(testing::panic_message([] { return fmt::format(fmt::runtime("{}"), Empty{}); }),
            "this type has no display text; render it with {:?}");
  EXPECT_EQ(fmt::format(fmt::runtime("{:?}"), Empty{}), "Empty");
  // The compile-time half: having a debug rendering, as `ReduceKind` does, gives no display text,
  // and a `Report` cannot be made from a type without one.
  static_assert(!Displayable<Empty> && !Displayable<ReduceKind> && !std::constructible_from<Report, Empty>);
  static_assert(Displayable<int> && Displayable<Report> && std::constructible_from<Report, Report>);
}

TEST(DebugRendering, NonExhaustiveRecords) {
  std::string out;
  StringSink sink(out);
  for (bool pretty : {false, true}) {
    // The sink is bound to `out` for both rounds, so the first round's text has to go before the
    // second.
    out.clear();
    DebugSpec spec;
    spec.pretty = pretty;
    DebugWriter writer(sink, spec);
    // The closing `..` takes no comma after it, while the field before it keeps its own in both
    // layouts.
    writer.record("Mutex")
        .field("poisoned", [](DebugWriter& w) { return render_debug(w, false); })
        .finish_non_exhaustive();
    EXPECT_EQ(out, pretty ? "Mutex {\n    poisoned: false,\n    ..\n}" : "Mutex { poisoned: false, .. }");
  }
}

}  // namespace
}  // namespace base::debug_cases
