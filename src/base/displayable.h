// Which types have a display text ("{}") and which are described (rendered by base/debug.h),
// without the renderer: headers that only constrain on a display text include this.
#pragma once

#include <fmt/core.h>

#include <concepts>
#include <variant>

#include "base/debug_fwd.h"
#include "base/kind_payload.h"
#include "base/reflect.h"
#include "base/type_traits.h"

namespace base {
namespace debug_detail {

// Hands a value to its hook as exactly its own type: it converts to a reference to T and, with
// that one conversion, to nothing else, so that the hook of a type T merely converts to (an
// enumeration whose payload T is) is never taken for T's own.
template <class T>
struct Exactly {
  const T& value;
  operator const T&() const noexcept { return value; }
};

template <class T>
concept HasDebugHook = requires(DebugWriter& writer, const T& value) {
  { debug_fmt(writer, Exactly<T>{value}) } -> std::same_as<bool>;
};

}  // namespace debug_detail

// Types whose fmt formatting is their rendering (and, for "{}", their display text).
template <class T>
concept Reflected = reflect::Record<T> || reflect::Enum<T> || debug_detail::HasDebugHook<T> || KindPayloadLike<T> ||
                    (reflect::VariantLike<T> && !is_specialization<T, std::variant>);

template <class T>
concept HasDisplay = requires(fmt::appender out, const T& value) {
  { format_display(out, value) } -> std::same_as<fmt::appender>;
};

// What "{}" formats: the described types that have a display text, and whatever fmt formats
// by itself (Report takes only these; "{}" on another described type fails, see SpecParser).
template <class T>
concept Displayable = (Reflected<T> && HasDisplay<T>) || (!Reflected<T> && fmt::is_formattable<T>::value);

namespace debug_detail {

// A display text of the type's own, looked for as the renderer looks for a type's own hook
// (through Exactly): the text of a type that this one merely converts to is not taken for it,
// and the question never asks itself again (a hook of an enumeration that converts from
// reports would otherwise ask, for the type in question, whether it converts to a report).
template <class T>
concept HasOwnDisplay = requires(fmt::appender out, const T& value) {
  { format_display(out, Exactly<T>{value}) } -> std::same_as<fmt::appender>;
};

}  // namespace debug_detail

// What a report carries as its message: the described types with a display text of their own,
// and whatever fmt formats by itself.
template <class T>
concept ReportSource =
    (Reflected<T> && debug_detail::HasOwnDisplay<T>) || (!Reflected<T> && fmt::is_formattable<T>::value);

}  // namespace base
