// The text form of vector-ops programs, read by `VectorOps::parse` (vector_ops.h):
//
//   program     := OPT-WS [instruction (WS instruction)*] OPT-WS
//   instruction := "%" i32 BLANKS "=" BLANKS expr
//   expr        := reduce-op axes operand | operand BLANKS binary-op BLANKS operand
//                | unary-op BLANKS operand | branch | operand BLANKS ("to_f" | "to_i") u32
//                | operand BLANKS ("f32_to_bf16(mock)" | "bf16_to_f32(mock)") | operand
//   axes        := BLANKS ("p[" u32 list | "t[" axis-tag list) "]" OPT-BLANKS
//                  (the list: OPT-BLANKS, elements separated by BLANKS, OPT-BLANKS)
//   branch      := "if" BLANKS operand BLANKS compare-op BLANKS operand
//                  WS "{" WS block WS "}" WS "else" WS "{" WS block WS "}"
//   block       := [instruction (WS instruction)*] OPT-WS operand
//   operand     := "%" i32 | "i" i32 | "f" float
//   float       := [+-] (digits ["." digits*] | "." digits) [(e|E) [+-] digits]
//                | "nan" | "inf" | "infinity" (any case; "infinity" reads as "inf")
//
// BLANKS are spaces and tabs, WS also line feeds and carriage returns. The operator symbols
// are the ALU's printed forms (vector-ops-common/alu_ops.h); "*_mask" is not read. Alternatives
// are tried in order and the first that matches wins. An exponent marker without a digit
// after it ends the parse at once with the text from that number onward as the message; any
// other text left over fails with "failed to parse vector-ops(input: .., remaining: ..)".
// Branches nest at most kMaxBranchDepth deep: the rules recurse once per level, and so do the
// walks over the program, so a deeper one ends the parse at once with its own message.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu-ir-common/axis/axis_tag_parse.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_ir {

namespace {

using vector_ops_common::parse_alu_kind;

constexpr size_t kMaxBranchDepth = 128;

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
constexpr bool is_white(char c) { return is_blank(c) || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() < lower_word.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i) {
    const char c = text[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != lower_word[i]) return false;
  }
  return true;
}

// A float whose decimal text lies outside the f32 range: its decimal order of magnitude
// decides between infinity and zero.
float out_of_range_float(std::string_view number, bool negative) {
  const size_t marker = std::min(number.find_first_of("eE"), number.size());
  const std::string_view mantissa = number.substr(0, marker);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  int64_t magnitude = 0;
  if (first != std::string_view::npos) {
    magnitude = first < point ? static_cast<int64_t>(point - first) : -static_cast<int64_t>(first - point - 1);
    std::string_view exponent = number.substr(std::min(marker + 1, number.size()));
    const bool minus = exponent.starts_with('-');
    if (minus || exponent.starts_with('+')) exponent.remove_prefix(1);
    int64_t value = 0;
    for (const char c : exponent) value = std::min<int64_t>(value * 10 + (c - '0'), int64_t{1} << 40);
    magnitude += minus ? -value : value;
  }
  const float value = magnitude > 0 ? std::numeric_limits<float>::infinity() : 0.0F;
  return negative ? -value : value;
}

