/*
 * Renders execution contexts and context ids as text and derives the fetch network width, each by
 * asking which alternative the variant holds.
 */
#include "npu-ir/tu_commands/execution_context.h"

#include <fmt/format.h>

#include "npu-config/global_config.h"

namespace npu_ir {

fmt::appender format_display(fmt::appender out, const ExecutionContext& context) {
  if (const auto* main = std::get_if<execution_context::Main>(&context)) {
    return fmt::format_to(out, "Main dual:{}", main->dual_channel);
  }
  return fmt::format_to(out, "Sub");
}

uint64_t ExecutionContext::fetch_network_width() const {
  const uint64_t width = npu_config::global_config().fetch_network_width;
  const auto* main = std::get_if<execution_context::Main>(this);
  // A Sub context leaves the pointer null, so that test must come before dual_channel is read. A
  // configured 32 becomes 64 on two channels.
  return main != nullptr && main->dual_channel ? width << 1 : width;
}

fmt::appender format_display(fmt::appender out, const ContextId& id) {
  if (const auto* number = std::get_if<context_id::Id>(&id)) return fmt::format_to(out, "Id({})", number->inner);
  return fmt::format_to(out, "Random");
}

}  // namespace npu_ir
