// The names of KV-cache tensors: "past_key_values_<layer>_<selector>" anywhere in a name
// (selector 0 the keys, any other the values), found by one hand-written search.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace generator {

// Whether the name contains "past_key_values_" followed by digits, "_" and digits
// ("model.past_key_values_12_0" and "past_key_values_0_1.weight" do; "Past_key_values_0_1"
// and "past_key_values__1_0" do not).
bool is_past_key_values_name(std::string_view name);

struct KvNameIndices {
  std::uint64_t selector = 0;
  std::uint64_t layer = 0;
};

// The last two "_"-separated pieces of the name as (selector, layer); nothing when either is
// not a decimal number within 64 bits ("past_key_values_1_2.bias").
std::optional<KvNameIndices> kv_name_indices(std::string_view name);

}  // namespace generator
