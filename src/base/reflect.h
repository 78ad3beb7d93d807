// Reflection of records and enumerations. Each type is described once; that description
// drives the diagnostic rendering, the stored-record readers and equality.
//
//   struct Padding { AxisTag axis; uint64_t left; uint64_t right; PadValue value; };
//   VL_RECORD(Padding, "Padding", axis, left, right, value)        // Padding { axis: .., .. }
//   struct TensorIndex { uint64_t value; };
//   VL_TUPLE_RECORD(TensorIndex, "TensorIndex", value)            // TensorIndex(5)
//   struct ShapeNone {};  VL_RECORD(ShapeNone, "None")              // None
//   VL_ENUM_CLASS(BufferType, uint8_t, Dram, Spm)                   // enum class, described,
//                                                                   // and kBufferTypeCount = 2
//   enum class Level { Error = 1, Warn };  VL_ENUM(Level, Error, Warn)
//
// A description takes up to 512 names (base/pp_loop.h). It lists the fields in declaration
// order, the order of renderings and readers, and the description of an aggregate lists every
// one of them: one that leaves a field out stops the compilation, since that field would be
// missing from renderings and readers while the defaulted equality still compared it.
//
// Enumerations with data are std::variants of such records (or types derived from a
// std::variant); each alternative carries its own rendered name, because the same variant
// names recur in many enumerations. Large ones are base::KindPayload (base/kind_payload.h).
// Templates describe themselves in their body with VL_RECORD_IN_CLASS / VL_TUPLE_RECORD_IN_CLASS.
#pragma once

#include <boost/mp11/algorithm.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/pp_loop.h"

namespace base::reflect {

enum class RecordForm { Named, Tuple };

template <class T>
concept Record = requires(const T* p) {
  { vl_record_name(p) } -> std::convertible_to<std::string_view>;
  { vl_record_form(p) } -> std::same_as<RecordForm>;
};

template <Record T>
constexpr std::string_view record_name() {
  return vl_record_name(static_cast<const T*>(nullptr));
}

template <Record T>
constexpr RecordForm record_form() {
  return vl_record_form(static_cast<const T*>(nullptr));
}

// What a record's description gives: its fields' member pointers in declaration order (the
// names come from vl_field_names).
template <class T, auto... Pointers>
struct FieldList {};

// One described field: `name` and the member `pointer`.
template <class T, std::size_t I, auto Pointer>
struct FieldDescriptor {
  static constexpr auto pointer = Pointer;
  static constexpr const char* name = vl_field_names(static_cast<const T*>(nullptr))[I];
};

namespace detail {

template <class... Names>
constexpr std::array<const char*, sizeof...(Names)> field_names(Names... names) {
  return {names...};
}

template <std::size_t N>
constexpr bool names_are_distinct(const std::array<const char*, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (std::string_view(names[i]) == std::string_view(names[j])) return false;
    }
  }
  return true;
}

// Converts to any field type, for counting the fields of an aggregate by initialising it.
struct AnyField {
  template <class F>
  operator F&&() const&&;
};

template <class T, std::size_t... I>
constexpr bool takes_initializers(std::index_sequence<I...>) {
  return requires { T{(static_cast<void>(I), AnyField{})...}; };
}

template <class T, auto... Pointers>
constexpr std::size_t listed_count(FieldList<T, Pointers...>) {
  return sizeof...(Pointers);
}

template <class T>
inline constexpr std::size_t kListedCount = listed_count(vl_fields(static_cast<const T*>(nullptr)));

}  // namespace detail

// True when the description of T names each of its fields once and, for an aggregate, leaves
// none out: T takes exactly as many initializers as the description names.
template <class T>
constexpr bool describes_every_field() {
  constexpr std::size_t listed = detail::kListedCount<T>;
  if (!detail::names_are_distinct(vl_field_names(static_cast<const T*>(nullptr)))) return false;
  if constexpr (std::is_aggregate_v<T>) {
    return detail::takes_initializers<T>(std::make_index_sequence<listed>{}) &&
           !detail::takes_initializers<T>(std::make_index_sequence<listed + 1>{});
  } else {
    return true;
  }
}

