// The execution context a unit of the tensor unit runs in, and the id of a context.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <variant>

#include "base/reflect.h"

namespace npu_ir {

// Where a unit runs: the main context, on one or both channels, or the sub context.
namespace execution_context {
struct Main {
  bool dual_channel = false;
  friend bool operator==(const Main&, const Main&) = default;
};
VL_RECORD(Main, "Main", dual_channel)
struct Sub {
  friend bool operator==(const Sub&, const Sub&) = default;
};
VL_RECORD(Sub, "Sub")
}  // namespace execution_context

struct ExecutionContext : std::variant<execution_context::Main, execution_context::Sub> {
  using variant::variant;
  // "Main dual:true", "Main dual:false" or "Sub".
  friend fmt::appender format_display(fmt::appender out, const ExecutionContext& context);
  // The configured fetch network width, doubled for a dual-channel main context.
  uint64_t fetch_network_width() const;
};

namespace context_id {
struct Random {
  friend bool operator==(const Random&, const Random&) = default;
};
VL_RECORD(Random, "Random")
struct Id {
  uint64_t inner = 0;
  friend bool operator==(const Id&, const Id&) = default;
};
VL_RECORD(Id, "Id", inner)
}  // namespace context_id

struct ContextId : std::variant<context_id::Random, context_id::Id> {
  using variant::variant;
  // "Random" or "Id(3)".
  friend fmt::appender format_display(fmt::appender out, const ContextId& id);
};

}  // namespace npu_ir
