// The normal form of a parsed artifact in one walk: each value is checked by the rule set of
// artifact_rules.h and written at once, as writing the record read from it would write it,
// without the record being built. Only whether the document is valid counts here (every read
// error gives the same message), so the fields of an object are taken in any order; the maps
// are still entered into a table hashed and filled as the record's map would be (in byte-wise
// key order, room for every entry), so that their entries come out in the same order.
// Included only by artifact_deser_data.cpp.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "llm-common/internal/artifact_rules.h"

namespace llm_common::artifact_rules {

// False when the value is not a valid T; the text is then partial.
template <class T>
bool append_normal_form(const Value& value, std::string& out);

// Scalars and the fixed value types, by their reading and writing rules.
template <class T>
bool append_normal_scalar(const Value& value, std::string& out) {
  static const std::shared_ptr<const base::json::Document> no_document;
  T slot{};
  if (read_into(value, slot, Context{no_document})) return false;
  write_value(out, slot);
  return true;
}

template <SchemaRecord T>
bool append_normal_record(const Value& value, std::string& out) {
  using Fields = base::reflect::Fields<T>;
  constexpr std::size_t count = base::reflect::field_count<T>();
  static constexpr auto names = field_name_views<T>();
  std::array<std::optional<Value>, count> fields;
  if (value.is_array()) {
    const base::json::Array array = value.as_array();
    if (array.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) fields[i] = array[i];
  } else if (value.is_object()) {
    for (const base::json::Member& member : value.as_object()) {
      std::size_t index = 0;
      while (index < count && member.name != names[index]) ++index;
      if (index != count) fields[index] = member.value;
    }
  } else {
    return false;
  }
  bool valid = true;
  out += '{';
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<count>>([&](auto i) {
    using Field = boost::mp11::mp_at_c<Fields, decltype(i)::value>;
    using Slot = std::remove_cvref_t<decltype(std::declval<T&>().*Field::pointer)>;
    if (!valid) return;
    if (i != 0) out += ',';
    base::append_json_string(out, names[i]);
    out += ':';
    if (fields[i]) {
      valid = append_normal_form<Slot>(*fields[i], out);
    } else if (is_required<Slot>()) {
      valid = false;
    } else {
      out += "null";
    }
  });
  out += '}';
  return valid;
}

template <class K, class V, class H>
bool append_normal_map(const Value& value, std::string& out, const std::unordered_map<K, V, H>*) {
  if (!value.is_object()) return false;
  const base::json::Object object = value.as_object();
  // Hashed as the record's keys are (a string and its view hash alike), filled in the same
  // order with the same room: the same table, so the same order of entries.
  std::unordered_map<std::string_view, Value> table;
  table.reserve(object.size());
  base::json::for_each_member_in_key_order(object, [&](const base::json::Member& member) {
    table.emplace(member.name, member.value);
    return true;
  });
  out += '{';
  bool first = true;
  for (const auto& [key, mapped] : table) {
    if (!first) out += ',';
    first = false;
    base::append_json_string(out, key);
    out += ':';
    if (!append_normal_form<V>(mapped, out)) return false;
  }
  out += '}';
  return true;
}

template <class T>
bool append_normal_form(const Value& value, std::string& out) {
  if constexpr (SpelledEnum<T>) {
    static constexpr auto spellings = artifact_spellings(static_cast<const T*>(nullptr));
    std::size_t chosen = 0;
    if (choose_spelling(value, spellings, chosen)) return false;
    base::append_json_string(out, spellings[chosen]);
    return true;
  } else if constexpr (SchemaRecord<T>) {
    return append_normal_record<T>(value, out);
  } else if constexpr (base::is_specialization<T, std::optional>) {
    if (value.is_null()) {
      out += "null";
      return true;
    }
    return append_normal_form<typename T::value_type>(value, out);
  } else if constexpr (base::is_specialization<T, std::vector>) {
    if (!value.is_array()) return false;
    out += '[';
    bool first = true;
    for (const Value element : value.as_array()) {
      if (!first) out += ',';
      first = false;
      if (!append_normal_form<typename T::value_type>(element, out)) return false;
    }
    out += ']';
    return true;
  } else if constexpr (base::is_specialization<T, std::unordered_map>) {
    return append_normal_map(value, out, static_cast<const T*>(nullptr));
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::filesystem::path>) {
    // Parsed text is valid UTF-8, so a path read from it is always written.
    if (!value.is_string()) return false;
    base::append_json_string(out, value.as_string());
    return true;
  } else if constexpr (std::same_as<T, SharedJson>) {
    write_json(out, value);
    return true;
  } else {
    return append_normal_scalar<T>(value, out);
  }
}

}  // namespace llm_common::artifact_rules