namespace detail {

template <class T, auto... Pointers, std::size_t... I>
constexpr auto numbered_descriptors(FieldList<T, Pointers...>, std::index_sequence<I...>) {
  return boost::mp11::mp_list<FieldDescriptor<T, I, Pointers>...>{};
}

template <class T, auto... Pointers>
constexpr auto field_descriptors(FieldList<T, Pointers...> fields) {
  static_assert(describes_every_field<T>(), "the description of this record leaves out a field");
  return numbered_descriptors(fields, std::make_index_sequence<sizeof...(Pointers)>{});
}

}  // namespace detail

// The described public data members of a record, in declaration order: a list of
// FieldDescriptor types.
template <Record T>
using Fields = decltype(detail::field_descriptors(vl_fields(static_cast<const T*>(nullptr))));

template <Record T>
constexpr std::size_t field_count() {
  return detail::kListedCount<T>;
}

// The names of the fields in declaration order.
template <Record T>
constexpr std::array<const char*, field_count<T>()> field_names() {
  return vl_field_names(static_cast<const T*>(nullptr));
}

// Calls f(name, member) for each field in declaration order.
template <Record T, class F>
constexpr void for_each_field(const T& value, F&& f) {
  boost::mp11::mp_for_each<Fields<T>>([&](auto d) { f(std::string_view(d.name), value.*d.pointer); });
}

template <Record T, class F>
constexpr void for_each_field(T& value, F&& f) {
  boost::mp11::mp_for_each<Fields<T>>([&](auto d) { f(std::string_view(d.name), value.*d.pointer); });
}

// One enumerator of a described enumeration.
template <class E>
struct Enumerator {
  E value;
  std::string_view name;
};

template <class T>
concept Enum = std::is_enum_v<T> && requires(const T* p) { vl_enumerators(p); };

// The enumerators in declaration order.
template <Enum E>
inline constexpr auto kEnumerators = vl_enumerators(static_cast<const E*>(nullptr));

template <Enum E>
constexpr std::size_t enumerator_count() {
  return kEnumerators<E>.size();
}

namespace detail {

template <class E>
constexpr std::uintmax_t as_word(E value) {
  return static_cast<std::uintmax_t>(static_cast<std::underlying_type_t<E>>(value));
}

// True when the enumerators take consecutive values in declaration order.
template <class E>
constexpr bool consecutive() {
  const auto& table = kEnumerators<E>;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (as_word(table[i].value) - as_word(table[0].value) != i) return false;
  }
  return true;
}

}  // namespace detail

// The position of an enumerator in declaration order; the count for a value outside the
// enumeration. Direct for consecutive enumerators, else a search.
template <Enum E>
constexpr std::size_t enumerator_index(E value) {
  const auto& table = kEnumerators<E>;
  if constexpr (detail::consecutive<E>()) {
    const std::uintmax_t index = detail::as_word(value) - detail::as_word(table[0].value);
    return index < table.size() ? static_cast<std::size_t>(index) : table.size();
  } else {
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].value == value) return i;
    }
    return table.size();
  }
}

// The variant name of an enumerator, or an empty text for a value outside the enumeration.
template <Enum E>
constexpr std::string_view enumerator_name(E value) {
  const std::size_t index = enumerator_index(value);
  return index < kEnumerators<E>.size() ? kEnumerators<E>[index].name : std::string_view();
}

// True when `table` lists every enumerator of E once, in declaration order, as `table[i].kind`:
// the check of a table of kinds' fixed properties indexed by kind.
template <Enum E, class Table>
constexpr bool in_kind_order(const Table& table) {
  if (std::size(table) != enumerator_count<E>()) return false;
  for (std::size_t i = 0; i < std::size(table); ++i) {
    if (table[i].kind != kEnumerators<E>[i].value) return false;
  }
  return true;
}

// Enumerations with data: std::variant or a type derived from one.
template <class... Ts>
constexpr const std::variant<Ts...>& as_variant(const std::variant<Ts...>& value) {
  return value;
}
template <class... Ts>
constexpr std::variant<Ts...>& as_variant(std::variant<Ts...>& value) {
  return value;
}

template <class T>
concept VariantLike = requires(const T& value) { ::base::reflect::as_variant(value); };

