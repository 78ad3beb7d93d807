#include "npu-config/internal/yaml_read.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>

#include "base/debug.h"

namespace npu_config {

namespace {

enum class ScalarKind { Null, Bool, Integer, Float, Text };

struct Integer {
  bool negative = false;
  bool fits = true;  // the magnitude fits 64 bits
  uint64_t magnitude = 0;
};

bool is_digit_of(char c, unsigned radix) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0') < radix;
  if (radix == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+ (the YAML core schema's integers, with a sign).
std::optional<Integer> parse_integer(std::string_view text) {
  Integer integer;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    integer.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned radix = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    radix = text[1] == 'x' ? 16 : 8;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (!is_digit_of(c, radix)) return std::nullopt;
    const uint64_t digit = digit_value(c);
    if (integer.magnitude > (UINT64_MAX - digit) / radix) integer.fits = false;
    if (integer.fits) integer.magnitude = integer.magnitude * radix + digit;
  }
  return integer;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, or an infinity or NaN.
bool is_float(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kSpecial = {".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf",
                                                               "+.INF", "-.inf", "-.Inf", "-.INF"};
  if (std::ranges::find(kSpecial, text) != kSpecial.end()) return true;
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  const size_t whole = digits();
  size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// Quoted scalars and scalars tagged as text are text; plain scalars, scalars with a core
// schema tag and scalars built in code (no tag) resolve by their form.
ScalarKind scalar_kind(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";
  const bool resolves = tag.empty() || tag == "?" || (tag.starts_with(kCoreTag) && tag != "tag:yaml.org,2002:str");
  if (!resolves) return ScalarKind::Text;
  const std::string& text = node.Scalar();
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return ScalarKind::Null;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    return ScalarKind::Bool;
  }
  if (parse_integer(text)) return ScalarKind::Integer;
  if (is_float(text)) return ScalarKind::Float;
  return ScalarKind::Text;
}

// What a node is, for "invalid type: ..." messages.
std::string unexpected_text(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "map";
    case YAML::NodeType::Scalar: break;
    default: return "unit value";
  }
  const std::string& text = node.Scalar();
  switch (scalar_kind(node)) {
    case ScalarKind::Null: return "unit value";
    case ScalarKind::Bool: return fmt::format("boolean `{}`", text);
    case ScalarKind::Integer: return fmt::format("integer `{}`", text);
    case ScalarKind::Float: return fmt::format("floating point `{}`", text);
    case ScalarKind::Text: break;
  }
  return fmt::format("string {}", base::debug_string(text));
}

std::string invalid_type(const YAML::Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(node), expected);
}

// Where each document of a text begins; `stalled` once one begins where the one before it did.
class DocumentStarts final : public YAML::EventHandler {
 public:
  bool stalled = false;
  YAML::Mark last = YAML::Mark::null_mark();

  void OnDocumentStart(const YAML::Mark& mark) override {
    stalled = started_ && mark.pos == last.pos;
    started_ = true;
    last = mark;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  bool started_ = false;
};

// Where the first character lies that YAML allows nowhere in a stream: a C0 control other
// than tab, line feed and carriage return, DEL, a C1 control other than NEL, U+FFFE and
// U+FFFF, or a byte order mark other than one that opens the text. The YAML library takes
// them into a key or a value, and ends the stream at a NUL, so that a key with such a
// character, or every key after a NUL, would go unread without an error.
std::optional<size_t> first_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return i;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f && next != 0x85) return i;
    }
    if (text.substr(i, 3) == "\xef\xbf\xbe" || text.substr(i, 3) == "\xef\xbf\xbf") return i;
    if (i > 0 && text.substr(i, 3) == "\xef\xbb\xbf") return i;
  }
  return std::nullopt;
}

YamlReadError parse_failure(const YAML::Exception& error) {
  if (error.mark.is_null()) return {error.msg};
  return {fmt::format("{} at line {} column {}", error.msg, error.mark.line + 1, error.mark.column + 1)};
}

}  // namespace

