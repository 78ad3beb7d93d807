// Buffers and the tensor record: host buffers over IR buffers and back without copying, the
// lifetimes of the memory and the locks each direction keeps, and tensor pools sized from a
// tensor.
#include <gtest/gtest.h>

#include "base/debug.h"
#include "host_support.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "sprinter/buffer/tensor_pool.h"

namespace sprinter {
namespace {

using npu_ir_common::BufferMemory;
using npu_ir_common::BufferRelease;
using npu_ir_common::IrBuffer;
using T = BufferElementType;
using test::bytes_of;

// An IR buffer over `bytes` that sets `released` when its block is released.
IrBuffer watched_ir_buffer(std::vector<uint8_t>& bytes, bool& released) {
  return IrBuffer::on_memory(
      BufferMemory(BufferRelease::boxed([&released](std::byte*, uint64_t) noexcept { released = true; }),
                   reinterpret_cast<std::byte*>(bytes.data()), bytes.size()));
}

std::string lock_outcome(const Buffer& buffer) {
  base::Result<BufferWriteLock, LockError> lock = buffer.try_write();
  return lock ? "locked" : fmt::format("{}", lock.error());
}

TEST(BufferFromIrBuffer, SharesTheBytesReadOnlyAndKeepsTheBlock) {
  std::vector<uint8_t> bytes = test::counting(16);
  bool released = false;
  {
    IrBuffer window = *watched_ir_buffer(bytes, released).slice(4, 12);
    const Buffer buffer = *Buffer::from_ir_buffer(window, T::F32);
    EXPECT_EQ(buffer.len(), 3u);
    EXPECT_EQ(buffer.address(), reinterpret_cast<uint64_t>(bytes.data() + 4)) << "no copy";
    EXPECT_EQ(bytes_of(buffer), test::counting(12, 4));
    EXPECT_EQ(lock_outcome(buffer), "The buffer is set to read-only");
    const std::string text = fmt::format("{}", buffer);
    EXPECT_NE(text.find("<Buffer 3*f32 (r/o) @ cpu 0x"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format(", from npu_ir::Buffer {}+0xc>", static_cast<const void*>(bytes.data() + 4))),
              std::string::npos)
        << text;

    EXPECT_EQ(Buffer::from_ir_buffer(*window.slice(0, 10), T::F32).error(), 4u);
    EXPECT_EQ(Buffer::from_ir_buffer(IrBuffer(), T::F64)->len(), 0u);
    window.clear();
    EXPECT_FALSE(released) << "the storage holds the IR buffer";
  }
  EXPECT_TRUE(released) << "and lets go of it when it ends";
}

TEST(BufferFromIrBuffer, ItsOwnerDescribesTheWindowAndFreesTheBlockOnce) {
  int releases = 0;
  {
    auto* block = new std::byte[512];
    IrBuffer whole =
        IrBuffer::on_memory(BufferMemory(BufferRelease::boxed([&releases](std::byte* data, uint64_t) noexcept {
                                           ++releases;
                                           delete[] data;
                                         }),
                                         block, 512));
    const struct {
      IrBuffer window;
      const std::byte* data;
      std::string length;
    } cases[] = {{*whole.slice(64, 256), block + 64, "0x100"}, {*whole.slice(0, 0), block, "0x0"}};
    whole.clear();
    for (const auto& c : cases) {
      const Buffer buffer = *Buffer::from_ir_buffer(c.window, T::U8);
      const std::string description = fmt::format("npu_ir::Buffer {}+{}", static_cast<const void*>(c.data), c.length);
      EXPECT_EQ(buffer.storage()->proxy()->describe(), description);
      const std::string storage = fmt::format("{:?}", base::dbg(*buffer.storage()));
      EXPECT_NE(storage.find(fmt::format("proxy: IrBufferProxy(<{}>) }}", description)), std::string::npos) << storage;
    }
    EXPECT_EQ(releases, 0) << "the windows still hold the block";
  }
  EXPECT_EQ(releases, 1);
}

TEST(ReadLockIntoIrBuffer, SharesTheWindowAndHoldsTheLockUntilTheLastIrBufferGoes) {
  const Buffer storage = test::host_buffer(test::counting(32), T::F32);
  const Buffer window = storage.slice(3, 5);
  IrBuffer ir = *(*window.try_read()).into_ir_buffer();
  EXPECT_EQ(reinterpret_cast<uint64_t>(ir.as_slice().data()), window.address()) << "no copy";
  EXPECT_EQ(std::vector<uint8_t>(ir.as_slice().begin(), ir.as_slice().end()), test::counting(8, 12));
  EXPECT_EQ(lock_outcome(storage), "Buffer is currently in use");
  const IrBuffer copy = ir;
  ir.clear();
  EXPECT_EQ(lock_outcome(storage), "Buffer is currently in use") << "a copy still holds the block";

  // And back: a host buffer over the same bytes, which keeps the block and with it the lock.
  const Buffer back = *Buffer::from_ir_buffer(copy, T::F32);
  EXPECT_EQ(back.address(), window.address());
  EXPECT_EQ(bytes_of(back), bytes_of(window));
}

TEST(ReadLockIntoIrBuffer, AWriterOfTheOnlyIrBufferWritesACopyNotTheLockedBytes) {
  struct Case {
    const char* name;
    void (*write)(IrBuffer& ir);
    std::vector<uint8_t> written;
  };
  std::vector<uint8_t> grown = test::counting(8);
  grown.resize(16, 0);
  const Case cases[] = {
      {"a byte written", [](IrBuffer& ir) { ir.as_mut_slice()[0] = 0xFF; },
       [] {
         std::vector<uint8_t> bytes = test::counting(16);
         bytes[0] = 0xFF;
         return bytes;
       }()},
      // The shorter window alone holds the block; growing it back reads zeros.
      {"a shorter window grown back",
       [](IrBuffer& ir) {
         IrBuffer shorter = *ir.slice(0, 8);
         ir = std::move(shorter);
         ir.set_len(16);
       },
       grown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Buffer storage = test::host_buffer(test::counting(16));
    IrBuffer ir = *(*storage.try_read()).into_ir_buffer();
    c.write(ir);
    EXPECT_NE(reinterpret_cast<uint64_t>(ir.as_slice().data()), storage.address());
    EXPECT_EQ(std::vector<uint8_t>(ir.as_slice().begin(), ir.as_slice().end()), c.written);
    EXPECT_EQ(bytes_of(storage), test::counting(16)) << "the read-locked bytes stay as they were";
    EXPECT_EQ(lock_outcome(storage), "locked") << "the copy holds no lock";
  }
}

TEST(ReadLockIntoIrBuffer, ReleasesTheLockOnceTheBlockGoesOrAtOnceOffTheHost) {
  const Buffer host = test::host_buffer(test::counting(8));
  {
    const IrBuffer ir = *(*host.try_read()).into_ir_buffer();
  }
  EXPECT_EQ(lock_outcome(host), "locked");

  const Buffer npu(Storage::create(*Cache::allocate(T::F32, 10, NpuDevice{0, 1, 1})));
  base::Result<IrBuffer, Device> refused = (*npu.try_read()).into_ir_buffer();
  EXPECT_EQ(fmt::format("{}", refused.error()), "npu:0:1");
  EXPECT_EQ(lock_outcome(npu), "locked") << "the read lock is already free";
}

TEST(TensorPool, ForTensorsByElementTypeAndVolume) {
  using npu_ir_common::ElementType;
  using K = npu_ir_common::ElementKind;
  const auto pool_text = [](npu_ir_common::Shape shape, ElementType type) {
    const base::Result<std::shared_ptr<TensorPool>, base::Report> pool =
        TensorPool::for_tensor(npu_ir_common::TensorLike(std::move(shape), std::move(type)), Device::host());
    if (!pool) return pool.error().message();
    return *pool ? fmt::format("{:?}", base::dbg(**pool)) : std::string("none");
  };
  using npu_ir_common::UnlabeledShape;
  const npu_ir_common::QuantizationInfo quantized{{npu_ir_common::QuantizationParameter{-1.0, 1.0}}, {}};
  const struct {
    std::vector<uint64_t> sizes;
    ElementType type;
    std::string pool;
  } cases[] = {
      {{3, 5}, K::Float32, "TensorPool { ty: F32, len: 15, cap: 64, device: Device::cpu() }"},
      {{300}, K::Bool, "TensorPool { ty: Bool, len: 300, cap: 512, device: Device::cpu() }"},
      {{128}, K::Bfloat16, "TensorPool { ty: BF16, len: 128, cap: 128, device: Device::cpu() }"},
      {{2, 2}, ElementType(K::Int8, quantized), "TensorPool { ty: I8, len: 4, cap: 256, device: Device::cpu() }"},
      {{4}, K::RawUint8, "TensorPool { ty: U8, len: 4, cap: 256, device: Device::cpu() }"},
      {{4}, K::RawInt64, "TensorPool { ty: I64, len: 4, cap: 32, device: Device::cpu() }"},
      {{8}, ElementType(K::Int4, quantized), "none"},
      {{8}, K::Float8e4m3, "none"},
      {{8}, K::RawInt4, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(pool_text(UnlabeledShape{c.sizes}, c.type), c.pool);
  EXPECT_EQ(pool_text(UnlabeledShape{{uint64_t{1} << 32, uint64_t{1} << 32}}, K::Float32),
            "the element count of [4294967296, 4294967296] exceeds 64 bits")
      << "a volume beyond 64 bits is the shape's error";

  const std::shared_ptr<TensorPool> pool =
      *TensorPool::for_tensor(npu_ir_common::TensorLike(UnlabeledShape{{3, 5}}, K::Float32), Device::host());
  EXPECT_EQ(pool->take()->len(), 15u);
}

}  // namespace
}  // namespace sprinter
