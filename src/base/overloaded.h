// A visitor made of lambdas: std::visit(Overloaded{[](const A&) {..}, [](const B&) {..}}, v).
#pragma once

#include <fmt/core.h>

#include <variant>

namespace base {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// The display text of an enumeration derived from std::variant (or of a std::variant), written
// by one lambda per variant or by one visitor: visit_text(error, [&](const Busy&) {..}, ..).
template <class E, class... F>
fmt::appender visit_text(const E& error, F... texts) {
  return std::visit(Overloaded<F...>{texts...}, static_cast<const typename E::variant&>(error));
}

}  // namespace base
