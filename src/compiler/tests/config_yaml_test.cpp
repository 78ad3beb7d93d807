// The compiler configuration written for a compile request: scalars that read back as they
// were, shared values once, values that contain themselves and nesting too deep refused with
// the key path.
#include "compiler/config_yaml.h"

#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace compiler {
namespace {

std::string refusal(const YAML::Node& config) {
  base::Result<std::string, std::string> text = config_yaml_text(config);
  return text ? "<written>" : text.error();
}

TEST(ConfigYaml, AValueThatContainsItselfIsRefusedWithItsKeyPath) {
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"&top {a: 1, self: *top}", "the configuration contains itself at self"},
      {"{a: &inner {b: [1, *inner]}}", "the configuration contains itself at a.b[1]"},
      {"[0, &list [1, [2, *list]]]", "the configuration contains itself at [1][1][1]"},
      {"{a: &shared [1], b: *shared, c: [*shared, *shared]}", "<written>"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(YAML::Load(c.text)), c.expected) << c.text;
}

// The scalars of a value, keys among them, in order, with null as "<null>".
std::vector<std::string> scalars(const YAML::Node& node) {
  std::vector<std::string> out;
  const auto collect = [&](const auto& self, const YAML::Node& at) -> void {
    if (at.IsMap()) {
      for (const auto& entry : at) {
        self(self, entry.first);
        self(self, entry.second);
      }
    } else if (at.IsSequence()) {
      for (const YAML::Node& element : at) self(self, element);
    } else {
      out.push_back(at.IsNull() ? "<null>" : at.Scalar());
    }
  };
  collect(collect, node);
  return out;
}

// Strings that were quoted where they were read keep quotes where they would read back as
// another kind of scalar, and texts with line breaks become literal blocks that keep their
// final line breaks: each scalar reads back as the text it was.
TEST(ConfigYaml, ScalarsReadBackAsTheyWere) {
  const struct {
    const char* read;
    const char* written;
  } cases[] = {
      {"a: '12'", "a: '12'"},
      {"a: \"null\"", "a: 'null'"},
      {"a: ['true', '~', '', 'yes', '-.inf', '0x1F', '1_000', '1:20', '2001-12-14', '1e3', '<<']",
       "a:\n  - 'true'\n  - '~'\n  - ''\n  - 'yes'\n  - '-.inf'\n  - '0x1F'\n  - '1_000'\n  - '1:20'\n"
       "  - '2001-12-14'\n  - '1e3'\n  - '<<'"},
      // YAML 1.1 reads a fraction that starts with "_" as a number.
      {"a: ['1._', '1:30._', '-0.__e+3']", "a:\n  - '1._'\n  - '1:30._'\n  - '-0.__e+3'"},
      {"a: [12, true, ~, .inf, 'plain', '1e', '0x']",
       "a:\n  - 12\n  - true\n  - null\n  - .inf\n  - plain\n  - 1e\n  - 0x"},
      {"'1': x", "'1': x"},
      {"a: \"x\\ny\"", "a: |-\n  x\n  y"},
      {"a: \"x\\ny\\n\"", "a: |\n  x\n  y"},
      {"a: \"x\\n\\n\"", "a: |+\n  x\n"},
      {"a: \"\\n\"", "a: |+\n"},
      {"a: \"\\n\\tx \\n  y\"", "a: |-\n\n  \tx \n    y"},
      {"a: [{b: \"x\\ny\"}, z]", "a:\n  - b: |-\n      x\n      y\n  - z"},
      {"a: !tagged \"x\\ny\"", "a: !<!tagged> |-\n  x\n  y"},
      // A key, a first line that starts with a blank, a carriage return: double quotes.
      {"\"x\\ny\": 1", "\"x\\ny\": 1"},
      {"a: \" x\\ny\"", "a: \" x\\ny\""},
      {"a: \"x\\ry\\n\"", "a: \"x\\ry\\n\""},
      // Characters that YAML 1.1 reads as line breaks (the next-line character, the line and
      // paragraph separators) and characters that are not printable: double quotes, escaped.
      {R"(a: ["x\Ny", "\L", "p\P\n", "\x7f", "\uFFFE\uffff", "\u0080\"\\", '\x7F', "\x7F\ny"])",
       R"(a:
  - "x\x85y"
  - "\u2028"
  - "p\u2029\n"
  - "\x7f"
  - "\ufffe\uffff"
  - "\x80\"\\"
  - \x7F
  - "\x7f\ny")"},
      {"\"k\\x7f\": \"\\L\"", R"("k\x7f": "\u2028")"},
      {R"("k\r": "x\ry")", R"("k\r": "x\ry")"},
      // A text that would begin a line as a document marker: single quotes, read plain or not.
      {"'--- x': 1\n'... y': 2", "'--- x': 1\n'... y': 2"},
      {R"(a: ['---', '...', '---x', '--- ', "...\tz"])",
       "a:\n  - '---'\n  - '...'\n  - ---x\n  - '--- '\n  - '...\tz'"},
      {" ---\n  b'", "'--- b'''"},
      // A text read plain that would read as another kind and that cannot be written plain.
      {"0000-0-0 ::", "'0000-0-0 :': null"},
      // A string with a line break and a tag or an anchor, as an element of a sequence or as
      // the value of a long key: double quotes (yaml-cpp reads no literal block there).
      {"[!r \"x\\n\", &v \"x\\ny\", *v]", "- !<!r> \"x\\n\"\n- &1 \"x\\ny\"\n- *1"},
      {"? [k]\n: !r \"x\\ny\"", "? - k\n: !<!r> \"x\\ny\""},
  };
  for (const auto& c : cases) {
    const YAML::Node config = load_config_text(c.read);
    const base::Result<std::string, std::string> text = config_yaml_text(config);
    ASSERT_TRUE(text) << c.read;
    EXPECT_EQ(*text, std::string(c.written) + "\n") << c.read;
    EXPECT_EQ(scalars(YAML::Load(*text)), scalars(config)) << c.read;
  }
}

