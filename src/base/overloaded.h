// A visitor made of lambdas: std::visit(Overloaded{[](const A&) {..}, [](const B&) {..}}, v).
#pragma once

namespace base {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace base
