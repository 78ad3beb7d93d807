// The type classes that the generic code of base (renderings, readers, arithmetic) shares, so
// that all of them agree on what an integer is.
#pragma once

#include <concepts>
#include <type_traits>

namespace base {

// True for any specialisation of a class template with type parameters only.
template <class T, template <class...> class Template>
inline constexpr bool is_specialization = false;
template <template <class...> class Template, class... Args>
inline constexpr bool is_specialization<Template<Args...>, Template> = true;

// The character types: texts are made of them, and a single one renders as a character.
template <class T>
concept CharLike = std::same_as<std::remove_cv_t<T>, char> || std::same_as<std::remove_cv_t<T>, wchar_t> ||
                   std::same_as<std::remove_cv_t<T>, char8_t> || std::same_as<std::remove_cv_t<T>, char16_t> ||
                   std::same_as<std::remove_cv_t<T>, char32_t>;

// The integers that are numbers: every integral type but bool and the character types
// (int8_t and uint8_t are numbers).
template <class T>
concept NumericInteger = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool> && !CharLike<T>;

}  // namespace base
