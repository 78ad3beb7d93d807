// The printed forms of the operator kinds, from the templates of the kind table.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/debug.h"
#include "base/float_text.h"
#include "npu-ir-aten/printed_form.h"
#include "npu-ir/operators/operator.h"

namespace npu_ir {

namespace {

using npu_ir_aten::printed_form::FieldText;

// Checks the templates at compile time, so renaming a field in the table without changing the
// printed form that names it stops the build.
static_assert(npu_ir_aten::printed_form::forms_name_fields<OperatorOption::PayloadList>(kOperatorKinds),
              "a printed form names a field its kind does not have");

// What write(writer) writes through a writer of one-line renderings.
template <class Write>
std::string written(Write&& write) {
  std::string text;
  base::StringSink sink(text);
  const base::DebugSpec spec;
  base::DebugWriter writer(sink, spec);
  std::forward<Write>(write)(writer);
  return text;
}

template <class T>
std::string rendering(const T& value) {
  return written([&](base::DebugWriter& writer) { return base::render_debug(writer, value); });
}

// A value's display text where it has one, else its rendering.
template <class T>
constexpr bool kIsBoxed = false;
template <class T>
constexpr bool kIsBoxed<base::Boxed<T>> = true;

template <class T>
std::string display_text(const T& value) {
  // The box test comes first so that the content picks its own branch: a boxed AxisIndex prints as
  // a bare number. The named types come before the HasDisplay test, so their form here wins over
  // any display text of their own.
  if constexpr (kIsBoxed<T>) {
    return display_text(*value);
  } else if constexpr (std::same_as<T, npu_ir_common::AxisIndex>) {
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
    // Line breaks inside an element are indented too, which keeps nested text under its element.
    // An element of two lines, a and b, gives a and b each after four spaces, with the comma only
    // after b.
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
      // The form is chosen at run time, so this case is compiled for every field type. The
      // constexpr test keeps lines_text away from fields that are no list; for those, Lines falls
      // through to the plain rendering.
      if constexpr (requires {
                      field.begin();
                      field.empty();
                    })
        return lines_text(field);
      break;
  }
  return rendering(field);
}

}  // namespace

fmt::appender format_display(fmt::appender out, const OperatorOption& option) {
  // The payload index picks the row of the kind table, so the payload list and the table must keep
  // the same order.
  const std::string_view form = kOperatorKinds[option.index()].printed_form;
  const std::string text = written([&](base::DebugWriter& writer) {
    return option.visit([&](const auto& payload) {
      return npu_ir_aten::printed_form::write(
          writer, form, payload,
          [](base::DebugWriter& w, const auto& field, FieldText how) { return w.write(field_text(field, how)); });
    });
  });
  return std::copy(text.begin(), text.end(), out);
}

fmt::appender format_display(fmt::appender out, const Operator& op) {
  out = fmt::format_to(out, "{}\nname: ", op.option);
  std::string_view rest = op.name;
  // Each slash starts a new line indented by two spaces and stays at the head of the part after
  // it. The name a/b/c prints as a, then /b, then /c on lines of their own; a name without a slash
  // stays on one line.
  for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    out = fmt::format_to(out, "{}\n  /", rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  return fmt::format_to(out, "{}\n", rest);
}

}  // namespace npu_ir
