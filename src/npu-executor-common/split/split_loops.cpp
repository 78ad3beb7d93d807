// The loop variants of the split operation: contraction of unit groups, a sequence of stages
// per loop coordinate, and a fold that carries accumulators through a loop.
#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-executor-common/internal/split_units.h"
#include "npu-executor-common/split/split_operation.h"
#include "npu-ir/graph/graph.h"
#include "npu-ir/operators/split_operation.h"

namespace npu_executor_common {

using namespace split_units;

namespace so = npu_ir::split_operation;

namespace {

using npu_ir::ContractionMode;
using TiledLoopIndices = std::vector<std::vector<uint8_t>>;

template <class List>
const auto& at(const List& list, size_t position) {
  if (position >= list.size()) base::panic_index_out_of_bounds(std::to_string(list.size()), std::to_string(position));
  return list[position];
}

// Where a stage input comes from: a unit of an operator input, or an earlier stage's result.
struct StageSource {
  bool internal = false;
  uint64_t index = 0;
};

std::vector<StageSource> stage_sources(const std::vector<npu_ir::ValueSource>& sources) {
  std::vector<StageSource> out;
  for (const npu_ir::ValueSource& source : sources) {
    std::visit(
        [&]<class Source>(const Source& from) {
          out.push_back({std::is_same_v<Source, npu_ir::value_source::Internal>, from.index});
        },
        static_cast<const npu_ir::ValueSource::variant&>(source));
  }
  return out;
}

// The loop positions each tiled input leaves out, as unit coordinates take them.
base::Result<TiledLoopIndices, base::Report> tiled_positions(const std::vector<std::vector<uint64_t>>& tiled) {
  TiledLoopIndices positions;
  for (const std::vector<uint64_t>& indices : tiled) {
    std::vector<uint8_t>& entry = positions.emplace_back();
    for (const uint64_t index : indices) {
      if (index > UINT8_MAX) {
        return base::unexpected(base::Report(fmt::format("a tiled loop index of {} is beyond any loop", index)));
      }
      entry.push_back(static_cast<uint8_t>(index));
    }
  }
  return positions;
}

base::Result<uint64_t, base::Report> split_count(const TensorLike& tensor) {
  VL_TRY(tensor.shape.as_split_shape());
  uint64_t count = 1;
  for (const uint64_t size : VL_TRY(split_sizes(tensor))) {
    const std::optional<uint64_t> next = base::checked_mul(count, size);
    if (!next) return base::unexpected(base::Report("the units of a split shape exceed 64 bits"));
    count = *next;
  }
  return count;
}

// The bytes of one unit of a split-shaped tensor.
base::Result<uint64_t, base::Report> unit_bytes(const TensorLike& tensor) {
  const npu_ir_common::SplitShape* shape = VL_TRY(tensor.shape.as_split_shape());
  return tensor.element_type.storage_size(VL_TRY(shape->inner_volume()));
}

// Copies a unit's bytes into unit `unit` of the output buffer.
void put_unit(IrBuffer& output, uint64_t unit, uint64_t unit_size, const IrBuffer& bytes) {
  if (bytes.len() != unit_size) {
    base::panic_assert_eq_failed(std::to_string(bytes.len()), std::to_string(unit_size), "one output unit of bytes");
  }
  if (unit_size != 0) output.copy_from(bytes, 0, unit_size, unit * unit_size);
}

// The buffer of the graph's first output, left in its map.
const IrBuffer& first_output(const Graph& graph) { return graph.tensors.index(at(graph.outputs, 0)).buffer; }

}  // namespace

// Output unit j reduces the input units j*n .. j*n+n-1, with n the units per output unit.
Done calculate_split_contraction(const so::Contraction& p, Inputs inputs, Outputs outputs) {
  const TensorLike& input = *at(inputs, 0);
  if (outputs.empty()) base::panic_index_out_of_bounds("0", "0");
  TensorLike& output = outputs[0];
  const ContractionMode mode = p.mode;
  const uint64_t input_units = VL_TRY(split_count(input));
  const uint64_t output_units = VL_TRY(split_count(output));
  if (output_units == 0) base::panic_divide_by_zero();
  if (input_units % output_units != 0) {
    base::panic(fmt::format("{} input units do not divide into {} output units", input_units, output_units));
  }
  const uint64_t n = input_units / output_units;
  const uint64_t input_unit = VL_TRY(unit_bytes(input));
  const uint64_t output_unit = VL_TRY(unit_bytes(output));
  IrBuffer result = VL_TRY(fresh_buffer(output));
  const Graph& graph = *p.inner;
  if (mode == ContractionMode::Group && graph.inputs.size() != n) {
    return base::unexpected(base::Report(
        fmt::format("num_inputs_per_contraction ({}) != inner.inputs.len() ({})", n, graph.inputs.size())));
  }
  for (uint64_t j = 0; j < output_units; ++j) {
    std::vector<IrBuffer> units;
    for (uint64_t i = 0; i < n; ++i) units.push_back(VL_TRY(input.buffer.slice((j * n + i) * input_unit, input_unit)));
    if (mode == ContractionMode::Group) {
      const Graph ran = VL_TRY(run_graph(graph, units));
      put_unit(result, j, output_unit, first_output(ran));
      continue;
    }
    IrBuffer accumulator = units[0];
    for (uint64_t k = 1; k < n; ++k) {
      if (graph.inputs.size() < 2) base::panic_index_out_of_bounds(std::to_string(graph.inputs.size()), "1");
      const IrBuffer pair[] = {accumulator, units[k]};
      const Graph ran = VL_TRY(run_graph(graph, pair));
      accumulator = first_output(ran);
    }
    put_unit(result, j, output_unit, accumulator);
  }
  return output.set_buffer(std::move(result));
}

// Each loop coordinate runs the stages in order, each fed by earlier stages' results and units
// of the inputs; the last stage's result fills the first output's unit.
Done calculate_split_seq(const so::Seq& p, Inputs inputs, Outputs outputs) {
  const std::vector<uint64_t> loop = loop_sizes(p.outer_loop);
  const TiledLoopIndices tiled = VL_TRY(tiled_positions(p.tiled_loop_indices));
  std::vector<std::vector<StageSource>> sources;
  for (const so::GraphWithSource& stage : p.inner) sources.push_back(stage_sources(stage.sources));
  for (TensorLike& output : outputs) VL_TRY(bind_fresh_buffer(output));
  for (const Coordinate& coordinate : unit_grid(loop)) {
    std::vector<TensorLike> results;
    for (size_t s = 0; s < p.inner.size(); ++s) {
      const Graph& graph = *p.inner[s].inner;
      const size_t count = std::min({graph.inputs.size(), sources[s].size(), tiled.size()});
      std::vector<IrBuffer> units;
      for (size_t j = 0; j < count; ++j) {
        const StageSource& source = sources[s][j];
        if (source.internal) {
          units.push_back(at(results, source.index).buffer);
        } else {
          const TensorLike& input = *at(inputs, source.index);
          units.push_back(VL_TRY(unit_buffer(input, without_positions(coordinate, tiled[j]))));
        }
      }
      Graph ran = VL_TRY(run_graph(graph, units));
      results.push_back(take_output(ran, 0));
    }
    if (outputs.empty() || results.empty()) base::panic_index_out_of_bounds("0", "0");
    VL_TRY(write_unit_output(outputs[0], coordinate, std::move(results.back())));
  }
  return {};
}

// The inputs after the tiled ones are the initial accumulators; each loop coordinate feeds the
// graph the tiled inputs' units and the accumulators, whose buffers become its outputs'.
Done calculate_split_fold(const so::Fold& p, Inputs inputs, Outputs outputs) {
  const std::vector<uint64_t> loop = loop_sizes(p.fold_loop);
  const TiledLoopIndices tiled = VL_TRY(tiled_positions(p.tiled_loop_indices));
  if (tiled.size() > inputs.size()) {
    base::panic(fmt::format("{} tiled inputs of a fold with {} inputs", tiled.size(), inputs.size()));
  }
  std::vector<TensorLike> accumulators;
  for (size_t i = tiled.size(); i < inputs.size(); ++i) accumulators.push_back(*inputs[i]);
  const Graph& graph = *p.inner;
  for (const Coordinate& coordinate : unit_grid(loop)) {
    std::vector<IrBuffer> units;
    for (size_t j = 0; j < graph.inputs.size(); ++j) {
      if (j < tiled.size()) {
        units.push_back(VL_TRY(unit_buffer(*inputs[j], without_positions(coordinate, tiled[j]))));
      } else {
        units.push_back(at(accumulators, j - tiled.size()).buffer);
      }
    }
    const Graph ran = VL_TRY(run_graph(graph, units));
    if (accumulators.size() != ran.outputs.size()) {
      base::panic_assert_eq_failed(std::to_string(accumulators.size()), std::to_string(ran.outputs.size()),
                                   "one graph output per accumulator");
    }
    for (size_t i = 0; i < accumulators.size(); ++i) {
      accumulators[i].buffer = ran.tensors.index(ran.outputs[i]).buffer;
    }
  }
  if (outputs.size() != accumulators.size()) {
    base::panic_assert_eq_failed(std::to_string(outputs.size()), std::to_string(accumulators.size()),
                                 "one output per accumulator");
  }
  for (size_t i = 0; i < outputs.size(); ++i) VL_TRY(outputs[i].set_buffer(accumulators[i].buffer));
  return {};
}

}  // namespace npu_executor_common
