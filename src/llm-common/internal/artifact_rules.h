// The rule set of artifact_json.h: one overload or template per kind of field type, each
// reading in place into its slot (no Result of every record type) and writing compact text.
// Included only by artifact_json.cpp, which instantiates it once for the schema, and by the
// normal form of internal/artifact_normal_form.h.
#pragma once

#include <boost/mp11/algorithm.hpp>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_key_order.h"
#include "base/json_text.h"
#include "base/json_value.h"
#include "base/reflect.h"
#include "base/type_traits.h"
#include "llm-common/schema_values.h"
#include "llm-common/shared_json.h"

namespace llm_common::artifact_rules {

using base::json::Value;

// A failed read: its message, or nothing.
using Failure = std::optional<std::string>;

// Holds a reference, so the shared pointer that it names must outlive every read given this
// context.
struct Context {
  const std::shared_ptr<const base::json::Document>& document;
};

// The messages of read errors (artifact_rules.cpp).
std::string describe_found(const Value& value);
std::string type_error(const Value& found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string length_error(std::size_t present, std::string_view expected);
std::string surplus_elements(std::size_t length);
// "struct Name with N elements" ("1 element").
std::string length_description(std::string_view record_name, std::size_t fields);

// Scalars and the fixed value types.
Failure read_into(const Value& value, bool& out, const Context&);
Failure read_into(const Value& value, std::string& out, const Context&);
Failure read_into(const Value& value, std::filesystem::path& out, const Context&);
Failure read_into(const Value& value, std::int32_t& out, const Context&);
Failure read_into(const Value& value, std::int64_t& out, const Context&);
Failure read_into(const Value& value, std::uint64_t& out, const Context&);
Failure read_into(const Value& value, U64& out, const Context&);
Failure read_into(const Value& value, NullMarker& out, const Context&);
Failure read_into(const Value& value, SharedJson& out, const Context&);
Failure read_into(const Value& value, TensorDtype& out, const Context&);
Failure read_into(const Value& value, std::pair<std::uint64_t, std::uint64_t>& out, const Context&);

// The position of the enumeration's spelling that `value` names (the string or the
// one-entry-object form), or the read error.
Failure choose_spelling(const Value& value, std::span<const std::string_view> spellings, std::size_t& chosen);

// Met by a type with an artifact_spellings overload for a pointer to it. The pointer only selects
// the overload, so read_enum and write_any pass null.
template <class E>
concept SpelledEnum = requires(const E* e) { artifact_spellings(e); };

template <class T>
concept SchemaRecord = base::reflect::Record<T> && !std::is_enum_v<T>;

// Declared ahead of its definition because read_record calls it for nested fields of these kinds.
// The two requires clauses must stay the same, or they would declare two different overloads.
template <class T>
Failure read_into(const Value& value, T& out, const Context& context)
  requires SpelledEnum<T> || SchemaRecord<T> || base::is_specialization<T, std::optional> ||
           base::is_specialization<T, std::vector> || base::is_specialization<T, std::unordered_map>;

template <SpelledEnum E>
Failure read_enum(const Value& value, E& out) {
  static constexpr auto spellings = artifact_spellings(static_cast<const E*>(nullptr));
  std::size_t chosen = 0;
  if (Failure failure = choose_spelling(value, spellings, chosen)) return failure;
  // The position among the spellings is used as the position among the enumerators, so both lists
  // must keep one order. For QDtype, "fp8" is at 2 and gives Fp8.
  out = base::reflect::kEnumerators<E>[chosen].value;
  return std::nullopt;
}

// Asked only for the object form, where an optional field may be left out. The array form needs an
// element at each position, with null for an empty optional.
template <class T>
constexpr bool is_required() {
  return !base::is_specialization<T, std::optional>;
}

// The record's field names as views, in declaration order.
template <SchemaRecord T>
constexpr auto field_name_views() {
  std::array<std::string_view, base::reflect::field_count<T>()> views{};
  for (std::size_t i = 0; i < views.size(); ++i) views[i] = base::reflect::field_names<T>()[i];
  return views;
}

// Reads an array by position or an object by name. After a failure `out` keeps the fields read so
// far, so the caller must not use it.
template <SchemaRecord T>
Failure read_record(const Value& value, T& out, const Context& context) {
  using Fields = base::reflect::Fields<T>;
  constexpr std::size_t count = base::reflect::field_count<T>();
  static constexpr auto names = field_name_views<T>();
  const auto read_field = [&](std::size_t index, const Value& element) {
    Failure failure;
    // Turns the run-time index into a compile-time one, so that the type of the field selects its
    // read_into overload. The index must be below `count`, which both callers see to.
    boost::mp11::mp_with_index<count>(index, [&](auto i) {
      using Field = boost::mp11::mp_at_c<Fields, decltype(i)::value>;
      failure = read_into(element, out.*Field::pointer, context);
    });
    return failure;
  };
  if (value.is_array()) {
    const base::json::Array array = value.as_array();
    for (std::size_t i = 0; i < count; ++i) {
      // The length is judged only on reaching the gap, so a bad element is reported before a
      // missing one. For ParallelConfig, [4] first reads tensor_parallel_size and then fails at i
      // = 1 with a present length of 1.
      if (i >= array.size()) {
        return length_error(array.size(), length_description(base::reflect::record_name<T>(), count));
      }
      if (Failure failure = read_field(i, array[i])) return failure;
    }
    // Reached only once every field has been read, so an error in a field hides surplus elements.
    if (array.size() > count) return surplus_elements(array.size());
    return std::nullopt;
  }
  if (!value.is_object()) return type_error(value, std::string("struct ").append(base::reflect::record_name<T>()));
  std::bitset<count> seen;
  Failure failure;
  // Members come in key order, not text order, so which of several bad fields is reported does not
  // depend on how the text arranges them.
  base::json::for_each_member_in_key_order(value.as_object(), [&](const base::json::Member& member) {
    std::size_t index = 0;
    while (index < count && member.name != names[index]) ++index;
    // An index equal to `count` means that no field has this name: the member is skipped and its
    // value is not read.
    if (index == count) return true;
    failure = read_field(index, member.value);
    seen.set(index);
    return !failure;
  });
  // An error in a present field takes precedence over a missing field.
  if (failure) return failure;
  Failure missing;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<count>>([&](auto i) {
    using Field = boost::mp11::mp_at_c<Fields, decltype(i)::value>;
    using Slot = std::remove_cvref_t<decltype(out.*Field::pointer)>;
    // Keeps the first missing field in declaration order. An absent optional is not reset here, so
    // it ends up empty only if `out` came in fresh, as it does from the map, vector and optional
    // rules.
    if (!missing && is_required<Slot>() && !seen.test(i)) missing = missing_field(names[i]);
  });
  return missing;
}

template <class K, class V, class H>
Failure read_map(const Value& value, std::unordered_map<K, V, H>& out, const Context& context) {
  if (!value.is_object()) return type_error(value, "a map");
  const base::json::Object object = value.as_object();
  out.clear();
  // The number of buckets helps to decide the iteration order of the table, so this call also
  // bears on the order that write_any gives.
  out.reserve(object.size());
  Failure failure;
  // Inserting in key order makes the table, and so the written order, independent of the order of
  // the members in the text.
  base::json::for_each_member_in_key_order(object, [&](const base::json::Member& member) {
    V mapped{};
    failure = read_into(member.value, mapped, context);
    // Reached only after a good read, so a failed entry is not inserted; an equal key visited
    // later replaces the earlier one. The braces build a std::string key and a TensorId alike.
    if (!failure) out.insert_or_assign(K{std::string(member.name)}, std::move(mapped));
    return !failure;
  });
  return failure;
}

template <class T>
Failure read_into(const Value& value, T& out, const Context& context)
  requires SpelledEnum<T> || SchemaRecord<T> || base::is_specialization<T, std::optional> ||
           base::is_specialization<T, std::vector> || base::is_specialization<T, std::unordered_map>
{
  if constexpr (SpelledEnum<T>) {
    return read_enum(value, out);
  } else if constexpr (SchemaRecord<T>) {
    return read_record(value, out, context);
  } else if constexpr (base::is_specialization<T, std::optional>) {
    if (value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    // The value must exist before it can be read in place. If that read fails, the optional stays
    // engaged with whatever was read.
    out.emplace();
    return read_into(value, *out, context);
  } else if constexpr (base::is_specialization<T, std::vector>) {
    if (!value.is_array()) return type_error(value, "a sequence");
    const base::json::Array array = value.as_array();
    out.clear();
    out.reserve(array.size());
    for (const Value element : array) {
      // The element is appended first and then filled, so after a failure the last one may be only
      // partly read.
      if (Failure failure = read_into(element, out.emplace_back(), context)) return failure;
    }
    return std::nullopt;
  } else {
    return read_map(value, out, context);
  }
}

// Writing: false only for a path that is not valid UTF-8.
void write_value(std::string& out, bool value);
void write_value(std::string& out, const std::string& value);
[[nodiscard]] bool write_value(std::string& out, const std::filesystem::path& value);
void write_value(std::string& out, std::int32_t value);
void write_value(std::string& out, std::int64_t value);
void write_value(std::string& out, std::uint64_t value);
void write_value(std::string& out, U64 value);
void write_value(std::string& out, NullMarker value);
void write_value(std::string& out, const SharedJson& value);
void write_value(std::string& out, TensorDtype value);
void write_value(std::string& out, const std::pair<std::uint64_t, std::uint64_t>& value);
// A parsed JSON value, object members in byte-wise key order.
void write_json(std::string& out, const Value& value);

// Gives write_any the text of a map key, whichever of the two key types the map uses.
inline const std::string& key_text(const std::string& key) { return key; }
inline const std::string& key_text(const TensorId& key) { return key.text; }

// Appends compact text, recursing through records, optionals, vectors and maps. On false, `out`
// keeps the part already written, so the caller must drop it. ParallelConfig with 4 and 1 gives
// {"tensor_parallel_size":4,"pipeline_parallel_size":1}.
template <class T>
bool write_any(std::string& out, const T& value) {
  if constexpr (SpelledEnum<T>) {
    static constexpr auto spellings = artifact_spellings(static_cast<const T*>(nullptr));
    base::append_json_string(out, spellings[base::reflect::enumerator_index(value)]);
  } else if constexpr (SchemaRecord<T>) {
    out += '{';
    bool written = true;
    bool first = true;
    base::reflect::for_each_field(value, [&](std::string_view name, const auto& field) {
      // The visitor has no way to end the walk over the fields, so after a failure the remaining
      // ones are passed over here.
      if (!written) return;
      if (!first) out += ',';
      first = false;
      base::append_json_string(out, name);
      out += ':';
      written = write_any(out, field);
    });
    if (!written) return false;
    out += '}';
  } else if constexpr (base::is_specialization<T, std::optional>) {
    if (!value) {
      // An empty optional is written as null and its key stays, so a record always shows all its
      // fields.
      out += "null";
      return true;
    }
    return write_any(out, *value);
  } else if constexpr (base::is_specialization<T, std::vector>) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      if (!write_any(out, value[i])) return false;
    }
    out += ']';
  } else if constexpr (base::is_specialization<T, std::unordered_map>) {
    out += '{';
    bool first = true;
    // Entries follow the table's own order, not sorted keys. The output is repeatable only because
    // read_map fills the table in a fixed way.
    for (const auto& [key, mapped] : value) {
      if (!first) out += ',';
      first = false;
      base::append_json_string(out, key_text(key));
      out += ':';
      if (!write_any(out, mapped)) return false;
    }
    out += '}';
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    // Paths have their own branch because their write_value is the only one that returns a result.
    return write_value(out, value);
  } else {
    write_value(out, value);
  }
  return true;
}

}  // namespace llm_common::artifact_rules
