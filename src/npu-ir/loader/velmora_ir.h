// A loaded IR: one of six levels, each holding its graph, with the bytes of the buffer table
// in its tensors.
//
// The serialised IR (loader/envelope.h) holds the level as a JSON document whose root names it
// by a member: the first of "Dfg", "LoweredDfg", "ClusteredDfg", "Lir", "ResourceLir" and
// "Edf" present decides. LoweredDfg is stored as {"graph": <graph>} and held as the graph.
// The buffer table's top level goes to the level's graph: its tensors and, by the nested keys,
// its operators (Dfg, LoweredDfg, Lir, ResourceLir), its subgraph positions (ClusteredDfg) or
// its host nodes (Edf, whose top level carries no buffers).
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/json_read_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/graph/clustered_graph.h"
#include "npu-ir/graph/edf_graph.h"
#include "npu-ir/graph/graph.h"
#include "npu-ir/lir/lir_graph.h"

namespace npu_ir {

namespace ir_level {

struct Dfg {
  Graph graph;
};
VL_TUPLE_RECORD(Dfg, "Dfg", graph)

struct LoweredDfg {
  Graph graph;
  friend base::Result<LoweredDfg, base::json::ReadError> read_json(const base::json::Value& value,
                                                                   base::json::Tag<LoweredDfg>);
};
VL_TUPLE_RECORD(LoweredDfg, "LoweredDfg", graph)

struct ClusteredDfg {
  ClusteredGraph graph;
};
VL_TUPLE_RECORD(ClusteredDfg, "ClusteredDfg", graph)

struct Lir {
  LirGraph graph;
};
VL_TUPLE_RECORD(Lir, "Lir", graph)

struct ResourceLir {
  ResourceLirGraph graph;
};
VL_TUPLE_RECORD(ResourceLir, "ResourceLir", graph)

struct Edf {
  EdfGraph graph;
};
VL_TUPLE_RECORD(Edf, "Edf", graph)

}  // namespace ir_level

struct VelmoraIr : std::variant<ir_level::Dfg, ir_level::LoweredDfg, ir_level::ClusteredDfg, ir_level::Lir,
                                ir_level::ResourceLir, ir_level::Edf> {
  using variant::variant;

  // Decodes the envelope, reads the level and attaches the buffer table. The buffers are
  // windows on `file`'s memory, which they keep alive; nothing of a failed load survives.
  // Errors carry one message: "io error: unexpected end of file", the JSON reader's message
  // with its position, the printed read error, or the attachment's.
  static base::Result<VelmoraIr, base::Report> load(const npu_ir_common::IrBuffer& file);
  // The same over bytes the caller keeps, copied once.
  static base::Result<VelmoraIr, base::Report> load(std::span<const uint8_t> bytes);

  static base::Result<VelmoraIr, base::json::ReadError> deserialize(const base::json::Value& value);
  base::Result<void, base::Report> attach_buffer_map(NestedBufferMap map);

  // The inputs of the level's graph, in order.
  std::vector<TensorIndex> inputs() const;
  // A copy of the record of the input at `position` (below the number of inputs); its buffer
  // shares the IR's memory.
  base::Result<npu_ir_common::TensorLike, base::Report> input_tensor(uint64_t position) const;
  // A copy of the record under `index` in the level graph's tensors (an EDF graph's
  // placeholders). Error: "no tensor exists for 7".
  base::Result<npu_ir_common::TensorLike, base::Report> tensor(TensorIndex index) const;
};

}  // namespace npu_ir
