// A visitor made of lambdas: std::visit(Overloaded{[](const A&) {..}, [](const B&) {..}}, v).
#pragma once

namespace npu_ir_common {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace npu_ir_common
