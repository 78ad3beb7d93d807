// One copy of a byte range, in blocks on the oneTBB arena when it is large: filling fresh pages
// is what a large copy costs, and the page faults of different blocks do not wait for each
// other. The bytes are the same for any number of threads.
#pragma once

#include <cstdint>

namespace vod_izodo {

void copy_bytes(uint8_t* target, const uint8_t* source, uint64_t bytes);

}  // namespace vod_izodo
