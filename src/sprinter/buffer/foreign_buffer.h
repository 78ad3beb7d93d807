// Host buffers over memory that someone else allocated and keeps alive (an array library's
// tensor handed over without a copy): the owner, a Proxy, takes the memory back when the last
// window on it goes; the sprinter never frees it.
#pragma once

#include <cstdint>
#include <memory>

#include "sprinter/buffer/buffer.h"

namespace sprinter {

// A buffer of `len` elements of `ty` from `address` (CPU index 0, flags 0), writable only when
// `writable`, covering the whole storage.
Buffer foreign_host_buffer(uint64_t address, uint64_t len, BufferElementType ty, bool writable,
                           std::shared_ptr<Proxy> owner);

}  // namespace sprinter
