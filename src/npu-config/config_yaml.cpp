/*
 * Converts between Config and its YAML text, driven by the reflected field list, so that names,
 * order and widths come from the record itself. Reading parses the text into pairs, finds each
 * key's field index, stores the value through that index and finally checks for missing fields.
 * The pair reader also serves configuration files after they are merged with the defaults. Writing
 * walks the same fields in order.
 */
#include "npu-config/config_yaml.h"

#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include "npu-config/internal/yaml_read.h"

namespace npu_config {

namespace {

using Fields = base::reflect::Fields<Config>;
constexpr std::size_t kFieldCount = base::reflect::field_count<Config>();
constexpr auto kFieldNames = base::reflect::field_names<Config>();
static_assert(base::json::field_rules_name_fields<Config>(), "a field rule names no field of Config");

template <class T>
base::Result<T, std::string> read_field_value(const YAML::Node& node) {
  if constexpr (std::is_same_v<T, ConfigVersion>) {
    return read_yaml_version(node);
  } else {
    // The limit and the type name in messages both follow the member's width: 4294967296 fails for
    // a u32 field but fits a u64 one.
    constexpr std::string_view type_name = sizeof(T) == 8 ? "u64" : "u32";
    return static_cast<T>(VL_TRY(read_yaml_unsigned(node, std::numeric_limits<T>::max(), type_name)));
  }
}

// Stores the value of the field at `index` into the record, or gives the message of its failure.
base::Result<void, std::string> read_field(Config& config, size_t index, const YAML::Node& node) {
  // Member pointers differ in type, so the runtime index is turned into a compile-time one. It
  // must be below kFieldCount, which the caller ensures by skipping unknown names first.
  return boost::mp11::mp_with_index<kFieldCount>(index, [&](auto i) -> base::Result<void, std::string> {
    auto& slot = config.*boost::mp11::mp_at_c<Fields, decltype(i)::value>::pointer;
    slot = VL_TRY(read_field_value<std::remove_cvref_t<decltype(slot)>>(node));
    return {};
  });
}

// The position of the field named `name`; kFieldCount when no field has that name.
size_t find_field(std::string_view name) {
  return static_cast<size_t>(std::ranges::find(kFieldNames, name) - kFieldNames.begin());
}

}  // namespace

base::Result<Config, YamlReadError> read_config_pairs(const YamlPairs& pairs) {
  Config config;
  std::array<bool, kFieldCount> given{};
  for (const YamlPair& pair : pairs) {
    auto key = key_text(pair.key, "field identifier");
    if (!key) return base::unexpected(YamlReadError{key.error() + yaml_place(pair.key)});
    const size_t field = find_field(*key);
    // Skipped before the value is looked at, so an unknown key may hold any value and may even be
    // repeated.
    if (field == kFieldCount) continue;
    if (given[field]) {
      return base::unexpected(YamlReadError{fmt::format("duplicate field `{}`{}", *key, yaml_place(pair.key))});
    }
    given[field] = true;
    auto read = read_field(config, field, pair.value);
    if (!read)
      return base::unexpected(YamlReadError{fmt::format("{}: {}{}", *key, read.error(), yaml_place(pair.value))});
  }
  for (size_t i = 0; i < kFieldCount; ++i) {
    // An absent field that passes this test keeps the value the Config was constructed with.
    if (!given[i] && !base::json::field_rule<Config>(kFieldNames[i]).default_when_absent) {
      return base::unexpected(YamlReadError{fmt::format("missing field `{}`", kFieldNames[i])});
    }
  }
  return config;
}

base::Result<Config, YamlReadError> read_config_yaml(std::string_view text) {
  const YAML::Node document = VL_TRY(parse_yaml_document(text));
  // mapping_pairs keeps repeated keys, which lets read_config_pairs report them;
  // text_keyed_mapping would have folded them.
  return read_config_pairs(VL_TRY(mapping_pairs(document, "struct Config")));
}

std::string write_config_yaml(const Config& config) {
  std::string out;
  base::reflect::for_each_field(config, [&](std::string_view name, const auto& value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, ConfigVersion>) {
      fmt::format_to(std::back_inserter(out), "{}:\n- {}\n- {}\n- {}\n", name, value[0], value[1], value[2]);
    } else {
      fmt::format_to(std::back_inserter(out), "{}: {}\n", name, value);
    }
  });
  return out;
}

}  // namespace npu_config
