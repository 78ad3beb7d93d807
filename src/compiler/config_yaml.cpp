#include "compiler/config_yaml.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "base/utf8.h"

namespace compiler {

namespace {

constexpr std::string_view kAbandonedText = "the caller stopped waiting";
// The most characters a simple (implicit) key may span; a longer key needs "?".
constexpr std::size_t kMaxSimpleKeyLength = 1024;

// What the emitter writes, gathered into a text: each time 64 KiB have been written the caller
// is asked whether it still waits, and when it does not the write throws, which ends the
// emission (the stream passes the exception on).
class AbandonableTextBuffer final : public std::streambuf {
 public:
  struct Abandoned {};

  explicit AbandonableTextBuffer(const std::function<bool()>& abandoned) : abandoned_(abandoned) {
    chunk_.resize(kChunkBytes);
    setp(chunk_.data(), chunk_.data() + chunk_.size());
  }

  // Everything written so far, to read or to change at its end.
  std::string& written() {
    flush_chunk();
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    flush_chunk();
    if (abandoned_ && abandoned_()) throw Abandoned{};
    if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  static constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

  void flush_chunk() {
    text_.append(pbase(), pptr());
    setp(chunk_.data(), chunk_.data() + chunk_.size());
  }

  const std::function<bool()>& abandoned_;
  std::string chunk_;
  std::string text_;
};

// yaml-cpp gives a node no identity of its own; the address of its scalar text, which every
// handle of one node (an alias among them) shares, serves as one.
const void* node_identity(const YAML::Node& node) { return &node.Scalar(); }

// Counts the places of each value, each shared one walked once, and refuses a collection met
// again while it is still being walked (a value inside itself) and nesting too deep.
class ConfigSurvey {
 public:
  explicit ConfigSurvey(const std::function<bool()>& abandoned) : abandoned_(abandoned) {}

  base::Result<void, std::string> walk(const YAML::Node& node, std::size_t depth) {
    if (abandoned_ && abandoned_()) return base::unexpected(std::string(kAbandonedText));
    const void* identity = node_identity(node);
    if (!node.IsMap() && !node.IsSequence()) {
      ++places_[identity];
      return {};
    }
    if (open_.contains(identity)) {
      return base::unexpected(fmt::format("the configuration contains itself at {}", path_text()));
    }
    if (++places_[identity] > 1) return {};
    if (depth > kMaxConfigDepth) {
      return base::unexpected(
          fmt::format("the configuration nests deeper than {} levels at {}", kMaxConfigDepth, path_text()));
    }
    open_.insert(identity);
    std::size_t position = 0;
    for (auto entry : node) {
      if (node.IsMap()) {
        path_.push_back(key_part(entry.first));
        // A scalar key is only counted, which asks nothing of the caller.
        if (entry.first.IsMap() || entry.first.IsSequence()) {
          VL_TRY(walk(entry.first, depth + 1));
        } else {
          ++places_[node_identity(entry.first)];
        }
      } else {
        path_.push_back(fmt::format("[{}]", position++));
      }
      VL_TRY(walk(node.IsMap() ? entry.second : entry, depth + 1));
      path_.pop_back();
    }
    open_.erase(identity);
    return {};
  }

  // Whether a value walked before has several places.
  bool shared(const void* identity) const {
    const auto found = places_.find(identity);
    if (found == places_.end()) base::panic("a configuration value is written that was not walked");
    return found->second > 1;
  }

 private:
  static std::string key_part(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : "<key>"; }

  std::string path_text() const {
    std::string text;
    for (const std::string& part : path_) {
      if (!text.empty() && !part.starts_with('[')) text += '.';
      text += part;
    }
    return text;
  }

