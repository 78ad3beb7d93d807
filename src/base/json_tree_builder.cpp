/*
 * Builds the value tree inside an arena. ScratchRun buffers collect elements while their number is
 * still unknown; TreeBuilder then either copies the data into the arena or hands it the buffer,
 * and places a small header that the returned Value points at. The arena serves small requests
 * from its pool and keeps a list of malloc blocks for large ones, all released with it. Objects
 * first have their repeated names merged and then, above a size limit, get a hash index that
 * lookups probe in the same way.
 */
#include "base/internal/json_tree_builder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace base::json::detail {

namespace {

constexpr std::size_t kArenaFirstChunk = 16 * 1024;

// Merges repeated names in place by scanning the names kept so far; gives the count kept.
std::size_t merge_by_scan(std::span<Member> members) {
  // Writing into the span while reading it is sound because count never passes the member being
  // read: each step reads one member and keeps at most one.
  std::size_t count = 0;
  for (const Member& member : members) {
    Member* const kept = members.data();
    Member* const placed = std::find_if(kept, kept + count, [&](const Member& m) { return m.name == member.name; });
    if (placed != kept + count) {
      placed->value = member.value;
    } else {
      kept[count++] = member;
    }
  }
  return count;
}

// Fills the index of the first `count` members, which have distinct names.
void fill_index(std::span<const Member> members, std::span<std::size_t> slots) {
  // The slot count is a power of two, so the mask replaces a modulo and also wraps the probe from
  // the last slot to the first.
  const std::size_t mask = slots.size() - 1;
  for (std::size_t position = 0; position < members.size(); ++position) {
    std::size_t slot = hash_name(members[position].name) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    // Positions are stored plus one because 0 marks a free slot: the member at position 0 is
    // stored as 1.
    slots[slot] = position + 1;
  }
}

// At most half the slots are ever taken, so a probe for an absent name always reaches a free slot
// and stops. 20 members give bit_ceil(40) = 64 slots.
std::size_t index_slots(std::size_t members) { return std::bit_ceil(2 * members); }

}  // namespace

// Grows to at least double, so repeated appends cost amortized constant time, and starts at 4096
// bytes: 256 elements for the 16-byte Value. If realloc fails, data_ still owns the old block and
// the run is unchanged. Since realloc moves raw bytes, T must be trivially copyable.
template <class T>
void ScratchRun<T>::reserve(std::size_t count) {
  if (count <= capacity_) return;
  const std::size_t grown = std::max({count, 2 * capacity_, std::size_t{4096} / sizeof(T)});
  if (grown > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  void* moved = std::realloc(data_, grown * sizeof(T));
  if (moved == nullptr) throw std::bad_alloc();
  data_ = static_cast<T*>(moved);
  capacity_ = grown;
}

template <class T>
void ScratchRun<T>::append(std::span<const T> values) {
  reserve(size_ + values.size());
  if (!values.empty()) std::memcpy(data_ + size_, values.data(), values.size_bytes());
  size_ += values.size();
}

// Passes ownership of the block to the caller, who must free it with std::free, and leaves the run
// empty and without capacity. An empty run returns an empty span and keeps its block. If trimming
// fails the untrimmed block is still valid and is handed out as it is.
template <class T>
std::span<T> ScratchRun<T>::release() {
  if (size_ == 0) return {};
  if (size_ < capacity_) {
    if (void* trimmed = std::realloc(data_, size_ * sizeof(T))) data_ = static_cast<T*>(trimmed);
  }
  const std::span<T> out(data_, size_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  return out;
}

// The member templates are defined in this file, so another element type needs its own line here
// to link.
template class ScratchRun<Value>;
template class ScratchRun<std::uint8_t>;

Arena::Arena() : pool_(kArenaFirstChunk, &upstream_) {}

Arena::~Arena() {
  for (void* block : large_blocks_) std::free(block);
}

void* Arena::allocate(std::size_t bytes, std::size_t alignment) {
  if (bytes < kLargeBlockBytes) return pool_.allocate(bytes, alignment);
  // malloc guarantees no alignment beyond max_align_t.
  if (alignment > alignof(std::max_align_t)) throw std::bad_alloc();
  void* pointer = std::malloc(bytes);
  if (pointer == nullptr) throw std::bad_alloc();
  adopt(pointer, bytes);
  return pointer;
}

// Takes ownership of a malloc block at once, even when it throws: if the list cannot grow, the
// block is freed first, so callers must not free it themselves. With the capacity reserved
// beforehand, push_back cannot throw.
void Arena::adopt(void* pointer, std::size_t bytes) {
  if (large_blocks_.size() == large_blocks_.capacity()) {
    try {
      large_blocks_.reserve(std::max<std::size_t>(16, 2 * large_blocks_.size()));
    } catch (...) {
      std::free(pointer);
      throw;
    }
  }
  large_blocks_.push_back(pointer);
  large_bytes_ += bytes;
}

void* Arena::CountingResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  void* pointer = std::pmr::new_delete_resource()->allocate(bytes, alignment);
  // Counted only after the allocation succeeded, so a throw leaves the total as it was.
  allocated_ += bytes;
  return pointer;
}

void Arena::CountingResource::do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) {
  std::pmr::new_delete_resource()->deallocate(pointer, bytes, alignment);
  allocated_ -= bytes;
}

