#include "generator/pipeline/kv_names.h"

#include "generator/pipeline/decimal_number.h"

namespace generator {

namespace {

constexpr std::string_view kKvPrefix = "past_key_values_";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The count of leading digits.
std::size_t digit_run(std::string_view text) {
  std::size_t count = 0;
  while (count < text.size() && is_digit(text[count])) ++count;
  return count;
}

}  // namespace

bool is_past_key_values_name(std::string_view name) {
  for (std::size_t at = name.find(kKvPrefix); at != std::string_view::npos; at = name.find(kKvPrefix, at + 1)) {
    std::string_view rest = name.substr(at + kKvPrefix.size());
    const std::size_t layer = digit_run(rest);
    if (layer == 0 || layer == rest.size() || rest[layer] != '_') continue;
    if (digit_run(rest.substr(layer + 1)) > 0) return true;
  }
  return false;
}

std::optional<KvNameIndices> kv_name_indices(std::string_view name) {
  const std::size_t last = name.rfind('_');
  if (last == std::string_view::npos) return std::nullopt;
  const std::size_t before = last == 0 ? std::string_view::npos : name.rfind('_', last - 1);
  const std::size_t layer_start = before == std::string_view::npos ? 0 : before + 1;
  const std::optional<std::uint64_t> selector = decimal_number(name.substr(last + 1));
  const std::optional<std::uint64_t> layer = decimal_number(name.substr(layer_start, last - layer_start));
  if (!selector || !layer) return std::nullopt;
  return KvNameIndices{*selector, *layer};
}

}  // namespace generator
