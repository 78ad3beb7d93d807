#include "npu-config/config_yaml.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <variant>

#include "npu-config/config_fields.h"
#include "npu-config/internal/yaml_read.h"

namespace npu_config {

namespace {

template <class T>
base::Result<T, std::string> read_field_value(const YAML::Node& node) {
  if constexpr (std::is_same_v<T, ConfigVersion>) {
    return read_yaml_version(node);
  } else {
    constexpr std::string_view type_name = sizeof(T) == 8 ? "u64" : "u32";
    return static_cast<T>(VL_TRY(read_yaml_unsigned(node, std::numeric_limits<T>::max(), type_name)));
  }
}

// Stores the value of `field` into the record, or gives the message of its failure.
base::Result<void, std::string> read_field(Config& config, const ConfigField& field, const YAML::Node& node) {
  return std::visit(
      [&](auto member) -> base::Result<void, std::string> {
        using T = std::remove_reference_t<decltype(config.*member)>;
        config.*member = VL_TRY(read_field_value<T>(node));
        return {};
      },
      field.member);
}

const ConfigField* find_field(std::string_view name) {
  const auto it = std::ranges::find(kConfigFields, name, &ConfigField::name);
  return it == kConfigFields.end() ? nullptr : &*it;
}

}  // namespace

base::Result<Config, YamlReadError> read_config_pairs(const YamlPairs& pairs) {
  Config config;
  std::array<bool, kConfigFields.size()> given{};
  for (const YamlPair& pair : pairs) {
    auto key = key_text(pair.key, "field identifier");
    if (!key) return base::unexpected(YamlReadError{key.error() + yaml_place(pair.key)});
    const ConfigField* field = find_field(*key);
    if (field == nullptr) continue;
    bool& seen = given[static_cast<size_t>(field - kConfigFields.data())];
    if (seen) return base::unexpected(YamlReadError{fmt::format("duplicate field `{}`{}", *key, yaml_place(pair.key))});
    seen = true;
    auto read = read_field(config, *field, pair.value);
    if (!read) return base::unexpected(YamlReadError{fmt::format("{}: {}{}", *key, read.error(), yaml_place(pair.value))});
  }
  for (size_t i = 0; i < kConfigFields.size(); ++i) {
    if (kConfigFields[i].required && !given[i]) {
      return base::unexpected(YamlReadError{fmt::format("missing field `{}`", kConfigFields[i].name)});
    }
  }
  return config;
}

base::Result<Config, YamlReadError> read_config_yaml(std::string_view text) {
  const YAML::Node document = VL_TRY(parse_yaml_document(text));
  return read_config_pairs(VL_TRY(mapping_pairs(document, "struct Config")));
}

std::string write_config_yaml(const Config& config) {
  std::string out;
  for (const ConfigField& field : kConfigFields) {
    std::visit(
        [&](auto member) {
          const auto& value = config.*member;
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, ConfigVersion>) {
            fmt::format_to(std::back_inserter(out), "{}:\n- {}\n- {}\n- {}\n", field.name, value[0], value[1], value[2]);
          } else {
            fmt::format_to(std::back_inserter(out), "{}: {}\n", field.name, value);
          }
        },
        field.member);
  }
  return out;
}

}  // namespace npu_config
