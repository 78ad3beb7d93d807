#include "npu-ir/tu_commands/execution_context.h"

#include <fmt/format.h>

namespace npu_ir {

fmt::appender format_display(fmt::appender out, const ExecutionContext& context) {
  if (const auto* main = std::get_if<execution_context::Main>(&context)) {
    return fmt::format_to(out, "Main dual:{}", main->dual_channel);
  }
  return fmt::format_to(out, "Sub");
}

}  // namespace npu_ir
