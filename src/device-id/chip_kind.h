// The chip kinds named by words in device configuration texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/reflect.h"

namespace device_id {

enum class ChipKind : uint8_t { TolvekA0 = 0, TolvekB0 = 1, Morvanth = 2, U250 = 3 };
VL_ENUM(ChipKind, TolvekA0, TolvekB0, Morvanth, U250)

// "tolveka0", "tolvekb0", "tolvek" (the B0 revision), "morvanth" and "u250", matched ASCII
// case-insensitively against the whole word.
std::optional<ChipKind> chip_kind_from_word(std::string_view word);

}  // namespace device_id
