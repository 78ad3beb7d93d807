// Test support of the shape kinds: outcomes of reads and results as texts, printed forms, and
// short builders.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_ir_common {

// Defined with the axis record tests.
void PrintTo(const StridedAxis& axis, std::ostream* out);
void PrintTo(const TaggedAxis& axis, std::ostream* out);

inline void PrintTo(const StridedAxes& layout, std::ostream* out) { *out << fmt::format("{}", layout); }
inline void PrintTo(const StridedShape& shape, std::ostream* out) { *out << fmt::format("{}", shape); }

namespace shape_test {

// The rendering of what a JSON text reads as, or "error: " and the reader's error text.
template <class T>
std::string read_outcome(std::string_view text) {
  auto document = base::json::parse(text);
  if (!document) return "unparsed";
  const base::Result<T, base::json::ReadError> result = base::json::read<T>(document->root());
  if (!result) return "error: " + base::json::to_string(result.error());
  return fmt::format("{:?}", *result);
}

// The printed form of a value.
std::string text(const auto& value) { return fmt::format("{}", value); }

// The printed forms of a list of axes, "[a, b, ...]".
template <class Axes>
std::string axes_text(const Axes& axes) {
  return fmt::format("[{}]", fmt::join(axes, ", "));
}

// The printed value of a result, or "error: " and the report's message.
template <class T>
std::string result_text(const base::Result<T, base::Report>& result) {
  return result ? fmt::format("{}", *result) : "error: " + result.error().message();
}

inline std::string result_text(const base::Result<void, base::Report>& result) {
  return result ? "ok" : "error: " + result.error().message();
}

// A layout of untagged axes from (size, stride) pairs.
inline StridedAxes layout(std::vector<std::pair<uint64_t, int64_t>> axes, int64_t base = 0) {
  StridedAxes result{{}, base};
  for (const auto& [size, stride] : axes) result.axes.push_back(StridedAxis{NoneTag{}, size, stride});
  return result;
}

// A layout of the axes from `base`.
inline StridedAxes part(std::vector<StridedAxis> axes, int64_t base = 0) { return {std::move(axes), base}; }

}  // namespace shape_test
}  // namespace npu_ir_common