template <VariantLike T>
using VariantOf = std::remove_cvref_t<decltype(::base::reflect::as_variant(std::declval<const T&>()))>;

}  // namespace base::reflect

#define VL_REFLECT_NAME_AND_FORM_(PREFIX, T, NAME, FORM)                                       \
  [[maybe_unused]] PREFIX constexpr std::string_view vl_record_name(const T*) { return NAME; } \
  [[maybe_unused]] PREFIX constexpr ::base::reflect::RecordForm vl_record_form(const T*) {     \
    return ::base::reflect::RecordForm::FORM;                                                  \
  }

#define VL_REFLECT_POINTER_(T, field) , &T::field
#define VL_REFLECT_NAME_(T, field) #field

#define VL_REFLECT_FIELDS_(PREFIX, T, ...)                                                                          \
  [[maybe_unused]] PREFIX constexpr auto vl_fields(const T*) {                                                      \
    return ::base::reflect::FieldList<T VL_PP_FOR_EACH(VL_REFLECT_POINTER_, T, __VA_ARGS__)>{};                     \
  }                                                                                                                 \
  [[maybe_unused]] PREFIX constexpr auto vl_field_names(const T*) {                                                 \
    return ::base::reflect::detail::field_names(VL_PP_FOR_EACH_SEP(VL_REFLECT_NAME_, VL_PP_COMMA, T, __VA_ARGS__)); \
  }

// The description of an aggregate at namespace scope is checked where it stands. The check
// builds a value, and Clang then instantiates the destructors of its members at once, which a
// record holding a vector of a record declared later cannot give: under Clang the check runs
// where the fields are first used (as for descriptions in a class body).
#if defined(__clang__)
#define VL_REFLECT_CHECK_(T)
#else
#define VL_REFLECT_CHECK_(T) \
  static_assert(::base::reflect::describes_every_field<T>(), "the description of " #T " leaves out a field");
#endif

// A record with named fields, described at namespace scope beside its declaration.
#define VL_RECORD(T, NAME, ...)               \
  VL_REFLECT_FIELDS_(, T, __VA_ARGS__)        \
  VL_REFLECT_NAME_AND_FORM_(, T, NAME, Named) \
  VL_REFLECT_CHECK_(T)

// A record rendered and stored positionally (identifier wrappers, one-payload variants).
#define VL_TUPLE_RECORD(T, NAME, ...)         \
  VL_REFLECT_FIELDS_(, T, __VA_ARGS__)        \
  VL_REFLECT_NAME_AND_FORM_(, T, NAME, Tuple) \
  VL_REFLECT_CHECK_(T)

// The same, inside the body of a class (class templates, e.g. plain and symbolic twins); the
// check runs where the fields are first used.
#define VL_RECORD_IN_CLASS(T, NAME, ...)     \
  VL_REFLECT_FIELDS_(friend, T, __VA_ARGS__) \
  VL_REFLECT_NAME_AND_FORM_(friend, T, NAME, Named)

#define VL_TUPLE_RECORD_IN_CLASS(T, NAME, ...) \
  VL_REFLECT_FIELDS_(friend, T, __VA_ARGS__)   \
  VL_REFLECT_NAME_AND_FORM_(friend, T, NAME, Tuple)

// clang-format off
#define VL_REFLECT_ENUMERATOR_(E, name) ::base::reflect::Enumerator<E>{E::name, #name}
// clang-format on

// An enumeration without data, declared elsewhere; its variants render and read by their names.
#define VL_ENUM(E, ...)                                                                         \
  [[maybe_unused]] constexpr auto vl_enumerators(const E*) {                                    \
    return std::array{VL_PP_FOR_EACH_SEP(VL_REFLECT_ENUMERATOR_, VL_PP_COMMA, E, __VA_ARGS__)}; \
  }

// Declares `enum class E : UNDERLYING` with the given enumerators (numbered from 0 in order),
// describes it and defines kECount, its number of enumerators: the one place that lists them.
#define VL_ENUM_CLASS(E, UNDERLYING, ...)    \
  enum class E : UNDERLYING { __VA_ARGS__ }; \
  VL_ENUM(E, __VA_ARGS__)                    \
  inline constexpr std::size_t k##E##Count = ::base::reflect::enumerator_count<E>();
