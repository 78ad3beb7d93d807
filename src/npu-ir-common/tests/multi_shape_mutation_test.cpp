// Hostile multi-shape documents: a valid shape in its stored form is damaged token by token
// (numbers set to edge values, names swapped, objects copied and dropped, bytes changed) and
// every damaged text goes through the reader and, when it reads, through the conversions,
// the stream packing onto itself and the class queries. Each gives a value or an error: never a fatal stop, a crash or
// a hang (this runs under the sanitizers).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/panic.h"
#include "base/testing/read_json_text.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/shape.h"

namespace npu_ir_common {
namespace {

// The kind goes in as raw JSON, so callers pass either a quoted name or a whole object. Doubled
// braces are literal ones for fmt. Every axis built here carries the Outer alias o.
std::string plain_json(std::string_view label, uint64_t stride, uint64_t offset, uint64_t size, std::string_view kind) {
  return fmt::format(R"({{"Axis": {{"kind": {}, "axis": {{"tag": {{"LabelStride": {{"label": {{"inner": "{}"}},
      "stride": {}}}}}, "offset": {}, "size": {}}}, "aliases": [{{"Outer": {{"inner": "o"}}}}]}}}})",
                     kind, label, stride, offset, size);
}

// The axes arrive as JSON text already joined by commas.
std::string pack(uint64_t lpad, std::string_view axes, uint64_t rpad) {
  return fmt::format(R"({{"Pack": {{"sub_shape": {{"lpad": {}, "axes": [{}], "rpad": {}}}, "aliases": []}}}})", lpad,
                     axes, rpad);
}

// Every axis variant, a pack alias filed in the packing table, padding and several classes.
std::string seed_document() {
  // Two windows over the same tag: 3 positions at stride 1 and 2 at stride 3 cover 0 to 5 without
  // a gap or an overlap.
  const std::string unslide =
      fmt::format(R"({{"UnSlide": {{"windows": {{"axes": [{}, {}], "window_strides": [1, 3]}}, "aliases": []}}}})",
                  plain_json("u", 1, 0, 3, R"("Orig")"), plain_json("u", 1, 0, 2, R"("Orig")"));
  // This literal does not pass through fmt as a format string, so its braces are single.
  const std::string sym =
      R"({"SymAxis": {"kind": "Orig", "axis": {"tag": {"LabelStride": {"label": {"inner": "n"}, "stride": 1}},
      "offset": {"Const": 0}, "size": {"Const": 4}}, "aliases": []}})";
  const std::string shape =
      fmt::format(R"([["Chip", [{}]], ["Partitioning", [{}]], ["InSlice", [{}, {}, {}, {}]], ["Access", [{}, {}]]])",
                  plain_json("c", 1, 0, 2, R"("Orig")"), plain_json("p", 1, 0, 4, R"("Orig")"),
                  plain_json("h", 1, 1, 3, R"("Orig")"),
                  pack(1, plain_json("w", 1, 0, 5, R"("Orig")") + ", " + plain_json("x", 1, 0, 2, R"("Orig")"), 2),
                  plain_json("g", 4, 0, 2, R"({"PackAlias": {"packed_stride": 1}})"),
                  plain_json("#", 1, 0, 3, R"("Tile")"), unslide, sym);
  // The key g with stride 1 has to match the PackAlias axis above, whose packed_stride is 1. The
  // group holds 2 * 4 = 8 positions, which that axis covers with 2 steps of 4.
  const std::string packing = fmt::format(
      R"({{"map": [{{"key": {{"LabelStride": {{"label": {{"inner": "g"}}, "stride": 1}}}}, "value": {}}}]}})",
      pack(0, plain_json("a", 1, 0, 2, R"("Orig")") + ", " + plain_json("b", 1, 0, 4, R"("Orig")"), 0));
  return fmt::format(R"({{"shape": {}, "packing": {}, "tail_alignment": 8, "calculation_buffer_config": "NoConfig"}})",
                     shape, packing);
}

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : random_(seed) {}

  // Applies one to four damages, each to the result of the one before. Later damages can therefore
  // meet text that is already broken, and the helpers must cope with missing tokens and unbalanced
  // braces.
  std::string mutate(std::string text) {
    const std::size_t count = 1 + below(4);
    for (std::size_t i = 0; i < count; ++i) mutate_once(text);
    return text;
  }

 private:
  // Small values, the values around 2^32, 2^63 and 2^64 - 1 where 64-bit arithmetic overflows or
  // changes sign, and forms that are not plain unsigned integers.
  static constexpr std::string_view kNumbers[] = {"0",
                                                  "1",
                                                  "2",
                                                  "3",
                                                  "7",
                                                  "8",
                                                  "64",
                                                  "4294967296",
                                                  "9223372036854775807",
                                                  "9223372036854775808",
                                                  "18446744073709551615",
                                                  "-1",
                                                  "1e3",
                                                  "0.5"};
  // Mostly names the format itself uses, so a swap often yields well-formed JSON with a variant in
  // the wrong place, which gets further into the reader than random letters would.
  static constexpr std::string_view kNames[] = {
      "Chip",    "Cluster", "Split", "Partitioning", "InSlice",   "TrfMacRows",       "Access", "Axis", "Pack",
      "UnSlide", "SymAxis", "Orig",  "Tile",         "PackAlias", "LabelStride",      "Label",  "None", "Broadcast",
      "Dummy",   "Outer",   "Inner", "dummy",        "#",         "TileAsStrideZero", ""};

  // A plain remainder keeps the sequence the same across standard libraries, which a distribution
  // object would not promise. A bound of 0 gives 0 instead of dividing by it, but 0 is then no
  // valid index, so callers test for emptiness first.
  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : random_() % bound; }

  // Spans [begin, end) of the tokens that satisfy the predicate.
  template <class Pred>
  std::vector<std::pair<std::size_t, std::size_t>> spans(const std::string& text, Pred in_token) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t i = 0; i < text.size();) {
      if (!in_token(text[i])) {
        ++i;
        continue;
      }
      // Runs are maximal: neighbouring matching characters form one token, so "[[" is a single
      // span.
      std::size_t j = i;
      while (j < text.size() && in_token(text[j])) ++j;
      found.emplace_back(i, j);
      i = j;
    }
    return found;
  }

  // The span of the object that starts at a random '{', braces balanced.
  std::optional<std::pair<std::size_t, std::size_t>> object(const std::string& text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{') starts.push_back(i);
    }
    if (starts.empty()) return std::nullopt;
    const std::size_t start = starts[below(starts.size())];
    int depth = 0;
    // Braces inside strings count as well. If the damage left the chosen brace without a partner,
    // the depth never returns to 0 and no span is given.
    for (std::size_t i = start; i < text.size(); ++i) {
      depth += text[i] == '{' ? 1 : text[i] == '}' ? -1 : 0;
      if (depth == 0) return std::pair{start, i + 1};
    }
    return std::nullopt;
  }

  void replace_token(std::string& text, bool numbers) {
    // The minus sign belongs to the number, so an earlier -1 is replaced whole, while 0.5 counts
    // as two tokens. Words are letters only: tail_alignment is two words, and a swap can break
    // half a key. The cast is needed because isalpha is undefined for negative char values.
    const auto tokens = numbers ? spans(text, [](char c) { return (c >= '0' && c <= '9') || c == '-'; })
                                : spans(text, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
    if (tokens.empty()) return;
    const auto [begin, end] = tokens[below(tokens.size())];
    const std::string_view with = numbers ? kNumbers[below(std::size(kNumbers))] : kNames[below(std::size(kNames))];
    text.replace(begin, end - begin, with);
  }

  void mutate_once(std::string& text) {
    // Numbers get two of the six outcomes, so about a third of the damages hit sizes, strides,
    // offsets and padding.
    switch (below(6)) {
      case 0:
      case 1: replace_token(text, true); break;
      case 2: replace_token(text, false); break;
      case 3:
        // An object copied after a random '['.
        if (const auto span = object(text)) {
          // Copied out before the insertion shifts the text. The comma after it separates the copy
          // from the element that follows; in an empty list it leaves a trailing comma, one more
          // damage.
          const std::string copy = text.substr(span->first, span->second - span->first);
          const auto opens = spans(text, [](char c) { return c == '['; });
          if (!opens.empty()) text.insert(opens[below(opens.size())].second, copy + ",");
        }
        break;
      case 4:
        // The commas around the object stay behind, so the text often stops being valid JSON.
        if (const auto span = object(text)) text.erase(span->first, span->second - span->first);
        break;
      default:
        // Overwrites one byte with one of the ten characters of the literal; the length stays the
        // same.
        if (!text.empty()) text[below(text.size())] = static_cast<char>(" [],{}:\"0a"[below(10)]);
        break;
    }
  }

  std::mt19937 random_;
};

