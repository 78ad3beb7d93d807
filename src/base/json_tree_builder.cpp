#include "base/internal/json_tree_builder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace base::json::detail {

namespace {

constexpr std::size_t kArenaFirstChunk = 16 * 1024;
constexpr std::size_t kLargeBlockBytes = 64 * 1024;

// Places the members and merges repeated names by scanning the names gathered so far.
std::size_t merge_by_scan(std::span<const Member> members, Member* out) {
  std::size_t count = 0;
  for (const Member& member : members) {
    Member* const placed = std::find_if(out, out + count, [&](const Member& m) { return m.name == member.name; });
    if (placed != out + count) {
      placed->value = member.value;
    } else {
      std::construct_at(out + count++, member);
    }
  }
  return count;
}

// Places the members and merges repeated names through the index it fills on the way.
std::size_t merge_by_index(std::span<const Member> members, Member* out, std::span<std::size_t> slots) {
  const std::size_t mask = slots.size() - 1;
  std::size_t count = 0;
  for (const Member& member : members) {
    std::size_t slot = hash_name(member.name) & mask;
    while (slots[slot] != 0 && out[slots[slot] - 1].name != member.name) slot = (slot + 1) & mask;
    if (slots[slot] != 0) {
      out[slots[slot] - 1].value = member.value;
    } else {
      std::construct_at(out + count++, member);
      slots[slot] = count;
    }
  }
  return count;
}

}  // namespace

Arena::Arena() : pool_(kArenaFirstChunk, &upstream_) {}

Arena::~Arena() {
  for (const Block& block : large_blocks_) upstream_.deallocate(block.pointer, block.bytes, block.alignment);
}

void* Arena::allocate(std::size_t bytes, std::size_t alignment) {
  if (bytes < kLargeBlockBytes) return pool_.allocate(bytes, alignment);
  large_blocks_.reserve(large_blocks_.size() + 1);
  void* pointer = upstream_.allocate(bytes, alignment);
  large_blocks_.push_back(Block{pointer, bytes, alignment});
  return pointer;
}

void* Arena::CountingResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  void* pointer = std::pmr::new_delete_resource()->allocate(bytes, alignment);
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
  Value value(Kind::String);
  value.string_ = new (allocate_array<std::string_view>(1)) std::string_view(this->text(text));
  return value;
}

Value TreeBuilder::array(std::span<const Value> elements) {
  Value* placed = allocate_array<Value>(elements.size());
  std::uninitialized_copy(elements.begin(), elements.end(), placed);
  Value value(Kind::Array);
  value.array_ = new (allocate_array<ArrayData>(1))
      ArrayData{.compact = false, .elements = {placed, elements.size()}, .bytes = {}};
  return value;
}

Value TreeBuilder::byte_array(std::span<const std::uint8_t> bytes) {
  std::uint8_t* placed = bytes.empty() ? nullptr : allocate_array<std::uint8_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(placed, bytes.data(), bytes.size());
  Value value(Kind::Array);
  value.array_ = new (allocate_array<ArrayData>(1))
      ArrayData{.compact = true, .elements = {}, .bytes = {placed, bytes.size()}};
  return value;
}

Value TreeBuilder::object(std::span<const Member> members) {
  Member* placed = allocate_array<Member>(members.size());
  std::span<std::size_t> slots;
  std::size_t count;
  if (members.size() > kIndexedObjectMinMembers) {
    const std::size_t slot_count = std::bit_ceil(2 * members.size());
    slots = {allocate_array<std::size_t>(slot_count), slot_count};
    std::uninitialized_fill(slots.begin(), slots.end(), std::size_t{0});
    count = merge_by_index(members, placed, slots);
  } else {
    count = merge_by_scan(members, placed);
  }
  Value value(Kind::Object);
  value.object_ = new (allocate_array<ObjectData>(1)) ObjectData{.members = {placed, count}, .index = slots};
  return value;
}

}  // namespace base::json::detail