std::string_view TreeBuilder::text(std::string_view text) {
  if (text.empty()) return {};
  char* chars = allocate_array<char>(text.size());
  std::memcpy(chars, text.data(), text.size());
  return {chars, text.size()};
}

Value TreeBuilder::string(std::string_view text) {
  // The text first: it then lies just before its view.
  const std::string_view placed = this->text(text);
  Value value(Kind::String);
  value.string_ = new (allocate_array<std::string_view>(1)) std::string_view(placed);
  return value;
}

Value TreeBuilder::array_value(const ArrayData& data) {
  Value value(Kind::Array);
  value.array_ = new (allocate_array<ArrayData>(1)) ArrayData(data);
  return value;
}

Value TreeBuilder::array(std::span<const Value> elements) {
  Value* placed = allocate_array<Value>(elements.size());
  std::uninitialized_copy(elements.begin(), elements.end(), placed);
  return array_value({.compact = false, .elements = {placed, elements.size()}, .bytes = {}});
}

// Takes over the run's buffer without copying. An empty run yields a null pointer with zero bytes,
// which the arena's std::free ignores.
Value TreeBuilder::array(ScratchRun<Value>& elements) {
  const std::span<Value> owned = elements.release();
  arena_.adopt(owned.data(), owned.size_bytes());
  return array_value({.compact = false, .elements = owned, .bytes = {}});
}

Value TreeBuilder::byte_array(std::span<const std::uint8_t> bytes) {
  std::uint8_t* placed = bytes.empty() ? nullptr : allocate_array<std::uint8_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(placed, bytes.data(), bytes.size());
  return array_value({.compact = true, .elements = {}, .bytes = {placed, bytes.size()}});
}

// Short runs are copied, so the run keeps its buffer for the next array; from kLargeBlockBytes on,
// the buffer itself moves into the arena and the run starts again with none.
Value TreeBuilder::byte_array(ScratchRun<std::uint8_t>& bytes) {
  if (bytes.size() < kLargeBlockBytes) {
    const Value value = byte_array(bytes.view());
    bytes.clear();
    return value;
  }
  const std::span<std::uint8_t> owned = bytes.release();
  arena_.adopt(owned.data(), owned.size_bytes());
  return array_value({.compact = true, .elements = {}, .bytes = owned});
}

// Does what merge_by_scan does, but finds earlier names by hash. slots_ refers to positions among
// the kept members and is left filled, because object() may copy it as the final index.
std::size_t TreeBuilder::merge_by_index(std::span<Member> members) {
  slots_.assign(index_slots(members.size()), 0);
  const std::size_t mask = slots_.size() - 1;
  std::size_t count = 0;
  for (const Member& member : members) {
    std::size_t slot = hash_name(member.name) & mask;
    while (slots_[slot] != 0 && members[slots_[slot] - 1].name != member.name) slot = (slot + 1) & mask;
    if (slots_[slot] != 0) {
      members[slots_[slot] - 1].value = member.value;
    } else {
      members[count++] = member;
      slots_[slot] = count;
    }
  }
  return count;
}

// Reorders the caller's members in place while merging. Only the views of the names are copied, so
// their characters must already lie in memory that lives as long as the tree.
Value TreeBuilder::object(std::span<Member> members) {
  const bool indexed = members.size() > kIndexedObjectMinMembers;
  const std::size_t count = indexed ? merge_by_index(members) : merge_by_scan(members);
  Member* placed = allocate_array<Member>(count);
  std::uninitialized_copy_n(members.begin(), count, placed);
  std::span<std::size_t> slots;
  if (count > kIndexedObjectMinMembers) {
    slots = {allocate_array<std::size_t>(index_slots(count)), index_slots(count)};
    // An equal slot count means an equal mask, so every name probes the same way. Of 20 members,
    // 17 kept still need 64 slots and the index is copied; 15 kept need 32 and it is filled anew.
    // slots_ is current here, since a count above the limit implies that merge_by_index ran.
    if (slots.size() == slots_.size()) {
      // No repeats shrank the index: the merge's index holds the same positions.
      std::copy(slots_.begin(), slots_.end(), slots.begin());
    } else {
      std::uninitialized_fill(slots.begin(), slots.end(), std::size_t{0});
      fill_index({placed, count}, slots);
    }
  }
  Value value(Kind::Object);
  value.repeats_names_ = count < members.size();
  value.object_ = new (allocate_array<ObjectData>(1)) ObjectData{.members = {placed, count}, .index = slots};
  return value;
}

}  // namespace base::json::detail
