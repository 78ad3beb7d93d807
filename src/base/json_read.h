// Stored-record readers: read<T>(value) reads a typed value from the JSON value tree by one
// set of rules, driven by the type's description (base/reflect.h):
//
//   records (VL_RECORD)          an object; each field looked up by its name in declaration
//                                order and read, all of them attempted, the failures given
//                                together as FieldErrors; members no field names are ignored
//   std::optional<T>             the member must still be present; null reads as none
//   one-field tuple records      the wrapped value itself (index types)
//   tuple records of N >= 2      an array of at least N values, every one attempted, the
//                                failures given together as PositionErrors
//   lists (std::vector, small    an array; the first failing element's error, unwrapped; a
//     vectors, any push_back)    list of std::uint8_t takes a compact array in one copy
//   std::pair, std::tuple,       an array of at least N values ("an array of length N"); the
//     std::array<T, N>           first failure, unwrapped; further elements ignored
//   integer-keyed maps           an object whose member names are decimal keys ("+7" and
//     (any insert_or_assign)     "007" are 7; "-0" is 0 only for a map whose hasher or
//                                ordering declares kReadsNegativeZeroKey); a later key
//                                replaces an equal earlier one; the first failing key or
//                                value, unwrapped
//   enumerations (std::variant   externally tagged: {"Name": content}, the first declared
//     of records, KindPayload,   variant present deciding, or "Name" for a variant without
//     VL_ENUM)                   content
//   scalars                      integers of every width, double, float, bool, std::string
//
// A type reads itself when its namespace declares
//   base::Result<T, base::json::ReadError> read_json(const base::json::Value&, base::json::Tag<T>);
// (found by argument-dependent lookup). Such a reader may call read_by_rules<T> for the
// generic reading and then check what it got, failing with ReadError::message(...). A type
// whose reader fills a value in place declares instead
//   std::optional<base::json::ReadError> read_json_into(const base::json::Value&, base::json::Tag<T>, T& out);
// given a default-constructed `out`, which it may leave half read on failure; it is then read
// straight into its field, list element or variant, with no Result of it to move from, and may
// call read_by_rules_into<T> for the generic reading.
// Per-field rules (defaults for absent members, fields in their type's text form) are
// declared beside the record's description: see base/json_field_rules.h.
#pragma once

#include <boost/mp11/algorithm.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/json_field_rules.h"
#include "base/json_read_error.h"
#include "base/json_read_fwd.h"
#include "base/json_value.h"
#include "base/kind_payload.h"
#include "base/reflect.h"
#include "base/result.h"
#include "base/type_traits.h"

