// Building a value tree into a document's arena: the parser's side of the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_value.h"

namespace base::json::detail {

// Objects with more members than this get a hashed index. Below it a scan of the names
// (length first) beats hashing the looked-up name; the benchmark's lookup cases show where
// the two meet.
inline constexpr std::size_t kIndexedObjectMinMembers = 12;

// Blocks of at least this many bytes get an allocation of their own.
inline constexpr std::size_t kLargeBlockBytes = 64 * 1024;

// A growing run of trivially copyable values on the heap (realloc underneath: a large block
// grows and shrinks in place by remapping its pages, never through a second copy), whose
// storage can be handed to an arena once complete.
template <class T>
class ScratchRun {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ScratchRun() = default;
  ScratchRun(const ScratchRun&) = delete;
  ScratchRun& operator=(const ScratchRun&) = delete;
  ~ScratchRun() { std::free(data_); }

  T* data() noexcept { return data_; }
  std::span<const T> view() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { size_ = 0; }

  // Room for at least `count` values in all; the values past size() are unset.
  void reserve(std::size_t count);
  // The size becomes `count` (at most the reserved room).
  void set_size(std::size_t count) noexcept { size_ = count; }
  void push_back(const T& value) {
    if (size_ == capacity_) reserve(size_ + 1);
    data_[size_++] = value;
  }
  void append(std::span<const T> values);

  // The values' storage, trimmed to their size, for the arena to own; the run is empty after.
  std::span<T> release();

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

extern template class ScratchRun<Value>;
extern template class ScratchRun<std::uint8_t>;

// One monotonic arena per document; counts what it takes from the heap. Large blocks (the
// byte buffers) get an allocation of their own, so that no chunk is left half used.
class Arena {
 public:
  Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  void* allocate(std::size_t bytes, std::size_t alignment);
  // Takes over a block from std::malloc or std::realloc; freed with the arena.
  void adopt(void* pointer, std::size_t bytes);
  std::size_t allocated_bytes() const noexcept { return upstream_.allocated_bytes() + large_bytes_; }

 private:
  class CountingResource final : public std::pmr::memory_resource {
   public:
    std::size_t allocated_bytes() const noexcept { return allocated_; }

   private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    std::size_t allocated_ = 0;
  };

  CountingResource upstream_;
  std::pmr::monotonic_buffer_resource pool_;
  std::vector<void*> large_blocks_;
  std::size_t large_bytes_ = 0;
};

// The text of a string, the elements of an array and the members of an object are placed in
// the arena just before the header the value points at, so that a reader that asks for a
// value's header to be loaded gets them with it (Value::prefetch_data); large runs that get
// an allocation of their own lie elsewhere.
class TreeBuilder {
 public:
  explicit TreeBuilder(Arena& arena) noexcept : arena_(arena) {}

  // A copy of the text in the arena.
  std::string_view text(std::string_view text);
  Value string(std::string_view text);
  Value array(std::span<const Value> elements);
  // The elements' storage becomes the arena's.
  Value array(ScratchRun<Value>& elements);
  Value byte_array(std::span<const std::uint8_t> bytes);
  // A large run's storage becomes the arena's; a small one is copied.
  Value byte_array(ScratchRun<std::uint8_t>& bytes);
  // Members in document order; a repeated name keeps the later value at the first position.
  // Repeats are merged in the given span first, so that the tree holds each name once.
  Value object(std::span<Member> members);

 private:
  template <class T>
  T* allocate_array(std::size_t count) {
    return static_cast<T*>(arena_.allocate(sizeof(T) * count, alignof(T)));
  }
  Value array_value(const ArrayData& data);
  std::size_t merge_by_index(std::span<Member> members);

  Arena& arena_;
  // The open-addressing index of the object being merged.
  std::vector<std::size_t> slots_;
};

}  // namespace base::json::detail
