// Damaged JSON documents, made by mutating valid ones, go through the parser and the readers:
// each gives a value or an error, never a crash (this runs under the sanitizers). Whether a
// text parses at all is compared with Boost.JSON's parser.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_parse.h"
#include "base/json_read.h"

namespace json_fuzz_fixture {

// Unit, Wrap, Pair and Named give Op one alternative of each shape: no content, one unnamed value,
// two unnamed values and named fields.
struct Unit {};
VL_RECORD(Unit, "Unit")
struct Wrap {
  std::uint16_t value = 0;
};
VL_TUPLE_RECORD(Wrap, "Wrap", value)
struct Pair {
  std::uint8_t first = 0;
  std::string second;
};
VL_TUPLE_RECORD(Pair, "Pair", first, second)
struct Named {
  std::vector<double> a;
  bool b = false;
};
VL_RECORD(Named, "Named", a, b)
using Op = std::variant<Unit, Wrap, Pair, Named>;

struct Tensor {
  std::string name;
  std::optional<float> scale;
  std::vector<std::uint8_t> buffer;
  std::map<std::uint32_t, Op> ops;
  std::pair<std::int64_t, std::uint64_t> shape;
};
VL_RECORD(Tensor, "Tensor", name, scale, buffer, ops, shape)

}  // namespace json_fuzz_fixture

namespace base::json {
namespace {

// The documents are built on the first call and kept for the whole run, so callers may hold the
// reference.
const std::vector<std::string>& seeds() {
  static const std::vector<std::string> documents = [] {
    std::vector<std::string> out = {
        R"({"name": "t0", "scale": null, "buffer": [1, 2, 255, 0], "shape": [-1, 64],
            "ops": {"1": "Unit", "+2": {"Wrap": 5}, "3": {"Pair": [1, "x"]},
                    "004": {"Named": {"a": [1.5, -2, 3e2], "b": true}}}})",
        R"(["a\n\u00e9\ud83d\ude00\/", "\u00c3\u00a9 caf)"
        "\xC3\xA9"
        R"(", {"k": "\"q\"", "": [true, false, null]}])",
        "[0, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808, 1e3, 5.0, -2.5E-3]",
        R"({"a": [[[{"b": [[]]}]]], "c": {}, "a": {"Unit": null}})",
    };
    // Numbering by i % 20 makes m0 to m3 occur twice, so this object has many members and repeated
    // names as well.
    std::string wide = "{";
    for (int i = 0; i < 24; ++i) wide += fmt::format(R"({}"m{}": [{}, "{}"])", i ? ", " : "", i % 20, i, i);
    out.push_back(wide + "}");
    std::string bytes = R"({"name": "b", "scale": 0.5, "ops": {}, "shape": [0, 0], "buffer": [)";
    // 37 is odd, so the numbers pass through all 256 byte values before they repeat; i = 7 gives
    // 259 % 256 = 3.
    for (int i = 0; i < 300; ++i) bytes += fmt::format("{}{}", i ? "," : "", (i * 37) % 256);
    out.push_back(bytes + "]}");
    return out;
  }();
  return documents;
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : random_(seed) {}

  std::string mutate(std::string text) {
    const int count = 1 + below(3);
    for (int i = 0; i < count; ++i) mutate_once(text);
    return text;
  }

 private:
  static constexpr std::string_view kSyntax = "[]{}\",:\\-+.eE0123456789tfnu \n";

  // The bound must not be zero. A plain remainder, unlike a standard distribution, gives the same
  // numbers with every standard library, so a failing round can be repeated.
  int below(std::size_t bound) { return static_cast<int>(random_() % bound); }
  // May return text.size(), which insert, erase, resize and substr accept as the end. Writes
  // through text[at] have to exclude it themselves.
  std::size_t position(const std::string& text) { return text.empty() ? 0 : random_() % (text.size() + 1); }
  char syntax_char() { return kSyntax[below(kSyntax.size())]; }

  void mutate_once(std::string& text) {
    const std::size_t at = position(text);
    switch (below(7)) {
      case 0:
        if (at < text.size()) text[at] = static_cast<char>(random_());
        break;
      case 1:
        if (at < text.size()) text[at] = syntax_char();
        break;
      case 2: text.insert(at, 1, syntax_char()); break;
      case 3: text.erase(at, 1 + below(8)); break;
      case 4: text.resize(at); break;
      case 5: {
        // The slice is copied out before the insertion point is drawn, so inserting into the same
        // string cannot disturb it.
        const std::size_t from = position(text);
        const std::string slice = text.substr(from, 1 + below(40));
        text.insert(position(text), slice);
        break;
      }
      default: {
        // Depths run from 1 to twice the nesting limit plus 40, so documents land on both sides of
        // the limit.
        const std::size_t depth = 1 + below(2 * kMaxNestingDepth + 40);
        const bool objects = below(2) == 0;
        std::string open, close;
        for (std::size_t i = 0; i < depth; ++i) {
          open += objects ? R"({"a":)" : "[";
          close += objects ? "}" : "]";
        }
        // One time in four a closing bracket is dropped, which leaves the nesting unbalanced.
        // Depth is at least 1, so close is never empty here.
        text = open + text + (below(4) == 0 ? close.substr(1) : close);
        break;
      }
    }
  }

  std::mt19937_64 random_;
};

