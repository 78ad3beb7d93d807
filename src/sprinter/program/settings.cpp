/*
 * Turns environment settings into values or load errors for NPU programs. The instruction buffer
 * count is parsed and kept here, while the profile settings are asked of the device runtime on
 * each call.
 */
#include "sprinter/program/settings.h"

#include <cstdlib>
#include <string>

#include "base/debug.h"
#include "base/once_cell.h"
#include "base/utf8.h"
#include "device-runtime/config.h"

namespace sprinter {

namespace {

// Holds a refusal as well as a count, so a bad text keeps failing for the life of the process.
constinit base::OnceCell<base::Result<uint64_t, program_load_error::Setting>> g_num_inst_buffering;

}  // namespace

std::optional<uint64_t> parse_num_inst_buffering(std::string_view text) {
  // The notifier capacity has the same form: an optional "+" and decimal digits within 64 bits.
  const std::optional<uint64_t> count = device_runtime::config::parse_notifier_capacity(text);
  // "+4" gives 4; "0" parses but is refused, because memory cannot be divided into zero units.
  if (!count || *count == 0) return std::nullopt;
  return count;
}

base::Result<uint64_t, program_load_error::Setting> num_inst_buffering() {
  return g_num_inst_buffering.get_or_init([]() -> base::Result<uint64_t, program_load_error::Setting> {
    const char* value = std::getenv("NUM_INST_BUFFERING");
    if (value == nullptr || !base::is_valid_utf8(value)) return kDefaultInstBuffering;
    if (const std::optional<uint64_t> count = parse_num_inst_buffering(value)) return *count;
    return base::unexpected(program_load_error::Setting{fmt::format(
        "invalid NUM_INST_BUFFERING: {:?} is no count of instruction buffers (decimal digits with an optional "
        "\"+\", at least 1)",
        base::dbg(std::string(value)))});
  });
}

base::Result<base::log::LevelFilter, program_load_error::Setting> tuc_profile_level() {
  base::Result<base::log::LevelFilter, device_runtime::config::SettingError> level =
      device_runtime::config::tuc_profile_level();
  // Only the error type changes: the runtime's message becomes the text of a load error.
  if (!level) return base::unexpected(program_load_error::Setting{fmt::format("{}", level.error())});
  return *level;
}

// A refused level is no error here. It counts as off, and ENABLE_PERT_PROFILE can still turn
// profiling on.
bool device_profiling_on() {
  const base::Result<base::log::LevelFilter, device_runtime::config::SettingError> level =
      device_runtime::config::tuc_profile_level();
  return (level && *level > base::log::LevelFilter::Error) || device_runtime::config::enable_pert_profile();
}

}  // namespace sprinter
