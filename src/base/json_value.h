// The JSON value tree. A parsed document lives in one arena owned by its `Document`; a
// `Value` is a 16-byte handle into it (scalars inline; strings, arrays and objects by
// pointer), so views hand values out by copy and nothing that looks at the tree owns a part
// of it. Values are valid as long as their document lives.
//
// Arrays whose elements are all unsigned integers below 256 are held compactly, one byte per
// element: the IR stores byte buffers that way, hundreds of MB of them. `Array` shows both
// forms as ordinary elements, and `Array::bytes` gives the compact form in one piece.
//
// Objects keep their members in document order; a name that occurs twice keeps the later
// value at the position where it first occurred, and the object's value remembers that its text
// repeated a name (`repeats_names`), for readers that refuse repeats. Lookup is by exact name: objects with more
// than a few members carry a hashed index beside the ordered members, smaller ones are
// scanned (an object with one member compares directly). The index hashes names with a key
// drawn per process, so that no file can be crafted whose names all share one slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/reflect.h"

namespace base::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
VL_ENUM(Kind, Null, Bool, Number, String, Array, Object)

// How a number was written: an integer from 0 to 2^64-1, a negative integer down to -2^63, or
// a floating-point number for everything else (5.0, 1e3, -0 and integers beyond those ranges).
enum class NumberSort : std::uint8_t { Unsigned, Signed, Float };
VL_ENUM(NumberSort, Unsigned, Signed, Float)

class Array;
class Object;

namespace detail {
struct ArrayData;
struct ObjectData;
class TreeBuilder;
}  // namespace detail

class Value {
 public:
  constexpr Value() noexcept : kind_(Kind::Null), sort_(NumberSort::Unsigned), unsigned_(0) {}

  static constexpr Value boolean(bool flag) noexcept {
    Value value(Kind::Bool);
    value.boolean_ = flag;
    return value;
  }
  static constexpr Value unsigned_integer(std::uint64_t number) noexcept {
    Value value(Kind::Number, NumberSort::Unsigned);
    value.unsigned_ = number;
    return value;
  }
  // The parser gives this sort to negative integers only.
  static constexpr Value signed_integer(std::int64_t number) noexcept {
    Value value(Kind::Number, NumberSort::Signed);
    value.signed_ = number;
    return value;
  }
  static constexpr Value floating(double number) noexcept {
    Value value(Kind::Number, NumberSort::Float);
    value.float_ = number;
    return value;
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool is_null() const noexcept { return kind_ == Kind::Null; }
  constexpr bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  constexpr bool is_number() const noexcept { return kind_ == Kind::Number; }
  constexpr bool is_string() const noexcept { return kind_ == Kind::String; }
  constexpr bool is_array() const noexcept { return kind_ == Kind::Array; }
  constexpr bool is_object() const noexcept { return kind_ == Kind::Object; }

  // The accessors stop with a panic when the value is of another kind (or number sort).
  bool as_bool() const;
  NumberSort number_sort() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_signed() const;
  double as_float() const;
  std::string_view as_string() const;
  Array as_array() const;
  Object as_object() const;
  // Whether the text of this object gave some member name more than once; false for every
  // other kind of value.
  constexpr bool repeats_names() const noexcept { return repeats_names_; }

 private:
  friend class detail::TreeBuilder;
  friend class Object;

  // Starts loading the data of a string, array or object value: its header, and the bytes just
  // before it, where the tree keeps the text, elements or members (internal/json_tree_builder.h).
  void prefetch_data() const noexcept;

  constexpr explicit Value(Kind kind, NumberSort sort = NumberSort::Unsigned) noexcept
      : kind_(kind), sort_(sort), unsigned_(0) {}
  void expect(Kind kind) const;
  void expect_number(NumberSort sort) const;

  Kind kind_;
  NumberSort sort_;
  // In the handle's padding: the flag costs no memory.
  bool repeats_names_ = false;
  union {
    bool boolean_;
    std::uint64_t unsigned_;
    std::int64_t signed_;
    double float_;
    const std::string_view* string_;
    const detail::ArrayData* array_;
    const detail::ObjectData* object_;
  };
};

static_assert(sizeof(Value) == 16);

struct Member {
  std::string_view name;
  Value value;
};

namespace detail {

struct ArrayData {
  bool compact;
  std::span<const Value> elements;      // the general form
  std::span<const std::uint8_t> bytes;  // the compact form
};

struct ObjectData {
  std::span<const Member> members;
  // Open-addressing slots (a power of two, at least twice the member count) holding member
  // positions plus one, 0 for a free slot; empty for objects that are scanned.
  std::span<const std::size_t> index;
};

std::size_t hash_name(std::string_view name) noexcept;

}  // namespace detail

// The elements of an array in either form; elements of the compact form are handed out as
// unsigned-integer values.
class Array {
 public:
  class Iterator {
   public:
    using value_type = Value;
    using reference = Value;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;

