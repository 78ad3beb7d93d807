// Per-field reading rules of a stored record, declared once beside its description:
//
//   struct Tensor { std::string name; ElementType dtype; IrBuffer buffer; };
//   VL_RECORD(Tensor, "Tensor", name, dtype, buffer)
//   VL_JSON_FIELD_RULES(Tensor, base::json::text_form("dtype"), base::json::defaulted("buffer"))
//
// `defaulted`: an absent member leaves the field as a default-constructed record has it (its
//   default member initializer).
// `text_form`: the member is a string read through the field type's own text form,
//     base::Result<F, E> from_text(std::string_view text, base::json::Tag<F>);
//   declared in the field type's namespace. An error E other than ReadError becomes a
//   `Message` with E's display text.
// A rule that names no field of the record stops the compilation of its reader.
#pragma once

#include <array>
#include <string_view>

#include "base/reflect.h"

namespace base::json {

struct FieldRule {
  std::string_view field;
  bool default_when_absent = false;
  bool own_text_form = false;
};

constexpr FieldRule defaulted(std::string_view field) { return {field, true, false}; }
constexpr FieldRule text_form(std::string_view field) { return {field, false, true}; }
constexpr FieldRule defaulted_text_form(std::string_view field) { return {field, true, true}; }

// True when every declared rule of the record T names one of its fields.
template <class T>
constexpr bool field_rules_name_fields() {
  if constexpr (requires { vl_json_field_rules(static_cast<const T*>(nullptr)); }) {
    for (const FieldRule& rule : vl_json_field_rules(static_cast<const T*>(nullptr))) {
      bool found = false;
      for (const char* name : reflect::field_names<T>()) found = found || rule.field == name;
      if (!found) return false;
    }
  }
  return true;
}

// The rule of the field `name` of T: the declared one, else the plain rule.
template <class T>
constexpr FieldRule field_rule(std::string_view name) {
  if constexpr (requires { vl_json_field_rules(static_cast<const T*>(nullptr)); }) {
    for (const FieldRule& rule : vl_json_field_rules(static_cast<const T*>(nullptr))) {
      if (rule.field == name) return rule;
    }
  }
  return FieldRule{name};
}

}  // namespace base::json

#define VL_JSON_FIELD_RULES(T, ...) \
  [[maybe_unused]] constexpr auto vl_json_field_rules(const T*) { return std::array{__VA_ARGS__}; }

// The same, inside the body of a class template.
#define VL_JSON_FIELD_RULES_IN_CLASS(T, ...) \
  [[maybe_unused]] friend constexpr auto vl_json_field_rules(const T*) { return std::array{__VA_ARGS__}; }