namespace base::json {

// T's own reader when it declares one, else read_by_rules<T>.
template <class T>
Result<T, ReadError> read(const Value& value);

// The reading the rules give T, ignoring a reader of its own.
template <class T>
Result<T, ReadError> read_by_rules(const Value& value);

// The same into `out`, a default-constructed value, which a failure may leave half read:
// records and enumerations are read in place.
template <class T>
std::optional<ReadError> read_by_rules_into(const Value& value, T& out);

// The member `name` of an object read as T; MissingMember when it is absent.
template <class T>
Result<T, ReadError> read_member(const Object& object, std::string_view name) {
  const Value* member = object.find(name);
  if (member == nullptr) return unexpected(ReadError(read_error::MissingMember{}));
  return read<T>(*member);
}

// Externally tagged enumerations: which of the variants, in declaration order, a value names,
// and its content. For types that read an enumeration in their own shape.
struct VariantName {
  std::string_view name;
  bool has_content = false;
};

struct VariantChoice {
  std::size_t index;
  const Value* content;  // null for the string form
};

Result<VariantChoice, ReadError> choose_variant(const Value& value, std::span<const VariantName> variants);

namespace detail {

// Scalars, by number sort (json_read.cpp).
Result<std::uint64_t, ReadError> read_unsigned(const Value& value, std::uint64_t max);
Result<std::int64_t, ReadError> read_signed(const Value& value, std::int64_t min, std::int64_t max);
Result<double, ReadError> read_double(const Value& value);
// To the nearest float; beyond the float range to the largest float or infinity.
float narrow_to_float(double value);
Result<bool, ReadError> read_bool(const Value& value);
Result<std::string, ReadError> read_string(const Value& value);

// Lists whose storage takes at least this many bytes have it advised for huge pages.
inline constexpr std::size_t kHugePageListBytes = std::size_t{4} << 20;
// Advises the kernel to back the pages of a list's storage with huge pages, which saves most of
// the page faults of its first writes; the storage itself is left as it is.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// The key of an integer-keyed map: "+"? digits, at most `max`; with `negative_zero` also "-"
// and zeros (0).
std::optional<std::uint64_t> parse_key(std::string_view text, std::uint64_t max, bool negative_zero);

// "an array of length N" (fixed tuples) and "array of length N" (variants with N values).
ReadError tuple_length_error(std::size_t length);
ReadError positional_length_error(std::size_t length);

template <class T>
concept HasOwnReader = requires(const Value& value) {
  { read_json(value, Tag<T>{}) } -> std::same_as<Result<T, ReadError>>;
};

template <class T>
concept HasOwnInPlaceReader = requires(const Value& value, T& out) {
  { read_json_into(value, Tag<T>{}, out) } -> std::same_as<std::optional<ReadError>>;
};

// Read by the record rule itself, not by a reader of its own. Such records are read in place
// (as fields, list elements, optionals, enumeration variants and kind payloads), so that no
// Result of each record type, with its moves and destruction, is instantiated in every
// translation unit that reads the record.
template <class T>
concept ReadsAsNamedRecord =
    !HasOwnReader<T> && !HasOwnInPlaceReader<T> && !reflect::VariantLike<T> && !KindPayloadLike<T> &&
    reflect::Record<T> && reflect::record_form<T>() == reflect::RecordForm::Named;

// Read into a default-constructed value in its place.
template <class T>
concept ReadsInPlace = ReadsAsNamedRecord<T> || HasOwnInPlaceReader<T>;

// The fields of a record read into `record`, or their failures together as FieldErrors.
template <class T>
std::optional<ReadError> read_named_fields(const Value& value, T& record);

template <ReadsInPlace T>
std::optional<ReadError> read_in_place(const Value& value, T& out) {
  if constexpr (HasOwnInPlaceReader<T>) {
    return read_json_into(value, Tag<T>{}, out);
  } else {
    return read_named_fields(value, out);
  }
}

template <class T>
concept SingleValueWrapper =
    reflect::Record<T> && reflect::record_form<T>() == reflect::RecordForm::Tuple && reflect::field_count<T>() == 1;

template <class T>
using FirstField = boost::mp11::mp_front<reflect::Fields<T>>;

template <class T>
using WrappedType = std::remove_cvref_t<decltype(std::declval<T&>().*FirstField<T>::pointer)>;

// A one-field wrapper read by the record rule (as its field's value) whose field is read in
// place: an enumeration variant of it is read straight into the field.
template <class T>
concept WrapsInPlace = !HasOwnReader<T> && !HasOwnInPlaceReader<T> && !reflect::VariantLike<T> && !KindPayloadLike<T> &&
                       SingleValueWrapper<T> && ReadsInPlace<WrappedType<T>>;

template <class K>
constexpr bool is_map_key() {
  if constexpr (NumericInteger<K>) {
    return true;
  } else if constexpr (SingleValueWrapper<K>) {
    return is_map_key<WrappedType<K>>();
  } else {
    return false;
  }
}

// A map whose stored keys also take "-0" (a "-" and zeros) as the key 0: its hasher or its
// ordering declares `static constexpr bool kReadsNegativeZeroKey = true`.
template <class Policy>
concept NegativeZeroKeyPolicy = Policy::kReadsNegativeZeroKey;

template <class T>
constexpr bool reads_negative_zero_key() {
  if constexpr (requires { typename T::hasher; }) {
    if constexpr (NegativeZeroKeyPolicy<typename T::hasher>) return true;
  }
  if constexpr (requires { typename T::key_compare; }) {
    if constexpr (NegativeZeroKeyPolicy<typename T::key_compare>) return true;
  }
  return false;
}

template <class T>
concept IntegerKeyedMap = requires(T& map, typename T::key_type key, typename T::mapped_type mapped) {
  map.insert_or_assign(std::move(key), std::move(mapped));
} && is_map_key<typename T::key_type>();

template <class T>
concept List = !std::same_as<T, std::string> && !requires { typename T::key_type; } &&
               requires(T& list, typename T::value_type element) { list.push_back(std::move(element)); };

template <class T>
concept FixedTuple = requires { std::tuple_size<T>::value; };

template <class T>
Unexpected<ReadError> fail(Result<T, ReadError>&& result) {
  return unexpected(std::move(result).error());
}

template <class T>
Result<T, ReadError> read_integer(const Value& value) {
  if constexpr (std::is_unsigned_v<T>) {
    return static_cast<T>(VL_TRY(read_unsigned(value, std::numeric_limits<T>::max())));
  } else {
    return static_cast<T>(VL_TRY(read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
  }
}

template <class T>
Result<T, ReadError> read_text_form(const Value& value) {
  if (!value.is_string()) return unexpected(ReadError::wrong_kind("string"));
  auto parsed = from_text(value.as_string(), Tag<T>{});
  using Error = typename decltype(parsed)::error_type;
  static_assert(std::same_as<Error, ReadError> || Displayable<Error>, "the error of a text form has a display text");
  if (parsed) return std::move(*parsed);
  if constexpr (std::same_as<Error, ReadError>) {
    return unexpected(std::move(parsed).error());
  } else {
    return unexpected(ReadError::message(fmt::format("{}", parsed.error())));
  }
}

// An optional whose content is not read in place.
template <class T>
concept OptionalOfOwnRead = is_specialization<T, std::optional> && !ReadsInPlace<typename T::value_type>;

// One field of a record read into `slot`, or its failure added to `errors`; compiled once per
// field type and rule, not once per field.
// `cursor` is where the next member is looked for first (Object::find_from).
template <class F, bool kDefaultWhenAbsent, bool kOwnTextForm>
void read_field(const Object& object, std::string_view name, std::size_t& cursor, F& slot,
                std::vector<read_error::FieldError>& errors) {
  const Value* member = object.find_from(name, cursor);
  if (member == nullptr) {
    if constexpr (!kDefaultWhenAbsent) errors.push_back({std::string(name), read_error::MissingMember{}});
    return;
  }
  if constexpr (!kOwnTextForm && ReadsInPlace<F>) {
    // From a fresh value, as a read of its own would start.
    slot = F{};
    if (std::optional<ReadError> error = read_in_place(*member, slot))
      errors.push_back({std::string(name), std::move(*error)});
  } else if constexpr (!kOwnTextForm && OptionalOfOwnRead<F>) {
    // The content straight into the slot, as read_optional reads it.
    if (member->is_null()) {
      slot.reset();
    } else if (Result<typename F::value_type, ReadError> content = read<typename F::value_type>(*member)) {
      slot.emplace(std::move(*content));
    } else {
      errors.push_back({std::string(name), std::move(content).error()});
    }
  } else {
    Result<F, ReadError> result = [&] {
      if constexpr (kOwnTextForm) {
        return read_text_form<F>(*member);
      } else {
        return read<F>(*member);
      }
    }();
    if (result) {
      slot = std::move(*result);
    } else {
      errors.push_back({std::string(name), std::move(result).error()});
    }
  }
}

// The fields in their declared order, each looked for first after the member found last.
template <class T, class... Fields>
void read_fields(const Object& object, T& record, std::vector<read_error::FieldError>& errors,
                 boost::mp11::mp_list<Fields...>) {
  std::size_t cursor = 0;
  (read_field<std::remove_cvref_t<decltype(record.*Fields::pointer)>, field_rule<T>(Fields::name).default_when_absent,
              field_rule<T>(Fields::name).own_text_form>(object, std::string_view(Fields::name), cursor,
                                                         record.*Fields::pointer, errors),
   ...);
}

template <class T>
std::optional<ReadError> read_named_fields(const Value& value, T& record) {
  static_assert(field_rules_name_fields<T>(), "a field rule names no field of the record");
  if (!value.is_object()) return ReadError::wrong_kind("object");
  const Object object = value.as_object();
  object.prefetch_values();
  std::vector<read_error::FieldError> errors;
  read_fields(object, record, errors, reflect::Fields<T>{});
  if (!errors.empty()) return ReadError(read_error::FieldErrors{std::move(errors)});
  return std::nullopt;
}

template <class T>
Result<T, ReadError> read_named_record(const Value& value) {
  static_assert(std::default_initializable<T>, "records are read into a default-constructed value");
  T record{};
  if (std::optional<ReadError> error = read_named_fields(value, record)) return unexpected(std::move(*error));
  return record;
}

template <class T>
Result<T, ReadError> read_wrapper(const Value& value) {
  T wrapper{};
  wrapper.*FirstField<T>::pointer = VL_TRY(read<WrappedType<T>>(value));
  return wrapper;
}

template <class T>
Result<T, ReadError> read_positional_record(const Value& value) {
  constexpr std::size_t length = reflect::field_count<T>();
  if (!value.is_array()) return unexpected(ReadError::wrong_kind("array"));
  const Array array = value.as_array();
  if (array.size() < length) return unexpected(positional_length_error(length));
  T record{};
  std::vector<read_error::PositionError> errors;
  std::size_t position = 0;
  boost::mp11::mp_for_each<reflect::Fields<T>>([&](auto field) {
    auto& slot = record.*decltype(field)::pointer;
    Result<std::remove_cvref_t<decltype(slot)>, ReadError> result =
        read<std::remove_cvref_t<decltype(slot)>>(array[position]);
    if (result) {
      slot = std::move(*result);
    } else {
      errors.push_back({position, std::move(result).error()});
    }
    ++position;
  });
  if (!errors.empty()) return unexpected(ReadError(read_error::PositionErrors{std::move(errors)}));
  return record;
}

template <class T>
Result<T, ReadError> read_record(const Value& value) {
  if constexpr (reflect::record_form<T>() == reflect::RecordForm::Named || reflect::field_count<T>() == 0) {
    return read_named_record<T>(value);
  } else if constexpr (reflect::field_count<T>() == 1) {
    return read_wrapper<T>(value);
  } else {
    return read_positional_record<T>(value);
  }
}

// The names of the variants of a std::variant or of the payloads of a KindPayload.
template <class List>
constexpr auto variant_names() {
  return []<template <class...> class L, class... Alternatives>(std::type_identity<L<Alternatives...>>) {
    static_assert((reflect::Record<Alternatives> && ...), "enumeration variants are described records");
    return std::array<VariantName, sizeof...(Alternatives)>{
        VariantName{reflect::record_name<Alternatives>(), reflect::field_count<Alternatives>() != 0}...};
  }(std::type_identity<List>{});
}

// Reads the chosen variant into `out`: each branch emplaces its alternative rather than
// building and returning a whole value of T.
template <class T>
std::optional<ReadError> read_variant_into(const Value& value, T& out) {
  using V = reflect::VariantOf<T>;
  static constexpr auto names = variant_names<V>();
  Result<VariantChoice, ReadError> chosen = choose_variant(value, names);
  if (!chosen) return std::move(chosen).error();
  const VariantChoice choice = *chosen;
  std::optional<ReadError> failure;
  boost::mp11::mp_with_index<std::variant_size_v<V>>(choice.index, [&](auto index) {
    constexpr std::size_t I = decltype(index)::value;
    using Alternative = std::variant_alternative_t<I, V>;
    if constexpr (reflect::field_count<Alternative>() == 0) {
      reflect::as_variant(out).template emplace<I>();
    } else if constexpr (ReadsInPlace<Alternative>) {
      Alternative& content = reflect::as_variant(out).template emplace<I>();
      failure = read_in_place(*choice.content, content);
    } else if constexpr (WrapsInPlace<Alternative>) {
      Alternative& content = reflect::as_variant(out).template emplace<I>();
      failure = read_in_place(*choice.content, content.*FirstField<Alternative>::pointer);
    } else {
      Result<Alternative, ReadError> content = read<Alternative>(*choice.content);
      if (content) {
        reflect::as_variant(out).template emplace<I>(std::move(*content));
      } else {
        failure = std::move(content).error();
      }
    }
  });
  return failure;
}

template <class T>
Result<T, ReadError> read_variant(const Value& value) {
  static_assert(std::default_initializable<T>, "enumerations are read into a default-constructed value");
  T out{};
  if (std::optional<ReadError> failure = read_variant_into(value, out)) return unexpected(std::move(*failure));
  return out;
}

// The reader of one kind of a KindPayload: its payload, read from the kind's content.
template <class T, class Payload>
Result<T, ReadError> read_kind_payload_as(const Value* content) {
  if constexpr (reflect::field_count<Payload>() == 0) {
    return T(Payload{});
  } else if constexpr (ReadsInPlace<Payload>) {
    // Read in place: a Result of each payload would cost every kind a std::variant.
    Payload payload{};
    if (std::optional<ReadError> error = read_in_place(*content, payload)) return unexpected(std::move(*error));
    return T(std::move(payload));
  } else {
    return T(VL_TRY(read<Payload>(*content)));
  }
}

template <class T>
Result<T, ReadError> read_kind_payload(const Value& value) {
  static constexpr auto names = variant_names<typename KindPayloadOf<T>::PayloadList>();
  const VariantChoice choice = VL_TRY(choose_variant(value, names));
  using Reader = Result<T, ReadError> (*)(const Value*);
  static constexpr auto readers = []<class... Payloads>(std::type_identity<std::tuple<Payloads...>>) {
    return std::array<Reader, sizeof...(Payloads)>{&read_kind_payload_as<T, Payloads>...};
  }(std::type_identity<typename KindPayloadOf<T>::PayloadList>{});
  return readers[choice.index](choice.content);
}

template <class E>
constexpr auto enumerator_names() {
  std::array<VariantName, reflect::enumerator_count<E>()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = VariantName{reflect::kEnumerators<E>[i].name, false};
  return names;
}

template <class E>
Result<E, ReadError> read_enum(const Value& value) {
  static constexpr auto names = enumerator_names<E>();
  const VariantChoice choice = VL_TRY(choose_variant(value, names));
  return reflect::kEnumerators<E>[choice.index].value;
}

template <class T>
Result<T, ReadError> read_fixed_tuple(const Value& value) {
  constexpr std::size_t length = std::tuple_size_v<T>;
  if (!value.is_array() || value.as_array().size() < length) return unexpected(tuple_length_error(length));
  const Array array = value.as_array();
  T tuple{};
  std::optional<ReadError> failure;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<length>>([&](auto index) {
    constexpr std::size_t I = decltype(index)::value;
    if (failure) return;
    using Element = std::tuple_element_t<I, T>;
    Result<Element, ReadError> element = read<Element>(array[I]);
    if (element) {
      std::get<I>(tuple) = std::move(*element);
    } else {
      failure = std::move(element).error();
    }
  });
  if (failure) return unexpected(std::move(*failure));
  return tuple;
}

template <class T>
Result<T, ReadError> read_list(const Value& value) {
  using Element = typename T::value_type;
  if (!value.is_array()) return unexpected(ReadError::wrong_kind("array"));
  const Array array = value.as_array();
  T list;
  if constexpr (std::same_as<Element, std::uint8_t> &&
                requires(T& bytes, const std::uint8_t* p) { bytes.assign(p, p); }) {
    if (const auto bytes = array.bytes()) {
      list.assign(bytes->data(), bytes->data() + bytes->size());
      return list;
    }
  }
  if constexpr (requires { list.reserve(array.size()); }) list.reserve(array.size());
  if constexpr (requires {
                  list.data();
                  list.capacity();
                }) {
    if (list.capacity() * sizeof(Element) >= kHugePageListBytes)
      advise_huge_pages(list.data(), list.capacity() * sizeof(Element));
  }
  for (const Value element : array) {
    if constexpr (ReadsInPlace<Element> && requires { list.emplace_back(); }) {
      // Read in its place in the list: a failure discards the whole list.
      list.emplace_back();
      if (std::optional<ReadError> error = read_in_place(element, list.back())) return unexpected(std::move(*error));
    } else if constexpr (ReadsInPlace<Element>) {
      Element record{};
      if (std::optional<ReadError> error = read_in_place(element, record)) return unexpected(std::move(*error));
      list.push_back(std::move(record));
    } else {
      Result<Element, ReadError> read_element = read<Element>(element);
      if (!read_element) return fail(std::move(read_element));
      list.push_back(std::move(*read_element));
    }
  }
  return list;
}

template <class K>
Result<K, ReadError> read_key(std::string_view text, bool negative_zero) {
  if constexpr (NumericInteger<K>) {
    const std::optional<std::uint64_t> key =
        parse_key(text, static_cast<std::uint64_t>(std::numeric_limits<K>::max()), negative_zero);
    if (!key) return unexpected(ReadError::wrong_kind("key"));
    return static_cast<K>(*key);
  } else {
    K key{};
    key.*FirstField<K>::pointer = VL_TRY(read_key<WrappedType<K>>(text, negative_zero));
    return key;
  }
}

template <class T>
Result<T, ReadError> read_map(const Value& value) {
  using Key = typename T::key_type;
  using Mapped = typename T::mapped_type;
  if (!value.is_object()) return unexpected(ReadError::wrong_kind("map"));
  const Object object = value.as_object();
  // The members are read first and inserted after, in one tight loop: a large table's inserts
  // miss the cache at every bucket, and a loop that does nothing else overlaps those misses.
  std::vector<std::pair<Key, Mapped>> entries;
  entries.reserve(object.size());
  for (const Member& member : object) {
    Result<Key, ReadError> key = read_key<Key>(member.name, reads_negative_zero_key<T>());
    if (!key) return fail(std::move(key));
    Result<Mapped, ReadError> mapped = read<Mapped>(member.value);
    if (!mapped) return fail(std::move(mapped));
    entries.emplace_back(std::move(*key), std::move(*mapped));
  }
  T map;
  if constexpr (requires { map.reserve(entries.size()); }) map.reserve(entries.size());
  for (auto& [key, mapped] : entries) map.insert_or_assign(std::move(key), std::move(mapped));
  return map;
}

template <class T>
Result<T, ReadError> read_optional(const Value& value) {
  using Content = typename T::value_type;
  if (value.is_null()) return T();
  if constexpr (ReadsInPlace<Content>) {
    T content(std::in_place);
    if (std::optional<ReadError> error = read_in_place(value, *content)) return unexpected(std::move(*error));
    return content;
  } else {
    return T(VL_TRY(read<Content>(value)));
  }
}

}  // namespace detail

template <class T>
Result<T, ReadError> read(const Value& value) {
  if constexpr (detail::HasOwnInPlaceReader<T>) {
    static_assert(std::default_initializable<T>, "a reader in place fills a default-constructed value");
    T out{};
    if (std::optional<ReadError> error = read_json_into(value, Tag<T>{}, out)) return unexpected(std::move(*error));
    return out;
  } else if constexpr (detail::HasOwnReader<T>) {
    return read_json(value, Tag<T>{});
  } else {
    return read_by_rules<T>(value);
  }
}

template <class T>
Result<T, ReadError> read_by_rules(const Value& value) {
  using namespace detail;
  if constexpr (std::same_as<T, bool>) {
    return read_bool(value);
  } else if constexpr (NumericInteger<T>) {
    return read_integer<T>(value);
  } else if constexpr (std::same_as<T, double>) {
    return read_double(value);
  } else if constexpr (std::same_as<T, float>) {
    return narrow_to_float(VL_TRY(read_double(value)));
  } else if constexpr (std::same_as<T, std::string>) {
    return read_string(value);
  } else if constexpr (is_specialization<T, std::optional>) {
    return read_optional<T>(value);
  } else if constexpr (reflect::Enum<T>) {
    return read_enum<T>(value);
  } else if constexpr (reflect::VariantLike<T>) {
    return read_variant<T>(value);
  } else if constexpr (KindPayloadLike<T>) {
    return read_kind_payload<T>(value);
  } else if constexpr (reflect::Record<T>) {
    return read_record<T>(value);
  } else if constexpr (IntegerKeyedMap<T>) {
    return read_map<T>(value);
  } else if constexpr (List<T>) {
    return read_list<T>(value);
  } else if constexpr (FixedTuple<T>) {
    return read_fixed_tuple<T>(value);
  } else {
    static_assert(sizeof(T) == 0, "no stored-record reader for this type");
  }
}

template <class T>
std::optional<ReadError> read_by_rules_into(const Value& value, T& out) {
  using namespace detail;
  if constexpr (reflect::VariantLike<T>) {
    return read_variant_into(value, out);
  } else if constexpr (!KindPayloadLike<T> && reflect::Record<T> &&
                       reflect::record_form<T>() == reflect::RecordForm::Named) {
    return read_named_fields(value, out);
  } else {
    Result<T, ReadError> read_value = read_by_rules<T>(value);
    if (!read_value) return std::move(read_value).error();
    out = std::move(*read_value);
    return std::nullopt;
  }
}

}  // namespace base::json
