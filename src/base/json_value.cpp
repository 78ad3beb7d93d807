/*
 * Reads the value tree: checked access to scalars, strings, arrays and objects, member lookup,
 * prefetching, and the ownership of the arena by Document. Accessors check the kind before they
 * touch the union, then return a scalar or a light view into the tree. The lookups of Object all
 * end in position_of, which scans the members or probes the index that the tree builder filled.
 */
#include "base/json_value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/internal/json_names.h"
#include "base/internal/json_tree_builder.h"
#include "base/keyed_hash.h"
#include "base/panic.h"

namespace base::json {

void Value::expect(Kind kind) const {
  if (kind_ != kind) {
    panic(fmt::format("a JSON value of kind {} was taken as {}", reflect::enumerator_name(kind_),
                      reflect::enumerator_name(kind)));
  }
}

// The kind is checked first because sort_ is Unsigned by default in values that are no numbers,
// null among them.
void Value::expect_number(NumberSort sort) const {
  expect(Kind::Number);
  if (sort_ != sort) {
    panic(fmt::format("a JSON number of sort {} was taken as {}", reflect::enumerator_name(sort_),
                      reflect::enumerator_name(sort)));
  }
}

bool Value::as_bool() const {
  expect(Kind::Bool);
  return boolean_;
}

NumberSort Value::number_sort() const {
  expect(Kind::Number);
  return sort_;
}

std::uint64_t Value::as_unsigned() const {
  expect_number(NumberSort::Unsigned);
  return unsigned_;
}

std::int64_t Value::as_signed() const {
  expect_number(NumberSort::Signed);
  return signed_;
}

double Value::as_float() const {
  expect_number(NumberSort::Float);
  return float_;
}

std::string_view Value::as_string() const {
  expect(Kind::String);
  return *string_;
}

Array Value::as_array() const {
  expect(Kind::Array);
  return Array(*array_);
}

Object Value::as_object() const {
  expect(Kind::Object);
  return Object(*object_);
}

namespace {

// Records have fewer fields than this; the members past it of a larger object are not asked for.
constexpr std::size_t kPrefetchedMembers = 32;

// A hint only: the address is never read, so it may lie outside any allocation.
void prefetch_line(const void* address, std::size_t bytes_before) {
  // The subtraction is done on an integer because pointer arithmetic that leaves an allocation is
  // undefined, even if the result is never read.
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(address) - bytes_before));
}

}  // namespace

void Value::prefetch_data() const noexcept {
  const void* data = nullptr;
  switch (kind_) {
    case Kind::String: data = string_; break;
    case Kind::Array: data = array_; break;
    case Kind::Object: data = object_; break;
    case Kind::Null:
    case Kind::Bool:
    case Kind::Number: return;
  }
  prefetch_line(data, 0);
  prefetch_line(data, 64);
}

void Object::prefetch_values() const noexcept {
  for (const Member& member : data_->members.first(std::min(data_->members.size(), kPrefetchedMembers)))
    member.value.prefetch_data();
}

// element() does not check its position, so the check has to come first.
Value Array::operator[](std::size_t position) const {
  if (position >= size()) panic_index_out_of_bounds(std::to_string(size()), std::to_string(position));
  return element(position);
}

// The index is filled and probed through this one function; if the two sides hashed differently,
// lookups would miss members that exist.
std::size_t detail::hash_name(std::string_view name) noexcept { return keyed_hash(name); }

std::size_t Object::position_of(std::string_view name) const noexcept {
  const std::span<const Member> members = data_->members;
  if (data_->index.empty()) {
    for (std::size_t position = 0; position < members.size(); ++position) {
      if (detail::same_name(members[position].name, name)) return position;
    }
    return members.size();
  }
  const std::span<const std::size_t> slots = data_->index;
  const std::size_t mask = slots.size() - 1;
  // Starts and steps exactly as the builder does when it fills the index. A free slot ends the
  // search, and one always exists because at least half are free. A slot holding 3 refers to the
  // member at position 2.
  for (std::size_t slot = detail::hash_name(name) & mask; slots[slot] != 0; slot = (slot + 1) & mask) {
    if (detail::same_name(members[slots[slot] - 1].name, name)) return slots[slot] - 1;
  }
  return members.size();
}

const Value* Object::find(std::string_view name) const noexcept {
  const std::size_t position = position_of(name);
  return position < data_->members.size() ? &data_->members[position].value : nullptr;
}

const Value* Object::find_from(std::string_view name, std::size_t& cursor) const noexcept {
  const std::span<const Member> members = data_->members;
  const std::size_t position =
      cursor < members.size() && detail::same_name(members[cursor].name, name) ? cursor : position_of(name);
  // The cursor stays put when the name is absent, so a missing optional field does not spoil the
  // match for the next one. With members a and c, asking for a, b, c moves it to 1, leaves it at
  // 1, then finds c there at once.
  if (position == members.size()) return nullptr;
  cursor = position + 1;
  return &members[position].value;
}

// Moving a document leaves the arena where it is on the heap, so values already handed out stay
// valid and now depend on the new owner. These members are defined here because destroying the
// unique_ptr needs the complete Arena type.
Document::Document(std::unique_ptr<detail::Arena> arena, Value root) noexcept : arena_(std::move(arena)), root_(root) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// The arena is null in a document that was moved from, which then reports 0.
std::size_t Document::allocated_bytes() const noexcept { return arena_ ? arena_->allocated_bytes() : 0; }

}  // namespace base::json