  const std::function<bool()>& abandoned_;
  std::unordered_set<const void*> open_;
  std::unordered_map<const void*, std::size_t> places_;
  std::vector<std::string> path_;
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the text, signless, is a number of YAML 1.1 or of the 1.2 core schema: decimal
// digits with "_" between them, base 60 parts (":59"), a fraction (whose "_" may come first:
// 1.1 reads "1._5" as 1.5) and an exponent, or digits after "0x", "0o" or "0b".
bool is_number_text(std::string_view text) {
  const auto digits_after = [&](std::string_view prefix, std::string_view alphabet) {
    return text.size() > prefix.size() && text.starts_with(prefix) &&
           text.find_first_not_of(alphabet, prefix.size()) == std::string_view::npos;
  };
  if (digits_after("0x", "0123456789abcdefABCDEF_") || digits_after("0o", "01234567") || digits_after("0b", "01_")) {
    return true;
  }
  std::size_t at = 0;
  const auto skip_digits = [&](bool underscores, bool underscore_first = false) {
    const std::size_t from = at;
    while (at < text.size() &&
           (is_digit(text[at]) || (underscores && (underscore_first || at > from) && text[at] == '_'))) {
      ++at;
    }
    return at - from;
  };
  bool has_digits = skip_digits(true) > 0;
  while (has_digits && at < text.size() && text[at] == ':') {
    ++at;
    const std::size_t part = skip_digits(false);
    if (part == 0 || part > 2) return false;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    has_digits = skip_digits(true, true) > 0 || has_digits;
  }
  if (!has_digits) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (skip_digits(false) == 0) return false;
  }
  return at == text.size();
}

// Whether the text starts as a YAML 1.1 timestamp does: a date ("2001-12-14"), alone or
// followed by its time.
bool is_timestamp_text(std::string_view text) {
  std::size_t at = 0;
  const auto digits = [&](std::size_t least, std::size_t most) {
    const std::size_t from = at;
    while (at < text.size() && at - from < most && is_digit(text[at])) ++at;
    return at - from >= least;
  };
  if (!digits(4, 4) || at == text.size() || text[at++] != '-' || !digits(1, 2) || at == text.size() ||
      text[at++] != '-' || !digits(1, 2)) {
    return false;
  }
  return at == text.size() || std::string_view("Tt \t").find(text[at]) != std::string_view::npos;
}

// Whether a plain scalar of this text reads as something other than a string under YAML 1.1
// or the 1.2 core schema: null, a boolean, a number, a timestamp, or the merge key and value
// indicators of 1.1. A string of such a text goes in single quotes.
bool reads_as_another_kind(std::string_view text) {
  static constexpr std::string_view kWords[] = {"",     "~",    "null",  "Null",  "NULL",  "y",    "Y",  "yes",
                                                "Yes",  "YES",  "n",     "N",     "no",    "No",   "NO", "true",
                                                "True", "TRUE", "false", "False", "FALSE", "on",   "On", "ON",
                                                "off",  "Off",  "OFF",   ".nan",  ".NaN",  ".NAN", "<<", "="};
  if (std::find(std::begin(kWords), std::end(kWords), text) != std::end(kWords)) return true;
  if (is_timestamp_text(text)) return true;
  if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
  return text == ".inf" || text == ".Inf" || text == ".INF" || is_number_text(text);
}

// Whether a plain scalar of this text at the start of a line reads as a document marker:
// "---" or "..." alone or before a blank. yaml-cpp writes such a text plain, and a key or a
// value at the top then ends the document; it goes in single quotes.
bool reads_as_document_marker(std::string_view text) {
  if (!text.starts_with("---") && !text.starts_with("...")) return false;
  return text.size() == 3 || text[3] == ' ' || text[3] == '\t';
}

// Whether a literal block holds the text exactly: it has a line break, its first line that is
// not empty starts with no blank (which would need an indentation indicator), and every
// character is one a block may hold as it is (no other line break, control character or
// byte order mark, and well-formed UTF-8).
bool literal_block_holds(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return false;
  const std::size_t first = text.find_first_not_of('\n');
  if (first != std::string_view::npos && text[first] == ' ') return false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const char32_t c = base::decode_utf8(text.substr(at), length);
    const bool printable = c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F) ||
                           (c >= 0xA0 && c != 0x2028 && c != 0x2029 && c != 0xFEFF && c != 0xFFFE && c != 0xFFFF &&
                            !(c == base::kReplacementCharacter && length == 1));
    if (!printable) return false;
    at += length;
  }
  return true;
}

// Whether a character may stand as it is in a scalar that YAML 1.1 and 1.2 both read back as
// it was: the printable characters of both, without the byte order mark, and without the
// next-line character and the line and paragraph separators, which 1.1 reads as line breaks.
bool printable_as_is(char32_t c, std::size_t length) {
  if (c == base::kReplacementCharacter && length == 1) return false;  // no UTF-8
  return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F) ||
         (c >= 0xA0 && c <= 0xD7FF && c != 0x2028 && c != 0x2029) || (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) ||
         c >= 0x10000;
}

