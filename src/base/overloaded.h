// A visitor made of lambdas: std::visit(Overloaded{[](const A&) {..}, [](const B&) {..}}, v).
#pragma once

#include <fmt/core.h>

#include <variant>

namespace base {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The display text of an enumeration derived from std::variant (or of a std::variant), written
// by one lambda per variant or by one visitor: visit_text(error, [&](const Busy&) {..}, ..).
// The std::variant that `value` is or derives from.
template <class... T>
const std::variant<T...>& as_std_variant(const std::variant<T...>& value) {
  return value;
}

template <class E, class... F>
fmt::appender visit_text(const E& error, F... texts) {
  return std::visit(Overloaded<F...>{texts...}, as_std_variant(error));
}

}  // namespace base