    Iterator() = default;
    Iterator(const detail::ArrayData* data, std::size_t position) : data_(data), position_(position) {}
    Value operator*() const { return Array(*data_).element(position_); }
    Iterator& operator++() {
      ++position_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++position_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.position_ == b.position_; }

   private:
    const detail::ArrayData* data_ = nullptr;
    std::size_t position_ = 0;
  };

  explicit Array(const detail::ArrayData& data) noexcept : data_(&data) {}

  std::size_t size() const noexcept { return data_->compact ? data_->bytes.size() : data_->elements.size(); }
  bool empty() const noexcept { return size() == 0; }
  // Stops with a panic when the position is past the end.
  Value operator[](std::size_t position) const;
  // The elements as bytes when the array is held compactly (every element an unsigned
  // integer below 256; an empty array is compact too).
  std::optional<std::span<const std::uint8_t>> bytes() const noexcept {
    if (!data_->compact) return std::nullopt;
    return data_->bytes;
  }

  Iterator begin() const noexcept { return Iterator(data_, 0); }
  Iterator end() const noexcept { return Iterator(data_, size()); }

 private:
  Value element(std::size_t position) const noexcept {
    return data_->compact ? Value::unsigned_integer(data_->bytes[position]) : data_->elements[position];
  }

  const detail::ArrayData* data_;
};

class Object {
 public:
  explicit Object(const detail::ObjectData& data) noexcept : data_(&data) {}

  std::size_t size() const noexcept { return data_->members.size(); }
  bool empty() const noexcept { return data_->members.empty(); }
  // Members in document order.
  auto begin() const noexcept { return data_->members.begin(); }
  auto end() const noexcept { return data_->members.end(); }

  // The value of the member with exactly this name, or null when there is none.
  const Value* find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  // The same, looking first at the member at `cursor`, which then moves past the member found:
  // a reader that asks for a record's fields in their declared order finds each in one
  // comparison when the document writes them in that order (names are unique in an object,
  // so the member found there is the one `find` gives).
  const Value* find_from(std::string_view name, std::size_t& cursor) const noexcept;
  // Starts loading what the values of the first members point at, for a reader about to visit
  // them in turn: in a tree larger than the caches each nested value is a wait for memory, and
  // loads asked for together overlap those waits.
  void prefetch_values() const noexcept;

 private:
  // The position of the member with this name, or size() when there is none.
  std::size_t position_of(std::string_view name) const noexcept;

  const detail::ObjectData* data_;
};

namespace detail {
class Arena;
}

// A parsed document: the arena that holds the tree, and its root.
class Document {
 public:
  Document(std::unique_ptr<detail::Arena> arena, Value root) noexcept;
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const Value& root() const noexcept { return root_; }
  // The bytes the tree holds in memory.
  std::size_t allocated_bytes() const noexcept;

 private:
  std::unique_ptr<detail::Arena> arena_;
  Value root_;
};

}  // namespace base::json
