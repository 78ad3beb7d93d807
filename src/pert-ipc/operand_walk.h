// One description of how every operand lies on the wire, walked by the sizer, the writer
// and the reader (and by anything else that fills operands in wire order). Integers are
// leaves; arrays, boxes, counted lists (a count byte, the items), variants (a tag byte, the
// variant position, the alternative) and records (their fields in order) are walked through.
//
// An operation that fills values has kReads set and gives scalar(T&), list_count() and
// tag(alternatives), the last two nothing on failure; one that takes them has scalar(const T&)
// and may take integer arrays whole with scalars(const std::array&).
#pragma once

#include <boost/mp11/algorithm.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/boxed.h"
#include "base/reflect.h"
#include "pert-ipc/byte_io.h"
#include "pert-ipc/values.h"

namespace pert_ipc::operand_walk {

struct Sizer {
  static constexpr bool kReads = false;
  uint64_t bytes = 0;
  template <std::unsigned_integral T>
  void scalar(const T&) {
    bytes += sizeof(T);
  }
};

struct Writer {
  static constexpr bool kReads = false;
  ByteWriter& out;
  template <std::unsigned_integral T>
  void scalar(const T& value) {
    out.put(value);
  }
  template <std::unsigned_integral T, size_t N>
  void scalars(const std::array<T, N>& values) {
    out.put_all(std::span<const T>(values));
  }
};

struct Reader {
  static constexpr bool kReads = true;
  ByteReader& in;
  template <std::unsigned_integral T>
  void scalar(T& value) {
    value = in.take<T>();
  }
  std::optional<size_t> list_count() {
    const auto count = in.take<uint8_t>();
    if (in.failed()) return std::nullopt;
    return count;
  }
  std::optional<size_t> tag(size_t alternatives) {
    const size_t offset = in.offset();
    const auto tag = in.take<uint8_t>();
    if (in.failed()) return std::nullopt;
    if (tag >= alternatives) {
      in.fail(decode_error::UnknownTag{offset, tag});
      return std::nullopt;
    }
    return tag;
  }
};

namespace detail {

template <class T>
inline constexpr bool is_std_array = false;
template <class T, size_t N>
inline constexpr bool is_std_array<std::array<T, N>> = true;

template <class T>
inline constexpr bool is_boxed = false;
template <class T>
inline constexpr bool is_boxed<base::Boxed<T>> = true;

template <class T>
inline constexpr bool is_counted_list = false;
template <class T, class TooMany>
inline constexpr bool is_counted_list<CountedList<T, TooMany>> = true;

}  // namespace detail

template <class Op, class T>
void walk(Op& op, T& value);

template <class Op, class List>
void walk_list(Op& op, List& list) {
  using L = std::remove_const_t<List>;
  if constexpr (Op::kReads) {
    std::vector<typename L::value_type> items(op.list_count().value_or(0));
    for (auto& item : items) walk(op, item);
    list = L::make(std::move(items)).value();  // a one-byte count always fits
  } else {
    const uint8_t count = list.count();
    op.scalar(count);
    for (const auto& item : list.items()) walk(op, item);
  }
}

template <class Op, class Variant>
void walk_variant(Op& op, Variant& value) {
  using V = std::remove_const_t<Variant>;
  using Alternatives = base::reflect::VariantOf<V>;
  constexpr size_t kCount = std::variant_size_v<Alternatives>;
  if constexpr (Op::kReads) {
    const std::optional<size_t> tag = op.tag(kCount);
    if (!tag) return;
    boost::mp11::mp_with_index<kCount>(*tag, [&](auto index) {
      constexpr size_t kIndex = decltype(index)::value;
      value = V(std::in_place_index<kIndex>);
      walk(op, std::get<kIndex>(base::reflect::as_variant(value)));
    });
  } else {
    const auto tag = static_cast<uint8_t>(value.index());
    op.scalar(tag);
    std::visit([&](const auto& alternative) { walk(op, alternative); }, base::reflect::as_variant(value));
  }
}

template <class Op, class T>
void walk(Op& op, T& value) {
  using V = std::remove_const_t<T>;
  if constexpr (std::unsigned_integral<V>) {
    op.scalar(value);
  } else if constexpr (detail::is_std_array<V>) {
    if constexpr (requires { op.scalars(value); }) {
      op.scalars(value);  // integer arrays in one block
    } else {
      for (auto& element : value) walk(op, element);
    }
  } else if constexpr (detail::is_boxed<V>) {
    walk(op, *value);
  } else if constexpr (detail::is_counted_list<V>) {
    walk_list(op, value);
  } else if constexpr (base::reflect::VariantLike<V>) {
    walk_variant(op, value);
  } else if constexpr (base::reflect::Record<V>) {
    base::reflect::for_each_field(value, [&](std::string_view, auto& field) { walk(op, field); });
  } else {
    static_assert(sizeof(V) == 0, "no wire form for this operand type");
  }
}

// Bytes of an operand on the wire.
template <class T>
uint64_t wire_size(const T& value) {
  Sizer sizer;
  walk(sizer, value);
  return sizer.bytes;
}

}  // namespace pert_ipc::operand_walk
