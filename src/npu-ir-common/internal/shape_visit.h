// Visiting the record a shape holds: f(record) through the shape's table of kinds, the
// scalar handed over as its own (empty) payload. The writable form reaches the payload the
// shape owns, which is never const.
#pragma once

#include <type_traits>
#include <utility>

#include "base/overloaded.h"
#include "npu-ir-common/shape/shape.h"

namespace npu_ir_common::shape_visit {

template <class F>
decltype(auto) record(const Shape& shape, F&& f) {
  return shape.visit(base::Overloaded{
      [&](const WrappedScalarShape& scalar) -> decltype(auto) { return f(scalar); },
      [&](const auto& payload) -> decltype(auto) { return f(payload.inner); },
  });
}

template <class F>
decltype(auto) record_mut(Shape& shape, F&& f) {
  return record(std::as_const(shape), [&](const auto& held) -> decltype(auto) {
    return f(const_cast<std::remove_cvref_t<decltype(held)>&>(held));
  });
}

}  // namespace npu_ir_common::shape_visit
