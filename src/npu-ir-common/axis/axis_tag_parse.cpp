/*
 * Reads axis tags by recursive descent, without a separate token pass. Each step takes the
 * remaining text and gives back a value with the unread rest, or nullopt, in which case the caller
 * still holds its own position and can try another form. tag_at and label_at recurse into each
 * other through bracketed_label, which carries the nesting depth. The two public functions start
 * at depth 0 and turn nullopt into an error. The returned rest is a view into the caller's text,
 * which must stay alive while it is used.
 */
#include "npu-ir-common/axis/axis_tag_parse.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace npu_ir_common {

namespace {

template <class T>
using Step = std::optional<std::pair<T, std::string_view>>;

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_paren(char c) { return c == '(' || c == ')'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t run_length(std::string_view input, bool (*belongs)(char)) {
  std::size_t n = 0;
  while (n < input.size() && belongs(input[n])) ++n;
  return n;
}

// A decimal integer of type T at the start of the input (a sign only where T is signed).
template <class T>
Step<T> integer_prefix(std::string_view input) {
  std::size_t sign = 0;
  if constexpr (std::is_signed_v<T>) {
    if (!input.empty() && (input[0] == '-' || input[0] == '+')) sign = 1;
  }
  const std::size_t digits = run_length(input.substr(sign), is_digit);
  // An unsigned T leaves sign at 0, so a leading '+' or '-' yields no digits and stops here.
  if (digits == 0) return std::nullopt;
  // from_chars takes no '+' sign.
  const std::size_t from = !input.empty() && input[0] == '+' ? 1 : 0;
  T value{};
  const char* end = input.data() + sign + digits;
  const auto [ptr, ec] = std::from_chars(input.data() + from, end, value);
  // Digits that do not fit T are refused rather than cut: 4294967296 is no uint32_t.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return std::pair{value, input.substr(sign + digits)};
}

// An i32 constant, or else a run of letters and digits: a constant when it reads as a decimal
// i64, otherwise a variable.
Step<SymExpr> stride_expression(std::string_view input) {
  // The number is tried first and may end inside a run: "12ab" gives 12 and leaves "ab".
  if (auto number = integer_prefix<int32_t>(input)) return std::pair{SymExpr::constant(number->first), number->second};
  const std::size_t length = run_length(input, is_alnum);
  if (length == 0) return std::nullopt;
  const std::string_view run = input.substr(0, length);
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  // Reached when no i32 fits. "3000000000" becomes a constant through the wider type, while "n2",
  // "3000000000a" or digits beyond i64 become variable names.
  SymExpr stride =
      ec == std::errc() && ptr == run.data() + run.size() ? SymExpr::constant(value) : SymExpr::var(std::string(run));
  return std::pair{std::move(stride), input.substr(length)};
}

Step<AxisTag> tag_at(std::string_view input, int depth);

Step<AxisTagLabel> bracketed_label(std::string_view input, int depth) {
  // The depth limit bounds the recursion, so deeply nested input fails instead of exhausting the
  // stack.
  if (!input.starts_with('[') || depth >= kMaxLabelNesting) return std::nullopt;
  std::string_view rest = input.substr(1);
  std::vector<AxisTag> tags;
  if (auto first = tag_at(rest, depth + 1)) {
    tags.push_back(std::move(first->first));
    rest = first->second;
    while (rest.starts_with(',')) {
      auto next = tag_at(rest.substr(1), depth + 1);
      // The rest still starts at the comma here, so the bracket test below fails and "[a,]" is
      // refused as a whole. "[]" is accepted.
      if (!next) break;
      tags.push_back(std::move(next->first));
      rest = next->second;
    }
  }
  if (!rest.starts_with(']')) return std::nullopt;
  std::string text = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) fmt::format_to(std::back_inserter(text), "{}{}", i ? "," : "", tags[i]);
  text += ']';
  return std::pair{AxisTagLabel::owned(std::move(text)), rest.substr(1)};
}

Step<AxisTagLabel> label_at(std::string_view input, int depth) {
  std::size_t consumed = 0;
  // Letter-digit runs and parenthesis runs may alternate, so "a(2)b" is one label. An underscore
  // ends it, which leaves "_4" to be read as a stride. Each round consumes at least one character,
  // so the loop ends.
  while (true) {
    const std::string_view rest = input.substr(consumed);
    std::size_t piece = run_length(rest, is_alnum);
    if (piece == 0) piece = run_length(rest, is_paren);
    if (piece == 0) break;
    consumed += piece;
  }
  if (consumed > 0)
    return std::pair{AxisTagLabel::owned(std::string(input.substr(0, consumed))), input.substr(consumed)};
  // Brackets count only at the very start of a label: "a[b]" gives label "a" and leaves "[b]".
  return bracketed_label(input, depth);
}

Step<AxisTag> tag_at(std::string_view input, int depth) {
  // The names are tested before labels and need no boundary after them: "Nonesuch" gives None and
  // leaves "such".
  for (auto [name, tag] : {std::pair<std::string_view, AxisTag>{"None", NoneTag{}},
                           {"Dummy", DummyTag{}},
                           {"Broadcast", BroadcastTag{}}}) {
    if (input.starts_with(name)) return std::pair{std::move(tag), input.substr(name.size())};
  }
  // If no label follows the prefix, control falls through and "sym" itself is read as an ordinary
  // label.
  if (input.starts_with("sym_")) {
    if (auto label = label_at(input.substr(4), depth)) {
      auto [text, rest] = std::move(*label);
      if (rest.starts_with('_')) {
        if (auto stride = stride_expression(rest.substr(1))) {
          return std::pair{AxisTag::label_symbolic_stride(std::move(text), std::move(stride->first)), stride->second};
        }
      }
      // Without a readable stride the underscore is not consumed: the rest still begins with it.
      return std::pair{AxisTag::label_symbolic_stride(std::move(text), SymExpr::constant(1)), rest};
    }
  }
  auto label = label_at(input, depth);
  if (!label) return std::nullopt;
  auto [text, rest] = std::move(*label);
  if (rest.starts_with('_')) {
    // "x_4" gives stride 4. For "x_y" the number fails, so the result is "x" with stride 1 and
    // "_y" is left.
    if (auto stride = integer_prefix<uint32_t>(rest.substr(1))) {
      return std::pair{AxisTag::label_stride(std::move(text), stride->first), stride->second};
    }
  }
  return std::pair{AxisTag::label_stride(std::move(text), 1), rest};
}

}  // namespace

Parsed<AxisTag> parse_axis_tag(std::string_view input) {
  if (auto tag = tag_at(input, 0)) return std::move(*tag);
  return base::unexpected(AxisTagTextError{std::string(input)});
}

Parsed<AxisTagLabel> parse_axis_label(std::string_view input) {
  if (auto label = label_at(input, 0)) return std::move(*label);
  return base::unexpected(AxisTagTextError{std::string(input)});
}

}  // namespace npu_ir_common
