// The memory blocks under IR buffers: a block owns `capacity` bytes at `ptr` and returns them
// through its release action, exactly once, when the last buffer that holds it lets go.
//
//   BufferRelease   what returns the memory: nothing (the empty block), a plain function of
//                   (data, capacity), or a boxed one-shot action that holds another owner's
//                   handle until it runs
//   BufferMemory    one block: its release action, data pointer and capacity
//   SharedMemory    the reference-counted handle through which buffers share a block; the
//                   holder count is atomic, so handles to one block live on any threads. A
//                   block of another owner's memory may keep its release action in the
//                   handle's own cell (`holding`): one allocation where a boxed action takes two
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace npu_ir_common {

using ReleaseFunction = void (*)(std::byte* data, uint64_t capacity) noexcept;

// A one-shot release action owned by its block.
class BoxedRelease {
 public:
  virtual ~BoxedRelease() = default;
  virtual void release(std::byte* data, uint64_t capacity) noexcept = 0;
  // The byte vector whose storage the block is, for a block made from one; null otherwise.
  virtual std::vector<uint8_t>* byte_vector() noexcept { return nullptr; }
};

class BufferRelease {
 public:
  // No action (the empty block).
  BufferRelease() = default;
  static BufferRelease function(ReleaseFunction release) { return BufferRelease(release); }
  static BufferRelease boxed(std::unique_ptr<BoxedRelease> release) { return BufferRelease(std::move(release)); }
  // A callable run once with (data, capacity), for memory of another owner that it keeps alive.
  template <class F>
    requires std::is_nothrow_invocable_v<F&, std::byte*, uint64_t>
  static BufferRelease boxed(F action) {
    struct Action final : BoxedRelease {
      explicit Action(F callable) : f(std::move(callable)) {}
      void release(std::byte* data, uint64_t capacity) noexcept override { f(data, capacity); }
      F f;
    };
    return boxed(std::make_unique<Action>(std::move(action)));
  }

  // Takes the action out, leaving none behind, and runs it.
  void run(std::byte* data, uint64_t capacity) noexcept;
  // The boxed action, or null for none or a plain function.
  BoxedRelease* boxed_action() const noexcept;

 private:
  explicit BufferRelease(ReleaseFunction release) : action_(release) {}
  explicit BufferRelease(std::unique_ptr<BoxedRelease> release) : action_(std::move(release)) {}

  std::variant<std::monostate, ReleaseFunction, std::unique_ptr<BoxedRelease>> action_;
};

// One memory block; its release runs when the block is destroyed. A read-only block is never
// written, not even by its only holder: a writer takes a copy (memory lent under a read lock).
struct BufferMemory {
  BufferRelease release;
  std::byte* ptr = nullptr;
  uint64_t capacity = 0;
  bool read_only = false;

  BufferMemory() = default;
  BufferMemory(BufferRelease release_action, std::byte* data, uint64_t size)
      : release(std::move(release_action)), ptr(data), capacity(size) {}
  BufferMemory(BufferMemory&& other) noexcept
      : release(std::exchange(other.release, {})),
        ptr(other.ptr),
        capacity(other.capacity),
        read_only(other.read_only) {}
  BufferMemory& operator=(BufferMemory&&) = delete;
  ~BufferMemory() { release.run(ptr, capacity); }
};

// The alignment of allocated blocks.
inline constexpr uint64_t kBufferAlignment = 4096;
// The largest block `allocate_block` makes.
inline constexpr uint64_t kMaxBufferSize = (uint64_t{1} << 63) - kBufferAlignment;

enum class BlockContents : uint8_t { Zeroed, Uninitialised };

// A fresh block of `size` bytes aligned to 4096 bytes (a size of 0 gives a block without
// memory). A size above kMaxBufferSize stops the operation; failing to get the memory throws
// std::bad_alloc like any other allocation.
BufferMemory allocate_block(uint64_t size, BlockContents contents);

// A reference-counted handle to a BufferMemory; a null handle stands for the empty block
// (no memory, capacity 0).
class SharedMemory {
 public:
  SharedMemory() noexcept = default;
  explicit SharedMemory(BufferMemory memory) : cell_(new Cell{std::move(memory)}) {}
  // A block of `capacity` bytes at `data` whose release action lives in the cell beside the
  // holder count: `action` runs once with (data, capacity) when the last holder lets go, and
  // is destroyed right after, as a boxed action would be.
  template <class F>
    requires std::is_nothrow_invocable_v<F&, std::byte*, uint64_t>
  static SharedMemory holding(F action, std::byte* data, uint64_t capacity, bool read_only) {
    struct Holding final : Cell {
      explicit Holding(F callable) : action(std::move(callable)) {}
      static void release_cell(Cell* cell) noexcept {
        auto* self = static_cast<Holding*>(cell);
        self->action(self->memory.ptr, self->memory.capacity);
        delete self;
      }
      F action;
    };
    auto* cell = new Holding(std::move(action));
    cell->memory.ptr = data;
    cell->memory.capacity = capacity;
    cell->memory.read_only = read_only;
    cell->let_go = &Holding::release_cell;
    return SharedMemory(cell);
  }
  SharedMemory(const SharedMemory& other) noexcept : cell_(other.cell_) {
    if (cell_ != nullptr) cell_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  SharedMemory(SharedMemory&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
  SharedMemory& operator=(SharedMemory other) noexcept {
    std::swap(cell_, other.cell_);
    return *this;
  }
  ~SharedMemory() {
    // The last holder sees every other holder's accesses before it releases the block.
    if (cell_ != nullptr && cell_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (cell_->let_go != nullptr) {
        cell_->let_go(cell_);
      } else {
        delete cell_;
      }
    }
  }

  // The block; the empty block for a null handle.
  const BufferMemory& memory() const { return cell_ != nullptr ? cell_->memory : kEmpty; }
  // True when no other handle holds the block: the others' accesses have all happened before
  // and the block may be written.
  bool is_unique() const { return cell_ == nullptr || cell_->holders.load(std::memory_order_acquire) == 1; }
  // The block for writing; only valid while the handle is unique and not null.
  BufferMemory& memory_for_writing() { return cell_->memory; }
  bool is_null() const { return cell_ == nullptr; }
  // The block taken out of a handle that is its only holder (the holder count goes from 1 to
  // 0 in one step, so no other handle can take or share it meanwhile); the handle is null
  // afterwards. Nothing, and the handle unchanged, when it is null, the block is shared or
  // its release action lives in the cell (`holding`).
  std::optional<BufferMemory> take_if_unique() noexcept;

 private:
  struct Cell {
    BufferMemory memory;
    std::atomic<uint64_t> holders{1};
    // Runs the release action kept in a larger cell and frees that cell; null for a plain one.
    void (*let_go)(Cell*) noexcept = nullptr;
  };

  explicit SharedMemory(Cell* cell) noexcept : cell_(cell) {}

  static const BufferMemory kEmpty;

  Cell* cell_ = nullptr;
};

}  // namespace npu_ir_common
