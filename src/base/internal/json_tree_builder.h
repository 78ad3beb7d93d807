// Building a value tree into a document's arena: the parser's side of the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace base::json::detail {

// Objects with more members than this get a hashed index. Below it a scan of the names
// (length first) beats hashing the looked-up name; the benchmark's lookup cases show where
// the two meet.
inline constexpr std::size_t kIndexedObjectMinMembers = 12;

// One monotonic arena per document; counts what it takes from the heap. Large blocks (the
// byte buffers) get an allocation of their own, so that no chunk is left half used.
class Arena {
 public:
  Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  void* allocate(std::size_t bytes, std::size_t alignment);
  std::size_t allocated_bytes() const noexcept { return upstream_.allocated_bytes(); }

 private:
  struct Block {
    void* pointer;
    std::size_t bytes;
    std::size_t alignment;
  };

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
  std::vector<Block> large_blocks_;
};

class TreeBuilder {
 public:
  explicit TreeBuilder(Arena& arena) noexcept : arena_(arena) {}

  // A copy of the text in the arena.
  std::string_view text(std::string_view text);
  Value string(std::string_view text);
  Value array(std::span<const Value> elements);
  Value byte_array(std::span<const std::uint8_t> bytes);
  // Members in document order; a repeated name keeps the later value at the first position.
  Value object(std::span<const Member> members);

 private:
  template <class T>
  T* allocate_array(std::size_t count) {
    return static_cast<T*>(arena_.allocate(sizeof(T) * count, alignof(T)));
  }

  Arena& arena_;
};

}  // namespace base::json::detail