// What the shape gives through the conversions and class queries; an error is a value too.
void exercise(const MultiShape& shape) {
  (void)MultiShape(shape).to_buffer_shape();
  (void)Shape(shape).to_buffer_shape();
  (void)shape.volume();
  (void)shape.tail_aligned_volume();
  (void)shape.to_shape_with_stride(false);
  (void)shape.to_shape_with_stride(true);
  for (const ClassEntry& entry : shape.shape) {
    (void)shape.divisible_prefix(entry.axis_class, 4);
    (void)shape.class_volume_split(entry.axis_class, 12);
    // Alignment edits the shape, so each class works on its own copy and the loop keeps iterating
    // over the untouched original.
    MultiShape aligned = shape;
    (void)aligned.align_class(entry.axis_class, PowerOfTwoAxesAlignment{}, 8);
  }
}

TEST(MultiShapeMutation, HostileDocumentsGiveValuesOrErrors) {
  // The seed's Chip axis of 2 and Partitioning axis of 4 agree with num_chips and num_slices here.
  // The override is a named object so that it lives through all the rounds.
  npu_config::Config config;
  config.num_chips = 2;
  config.num_clusters = 1;
  config.num_slices = 4;
  const npu_config::testing::ScopedConfigOverride override(config);

  const std::string seed = seed_document();
  // The undamaged document has to read and convert; otherwise the errors of the rounds below would
  // show nothing about the damage.
  const auto original = base::testing::read_json_text<MultiShape>(seed);
  ASSERT_TRUE(original) << fmt::format("{}", original.error());
  EXPECT_TRUE(MultiShape(*original).to_buffer_shape());

  Mutator mutator(20261218);
  std::size_t read = 0;
  std::vector<std::string> stops;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = mutator.mutate(seed);
    // Covers reading as well as the conversions. A refusal by the reader is an expected result and
    // skips the round, while a panic from either step is recorded.
    try {
      const auto shape = base::testing::read_json_text<MultiShape>(text);
      if (!shape) continue;
      ++read;
      exercise(*shape);
    } catch (const base::Panic& panic) {
      // Five texts are enough to reproduce a failure, and even one makes the final check fail.
      if (stops.size() < 5) stops.push_back(fmt::format("{}\n  on {}", panic.what(), text));
    }
  }
  EXPECT_TRUE(stops.empty()) << fmt::format("{}", fmt::join(stops, "\n"));
  // The damage must leave enough documents readable to reach the conversions.
  EXPECT_GT(read, 200u);
}

}  // namespace
}  // namespace npu_ir_common