// Whether yaml-cpp's own forms might not read back as the text: it holds a character that is
// not printable as it is. yaml-cpp writes a carriage return, the delete character and the
// separators as they are in a plain scalar, reads U+FFFE and U+FFFF as no UTF-8, and writes
// the next-line character plain.
bool needs_own_escapes(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    if (!printable_as_is(base::decode_utf8(text.substr(at), length), length)) return true;
    at += length;
  }
  return false;
}

// The text as a double-quoted scalar: every character that is not printable as it is written
// as an escape ("\n", "\t", "\r", else "\x", "\u" or "\U" with its code point), and the
// quote and the backslash escaped. A byte that is no UTF-8 is written as U+FFFD.
std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const char32_t c = base::decode_utf8(text.substr(at), length);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (!printable_as_is(c, length)) {
      out += c <= 0xFF     ? fmt::format("\\x{:02x}", static_cast<uint32_t>(c))
             : c <= 0xFFFF ? fmt::format("\\u{:04x}", static_cast<uint32_t>(c))
                           : fmt::format("\\U{:08x}", static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out += '"';
}

// Appends the literal block of `text` at `indent` blanks: its header, with the chomping
// indicator that keeps exactly the text's final line breaks, then its lines. The line break
// that ends the last line is the one the emitter writes before what follows.
void append_literal_block(std::string& out, std::string_view text, std::size_t indent) {
  const std::size_t last = text.find_last_not_of('\n');
  const std::string_view body = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
  const std::size_t breaks = text.size() - body.size();
  out += body.empty() || breaks > 1 ? "|+" : breaks == 1 ? "|" : "|-";
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = std::min(body.find('\n', at), body.size());
    out += '\n';
    if (end > at) out.append(indent, ' ').append(body.substr(at, end - at));
    at = end + 1;
  }
  out.append(body.empty() ? breaks : std::max<std::size_t>(breaks, 1) - 1, '\n');
}

// Writes the configuration node by node: a value that several places share as an anchor at
// its first place and aliases at the others, explicit tags verbatim, a string that was quoted
// where it was read and would read back as another kind of scalar in single quotes, and a
// string with a line break, unless it is a key, as a literal block. yaml-cpp reads no literal
// block with a tag or an anchor as an element of a sequence or as the value of a long key: such
// a string goes in double quotes.
class ConfigWriter {
 public:
  ConfigWriter(YAML::Emitter& emitter, AbandonableTextBuffer& buffer, const ConfigSurvey& survey)
      : emitter_(emitter), buffer_(buffer), survey_(survey) {}

