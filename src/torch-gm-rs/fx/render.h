// The debug text of the FX records, the one text form they have: records as
// `Name { field: value, .. }`, variants as `Name(payload)`, texts quoted with escapes, floats
// in their shortest form with a fractional part, handles as `Py(0x...)`. Rendering never calls
// into the interpreter.
#pragma once

#include <string>

#include "torch-gm-rs/fx/records.h"

namespace base {
class DebugWriter;
}

namespace torch_gm_rs::fx {

bool debug_fmt(base::DebugWriter& writer, OpType op);
bool debug_fmt(base::DebugWriter& writer, Dtype dtype);
bool debug_fmt(base::DebugWriter& writer, Layout layout);
bool debug_fmt(base::DebugWriter& writer, MemoryFormat format);
bool debug_fmt(base::DebugWriter& writer, const Device& device);
bool debug_fmt(base::DebugWriter& writer, const TensorMeta& meta);
bool debug_fmt(base::DebugWriter& writer, const TensorMetas& metas);
bool debug_fmt(base::DebugWriter& writer, const Target& target);
bool debug_fmt(base::DebugWriter& writer, const Argument& argument);
bool debug_fmt(base::DebugWriter& writer, const Node& node);
bool debug_fmt(base::DebugWriter& writer, const Graph& graph);

// The one-line debug text of any of the records above.
template <class T>
std::string debug_text(const T& value);

// A graph module shows its graph only: the module handle and the memory maps never appear.
std::string display_text(const GraphModule& module);

}  // namespace torch_gm_rs::fx
