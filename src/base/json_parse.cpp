// A parser of our own rather than Boost.JSON's SAX parser: the IR's byte buffers are arrays
// of millions of small integers, and keeping them compact at full speed takes a tight digit
// loop over the text that a callback per number cannot give. Everything else is a plain
// recursive descent whose depth is bounded by kMaxNestingDepth.
#include "base/json_parse.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/internal/json_tree_builder.h"

namespace base::json {

namespace {

constexpr std::array<std::string_view, 19> kMessages = {
    "EOF while parsing a value",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "expected value",
    "expected ident",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "invalid number",
    "number out of range",
    "invalid escape",
    "invalid unicode code point",
    "lone leading surrogate in hex escape",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "recursion limit exceeded",
};
static_assert(kMessages.size() == static_cast<std::size_t>(ParseErrorKind::RecursionLimitExceeded) + 1);

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Arrays of general form with more elements than fit a large block of the arena.
constexpr std::size_t kWideArrayElements = detail::kLargeBlockBytes / sizeof(Value);

// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();
bool is_plain(char c) { return kPlainStringBytes[static_cast<unsigned char>(c)]; }

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte written plainly at the front of four readable characters; length 0 when the text
// there is something else. Branch-free: byte values are random, and a mispredicted digit
// count would cost more than the rest of the element.
struct ByteText {
  std::uint8_t value = 0;
  std::size_t length = 0;
};

ByteText read_byte_text(const char* p) {
  const auto digit = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(p[i] - '0')); };
  const unsigned d0 = digit(0), d1 = digit(1), d2 = digit(2), d3 = digit(3);
  const unsigned mask = unsigned{d0 < 10} | unsigned{d1 < 10} << 1 | unsigned{d2 < 10} << 2 | unsigned{d3 < 10} << 3;
  const auto count = static_cast<std::size_t>(std::countr_one(mask)) & 3;  // four digits: no byte
  static constexpr unsigned kScales[4][3] = {{0, 0, 0}, {1, 0, 0}, {10, 1, 0}, {100, 10, 1}};
  const unsigned value = d0 * kScales[count][0] + d1 * kScales[count][1] + d2 * kScales[count][2];
  const char next = p[count];
  const bool plain = (count == 1 || d0 != 0) & (next != '.') & ((next | 0x20) != 'e') & (value < 256);
  return ByteText{static_cast<std::uint8_t>(value), plain ? count : 0};
}