  void write(const YAML::Node& node, bool key, bool decorated_block = true) {
    const void* identity = node_identity(node);
    std::optional<std::string> anchor;
    if (survey_.shared(identity)) {
      const auto [number, first] = anchors_.try_emplace(identity, anchors_.size() + 1);
      anchor = std::to_string(number->second);
      if (!first) {
        emitter_ << YAML::Alias(*anchor);
        return;
      }
    }
    const std::string& tag = node.Tag();
    if (has_own_tag(node)) emitter_ << YAML::VerbatimTag(tag);
    if (anchor) emitter_ << YAML::Anchor(*anchor);
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: emitter_ << YAML::Null; break;
      case YAML::NodeType::Scalar:
        write_scalar(node.Scalar(), tag == "!", key, decorated_block || !(has_own_tag(node) || anchor));
        break;
      case YAML::NodeType::Sequence:
        emitter_ << YAML::BeginSeq;
        for (const YAML::Node& element : node) write(element, false, false);
        emitter_ << YAML::EndSeq;
        break;
      case YAML::NodeType::Map:
        emitter_ << YAML::BeginMap;
        for (const auto& entry : node) {
          // yaml-cpp leaves out the "?" of a block collection key that carries an anchor or a
          // tag, and the text then reads as another value: such a key is a long key.
          const bool long_key = decorated_collection(entry.first) || long_scalar_key(entry.first);
          if (long_key) emitter_ << YAML::LongKey;
          emitter_ << YAML::Key;
          write(entry.first, true);
          emitter_ << YAML::Value;
          write(entry.second, false, !long_key && !entry.first.IsMap() && !entry.first.IsSequence());
        }
        emitter_ << YAML::EndMap;
        break;
    }
  }

 private:
  // Without a tag of its own a node carries "?" (read plain) or "!" (read quoted), or none.
  static bool has_own_tag(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    return !tag.empty() && tag != "?" && tag != "!";
  }

  // A collection written next with a tag or an anchor (not an alias of one written before).
  bool decorated_collection(const YAML::Node& node) const {
    if (!node.IsMap() && !node.IsSequence()) return false;
    const void* identity = node_identity(node);
    return has_own_tag(node) || (survey_.shared(identity) && !anchors_.contains(identity));
  }

  // Whether a scalar key is written longer than the 1024 characters a simple key may span.
  // yaml-cpp makes a long key of a text longer than that, but measures neither the forms
  // written here (double quotes with escapes, laid out for one letter) nor its own single
  // quotes and doubled quotes, nor the key's tag and anchor.
  bool long_scalar_key(const YAML::Node& node) const {
    if (!node.IsScalar()) return false;
    const void* identity = node_identity(node);
    const bool shared = survey_.shared(identity);
    if (shared && anchors_.contains(identity)) return false;  // an alias
    const std::string& text = node.Scalar();
    std::size_t length = text.size();
    if (needs_own_escapes(text)) {
      length = double_quoted(text).size();
    } else if (single_quoted(text, node.Tag() == "!")) {
      length += 2 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\''));
    }
    if (has_own_tag(node)) length += node.Tag().size() + 4;  // "!<tag> "
    if (shared) length += 2 + std::to_string(anchors_.size() + 1).size();  // "&n "
    return length > kMaxSimpleKeyLength;
  }

  // A text read plain that yaml-cpp cannot write plain it writes in double quotes, and read
  // back quoted it would go in single quotes: such a text goes in single quotes at once.
  static bool single_quoted(const std::string& text, bool quoted) {
    return (reads_as_another_kind(text) && (quoted || !written_plain(text))) || reads_as_document_marker(text);
  }

  static bool written_plain(const std::string& text) {
    YAML::Emitter emitter;
    emitter << text;
    return std::string_view(emitter.c_str()) == text;
  }

  void write_scalar(const std::string& text, bool quoted, bool key, bool block) {
    if (!key && block && literal_block_holds(text)) return write_literal_block(text);
    if (needs_own_escapes(text)) return write_double_quoted(text);
    if (single_quoted(text, quoted)) emitter_ << YAML::SingleQuoted;
    emitter_ << text;
  }

  // The place of a double-quoted scalar as yaml-cpp lays it out for a one-letter text, with
  // the scalar written in full in place of its "x".
  void write_double_quoted(std::string_view text) {
    emitter_ << YAML::DoubleQuoted << "x";
    std::string& out = buffer_.written();
    if (!out.ends_with("\"x\"")) base::panic("yaml-cpp laid out a double-quoted scalar in an unknown way");
    out.resize(out.size() - 3);
    out += double_quoted(text);
  }

  // yaml-cpp writes a literal block only with the default chomping, which adds a line break
  // to a text that does not end in one. It lays out the block's place here: for a one-letter
  // text it writes "|", a line break, the block's indentation and the letter, and that tail
  // of the text is replaced by the block written in full.
  void write_literal_block(std::string_view text) {
    emitter_ << YAML::Literal << "x";
    std::string& out = buffer_.written();
    const std::size_t line = out.find_last_not_of(' ', out.size() - 2);
    if (!out.ends_with('x') || line == std::string::npos || line == 0 || out.compare(line - 1, 2, "|\n") != 0) {
      base::panic("yaml-cpp laid out a literal block in an unknown way");
    }
    const std::size_t indent = out.size() - 2 - line;
    out.resize(line - 1);
    append_literal_block(out, text, indent);
  }

  YAML::Emitter& emitter_;
  AbandonableTextBuffer& buffer_;
  const ConfigSurvey& survey_;
  std::unordered_map<const void*, std::size_t> anchors_;
};