std::string yaml_place(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

base::Result<YAML::Node, YamlReadError> parse_yaml_document(std::string_view text) {
  // YAML breaks a line at a carriage return alone too; the YAML library only at a line feed,
  // and would take a lone "\r" into a key or a value.
  std::string whole(text);
  for (size_t i = 0; i < whole.size(); ++i) {
    if (whole[i] == '\r' && (i + 1 == whole.size() || whole[i + 1] != '\n')) whole[i] = '\n';
  }
  if (const std::optional<size_t> at = first_control(whole)) {
    const size_t line_start = whole.rfind('\n', *at) + 1;  // 0 when no line break precedes it
    const auto line = std::count(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(*at), '\n') + 1;
    return base::unexpected(YamlReadError{
        fmt::format("control characters are not allowed at line {} column {}", line, *at - line_start + 1)});
  }
  // The documents are counted first, as YAML::LoadAll would read them: it never ends on a text
  // where a document begins at a "," outside a flow collection (the parser passes no token
  // and gives the same empty document again and again, without bound in time and memory).
  std::size_t count = 0;
  try {
    std::istringstream input(whole);
    YAML::Parser parser(input);
    DocumentStarts starts;
    while (parser.HandleNextDocument(starts)) {
      if (starts.stalled) {
        const YAML::Mark mark = starts.last;
        const auto at = static_cast<std::size_t>(mark.pos);
        const bool entry = mark.pos >= 0 && at < whole.size() && whole[at] == ',';
        return base::unexpected(YamlReadError{fmt::format("{} at line {} column {}",
                                                          entry ? "illegal flow entry" : "no document can begin",
                                                          mark.line + 1, mark.column + 1)});
      }
      ++count;
    }
  } catch (const YAML::Exception& error) {
    return base::unexpected(parse_failure(error));
  }
  if (count == 0) return base::unexpected(YamlReadError{"the YAML text holds no document"});
  if (count > 1) return base::unexpected(YamlReadError{"the YAML text holds more than one document"});
  try {
    return YAML::Load(whole);
  } catch (const YAML::Exception& error) {
    return base::unexpected(parse_failure(error));
  }
}

base::Result<YamlPairs, YamlReadError> mapping_pairs(const YAML::Node& node, std::string_view expected) {
  if (!node.IsMap()) return base::unexpected(YamlReadError{invalid_type(node, expected) + yaml_place(node)});
  YamlPairs pairs;
  pairs.reserve(node.size());
  for (auto it = node.begin(); it != node.end(); ++it) pairs.push_back({it->first, it->second});
  return pairs;
}

void TextKeyedPairs::reserve(std::size_t count) {
  pairs_.reserve(count);
  positions_.reserve(count);
}

void TextKeyedPairs::set(std::string key, const YamlPair& pair) {
  const auto [it, added] = positions_.try_emplace(std::move(key), pairs_.size());
  if (added) {
    pairs_.push_back(pair);
  } else {
    // Rebinds the value; assignment would write into the node held so far, merging the memory
    // of the two documents.
    pairs_[it->second].value.reset(pair.value);
  }
}

const YamlPair* TextKeyedPairs::find(std::string_view key) const {
  const auto it = positions_.find(key);
  return it == positions_.end() ? nullptr : &pairs_[it->second];
}

base::Result<TextKeyedPairs, YamlReadError> text_keyed_mapping(const YAML::Node& node) {
  if (!node.IsMap()) return base::unexpected(YamlReadError{invalid_type(node, "a map") + yaml_place(node)});
  TextKeyedPairs merged;
  merged.reserve(node.size());
  for (auto it = node.begin(); it != node.end(); ++it) {
    auto key = key_text(it->first, "a string");
    if (!key) return base::unexpected(YamlReadError{key.error() + yaml_place(it->first)});
    merged.set(*std::move(key), {it->first, it->second});
  }
  return merged;
}

base::Result<std::string, std::string> key_text(const YAML::Node& key, std::string_view expected) {
  if (!key.IsScalar() || scalar_kind(key) == ScalarKind::Null) {
    return base::unexpected(invalid_type(key, expected));
  }
  return key.Scalar();
}

base::Result<uint64_t, std::string> read_yaml_unsigned(const YAML::Node& node, uint64_t max,
                                                       std::string_view type_name) {
  if (!node.IsScalar() || scalar_kind(node) != ScalarKind::Integer) {
    return base::unexpected(invalid_type(node, type_name));
  }
  const Integer integer = *parse_integer(node.Scalar());
  if (!integer.fits || integer.magnitude > max || (integer.negative && integer.magnitude != 0)) {
    return base::unexpected(fmt::format("invalid value: integer `{}`, expected {}", node.Scalar(), type_name));
  }
  return integer.magnitude;
}

base::Result<ConfigVersion, std::string> read_yaml_version(const YAML::Node& node) {
  constexpr std::string_view kExpected = "an array of length 3";
  if (!node.IsSequence()) return base::unexpected(invalid_type(node, kExpected));
  if (node.size() != 3) return base::unexpected(fmt::format("invalid length {}, expected {}", node.size(), kExpected));
  ConfigVersion version{};
  for (size_t i = 0; i < version.size(); ++i) {
    version[i] = static_cast<uint32_t>(VL_TRY(read_yaml_unsigned(node[i], UINT32_MAX, "u32")));
  }
  return version;
}

}  // namespace npu_config