// Whether a floating-point text that does not fit a double is too large (rather than too
// small) in magnitude: the decimal order of its first significant digit is positive.
bool overflows(const char* text, const char* end) {
  const char* p = text + (*text == '-');
  long long order = 0;
  if (*p != '0') {
    while (p != end && is_digit(*p)) ++order, ++p;
  } else {
    ++p;
    if (p != end && *p == '.') {
      ++p;
      while (p != end && *p == '0') --order, ++p;
    }
  }
  while (p != end && *p != 'e' && *p != 'E') ++p;
  if (p == end) return order > 0;
  ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  constexpr long long kSaturated = 1'000'000'000'000LL;
  long long exponent = 0;
  for (; p != end; ++p) exponent = std::min(kSaturated, exponent * 10 + (*p - '0'));
  return order + (negative ? -exponent : exponent) > 0;
}

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()),
        end_(text.data() + text.size()),
        p_(begin_),
        arena_(std::make_unique<detail::Arena>()),
        build_(*arena_) {}

  Result<Document, ParseError> run() {
    skip_whitespace();
    Value root;
    if (!parse_value(root)) return unexpected(error());
    skip_whitespace();
    if (p_ != end_) {
      fail(ParseErrorKind::TrailingCharacters, p_);
      return unexpected(error());
    }
    return Document(std::move(arena_), root);
  }

 private:
  bool fail(ParseErrorKind kind, const char* at) {
    error_kind_ = kind;
    error_at_ = at;
    return false;
  }

  ParseError error() const {
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(begin_, error_at_, '\n'));
    const char* line_start = error_at_;
    while (line_start != begin_ && line_start[-1] != '\n') --line_start;
    return ParseError{.kind = error_kind_,
                      .offset = static_cast<std::size_t>(error_at_ - begin_),
                      .line = line,
                      .column = static_cast<std::size_t>(error_at_ - line_start) + 1};
  }

  void skip_whitespace() {
    while (p_ != end_ && is_whitespace(*p_)) ++p_;
  }

  bool parse_value(Value& out) {
    if (p_ == end_) return fail(ParseErrorKind::EofWhileParsingValue, p_);
    switch (*p_) {
      case '{': return parse_object(out);
      case '[': return parse_array(out);
      case '"': {
        std::string_view text;
        if (!scan_string(text)) return false;
        out = build_.string(text);
        return true;
      }
      case 't': return parse_literal("true", Value::boolean(true), out);
      case 'f': return parse_literal("false", Value::boolean(false), out);
      case 'n': return parse_literal("null", Value(), out);
      default:
        if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
        return fail(ParseErrorKind::ExpectedValue, p_);
    }
  }

  bool parse_literal(std::string_view word, Value value, Value& out) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (p_ + i == end_) return fail(ParseErrorKind::EofWhileParsingValue, end_);
      if (p_[i] != word[i]) return fail(ParseErrorKind::ExpectedIdent, p_ + i);
    }
    p_ += word.size();
    out = value;
    return true;
  }

  // Past the opening bracket of an array or object, one level deeper.
  bool enter() {
    if (++depth_ > kMaxNestingDepth) return fail(ParseErrorKind::RecursionLimitExceeded, p_);
    ++p_;
    skip_whitespace();
    return true;
  }

  // After an element: true with `done` set at the closing bracket, true at a comma followed
  // by another element.
  bool after_element(char close, ParseErrorKind eof, ParseErrorKind expected, bool& done) {
    skip_whitespace();
    if (p_ == end_) return fail(eof, p_);
    if (*p_ == close) {
      ++p_;
      --depth_;
      done = true;
      return true;
    }
    if (*p_ != ',') return fail(expected, p_);
    ++p_;
    skip_whitespace();
    if (p_ != end_ && *p_ == close) return fail(ParseErrorKind::TrailingComma, p_);
    done = false;
    return true;
  }

  // Takes bytes written plainly and separated by bare commas ("12,0,255"), from p_ on, as
  // far as that form goes; p_ ends after the digits of the last byte taken. The loop keeps
  // its state in locals: stores of bytes may alias any member.
  void gather_bytes() {
    const char* p = p_;
    const char* const end = end_;
    const char* taken_end = p_;
    std::size_t size = bytes_.size();
    for (bool more = true; more;) {
      bytes_.reserve(size + 1);
      std::uint8_t* const out = bytes_.data();
      const std::size_t capacity = bytes_.capacity();
      while (size < capacity) {
        const ByteText text = end - p >= 4 ? read_byte_text(p) : ByteText{};
        if (text.length == 0) {
          more = false;
          break;
        }
        out[size++] = text.value;
        p += text.length;
        taken_end = p;
        if (end - p < 2 || p[0] != ',' || !is_digit(p[1])) {
          more = false;
          break;
        }
        ++p;
      }
    }
    bytes_.set_size(size);
    p_ = taken_end;
  }

  // One unsigned integer below 256 written plainly, or nothing consumed.
  bool scan_byte(std::uint8_t& out) {
    const char* q = p_;
    if (q == end_ || !is_digit(*q)) return false;
    unsigned value = static_cast<unsigned>(*q++ - '0');
    if (value != 0) {
      for (int i = 0; i < 2 && q != end_ && is_digit(*q); ++i) value = value * 10 + static_cast<unsigned>(*q++ - '0');
    }
    if (q != end_ && (is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E')) return false;
    if (value > 255) return false;
    out = static_cast<std::uint8_t>(value);
    p_ = q;
    return true;
  }

  bool parse_array(Value& out) {
    if (!enter()) return false;
    if (p_ == end_) return fail(ParseErrorKind::EofWhileParsingList, p_);
    bool done = *p_ == ']';
    if (done) {
      ++p_;
      --depth_;
      out = build_.byte_array({});
      return true;
    }
    // The compact form, as long as every element is a byte.
    bytes_.clear();
    while (!done) {
      const std::size_t gathered = bytes_.size();
      gather_bytes();
      std::uint8_t byte;
      if (bytes_.size() == gathered) {
        if (!scan_byte(byte)) break;
        bytes_.push_back(byte);
      }
      if (!after_element(']', ParseErrorKind::EofWhileParsingList, ParseErrorKind::ExpectedListCommaOrEnd, done)) {
        return false;
      }
    }
    if (done) {
      out = build_.byte_array(bytes_);
      return true;
    }
    // The general form, starting with the bytes gathered so far. The elements gather on the
    // shared stack; a wide array moves to a run of its own, whose storage the tree takes over
    // without a copy.
    const std::size_t start = values_.size();
    detail::ScratchRun<Value> wide;
    const auto add = [&](Value element) {
      if (wide.empty() && values_.size() - start < kWideArrayElements) return values_.push_back(element);
      if (wide.empty()) {
        wide.append(std::span<const Value>(values_).subspan(start));
        values_.resize(start);
      }
      wide.push_back(element);
    };
    for (const std::uint8_t gathered : bytes_.view()) add(Value::unsigned_integer(gathered));
    while (!done) {
      Value element;
      if (!parse_value(element)) return false;
      add(element);
      if (!after_element(']', ParseErrorKind::EofWhileParsingList, ParseErrorKind::ExpectedListCommaOrEnd, done)) {
        return false;
      }
    }
    if (!wide.empty()) {
      out = build_.array(wide);
      return true;
    }
    out = build_.array(std::span<const Value>(values_).subspan(start));
    values_.resize(start);
    return true;
  }

  bool parse_object(Value& out) {
    if (!enter()) return false;
    if (p_ == end_) return fail(ParseErrorKind::EofWhileParsingObject, p_);
    bool done = *p_ == '}';
    if (done) {
      ++p_;
      --depth_;
    }
    const std::size_t start = members_.size();
    while (!done) {
      if (p_ == end_) return fail(ParseErrorKind::EofWhileParsingObject, p_);
      if (*p_ != '"') return fail(ParseErrorKind::KeyMustBeString, p_);
      std::string_view name;
      if (!scan_string(name)) return false;
      name = build_.text(name);
      skip_whitespace();
      if (p_ == end_) return fail(ParseErrorKind::EofWhileParsingObject, p_);
      if (*p_ != ':') return fail(ParseErrorKind::ExpectedColon, p_);
      ++p_;
      skip_whitespace();
      Value value;
      if (!parse_value(value)) return false;
      members_.push_back(Member{name, value});
      if (!after_element('}', ParseErrorKind::EofWhileParsingObject, ParseErrorKind::ExpectedObjectCommaOrEnd, done)) {
        return false;
      }
    }
    out = build_.object(std::span<Member>(members_).subspan(start));
    members_.resize(start);
    return true;
  }

  // The contents of the string at p_, decoded: a view of the text, or of scratch_ when the
  // string holds escapes.
  bool scan_string(std::string_view& out) {
    const char* const start = ++p_;
    const char* q = start;
    for (;;) {
      while (q != end_ && is_plain(*q)) ++q;
      if (q == end_) return fail(ParseErrorKind::EofWhileParsingString, q);
      if (*q == '"') {
        out = std::string_view(start, static_cast<std::size_t>(q - start));
        p_ = q + 1;
        return true;
      }
      if (*q == '\\') break;
      if (!skip_multibyte(q)) return false;
    }
    scratch_.assign(start, q);
    for (;;) {
      if (q == end_) return fail(ParseErrorKind::EofWhileParsingString, q);
      const char* const run = q;
      while (q != end_ && is_plain(*q)) ++q;
      scratch_.append(run, q);
      if (q == end_) continue;
      if (*q == '"') {
        out = scratch_;
        p_ = q + 1;
        return true;
      }
      if (*q == '\\') {
        if (!unescape(q)) return false;
        continue;
      }
      const char* const sequence = q;
      if (!skip_multibyte(q)) return false;
      scratch_.append(sequence, q);
    }
  }

  // One UTF-8 sequence of two to four bytes (a control character fails here too).
  bool skip_multibyte(const char*& q) {
    const auto lead = static_cast<unsigned char>(*q);
    if (lead < 0x20) return fail(ParseErrorKind::ControlCharacterInString, q);
    std::size_t continuation;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return fail(ParseErrorKind::InvalidUnicodeCodePoint, q);
    }
    for (std::size_t i = 1; i <= continuation; ++i) {
      if (q + i == end_) return fail(ParseErrorKind::EofWhileParsingString, end_);
      const auto byte = static_cast<unsigned char>(q[i]);
      if (byte < low || byte > high) return fail(ParseErrorKind::InvalidUnicodeCodePoint, q);
      low = 0x80;
      high = 0xBF;
    }
    q += continuation + 1;
    return true;
  }

  bool read_hex4(const char* at, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at + i == end_) return fail(ParseErrorKind::EofWhileParsingString, end_);
      const int digit = hex_digit(at[i]);
      if (digit < 0) return fail(ParseErrorKind::InvalidEscape, at + i);
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // The escape at q (a backslash), appended to scratch_.
  bool unescape(const char*& q) {
    ++q;
    if (q == end_) return fail(ParseErrorKind::EofWhileParsingString, q);
    char plain;
    switch (*q) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': return unescape_code_point(q);
      default: return fail(ParseErrorKind::InvalidEscape, q);
    }
    scratch_ += plain;
    ++q;
    return true;
  }

  // q at the 'u' of "\uXXXX"; a leading surrogate must be followed by the escape of a trailing
  // one, else it stands alone.
  bool unescape_code_point(const char*& q) {
    std::uint32_t code_point;
    if (!read_hex4(q + 1, code_point)) return false;
    q += 5;
    if (code_point >= 0xDC00 && code_point < 0xE000) return fail(ParseErrorKind::InvalidUnicodeCodePoint, q);
    if (code_point >= 0xD800 && code_point < 0xDC00) {
      if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u') {
        return fail(ParseErrorKind::LoneLeadingSurrogateInHexEscape, q);
      }
      std::uint32_t trailing;
      if (!read_hex4(q + 2, trailing)) return false;
      if (trailing < 0xDC00 || trailing >= 0xE000) return fail(ParseErrorKind::LoneLeadingSurrogateInHexEscape, q);
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (trailing - 0xDC00);
      q += 6;
    }
    base::append_utf8(scratch_, code_point);
    return true;
  }

  bool skip_digits(const char*& q) {
    if (q == end_ || !is_digit(*q))
      return fail(q == end_ ? ParseErrorKind::EofWhileParsingValue : ParseErrorKind::InvalidNumber, q);
    while (q != end_ && is_digit(*q)) ++q;
    return true;
  }

  bool parse_number(Value& out) {
    const char* const start = p_;
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    std::uint64_t integer = 0;
    bool overflow = false;
    if (q != end_ && *q == '0') {
      ++q;
      if (q != end_ && is_digit(*q)) return fail(ParseErrorKind::InvalidNumber, q);
    } else {
      if (q == end_ || !is_digit(*q)) {
        return fail(q == end_ ? ParseErrorKind::EofWhileParsingValue : ParseErrorKind::InvalidNumber, q);
      }
      for (; q != end_ && is_digit(*q); ++q) {
        const auto digit = static_cast<std::uint64_t>(*q - '0');
        if (overflow || integer > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          overflow = true;
        } else {
          integer = integer * 10 + digit;
        }
      }
    }
    bool integral = true;
    if (q != end_ && *q == '.') {
      ++q;
      if (!skip_digits(q)) return false;
      integral = false;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (!skip_digits(q)) return false;
      integral = false;
    }
    p_ = q;
    constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
    if (integral && !overflow) {
      if (!negative) {
        out = Value::unsigned_integer(integer);
        return true;
      }
      // -0 and integers below -2^63 are floating-point numbers.
      if (integer != 0 && integer <= kMinSignedMagnitude) {
        out = Value::signed_integer(integer == kMinSignedMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                   : -static_cast<std::int64_t>(integer));
        return true;
      }
    }
    double number = 0;
    const std::from_chars_result parsed = std::from_chars(start, q, number, std::chars_format::general);
    if (parsed.ec == std::errc::result_out_of_range) {
      if (overflows(start, q)) return fail(ParseErrorKind::NumberOutOfRange, start);
      number = negative ? -0.0 : 0.0;
    } else if (parsed.ec != std::errc() || parsed.ptr != q) {
      return fail(ParseErrorKind::InvalidNumber, start);
    }
    out = Value::floating(number);
    return true;
  }

  const char* const begin_;
  const char* const end_;
  const char* p_;
  std::unique_ptr<detail::Arena> arena_;
  detail::TreeBuilder build_;
  std::size_t depth_ = 0;
  ParseErrorKind error_kind_ = ParseErrorKind::ExpectedValue;
  const char* error_at_ = nullptr;
  // Scratch stacks for the containers being parsed, and the bytes of the compact one.
  std::vector<Value> values_;
  std::vector<Member> members_;
  detail::ScratchRun<std::uint8_t> bytes_;
  std::string scratch_;
};

}  // namespace

std::string_view message(ParseErrorKind kind) { return kMessages[static_cast<std::size_t>(kind)]; }

fmt::appender format_display(fmt::appender out, const ParseError& error) {
  return fmt::format_to(out, "{} at line {} column {}", message(error.kind), error.line, error.column);
}

std::string to_string(const ParseError& error) {
  fmt::memory_buffer buffer;
  format_display(fmt::appender(buffer), error);
  return fmt::to_string(buffer);
}

Result<Document, ParseError> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace base::json
