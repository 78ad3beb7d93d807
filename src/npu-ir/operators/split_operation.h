// How a split operator divides its work over sub-graphs: repeated over pieces, chained,
// contracted, sequenced or folded, or a plain reshape, split or join. The graphs are read
// and completed as every stored graph.
//
// Printed "SplitOperation::" with the variant's name; a Repeat adds its number of graphs, its
// input broadcasts and its slice, a Contraction its mode, each on a line of its own indented by
// 20 spaces, and then a line feed and 16 spaces.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/boxed.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir/operators/value_source.h"

namespace npu_ir {

struct Graph;

// How the graphs of a contraction combine.
VL_ENUM_CLASS(ContractionMode, uint8_t, Fold, Group)

namespace split_operation {

using InnerGraph = base::Boxed<Graph>;

struct Repeat {
  std::vector<InnerGraph> graphs;
  // Per input position, the coordinate axes that input does not have.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> input_broadcasts;
  // Per cut axis of a coordinate, the consecutive lengths of its pieces.
  std::vector<std::pair<uint8_t, std::vector<uint64_t>>> slice;

  // The graph for a coordinate: its piece along each cut axis, the first axis the most
  // significant digit; 0 without cuts. "cannot find position: coordinate=9, sizes= [4, 4]"
  // where the coordinate lies beyond the pieces; an axis beyond the coordinate and a position
  // beyond 64 bits are errors too.
  base::Result<uint64_t, base::Report> find_position(std::span<const uint64_t> coordinate) const;
  // The coordinate of an input: without the axes its first broadcast entry lists (an axis
  // beyond the remaining coordinate is an error).
  base::Result<std::vector<uint64_t>, base::Report> input_coordinate(uint64_t input_position,
                                                                     std::span<const uint64_t> coordinate) const;

  friend bool operator==(const Repeat&, const Repeat&) = default;
};
VL_RECORD(Repeat, "Repeat", graphs, input_broadcasts, slice)

struct Chain {
  InnerGraph inner;
  friend bool operator==(const Chain&, const Chain&) = default;
};
VL_RECORD(Chain, "Chain", inner)

struct Contraction {
  InnerGraph inner;
  ContractionMode mode = ContractionMode::Fold;
  friend bool operator==(const Contraction&, const Contraction&) = default;
};
VL_RECORD(Contraction, "Contraction", inner, mode)

struct Reshape {
  friend bool operator==(const Reshape&, const Reshape&) = default;
};
VL_RECORD(Reshape, "Reshape")

struct Split {
  friend bool operator==(const Split&, const Split&) = default;
};
VL_RECORD(Split, "Split")

struct Join {
  friend bool operator==(const Join&, const Join&) = default;
};
VL_RECORD(Join, "Join")

struct GraphWithSource {
  InnerGraph inner;
  std::vector<ValueSource> sources;
  friend bool operator==(const GraphWithSource&, const GraphWithSource&) = default;
};
VL_RECORD(GraphWithSource, "GraphWithSource", inner, sources)

struct Seq {
  npu_ir_common::TaggedShape outer_loop;
  std::vector<std::vector<uint64_t>> tiled_loop_indices;
  std::vector<GraphWithSource> inner;
  friend bool operator==(const Seq&, const Seq&) = default;
};
VL_RECORD(Seq, "Seq", outer_loop, tiled_loop_indices, inner)

struct Fold {
  npu_ir_common::TaggedShape fold_loop;
  std::vector<std::vector<uint64_t>> tiled_loop_indices;
  InnerGraph inner;
  friend bool operator==(const Fold&, const Fold&) = default;
};
VL_RECORD(Fold, "Fold", fold_loop, tiled_loop_indices, inner)

}  // namespace split_operation

struct SplitOperation : std::variant<split_operation::Repeat, split_operation::Chain, split_operation::Contraction,
                                     split_operation::Reshape, split_operation::Split, split_operation::Join,
                                     split_operation::Seq, split_operation::Fold> {
  using variant::variant;
  // The graphs it holds, in order: every graph of a Repeat, the graph of a Chain, Contraction
  // or Fold, the graph of each entry of a Seq; none for Reshape, Split and Join.
  std::vector<const Graph*> graphs() const;
  friend fmt::appender format_display(fmt::appender out, const SplitOperation& operation);
};

}  // namespace npu_ir
