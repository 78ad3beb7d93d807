// The audit of IR records against the field lists of their renderings: the structure of a
// type as its description gives it, in one text a table row can hold.
//   a record            "Name { a, b }", a record without fields "Name", a tuple "Name(..)"
//   an enumeration      its kinds in declaration order joined by " | ", each a record as above
//                       (or its name alone for an enumeration without data)
// A type with a rendering of its own is read from the pretty rendering of its default value:
// the name and the fields at the first level of indentation.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "base/debug.h"
#include "base/kind_payload.h"
#include "base/reflect.h"

namespace npu_ir::testing {

// "Name { a, b }" from a pretty rendering: the first line's name and each line indented by
// exactly four blanks that names a field.
inline std::string structure_of_rendering(std::string_view pretty) {
  const std::size_t first_end = pretty.find('\n');
  std::string_view name = pretty.substr(0, first_end);
  if (name.ends_with(" {")) name.remove_suffix(2);
  if (first_end == std::string_view::npos) return std::string(name);
  std::string fields;
  for (std::size_t start = first_end + 1; start < pretty.size();) {
    const std::size_t end = std::min(pretty.find('\n', start), pretty.size());
    const std::string_view line = pretty.substr(start, end - start);
    if (line.starts_with("    ") && line.size() > 4 && line[4] != ' ') {
      const std::size_t colon = line.find(": ");
      if (colon != std::string_view::npos) {
        fields += (fields.empty() ? "" : ", ") + std::string(line.substr(4, colon - 4));
      }
    }
    start = end + 1;
  }
  return fields.empty() ? std::string(name) : fmt::format("{} {{ {} }}", name, fields);
}

template <class T>
std::string structure();

namespace audit_detail {

// Plain code, so that a row costs its type's description only.
inline std::string record_text(std::string_view name, bool tuple, std::span<const char* const> fields) {
  if (fields.empty()) return std::string(name);
  if (tuple) return std::string(name) + "(..)";
  std::string out = std::string(name) + " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i == 0 ? "" : ", ") + std::string(fields[i]);
  return out + " }";
}

template <class T>
std::string record_structure() {
  static constexpr auto kNames = base::reflect::field_names<T>();
  return record_text(base::reflect::record_name<T>(),
                     base::reflect::record_form<T>() == base::reflect::RecordForm::Tuple, kNames);
}

template <class... Alternatives>
std::string kinds_structure(std::type_identity<std::tuple<Alternatives...>>) {
  std::string out;
  ((out += (out.empty() ? "" : " | ") + structure<Alternatives>()), ...);
  return out;
}

template <class... Alternatives>
std::string kinds_structure(std::type_identity<std::variant<Alternatives...>>) {
  return kinds_structure(std::type_identity<std::tuple<Alternatives...>>{});
}

}  // namespace audit_detail

template <class T>
std::string structure() {
  if constexpr (base::reflect::Record<T>) {
    return audit_detail::record_structure<T>();
  } else if constexpr (base::reflect::Enum<T>) {
    std::string out;
    for (const auto& e : base::reflect::kEnumerators<T>) out += (out.empty() ? "" : " | ") + std::string(e.name);
    return out;
  } else if constexpr (base::reflect::VariantLike<T>) {
    return audit_detail::kinds_structure(std::type_identity<base::reflect::VariantOf<T>>{});
  } else if constexpr (base::KindPayloadLike<T>) {
    return audit_detail::kinds_structure(std::type_identity<typename T::PayloadList>{});
  } else {
    return structure_of_rendering(fmt::format("{:#?}", base::dbg(T{})));
  }
}

// One row of an audit: the type's structure, and whether a default value copies to an equal
// value (to one of the same rendering for a type without equality). The renderings of the
// described types follow from the same descriptions that give the structure, so rendering
// each one here would add only compile time.
struct AuditRow {
  std::string structure;
  bool copies = false;
};

template <class T>
AuditRow audit() {
  const T value{};
  const T copy = value;
  if constexpr (std::equality_comparable<T>) {
    return {structure<T>(), copy == value};
  } else {
    // Compared by their renderings, which for such a type is its own (no description).
    return {structure<T>(), fmt::format("{:?}", base::dbg(copy)) == fmt::format("{:?}", base::dbg(value))};
  }
}

// A row of a table: the audit of a type beside the structure the rendering's field list gives.
struct AuditCase {
  AuditRow actual;
  std::string_view structure;
};

inline void expect_audit(std::initializer_list<AuditCase> cases) {
  for (const AuditCase& c : cases) {
    EXPECT_EQ(c.actual.structure, c.structure);
    EXPECT_TRUE(c.actual.copies) << c.structure;
  }
}

}  // namespace npu_ir::testing