// A cursor over the text. Each rule returns its value and moves past what it read, or
// returns nothing and leaves the position where it was. A hard failure sticks: from then on
// every rule misses.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  base::Result<std::vector<VectorInstruction>, base::Report> program() {
    skip_whites();
    std::vector<VectorInstruction> insts = instruction_list();
    if (hard_failure_) return base::unexpected(base::Report(*hard_failure_));
    skip_whites();
    if (pos_ != text_.size()) {
      return base::unexpected(
          base::Report(fmt::format("failed to parse vector-ops(input: {}, remaining: {})", text_, text_.substr(pos_))));
    }
    return insts;
  }

 private:
  using Operand = VectorOperand;

  bool failed() const { return hard_failure_.has_value(); }
  std::string_view rest() const { return text_.substr(pos_); }

  bool literal(std::string_view word) {
    if (failed() || !rest().starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }
  size_t skip_while(bool (*in_class)(char)) {
    const size_t start = pos_;
    while (pos_ < text_.size() && in_class(text_[pos_])) ++pos_;
    return pos_ - start;
  }
  bool blanks() {
    return !failed() && skip_while([](char c) { return is_blank(c); }) > 0;
  }
  void skip_blanks() {
    skip_while([](char c) { return is_blank(c); });
  }
  bool whites() {
    return !failed() && skip_while([](char c) { return is_white(c); }) > 0;
  }
  void skip_whites() {
    skip_while([](char c) { return is_white(c); });
  }

  // Runs `rule`; on a miss the position goes back to where it started.
  template <class Rule>
  auto attempt(Rule rule) -> decltype(rule()) {
    const size_t start = pos_;
    auto value = rule();
    if (!value || failed()) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

  template <class E>
  std::optional<E> alu_kind() {
    if (failed()) return std::nullopt;
    const auto parsed = parse_alu_kind<E>(rest());
    if (!parsed) return std::nullopt;
    pos_ = text_.size() - parsed->rest.size();
    return parsed->kind;
  }

  // Digits as a number no greater than `limit`; a longer run does not match.
  std::optional<uint64_t> digits(uint64_t limit) {
    const size_t start = pos_;
    uint64_t value = 0;
    bool over = false;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      value = value * 10 + static_cast<uint64_t>(text_[pos_++] - '0');
      over = over || value > limit;
      if (over) value = limit + 1;
    }
    if (pos_ == start || over) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

  std::optional<int32_t> signed_int() {
    return attempt([&]() -> std::optional<int32_t> {
      const bool negative = literal("-");
      if (!negative) literal("+");
      const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
      const std::optional<uint64_t> magnitude = digits(limit);
      if (!magnitude) return std::nullopt;
      return static_cast<int32_t>(negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude));
    });
  }

  std::optional<uint32_t> unsigned_int() {
    const std::optional<uint64_t> value = digits(std::numeric_limits<uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<uint32_t>(*value);
  }

  std::optional<float> float_number() {
    const size_t start = pos_;
    const bool negative = rest().starts_with('-');
    if (negative || rest().starts_with('+')) ++pos_;
    const size_t number = pos_;
    const size_t integer_digits = skip_while(is_digit);
    size_t fraction_digits = 0;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      fraction_digits = skip_while(is_digit);
      if (integer_digits == 0 && fraction_digits == 0) --pos_;
    }
    if (integer_digits == 0 && fraction_digits == 0) {
      pos_ = start;
      return float_word();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (skip_while(is_digit) == 0) {
        hard_failure_ = std::string(text_.substr(start));
        return std::nullopt;
      }
    }
    const std::string_view span = text_.substr(number, pos_ - number);
    float value = 0.0F;
    const auto [end, error] = std::from_chars(span.data(), span.data() + span.size(), value);
    if (error == std::errc::result_out_of_range) return out_of_range_float(span, negative);
    return negative ? -value : value;
  }

  std::optional<float> float_word() {
    if (equals_ignoring_case(rest(), "nan")) {
      pos_ += 3;
      return std::numeric_limits<float>::quiet_NaN();
    }
    if (equals_ignoring_case(rest(), "inf")) {
      pos_ += 3;
      return std::numeric_limits<float>::infinity();
    }
    return std::nullopt;
  }

  std::optional<Operand> operand() {
    if (failed()) return std::nullopt;
    if (auto def = attempt([&]() { return literal("%") ? signed_int() : std::nullopt; })) {
      return vector_operand::Tensor{DefId{static_cast<uint64_t>(static_cast<int64_t>(*def))}};
    }
    if (auto value = attempt([&]() { return literal("i") ? signed_int() : std::nullopt; })) {
      return vector_operand::ConstInt{*value};
    }
    if (auto value = attempt([&]() { return literal("f") ? float_number() : std::nullopt; })) {
      return vector_operand::ConstFloat{*value};
    }
    return std::nullopt;
  }

  // OPT-BLANKS, elements separated by BLANKS, OPT-BLANKS, "]", OPT-BLANKS.
  template <class T, class Element>
  std::optional<std::vector<T>> bracket_list(Element element) {
    skip_blanks();
    std::vector<T> list;
    std::optional<T> first = element();
    if (!first) return std::nullopt;
    list.push_back(std::move(*first));
    while (auto next = attempt([&]() { return blanks() ? element() : std::nullopt; })) list.push_back(std::move(*next));
    skip_blanks();
    if (!literal("]")) return std::nullopt;
    skip_blanks();
    return list;
  }

  std::optional<npu_ir_common::AxisTagLabel> axis_label() {
    if (failed()) return std::nullopt;
    // A tag holds no white space; the tag parser sees only the text up to the next.
    const std::string_view token = rest().substr(0, rest().find_first_of(" \t\r\n"));
    auto parsed = npu_ir_common::parse_axis_tag(token);
    if (!parsed) return std::nullopt;
    const npu_ir_common::AxisTagLabel* label = parsed->first.find_label();
    if (label == nullptr) return std::nullopt;
    pos_ += token.size() - parsed->second.size();
    return *label;
  }

  std::optional<AxisSelector> axes() {
    if (auto positions = attempt([&]() {
          return blanks() && literal("p[")
                     ? bracket_list<uint64_t>([&]() -> std::optional<uint64_t> { return unsigned_int(); })
                     : std::nullopt;
        })) {
      return axis_selector::Position{std::move(*positions)};
    }
    if (auto labels = attempt([&]() {
          return blanks() && literal("t[") ? bracket_list<npu_ir_common::AxisTagLabel>([&]() { return axis_label(); })
                                           : std::nullopt;
        })) {
      return axis_selector::Tag{std::move(*labels)};
    }
    return std::nullopt;
  }

  std::optional<VectorExpr> reduce() {
    const auto op = alu_kind<LocalReduceOperator>();
    if (!op) return std::nullopt;
    auto selected = axes();
    if (!selected) return std::nullopt;
    const auto value = operand();
    if (!value) return std::nullopt;
    return vector_expr::Reduce{*op, std::move(*selected), *value};
  }

  // operand BLANKS symbol BLANKS operand, for binary expressions and conditions.
  template <class E>
  struct Infix {
    Operand lhs;
    E op;
    Operand rhs;
  };
  template <class E>
  std::optional<Infix<E>> infix() {
    const auto lhs = operand();
    if (!lhs || !blanks()) return std::nullopt;
    const auto op = alu_kind<E>();
    if (!op || !blanks()) return std::nullopt;
    const auto rhs = operand();
    if (!rhs) return std::nullopt;
    return Infix<E>{*lhs, *op, *rhs};
  }

  std::optional<VectorExpr> binary() {
    const auto parts = infix<BinaryOperator>();
    if (!parts) return std::nullopt;
    return vector_expr::Binary{parts->op, parts->lhs, parts->rhs};
  }

  std::optional<VectorExpr> unary() {
    const auto op = alu_kind<UnaryOperator>();
    if (!op || !blanks()) return std::nullopt;
    const auto value = operand();
    if (!value) return std::nullopt;
    return vector_expr::Unary{*op, *value};
  }

  std::optional<Condition> condition() {
    const auto parts = infix<ComparisonOperator>();
    if (!parts) return std::nullopt;
    return Condition{parts->op, parts->lhs, parts->rhs};
  }

  std::optional<BranchInsts> block() {
    std::vector<VectorInstruction> insts = instruction_list();
    skip_whites();
    const auto value = operand();
    if (!value) return std::nullopt;
    return BranchInsts{base::Boxed<VectorExpr>(vector_expr::Identity{*value}), std::move(insts)};
  }

  // WS, the token, WS.
  bool framed(std::string_view token) { return whites() && literal(token) && whites(); }

  std::optional<VectorExpr> branch() {
    if (!literal("if") || !blanks()) return std::nullopt;
    if (branch_depth_ == kMaxBranchDepth) {
      hard_failure_ = fmt::format("vector-ops branches nested deeper than {} levels", kMaxBranchDepth);
      return std::nullopt;
    }
    ++branch_depth_;
    auto branch = branch_body();
    --branch_depth_;
    return branch;
  }

  std::optional<VectorExpr> branch_body() {
    auto test = condition();
    if (!test || !framed("{")) return std::nullopt;
    auto true_branch = block();
    if (!true_branch || !framed("}") || !literal("else") || !framed("{")) return std::nullopt;
    auto false_branch = block();
    if (!false_branch || !whites() || !literal("}")) return std::nullopt;
    return vector_expr::Branch{std::move(*test), std::move(*true_branch), std::move(*false_branch)};
  }

  std::optional<VectorExpr> conversion() {
    const auto value = operand();
    if (!value || !blanks()) return std::nullopt;
    const bool to_float = literal("to_f");
    if (!to_float && !literal("to_i")) return std::nullopt;
    const auto width = unsigned_int();
    if (!width) return std::nullopt;
    if (to_float) return vector_expr::Conversion{fixed_point_conversion::FxpToFp{*width}, *value};
    return vector_expr::Conversion{fixed_point_conversion::FpToFxp{*width}, *value};
  }

  std::optional<VectorExpr> mock_cast() {
    const auto value = operand();
    if (!value || !blanks()) return std::nullopt;
    if (literal("f32_to_bf16(mock)")) return vector_expr::MockCast{MockCastKind::F32ToBf16, *value};
    if (literal("bf16_to_f32(mock)")) return vector_expr::MockCast{MockCastKind::Bf16ToF32, *value};
    return std::nullopt;
  }

  std::optional<VectorExpr> identity() {
    const auto value = operand();
    if (!value) return std::nullopt;
    return vector_expr::Identity{*value};
  }

  std::optional<VectorExpr> expression() {
    if (auto expr = attempt([&]() { return reduce(); })) return expr;
    if (auto expr = attempt([&]() { return binary(); })) return expr;
    if (auto expr = attempt([&]() { return unary(); })) return expr;
    if (auto expr = attempt([&]() { return branch(); })) return expr;
    if (auto expr = attempt([&]() { return conversion(); })) return expr;
    if (auto expr = attempt([&]() { return mock_cast(); })) return expr;
    return attempt([&]() { return identity(); });
  }

  std::optional<VectorInstruction> instruction() {
    return attempt([&]() -> std::optional<VectorInstruction> {
      if (!literal("%")) return std::nullopt;
      const auto def = signed_int();
      if (!def || !blanks() || !literal("=") || !blanks()) return std::nullopt;
      auto expr = expression();
      if (!expr) return std::nullopt;
      return VectorInstruction{DefId{static_cast<uint64_t>(static_cast<int64_t>(*def))}, std::move(*expr), {}};
    });
  }

  // Instructions separated by WS; the white space after the last one is left unread.
  std::vector<VectorInstruction> instruction_list() {
    std::vector<VectorInstruction> insts;
    std::optional<VectorInstruction> inst = instruction();
    while (inst) {
      insts.push_back(std::move(*inst));
      inst = attempt([&]() { return whites() ? instruction() : std::nullopt; });
    }
    return insts;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t branch_depth_ = 0;
  std::optional<std::string> hard_failure_;
};

}  // namespace

base::Result<std::vector<VectorInstruction>, base::Report> VectorOps::parse(std::string_view text) {
  return Parser(text).program();
}

}  // namespace npu_ir