// The escapes of a non-breaking space and of the next-line character read as those characters
// wherever they stand (keys, shared values, a value inside itself); elsewhere a backslash is
// text, and every other escape reads as yaml-cpp reads it.
TEST(ConfigYaml, EscapesReadAsTheirCharacters) {
  const struct {
    const char* text;
    const char* scalar;  // the scalar of the first value, or of the first key with "key"
  } cases[] = {
      {R"(k: "\_")", "\xC2\xA0"},
      {R"(k: "a\_b\Nc")",
       "a\xC2\xA0"
       "b\xC2\x85"
       "c"},
      {R"(k: "\xe9\_\u00a0\N\L")", "\xC3\xA9\xC2\xA0\xC2\xA0\xC2\x85\xE2\x80\xA8"},
      {"k: \"\xC3\xA0\\_\xE2\x80\xA6\"", "\xC3\xA0\xC2\xA0\xE2\x80\xA6"},
      {R"(k: '\_')", "\\_"},
      {R"(k: \N)", "\\N"},
      {R"("\_": 1)", "key"},
      {R"(k: &s "\N"
l: *s)",
       "\xC2\x85"},
      {R"(k: &top ["\_", *top])", "\xC2\xA0"},
  };
  for (const auto& c : cases) {
    const YAML::Node config = load_config_text(c.text);
    const YAML::Node first = config.IsMap() ? config.begin()->second : config;
    if (std::string_view(c.scalar) == "key") {
      EXPECT_EQ(config.begin()->first.Scalar(), "\xC2\xA0") << c.text;
      continue;
    }
    EXPECT_EQ(first.IsSequence() ? first[0].Scalar() : first.Scalar(), c.scalar) << c.text;
    if (config["l"]) EXPECT_EQ(config["l"].Scalar(), c.scalar) << c.text;
  }
}

// Single-quoted scalars over several lines, as the YAML dumper writes texts with line feeds,
// fold as YAML folds them: yaml-cpp itself loses a line feed where they end in empty lines.
TEST(ConfigYaml, SingleQuotedLinesFold) {
  const struct {
    const char* text;
    const char* scalar;  // of the value under "k", or of the only key
  } cases[] = {
      {"k: ' 1.\n\n\n  '\n", " 1.\n\n"},
      {"k: '\n\n  '\n", "\n"},
      {"k: '\n\n\n  '\n", "\n\n"},
      {"k: 'x\n\n\n  y'\n", "x\n\ny"},
      {"k: 'a \n \t b\n  '\n", "a b "},
      {"k: 'it''s\n\n\n  '\n", "it's\n\n"},
      {"k: {a: 'z\r\n\r\n\r\n   '}\n", "z\n\n"},
      {"\xEF\xBB\xBFk: ['\xC3\xA9\n\n\n  ', 'b']\n", "\xC3\xA9\n\n"},
      {"? 'm\n\n\n  '\n: 3\n", "m\n\n"},
      {"k: \"q\\n\\n\"\n", "q\n\n"},
  };
  for (const auto& c : cases) {
    const YAML::Node config = load_config_text(c.text);
    YAML::Node value = config["k"] ? config["k"] : config.begin()->first;
    if (value.IsMap()) value = value["a"];
    if (value.IsSequence()) value = value[0];
    EXPECT_EQ(value.Scalar(), c.scalar) << c.text;
  }
}

TEST(ConfigYaml, NestingIsBounded) {
  const auto nested = [](std::size_t depth) {
    std::string text = "{a: ";
    for (std::size_t i = 1; i < depth; ++i) text += "[";
    text += "x";
    for (std::size_t i = 1; i < depth; ++i) text += "]";
    return YAML::Load(text + "}");
  };
  EXPECT_EQ(refusal(nested(kMaxConfigDepth)), "<written>");
  std::string path = "a";
  for (std::size_t i = 1; i < kMaxConfigDepth; ++i) path += "[0]";
  EXPECT_EQ(refusal(nested(kMaxConfigDepth + 1)),
            fmt::format("the configuration nests deeper than {} levels at {}", kMaxConfigDepth, path));
}

