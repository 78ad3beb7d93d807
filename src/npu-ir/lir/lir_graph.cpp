/*
 * Keeps the generic reading and rendering of both low-level graph forms in this one place, each
 * function forwarding to the record rules.
 */
#include "npu-ir/lir/lir_graph.h"

#include "base/debug.h"
#include "base/json_read.h"
#include "base/out_of_line_define.h"

namespace npu_ir {

VL_OUT_OF_LINE_DEFINE(ResourceInstruction)

base::Result<LirGraph, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<LirGraph>) {
  return base::json::read_by_rules<LirGraph>(value);
}

base::Result<ResourceLirGraph, base::json::ReadError> read_json(const base::json::Value& value,
                                                                base::json::Tag<ResourceLirGraph>) {
  return base::json::read_by_rules<ResourceLirGraph>(value);
}

bool debug_fmt(base::DebugWriter& writer, const LirGraph& graph) { return base::render_by_rules(writer, graph); }

// Both forms carry the record name "LirGraph", so a rendering tells them apart only by its
// executions.
bool debug_fmt(base::DebugWriter& writer, const ResourceLirGraph& graph) {
  return base::render_by_rules(writer, graph);
}

}  // namespace npu_ir
