// How a split operator divides its work over sub-graphs: repeated over pieces, chained,
// contracted, sequenced or folded, or a plain reshape, split or join. The graphs are read
// and completed as every stored graph; the loop and slicing descriptions are held in their stored form until
// their records are built. Printed by the variant's name.
#pragma once

#include <fmt/core.h>

#include <variant>
#include <vector>

#include "base/boxed.h"
#include "base/reflect.h"
#include "npu-ir/operators/held_json.h"

namespace npu_ir {

struct Graph;

namespace split_operation {

using InnerGraph = base::Boxed<Graph>;

struct Repeat {
  std::vector<InnerGraph> graphs;
  HeldAny input_broadcasts;
  HeldAny slice;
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
  HeldAny mode;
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
  HeldAny sources;
  friend bool operator==(const GraphWithSource&, const GraphWithSource&) = default;
};
VL_RECORD(GraphWithSource, "GraphWithSource", inner, sources)

struct Seq {
  HeldAny outer_loop;
  HeldAny tiled_loop_indices;
  std::vector<GraphWithSource> inner;
  friend bool operator==(const Seq&, const Seq&) = default;
};
VL_RECORD(Seq, "Seq", outer_loop, tiled_loop_indices, inner)

struct Fold {
  HeldAny fold_loop;
  HeldAny tiled_loop_indices;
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
