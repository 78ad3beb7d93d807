// The label text of an axis tag. It is held either as shared text that lives for the whole run
// (the fixed texts of axis positions and axis names: copying it allocates nothing) or as an
// owned copy (labels read from the IR or built at run time). How it is held is invisible:
// equality, order, hash and printing look at the text only.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/out_of_line.h"
#include "base/word_hash.h"

namespace npu_ir_common {

class LabelText {
 public:
  LabelText() = default;
  // `text` must live for the whole run (a literal or another static text).
  static LabelText shared(std::string_view text) { return LabelText(text); }
  static LabelText owned(std::string text) { return LabelText(std::move(text)); }

  VL_OUT_OF_LINE_SPECIAL_MEMBERS(LabelText)

  std::string_view view() const {
    if (const std::string* owned = std::get_if<std::string>(&text_)) return *owned;
    return *std::get_if<std::string_view>(&text_);
  }
  bool is_shared() const { return std::holds_alternative<std::string_view>(text_); }

  friend bool operator==(const LabelText& a, const LabelText& b) { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const LabelText& a, const LabelText& b) { return a.view() <=> b.view(); }

  friend bool debug_fmt(base::DebugWriter& writer, const LabelText& text) {
    return base::write_quoted_text(writer, text.view());
  }
  // An owned copy of a string.
  friend std::optional<base::json::ReadError> read_json_into(const base::json::Value& value, base::json::Tag<LabelText>,
                                                             LabelText& text) {
    if (!value.is_string()) return base::json::ReadError::wrong_kind("string");
    text.text_.emplace<std::string>(value.as_string());
    return std::nullopt;
  }

 private:
  explicit LabelText(std::string_view text) : text_(text) {}
  explicit LabelText(std::string text) : text_(std::move(text)) {}

  std::variant<std::string_view, std::string> text_;
};

struct AxisTagLabel {
  LabelText inner;

  static AxisTagLabel shared(std::string_view text) { return {LabelText::shared(text)}; }
  static AxisTagLabel owned(std::string text) { return {LabelText::owned(std::move(text))}; }

  std::string_view text() const { return inner.view(); }

  friend bool operator==(const AxisTagLabel&, const AxisTagLabel&) = default;
  friend auto operator<=>(const AxisTagLabel&, const AxisTagLabel&) = default;
  friend fmt::appender format_display(fmt::appender out, const AxisTagLabel& label) {
    return fmt::format_to(out, "{}", label.text());
  }
  friend void hash_into(base::WordHasher& hasher, const AxisTagLabel& label) { hasher.write_text(label.text()); }
};
VL_RECORD(AxisTagLabel, "AxisTagLabel", inner)

// The label of the axis at a position, for shapes without tags of their own: shared "0" to
// "9", an owned decimal text from 10 on.
AxisTagLabel axis_position_label(uint64_t position);

}  // namespace npu_ir_common
