// Helpers of the operator tests: operators read from JSON texts, error trees, and the
// smallest stored form of every field kind.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/testing/read_json_text.h"
#include "base/type_traits.h"
#include "npu-ir/operators/operator.h"
#include "npu-ir/tu_commands/command.h"

namespace base::json {
inline void PrintTo(const ReadError& error, std::ostream* out) { *out << to_string(error); }
}  // namespace base::json

namespace npu_ir {
inline void PrintTo(const OperatorOption& option, std::ostream* out) { *out << fmt::format("{:?}", option); }
}  // namespace npu_ir

namespace npu_ir::testing {

using base::json::ReadError;
namespace re = base::json::read_error;

// The stored form of a sparsity pattern's axis `key`, a window of `size` positions from `offset`
// on an axis of `original_size`; the whole axis when only its size is given.
inline std::string pattern_axis(std::string_view key, uint64_t original_size, uint64_t offset = 0,
                                std::optional<uint64_t> size = std::nullopt) {
  return fmt::format(R"({{"key": {{"inner": "{}"}}, "offset": {}, "size": {}, "original_size": {}}})", key, offset,
                     size.value_or(original_size), original_size);
}

// A tensor kernel without reads that writes a scalar.
constexpr std::string_view kEmptyKernel = R"({"reads": [], "ein_ops": null, "vector_ops": null,
    "write": {"input": {"shape": {"inner": []}, "element_type": "Float32"},
              "output": {"shape": {"inner": []}, "element_type": "Float32"}}})";

inline ReadError fields(std::vector<re::FieldError> errors) { return re::FieldErrors{std::move(errors)}; }
inline ReadError wrong_kind(std::string expected) { return ReadError::wrong_kind(std::move(expected)); }

template <class T>
T read_ok(std::string_view json) {
  base::Result<T, ReadError> read = base::testing::read_json_text<T>(json);
  if (!read) ADD_FAILURE() << json << ": " << to_string(read.error());
  return read ? std::move(*read) : T{};
}

inline OperatorOption option(std::string_view json) { return read_ok<OperatorOption>(json); }

// The smallest stored form of a value of T: zeros, empty lists and maps, null for optional
// values, the first kind of an enumeration.
template <class T>
std::string minimal_json();

namespace detail {

template <class T>
struct IsBoxed : std::false_type {};  // also a shared handle: both store their content
template <class T>
struct IsBoxed<base::Boxed<T>> : std::true_type {
  using Content = T;
};
template <class T>
struct IsBoxed<base::Shared<T>> : std::true_type {
  using Content = T;
};

template <class Record>
std::string minimal_fields() {
  std::string text = "{";
  boost::mp11::mp_for_each<base::reflect::Fields<Record>>([&](auto field) {
    using F = std::remove_cvref_t<decltype(std::declval<Record&>().*decltype(field)::pointer)>;
    if (text.size() > 1) text += ",";
    text += fmt::format("\"{}\":{}", decltype(field)::name, minimal_json<F>());
  });
  return text + "}";
}

template <class Alternative>
std::string minimal_variant() {
  if constexpr (base::reflect::field_count<Alternative>() == 0) {
    return fmt::format("\"{}\"", base::reflect::record_name<Alternative>());
  } else {
    return fmt::format("{{\"{}\":{}}}", base::reflect::record_name<Alternative>(), minimal_json<Alternative>());
  }
}

}  // namespace detail

template <class T>
std::string minimal_json() {
  if constexpr (std::same_as<T, npu_ir_common::LabelText>) {
    return "\"n\"";
  } else if constexpr (std::same_as<T, npu_ir_common::ElementType>) {
    return "\"RawInt8\"";
  } else if constexpr (std::same_as<T, bool>) {
    return "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "0";
  } else if constexpr (std::same_as<T, std::string>) {
    return "\"\"";
  } else if constexpr (std::same_as<T, TensorUnits>) {
    return "[]";
  } else if constexpr (std::same_as<T, Graph>) {
    return minimal_json<GraphParts>();
  } else if constexpr (std::same_as<T, Command>) {
    // A kind whose record builds from its fields' smallest forms.
    return fmt::format(R"({{"Concat":{{"inner":{}}}}})", minimal_json<CommandConcat>());
  } else if constexpr (detail::IsBoxed<T>::value) {
    return minimal_json<typename detail::IsBoxed<T>::Content>();
  } else if constexpr (base::is_specialization<T, std::optional>) {
    return "null";
  } else if constexpr (base::is_specialization<T, std::pair>) {
    return fmt::format("[{},{}]", minimal_json<typename T::first_type>(), minimal_json<typename T::second_type>());
  } else if constexpr (base::debug_detail::is_std_array<T>) {
    std::string text = "[";
    for (std::size_t i = 0; i < std::tuple_size_v<T>; ++i)
      text += (i == 0 ? "" : ",") + minimal_json<typename T::value_type>();
    return text + "]";
  } else if constexpr (requires { typename T::mapped_type; }) {
    return "{}";
  } else if constexpr (requires { typename T::value_type; }) {
    return "[]";
  } else if constexpr (base::reflect::Enum<T>) {
    return fmt::format("\"{}\"", base::reflect::kEnumerators<T>[0].name);
  } else if constexpr (base::KindPayloadLike<T>) {
    return detail::minimal_variant<typename base::KindPayloadOf<T>::First>();
  } else if constexpr (base::reflect::VariantLike<T>) {
    return detail::minimal_variant<std::variant_alternative_t<0, base::reflect::VariantOf<T>>>();
  } else if constexpr (base::reflect::record_form<T>() == base::reflect::RecordForm::Tuple &&
                       base::reflect::field_count<T>() == 1) {
    return minimal_json<base::json::detail::WrappedType<T>>();
  } else {
    return detail::minimal_fields<T>();
  }
}

}  // namespace npu_ir::testing
