// Writing the printed form of an operator through the rendering writer, into fmt's output.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <string>

#include "base/debug.h"

namespace npu_ir_aten::internal {

// Runs write(writer) on a writer of one-line renderings and appends what it wrote to `out`.
template <class Write>
fmt::appender write_text(fmt::appender out, Write&& write) {
  std::string text;
  base::StringSink sink(text);
  const base::DebugSpec spec;
  base::DebugWriter writer(sink, spec);
  write(writer);
  return std::copy(text.begin(), text.end(), out);
}

}  // namespace npu_ir_aten::internal
