// Visiting the record a shape holds: f(record) through the shape's table of kinds, the
// scalar handed over as its own (empty) payload. The writable form makes the payload the
// shape's own first (copies share it until one is written), and then reaches it as the
// non-const record it is.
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

// The record as non-const without making it the shape's own: only for a walk that writes
// nothing and hands out what it finds as const.
template <class F>
decltype(auto) record_in_place(Shape& shape, F&& f) {
  return record(std::as_const(shape), [&](const auto& held) -> decltype(auto) {
    return f(const_cast<std::remove_cvref_t<decltype(held)>&>(held));
  });
}

template <class F>
decltype(auto) record_mut(Shape& shape, F&& f) {
  shape.make_mut();
  return record_in_place(shape, std::forward<F>(f));
}

}  // namespace npu_ir_common::shape_visit
