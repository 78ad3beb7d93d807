// The outcome of one operator through the dispatch, as a text: "ok", the error's message, or
// "panic: " and the stop's message.
#pragma once

#include <string>

#include "base/testing/panic_message.h"
#include "npu-executor-common/operator/operator_calculate.h"

namespace npu_executor_common::testing {

inline std::string outcome(const npu_ir::OperatorOption& option, const npu_ir_common::TensorLikeMap& map) {
  std::string text;
  const std::string stop = base::testing::panic_message([&] {
    const auto result = calculate_inner(option, map);
    text = result ? "ok" : result.error().message();
  });
  return stop == "<no panic>" ? text : "panic: " + stop;
}

}  // namespace npu_executor_common::testing
