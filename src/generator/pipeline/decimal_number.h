// The unsigned numbers written in pipeline and tensor names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace generator {

// Decimal digits after an optional "+", at least one, within 64 bits.
std::optional<std::uint64_t> decimal_number(std::string_view text);

}  // namespace generator