// A scalar with each byte 0x85 or 0xA0 that is not part of a UTF-8 sequence written as the
// UTF-8 of that character. The texts yaml-cpp reads are UTF-8, so such a byte comes from the
// escape "\N" or "\_", which it decodes to one byte.
std::optional<std::string> recoded_escape_bytes(std::string_view text) {
  std::optional<std::string> recoded;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const char32_t c = base::decode_utf8(text.substr(at), length);
    const auto byte = static_cast<unsigned char>(text[at]);
    if (c == base::kReplacementCharacter && length == 1 && (byte == 0x85 || byte == 0xA0)) {
      if (!recoded) recoded.emplace(text.substr(0, at));
      recoded->push_back('\xC2');
      recoded->push_back(static_cast<char>(byte));
    } else if (recoded) {
      recoded->append(text.substr(at, length));
    }
    at += length;
  }
  return recoded;
}

// The value of the single-quoted scalar whose opening quote is at `at` in `text`, folded as
// YAML folds a flow scalar over several lines: the break after a line that is followed by
// empty lines gives one line feed per empty line, a break followed by none a space, and the
// blanks around the breaks are dropped; "''" is a quote. Nothing when the scalar stays on one
// line (yaml-cpp reads those right) or no closing quote is found.
std::optional<std::string> folded_single_quoted(std::string_view text, std::size_t at) {
  std::vector<std::string> lines(1);
  for (std::size_t i = at + 1;; ++i) {
    if (i >= text.size()) return std::nullopt;
    const char c = text[i];
    if (c == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        lines.back() += '\'';
        ++i;
        continue;
      }
      break;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  if (lines.size() == 1) return std::nullopt;
  const auto strip = [](std::string_view line, bool leading, bool trailing) {
    if (leading) line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (trailing) line.remove_suffix(line.size() - std::min(line.find_last_not_of(" \t") + 1, line.size()));
    return line;
  };
  std::string value(strip(lines.front(), false, true));
  std::size_t empty = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    const std::string_view line = strip(lines[i], true, !last);
    if (line.empty() && !last) {
      ++empty;
      continue;
    }
    value.append(empty == 0 ? std::string(" ") : std::string(empty, '\n')).append(line);
    empty = 0;
  }
  return value;
}

}  // namespace

YAML::Node load_config_text(const std::string& whole) {
  // Without a byte order mark, so that the places the reader gives are places in `text`.
  const std::string_view text =
      std::string_view(whole).starts_with("\xEF\xBB\xBF") ? std::string_view(whole).substr(3) : std::string_view(whole);
  YAML::Node config = YAML::Load(std::string(text));
  // Each node once (aliases share nodes, and a value may contain itself), on a stack of its
  // own, so that any nesting the reader took is walked.
  std::unordered_set<const void*> seen;
  std::vector<YAML::Node> pending{config};
  while (!pending.empty()) {
    YAML::Node node = pending.back();
    pending.pop_back();
    if (!seen.insert(node_identity(node)).second) continue;
    if (node.IsScalar()) {
      // yaml-cpp drops a line feed of a single-quoted scalar over several lines that ends in
      // empty lines (the dumper's form of a text ending in line feeds): such a scalar is
      // folded again from its text.
      const int at = node.Mark().pos;
      if (node.Tag() == "!" && at >= 0 && static_cast<std::size_t>(at) < text.size() && text[at] == '\'') {
        const std::optional<std::string> folded = folded_single_quoted(text, static_cast<std::size_t>(at));
        if (folded && *folded != node.Scalar()) {
          node = *folded;
        }
      }
      if (std::optional<std::string> recoded = recoded_escape_bytes(node.Scalar())) node = *recoded;
    } else if (node.IsSequence()) {
      for (YAML::Node element : node) pending.push_back(element);
    } else if (node.IsMap()) {
      for (auto entry : node) {
        pending.push_back(entry.first);
        pending.push_back(entry.second);
      }
    }
  }
  return config;
}

base::Result<std::string, std::string> config_yaml_text(const YAML::Node& config,
                                                        const std::function<bool()>& abandoned) {
  ConfigSurvey survey(abandoned);
  VL_TRY(survey.walk(config, 1));
  AbandonableTextBuffer buffer(abandoned);
  std::ostream stream(&buffer);
  stream.exceptions(std::ios::badbit);
  YAML::Emitter emitter(stream);
  emitter.SetNullFormat(YAML::LowerNull);
  try {
    ConfigWriter(emitter, buffer, survey).write(config, false);
  } catch (const AbandonableTextBuffer::Abandoned&) {
    return base::unexpected(std::string(kAbandonedText));
  }
  if (!emitter.good()) return base::unexpected(emitter.GetLastError());
  return std::move(buffer.written()) + "\n";
}

}  // namespace compiler
