// Reflection of records and enumerations. Each type is described once; that description
// drives the diagnostic rendering, the stored-record readers and equality.
//
//   struct Padding { AxisTag axis; uint64_t left; uint64_t right; PadValue value; };
//   VL_RECORD(Padding, "Padding", axis, left, right, value)        // Padding { axis: .., .. }
//   struct TensorIndex { uint64_t value; };
//   VL_TUPLE_RECORD(TensorIndex, "TensorIndex", value)            // TensorIndex(5)
//   struct ShapeNone {};  VL_RECORD(ShapeNone, "None")              // None
//   enum class BufferType { Dram, Spm };  VL_ENUM(BufferType, Dram, Spm)
//
// Enumerations with data are std::variants of such records (or types derived from a
// std::variant); each alternative carries its own rendered name, because the same variant
// names recur in many enumerations. Templates describe themselves in their body with
// VL_RECORD_IN_CLASS / VL_TUPLE_RECORD_IN_CLASS.
#pragma once

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>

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

// The described public data members of a record, in declaration order.
template <Record T>
using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;

template <Record T>
constexpr std::size_t field_count() {
  return boost::mp11::mp_size<Fields<T>>::value;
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

template <class T>
concept Enum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

// The variant name of an enumerator, or an empty text for a value outside the enumeration.
template <Enum T>
constexpr std::string_view enumerator_name(T value) {
  std::string_view name;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto d) {
    if (name.empty() && d.value == value) name = d.name;
  });
  return name;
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

#define VL_REFLECT_NAME_AND_FORM_(PREFIX, T, NAME, FORM)                                   \
  [[maybe_unused]] PREFIX constexpr std::string_view vl_record_name(const T*) { return NAME; } \
  [[maybe_unused]] PREFIX constexpr ::base::reflect::RecordForm vl_record_form(const T*) {   \
    return ::base::reflect::RecordForm::FORM;                                                \
  }

// A record with named fields, described at namespace scope beside its declaration.
#define VL_RECORD(T, NAME, ...)                          \
  BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__))            \
  VL_REFLECT_NAME_AND_FORM_(, T, NAME, Named)

// A record rendered and stored positionally (identifier wrappers, one-payload variants).
#define VL_TUPLE_RECORD(T, NAME, ...)                    \
  BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__))            \
  VL_REFLECT_NAME_AND_FORM_(, T, NAME, Tuple)

// The same, inside the body of a class (class templates, e.g. plain and symbolic twins).
#define VL_RECORD_IN_CLASS(T, NAME, ...)                 \
  BOOST_DESCRIBE_CLASS(T, (), (__VA_ARGS__), (), ())     \
  VL_REFLECT_NAME_AND_FORM_(friend, T, NAME, Named)

#define VL_TUPLE_RECORD_IN_CLASS(T, NAME, ...)           \
  BOOST_DESCRIBE_CLASS(T, (), (__VA_ARGS__), (), ())     \
  VL_REFLECT_NAME_AND_FORM_(friend, T, NAME, Tuple)

// An enumeration without data; its variants render and read by their names.
#define VL_ENUM(E, ...) BOOST_DESCRIBE_ENUM(E, __VA_ARGS__)
