#include <cstring>
#include <string>

#include "base/panic.h"
#include "npu-ir-common/buffer/ir_buffer.h"

namespace npu_ir_common {

namespace {

void check_window(uint64_t offset, uint64_t len, uint64_t capacity) {
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, len, &end) || end > capacity) {
    base::panic_index_out_of_bounds(std::to_string(capacity), std::to_string(end));
  }
}

std::vector<uint8_t> copy_of(const BufferMemory& memory, uint64_t offset, uint64_t len) {
  check_window(offset, len, memory.capacity);
  std::vector<uint8_t> bytes(len);
  if (len != 0) std::memcpy(bytes.data(), memory.ptr + offset, len);
  return bytes;
}

}  // namespace

std::vector<uint8_t> IrBuffer::into_vec(IrBuffer buffer) {
  if (buffer.offset_ == 0) {
    if (std::optional<BufferMemory> block = buffer.mem_.take_if_unique()) {
      BoxedRelease* owner = block->release.boxed_action();
      std::vector<uint8_t>* vector = owner != nullptr ? owner->byte_vector() : nullptr;
      // A window grown past the vector's length holds bytes in its spare room, which resizing
      // the vector would overwrite: such a window is copied.
      if (vector != nullptr && buffer.len_ <= vector->size()) {
        std::vector<uint8_t> bytes = std::move(*vector);
        bytes.resize(buffer.len_);
        return bytes;
      }
      return copy_of(*block, 0, buffer.len_);
    }
  }
  return copy_of(buffer.memory(), buffer.offset_, buffer.len_);
}

}  // namespace npu_ir_common
