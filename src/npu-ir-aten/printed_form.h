// Printed forms of operator kinds written from a template text in the kind's table row:
// "{field}" stands for the text of the payload's field of that name, "{field:?}" for its
// rendering, "{field:lines}" for a list with one element a line. Which text a field gets in
// each case is the caller's choice; the table's forms are checked at compile time to name
// only fields of their kinds.
#pragma once

#include <boost/mp11/list.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/debug.h"
#include "base/reflect.h"

namespace npu_ir_aten::printed_form {

enum class FieldText : uint8_t { Display, Rendering, Lines };

struct Placeholder {
  std::string_view name;
  FieldText text;
};

// The inside of a "{...}".
constexpr Placeholder parse_placeholder(std::string_view inside) {
  if (inside.ends_with(":?")) return {inside.substr(0, inside.size() - 2), FieldText::Rendering};
  if (inside.ends_with(":lines")) return {inside.substr(0, inside.size() - 6), FieldText::Lines};
  return {inside, FieldText::Display};
}

// The placeholders of a form, each naming a field of Payload, and nothing else in braces.
template <class Payload>
constexpr bool names_fields(std::string_view form) {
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

// Every row's `printed_form` names only fields of its kind's payload (PayloadList a
// std::tuple of the payloads in kind order).
template <class PayloadList, class Table>
constexpr bool forms_name_fields(const Table& table) {
  return [&]<class... Payloads>(std::type_identity<std::tuple<Payloads...>>) {
    std::size_t kind = 0;
    return (names_fields<Payloads>(table[kind++].printed_form) && ...);
  }(std::type_identity<PayloadList>{});
}

namespace detail {

template <class Payload, class FieldTextOf, class... Fields>
bool write_named_field(base::DebugWriter& writer, [[maybe_unused]] Placeholder placeholder, const Payload& payload,
                       FieldTextOf& text_of, boost::mp11::mp_list<Fields...>) {
  bool ok = true;
  (void)((placeholder.name == Fields::name ? (ok = text_of(writer, payload.*Fields::pointer, placeholder.text), true)
                                           : false) ||
         ...);
  return ok;
}

}  // namespace detail

// Writes the form with each placeholder replaced by text_of(writer, field, how), which
// returns false when the writer failed.
template <class Payload, class FieldTextOf>
bool write(base::DebugWriter& writer, std::string_view form, const Payload& payload, FieldTextOf&& text_of) {
  for (std::size_t open = form.find('{'); open != std::string_view::npos; open = form.find('{')) {
    const std::size_t close = form.find('}', open);
    const Placeholder placeholder = parse_placeholder(form.substr(open + 1, close - open - 1));
    if (!writer.write(form.substr(0, open)) ||
        !detail::write_named_field(writer, placeholder, payload, text_of, base::reflect::Fields<Payload>{})) {
      return false;
    }
    form.remove_prefix(close + 1);
  }
  return writer.write(form);
}

}  // namespace npu_ir_aten::printed_form