// Visits every value; every member is found under its own name.
std::size_t walk(const Value& value) {
  std::size_t visited = 1;
  if (value.is_array()) {
    const Array array = value.as_array();
    if (const auto bytes = array.bytes()) {
      EXPECT_EQ(bytes->size(), array.size());
    }
    for (const Value element : array) visited += walk(element);
  } else if (value.is_object()) {
    for (const Member& member : value.as_object()) {
      // Compares addresses, not contents: where a name was repeated in the text, find must return
      // the very member being visited.
      EXPECT_EQ(value.as_object().find(member.name), &member.value);
      visited += walk(member.value);
    }
  }
  return visited;
}

// The outcome is left open, since a mutated document may or may not fit T; a failure must only
// come with a printable message.
template <class T>
void read_somehow(const Value& value) {
  const Result<T, ReadError> result = read<T>(value);
  if (!result) {
    EXPECT_FALSE(to_string(result.error()).empty());
  }
}

void check(const std::string& text) {
  const Result<Document, ParseError> ours = parse(text);
  boost::json::parse_options options;
  // Boost.JSON gets four times our depth, so a text we accept is not refused there for its
  // nesting.
  options.max_depth = 4 * kMaxNestingDepth;
  boost::system::error_code theirs;
  boost::json::parse(text, theirs, {}, options);
  if (ours) {
    // Boost.JSON refuses exponents beyond 64 bits that we take as zero or too large.
    EXPECT_TRUE(!theirs || theirs == boost::json::error::exponent_overflow) << theirs.message() << " in " << text;
    EXPECT_GE(walk(ours->root()), 1u);
    read_somehow<json_fuzz_fixture::Tensor>(ours->root());
    read_somehow<json_fuzz_fixture::Op>(ours->root());
    read_somehow<std::vector<std::uint8_t>>(ours->root());
    read_somehow<std::vector<std::optional<std::int32_t>>>(ours->root());
    read_somehow<std::map<std::uint8_t, std::vector<std::string>>>(ours->root());
    read_somehow<std::tuple<double, float, bool>>(ours->root());
  } else {
    const ParseError& error = ours.error();
    // The offset may equal the text size, for an error found at the end of the input.
    EXPECT_LE(error.offset, text.size());
    EXPECT_GE(error.line, 1u);
    EXPECT_GE(error.column, 1u);
    // Boost.JSON takes numbers beyond the double range as infinities.
    if (error.kind != ParseErrorKind::NumberOutOfRange && error.kind != ParseErrorKind::RecursionLimitExceeded) {
      EXPECT_TRUE(theirs) << to_string(error) << " in " << text;
    }
  }
}

TEST(JsonFuzzTest, MutatedDocumentsGiveAValueOrAnError) {
  for (const std::string& seed : seeds()) {
    // A seed that does not parse would leave the mutations starting from damaged text, so the test
    // ends here.
    ASSERT_TRUE(parse(seed)) << seed;
    check(seed);
  }
  Mutator mutator(0x5eed);
  for (int round = 0; round < 20'000; ++round) {
    // Rounds take the seeds in turn: with six seeds, round 8 mutates the third one.
    check(mutator.mutate(seeds()[static_cast<std::size_t>(round) % seeds().size()]));
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace base::json
