// Field renderers for the hand-written debug forms of stage records that show derived values
// beside their stored fields.
#pragma once

#include <fmt/format.h>

#include "base/debug.h"
#include "base/report.h"
#include "base/result.h"

namespace npu_ir {

// The field's own rendering.
template <class T>
auto rendered_field(const T& value) {
  return [&value](base::DebugWriter& w) { return base::render_debug(w, value); };
}

// A derived value's rendering, or "<reason>" where it cannot be derived.
template <class T>
auto derived_field(const base::Result<T, base::Report>& result) {
  return [&result](base::DebugWriter& w) {
    return result ? base::render_debug(w, *result) : w.write(fmt::format("<{}>", result.error().message()));
  };
}

}  // namespace npu_ir
