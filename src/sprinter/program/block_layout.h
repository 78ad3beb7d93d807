// Laying blocks out in a cluster's temporary area of NPU DRAM: the check that an I/O block
// takes whole units of 256 bytes, and blocks of one size placed one after another.
#pragma once

#include <cstdint>
#include <vector>

#include "sprinter/npu/span.h"

namespace sprinter {

// Stops with the equality assertion "the size of IoBlock must be aligned by 256" unless `size`
// is a multiple of 256.
void check_io_block_size(uint64_t size);

// `count` adjacent ranges of `size` bytes from `offset` on, which is left just past the last
// of them; "alloc_size overflow" stops a range that would end past the 64-bit range.
std::vector<Subspan> consecutive_ranges(uint64_t& offset, uint64_t size, uint64_t count);

}  // namespace sprinter
