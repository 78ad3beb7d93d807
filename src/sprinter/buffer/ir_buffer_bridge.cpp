// Host buffers and IR buffers over the same bytes, in both directions, without copying: a
// buffer over an IR buffer's window, and an IR buffer over a read-locked buffer's window.
#include <fmt/format.h>

#include "base/debug.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "sprinter/buffer/buffer.h"

namespace sprinter {

namespace {

using npu_ir_common::IrBuffer;

// The owner of a storage over an IR buffer's window: holding the IR buffer keeps its memory
// block alive, and letting go of it is all a release does.
class IrBufferProxy final : public Proxy {
 public:
  explicit IrBufferProxy(IrBuffer buffer) : buffer_(std::move(buffer)), data_(buffer_.as_slice().data()) {}

  const uint8_t* data() const noexcept { return data_; }

  void release(Cache cache) override {
    cache.forget();
    buffer_.clear();
  }
  // "npu_ir::Buffer 0x7f0000001000+0xc"
  std::string describe() const override {
    return fmt::format("npu_ir::Buffer {}+{:#x}", static_cast<const void*>(data_), buffer_.len());
  }
  // "IrBufferProxy(<npu_ir::Buffer 0x7f0000001000+0xc>)"
  bool render(base::DebugWriter& writer) const override {
    return writer.tuple("IrBufferProxy")
        .value([&](base::DebugWriter& w) { return w.write(fmt::format("<{}>", describe())); })
        .finish();
  }

 private:
  IrBuffer buffer_;
  const uint8_t* data_;
};

}  // namespace

base::Result<Buffer, uint64_t> Buffer::from_ir_buffer(IrBuffer ir_buffer, BufferElementType ty) {
  const uint64_t size = element_size(ty);
  if (ir_buffer.len() % size != 0) return base::unexpected(size);
  const uint64_t count = ir_buffer.len() / size;
  auto owner = std::make_shared<IrBufferProxy>(std::move(ir_buffer));
  const auto ptr = reinterpret_cast<uint64_t>(owner->data());
  return Buffer(Storage::create(Cache(HostRef{}, ptr, count, count, ty), false, std::move(owner)));
}

base::Result<IrBuffer, Device> BufferReadLock::into_ir_buffer() && {
  BufferReadLock lock = std::move(*this);
  if (!lock.buffer_.storage()->device_ref().host()) return base::unexpected(lock.buffer_.device());
  auto* data = reinterpret_cast<std::byte*>(lock.buffer_.address());
  const uint64_t size = lock.buffer_.size_in_bytes();
  // The lock only lets readers in: a writer of the IR buffer gets a copy, never these bytes.
  return IrBuffer::lent([held = std::move(lock)](std::byte*, uint64_t) noexcept {}, data, size, true);
}

}  // namespace sprinter
