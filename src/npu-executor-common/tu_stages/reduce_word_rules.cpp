/*
 * Builds, without stopping, the report that refuses a contraction mode for an element type, naming
 * both in its text.
 */
#include "npu-executor-common/tu_stages/reduce_word_rules.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_executor_common {

base::Report unsupported_contraction(std::string_view mode, const npu_ir_common::ElementType& type) {
  return base::Report(fmt::format("unsupported contraction {} for element type {}", mode, type));
}

}  // namespace npu_executor_common
