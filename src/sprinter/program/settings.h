// The process-wide settings of NPU programs, each read once, on first use:
// - NUM_INST_BUFFERING: the number of equal units a core's instruction memory is divided into
//   for the binaries of successive launches; an optional "+" and decimal digits fitting 64 bits,
//   at least 1; 2 when unset (or not valid Unicode). Any other text is refused, so that no
//   program is loaded or launched with it.
// - the tensor-unit profile level (TUC_PROFILE_LEVEL) and the card's own profiling
//   (ENABLE_PERT_PROFILE), read by the device runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/event.h"
#include "base/result.h"
#include "sprinter/errors/program_errors.h"

namespace sprinter {

inline constexpr uint64_t kDefaultInstBuffering = 2;

// The count of a NUM_INST_BUFFERING text; nothing for a text the setting refuses.
std::optional<uint64_t> parse_num_inst_buffering(std::string_view text);

// The instruction buffer count, or the refusal of the variable's text ("invalid
// NUM_INST_BUFFERING: \"0\" is no count of instruction buffers (decimal digits with an
// optional \"+\", at least 1)").
base::Result<uint64_t, program_load_error::Setting> num_inst_buffering();

// The tensor-unit profile level, or the refusal of TUC_PROFILE_LEVEL.
base::Result<base::log::LevelFilter, program_load_error::Setting> tuc_profile_level();

// Whether launches read the card's profile records back: the tensor-unit level above error, or
// ENABLE_PERT_PROFILE.
bool device_profiling_on();

}  // namespace sprinter