// Forty levels of a list holding the level below twice: written once per level, not once
// per path, and read back as the same nesting.
TEST(ConfigYaml, SharedValuesAreWrittenOnce) {
  YAML::Node level = YAML::Load("leaf");
  for (int i = 0; i < 40; ++i) {
    YAML::Node pair(YAML::NodeType::Sequence);
    pair.push_back(level);
    pair.push_back(level);
    level.reset(pair);  // assigning would make the node below the pair itself
  }
  YAML::Node config(YAML::NodeType::Map);
  config["a"] = level;
  base::Result<std::string, std::string> text = config_yaml_text(config);
  ASSERT_TRUE(text) << text.error();
  EXPECT_LT(text->size(), 4096u);
  YAML::Node read = YAML::Load(*text)["a"];
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(read.IsSequence() && read.size() == 2) << i;
    read = read[i % 2];
  }
  EXPECT_EQ(read.as<std::string>(), "leaf");
}

// A key that is a collection with an anchor or a tag is written with its "?": without it the
// text reads as another value (the key's collection at the top, or no mapping at all).
TEST(ConfigYaml, CollectionKeysWithAnAnchorOrATagReadBack) {
  const struct {
    const char* read;
    const char* written;
  } cases[] = {
      {"? &v [1, 2]\n: x\nl: *v", "? &1\n  - 1\n  - 2\n: x\nl: *1"},
      {"? &v []\n: 1\nz: *v", "? &1\n  []\n: 1\nz: *1"},
      {"? !t [1]\n: 2", "? !<!t>\n  - 1\n: 2"},
      // yaml-cpp writes the keys of a mapping inside a long key as long keys too.
      {"k:\n  ? &v {a: 1, b: 2}\n  : 1\n  m: *v", "k:\n  ? &1\n    ? a\n    : 1\n    ? b\n    : 2\n  : 1\n  m: *1"},
  };
  for (const auto& c : cases) {
    const YAML::Node config = load_config_text(c.read);
    const base::Result<std::string, std::string> text = config_yaml_text(config);
    ASSERT_TRUE(text) << c.read;
    EXPECT_EQ(*text, std::string(c.written) + "\n") << c.read;
    const base::Result<std::string, std::string> again = config_yaml_text(load_config_text(*text));
    ASSERT_TRUE(again) << c.read;
    EXPECT_EQ(*again, *text) << c.read;
  }
}

// A key written longer than a simple key may span (1024 characters) is a long key ("?"),
// whichever form it is written in: double quotes with escapes, single quotes with doubled
// quotes, or a plain text with its anchor.
TEST(ConfigYaml, LongKeysReadBack) {
  std::string escaped;
  for (int i = 0; i < 300; ++i) escaped += "\\x01";
  const std::string quotes = "--- " + std::string(700, '\'');
  const std::string plain(1022, 'k');
  const std::string texts[] = {
      "? \"" + escaped + "\"\n: 1",
      "? '--- " + std::string(1400, '\'') + "'\n: 1",
      "? &a " + plain + "\n: 1\nz: *a",
  };
  const std::string keys[] = {std::string(300, '\x01'), quotes, plain};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const YAML::Node config = load_config_text(texts[i]);
    const base::Result<std::string, std::string> text = config_yaml_text(config);
    ASSERT_TRUE(text) << i;
    EXPECT_TRUE(text->starts_with("? ")) << i;
    const YAML::Node read = load_config_text(*text);
    ASSERT_TRUE(read.IsMap()) << i;
    EXPECT_EQ(read.begin()->first.Scalar(), keys[i]) << i;
    EXPECT_EQ(read.size(), config.size()) << i;
  }
}

// A writer whose caller has gone stops between values and between chunks of its text, and one
// whose caller still waits writes what the writer without a caller writes.
TEST(ConfigYaml, AnAbandonedWriterStops) {
  YAML::Node config(YAML::NodeType::Map);
  // Appended without the lookup of operator[], which is linear in a map of yaml-cpp.
  for (int i = 0; i < 20'000; ++i) config.force_insert(fmt::format("key{}", i), std::string(16, 'v'));
  const base::Result<std::string, std::string> whole = config_yaml_text(config);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_GT(whole->size(), std::size_t{256} << 10);
  int asked = 0;
  EXPECT_EQ(*config_yaml_text(config, [&] { return ++asked < 0; }), *whole);
  EXPECT_GT(asked, 20'000);
  for (const int answered_at : {1, 20'003}) {
    asked = 0;
    const base::Result<std::string, std::string> stopped =
        config_yaml_text(config, [&] { return ++asked >= answered_at; });
    ASSERT_FALSE(stopped) << answered_at;
    EXPECT_EQ(stopped.error(), "the caller stopped waiting");
    EXPECT_EQ(asked, answered_at);
  }
}

}  // namespace
}  // namespace compiler
