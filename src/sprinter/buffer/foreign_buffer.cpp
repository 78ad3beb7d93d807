/*
 * Wraps caller-given memory in a host storage whose capacity equals its length, with the owner as
 * its proxy.
 */
#include "sprinter/buffer/foreign_buffer.h"

#include <utility>

namespace sprinter {

Buffer foreign_host_buffer(uint64_t address, uint64_t len, BufferElementType ty, bool writable,
                           std::shared_ptr<Proxy> owner) {
  Cache cache(DeviceRef(HostRef{}), address, len, len, ty);
  return Buffer(Storage::create(std::move(cache), writable, std::move(owner)));
}

}  // namespace sprinter
