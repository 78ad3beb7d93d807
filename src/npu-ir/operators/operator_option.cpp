#include "npu-ir/operators/operator.h"

#include <fmt/format.h>

#include <boost/mp11/list.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/debug.h"
#include "base/float_text.h"
#include "base/out_of_line_define.h"

namespace npu_ir {

namespace {

// How a "{field}" of a printed form is written.
enum class FieldText : unsigned char { Display, Rendering, Lines };

struct Placeholder {
  std::string_view name;
  FieldText text;
};

constexpr Placeholder parse_placeholder(std::string_view inside) {
  if (inside.ends_with(":?")) return {inside.substr(0, inside.size() - 2), FieldText::Rendering};
  if (inside.ends_with(":lines")) return {inside.substr(0, inside.size() - 6), FieldText::Lines};
  return {inside, FieldText::Display};
}

// The "{field}" names of a printed form, each a field of Payload, and nothing else in braces.
template <class Payload>
constexpr bool form_names_fields(std::string_view form) {
  for (std::size_t open = form.find_first_of("{}"); open != std::string_view::npos; open = form.find_first_of("{}")) {
    const std::size_t close = form.find_first_of("{}", open + 1);
    if (form[open] != '{' || close == std::string_view::npos || form[close] != '}') return false;
    const std::string_view name = parse_placeholder(form.substr(open + 1, close - open - 1)).name;
    bool found = false;
    for (const char* field : base::reflect::field_names<Payload>()) found = found || name == field;
    if (!found) return false;
    form.remove_prefix(close + 1);
  }
  return true;
}

static_assert(
    []<class... Payloads>(std::type_identity<std::tuple<Payloads...>>) {
      std::size_t kind = 0;
      return (form_names_fields<Payloads>(kOperatorKinds[kind++].printed_form) && ...);
    }(std::type_identity<OperatorOption::PayloadList>{}),
    "a printed form names a field its kind does not have");

template <class T>
std::string rendering(const T& value) {
  std::string text;
  base::StringSink sink(text);
  const base::DebugSpec spec;
  base::DebugWriter writer(sink, spec);
  base::render_debug(writer, value);
  return text;
}

// A value's display text where it has one, else its rendering.
template <class T>
std::string display_text(const T& value) {
  if constexpr (std::same_as<T, npu_ir_common::AxisIndex>) {
    return fmt::format("{}", value.value);
  } else if constexpr (std::same_as<T, npu_ir_common::HeightWidth>) {
    return fmt::format("(H: {}, W: {})", value.height, value.width);
  } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
    return base::float_display_text(value);
  } else if constexpr (base::HasDisplay<T>) {
    fmt::memory_buffer text;
    format_display(fmt::appender(text), value);
    return fmt::to_string(text);
  } else {
    return rendering(value);
  }
}

// "[", then each element on a line of its own indented by four spaces and followed by ",",
// then "]"; "[]" when empty.
template <class List>
std::string lines_text(const List& list) {
  if (list.empty()) return "[]";
  std::string text = "[\n";
  for (const auto& element : list) {
    std::string element_text = display_text(element);
    text += "    ";
    for (const char c : element_text) {
      text += c;
      if (c == '\n') text += "    ";
    }
    text += ",\n";
  }
  return text + "]";
}

template <class Field>
std::string field_text(const Field& field, FieldText how) {
  switch (how) {
    case FieldText::Display: return display_text(field);
    case FieldText::Rendering: return rendering(field);
    case FieldText::Lines:
      if constexpr (requires {
                      field.begin();
                      field.empty();
                    })
        return lines_text(field);
      break;
  }
  return rendering(field);
}

// The text of the field `name` (one of Fields, checked above).
template <class Payload, class... Fields>
std::string named_field_text(Placeholder placeholder, const Payload& payload, boost::mp11::mp_list<Fields...>) {
  std::string text;
  (void)((placeholder.name == Fields::name ? (text = field_text(payload.*Fields::pointer, placeholder.text), true)
                                           : false) ||
         ...);
  return text;
}

template <class Payload>
fmt::appender write_printed_form(fmt::appender out, std::string_view form, const Payload& payload) {
  for (std::size_t open = form.find('{'); open != std::string_view::npos; open = form.find('{')) {
    const std::size_t close = form.find('}', open);
    const Placeholder placeholder = parse_placeholder(form.substr(open + 1, close - open - 1));
    out = fmt::format_to(out, "{}{}", form.substr(0, open),
                         named_field_text(placeholder, payload, base::reflect::Fields<Payload>{}));
    form.remove_prefix(close + 1);
  }
  return fmt::format_to(out, "{}", form);
}

}  // namespace

VL_OUT_OF_LINE_DEFINE(OperatorOption)

fmt::appender format_display(fmt::appender out, const OperatorOption& option) {
  const std::string_view form = kOperatorKinds[option.index()].printed_form;
  return option.visit([&](const auto& payload) { return write_printed_form(out, form, payload); });
}

std::string_view OperatorOption::name() const noexcept {
  return base::reflect::kEnumerators<OperatorKind>[index()].name;
}

fmt::appender format_display(fmt::appender out, const Operator& op) {
  out = fmt::format_to(out, "{}\nname: ", op.option);
  std::string_view rest = op.name;
  for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    out = fmt::format_to(out, "{}\n  /", rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  return fmt::format_to(out, "{}\n", rest);
}

void OperatorMap::insert_or_assign(OperatorIndex index, Operator op) {
  const auto [position, added] = positions_.try_emplace(index, entries_.size());
  if (added) {
    entries_.emplace_back(index, std::move(op));
  } else {
    entries_[position->second].second = std::move(op);
  }
}

const Operator* OperatorMap::find(OperatorIndex index) const {
  const auto position = positions_.find(index);
  return position == positions_.end() ? nullptr : &entries_[position->second].second;
}

}  // namespace npu_ir
