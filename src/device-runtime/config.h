// The device runtime's settings from the environment. Each is read once, on first use, and
// kept for the life of the process; NPU_ARCH alone is read at every device open. A variable
// whose value is not valid Unicode counts as unset.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/event.h"
#include "base/reflect.h"
#include "base/result.h"
#include "hal2/hal_error.h"

namespace device_runtime {

// The kind of device an open talks to: a card through its kernel driver's device files, or
// the virtual platform through the native device library.
enum class NpuArch : uint8_t { Morvanth, Ziv };
VL_ENUM(NpuArch, Morvanth, Ziv)

// "morvanth" or "ziv", ASCII case-insensitively.
std::optional<NpuArch> npu_arch_from_word(std::string_view word);

namespace config {

inline constexpr uint64_t kDefaultNotifierCapacity = uint64_t{1} << 32;

// A set variable whose text the setting cannot use.
struct SettingError {
  std::string variable;
  std::string value;
  friend bool operator==(const SettingError&, const SettingError&) = default;
  friend fmt::appender format_display(fmt::appender out, const SettingError& error);
};
VL_RECORD(SettingError, "SettingError", variable, value)

// The tensor-unit profile level, TUC_PROFILE_LEVEL: off, error, warn, info, debug or trace,
// ASCII case-insensitively; error when unset. Above error asks for tensor-unit profiling.
base::Result<base::log::LevelFilter, SettingError> tuc_profile_level();
// The log level of the runtime on the card, PERT_LOG (its number goes into the init
// message): error, warn, info, debug or trace; warn when unset.
base::Result<base::log::Level, SettingError> pert_log_level();
// ENABLE_PERT_PROFILE and NPU_NONBLOCK: on when set, whatever the text.
bool enable_pert_profile();
bool npu_nonblock();
// NOTIFIER_CAPACITY: an optional "+" and decimal digits fitting 64 bits; anything else, and
// an unset variable, give 2^32.
uint64_t notifier_capacity();

// The custom open flags of device files: O_NONBLOCK | O_DIRECT (0x4800) when NPU_NONBLOCK is
// on, else 0.
uint32_t open_flags();

// The device kind an open is told to use, read now from `variable` (NPU_ARCH unless the open
// configuration names another): nothing when unset (every kind is tried), the Io error
// "invalid NPU_ARCH: \"<text>\"." of kind not found for a text that names no kind.
base::Result<std::optional<NpuArch>, hal2::HalError> npu_arch(const char* variable = "NPU_ARCH");

// The text rules of the settings above.
std::optional<base::log::Level> parse_log_level(std::string_view text);
std::optional<base::log::LevelFilter> parse_level_filter(std::string_view text);
std::optional<uint64_t> parse_notifier_capacity(std::string_view text);

}  // namespace config

}  // namespace device_runtime
