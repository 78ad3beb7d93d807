// Byte counts as the engine's log texts print them: below the unit the number and " B",
// otherwise one decimal, a blank and a unit: binary units "kiB" to "EiB" for DRAM and parameter
// sizes, decimal units "KB" to "EB" for the KV cache of a layer.
#pragma once

#include <cstdint>
#include <string>

namespace generator {

// "512 B", "1.5 kiB", "2.0 GiB".
std::string binary_size_text(std::uint64_t bytes);
// "999 B", "1.5 KB", "3.2 GB".
std::string decimal_size_text(std::uint64_t bytes);

}  // namespace generator
