/*
 * Computes each variant of a split operator by cutting input buffers into units, running inner
 * graphs on them and writing the results back at unit coordinates. Repeat and chain bind fresh
 * output buffers, walk unit_grid, cut units with unit_buffer, run them through run_graph and hand
 * what take_output returns to write_unit_output. The outputs must be bound before the first write,
 * because the writers copy into the buffer the tensor already holds. Reshape, join and split run
 * no graph and work on whole buffers or slices. The helpers in split_units also serve contraction,
 * seq and fold, which the dispatcher at the end calls.
 */
#include "npu-executor-common/split/split_operation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>
#include <variant>

#include "base/arith.h"
#include "base/debug.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-executor-common/graph/calculator.h"
#include "npu-executor-common/internal/split_units.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir-common/shape/strided_copy.h"
#include "npu-ir/graph/graph.h"
#include "npu-ir/operators/split_operation.h"

namespace npu_executor_common {

using namespace split_units;

namespace so = npu_ir::split_operation;

namespace split_units {

// Sizes {2, 3} give (0,0), (0,1), (0,2), (1,0), (1,1), (1,2). An empty size list gives one empty
// coordinate, so a loop without axes still runs once.
std::vector<Coordinate> unit_grid(std::span<const uint64_t> sizes) {
  std::vector<Coordinate> grid;
  for (const uint64_t size : sizes) {
    // The step below compares after incrementing, so a size of 0 would be passed at 1 and never
    // matched. Leaving here gives an empty grid instead.
    if (size == 0) return grid;
  }
  Coordinate coordinate(sizes.size(), 0);
  while (true) {
    grid.push_back(coordinate);
    // Steps like an odometer. With sizes {2, 3}, (0,2) wraps its last entry to 0 and carries into
    // the first, giving (1,0) with k at 1. From (1,2) both entries wrap, k reaches 0 and the grid
    // is complete.
    size_t k = sizes.size();
    while (k > 0 && ++coordinate[k - 1] == sizes[k - 1]) coordinate[--k] = 0;
    if (k == 0) return grid;
  }
}

base::Result<std::vector<uint64_t>, base::Report> split_sizes(const TensorLike& tensor) {
  std::vector<uint64_t> sizes;
  for (const npu_ir_common::TaggedAxis& axis : VL_TRY(tensor.shape.split_axes())) sizes.push_back(axis.size);
  return sizes;
}

Coordinate without_positions(Coordinate coordinate, std::span<const uint8_t> positions) {
  // Erasing from the back keeps the earlier positions valid, which needs the list in ascending
  // order. Coordinate (4,5,6) with positions {0, 2} loses the 6 first, then the 4, and (5)
  // remains.
  for (auto position = positions.rbegin(); position != positions.rend(); ++position) {
    if (*position >= coordinate.size()) {
      base::panic_index_out_of_bounds(std::to_string(coordinate.size()), std::to_string(*position));
    }
    coordinate.erase(coordinate.begin() + *position);
  }
  return coordinate;
}

// Just the piece's buffer is kept, because run_graph binds buffers alone and the graph's own input
// records supply shape and element type.
base::Result<IrBuffer, base::Report> unit_buffer(const TensorLike& tensor, std::span<const uint64_t> coordinate) {
  return VL_TRY(tensor.split_piece(coordinate)).buffer;
}

// The size comes from the shape and element type and not from the buffer held now, so an output
// record that has no data yet can be used.
base::Result<IrBuffer, base::Report> fresh_buffer(const TensorLike& tensor) {
  return IrBuffer::allocate(VL_TRY(tensor.shape.size_in_bytes(tensor.element_type)));
}

base::Result<void, base::Report> bind_fresh_buffer(TensorLike& tensor) {
  IrBuffer buffer = VL_TRY(fresh_buffer(tensor));
  return tensor.set_buffer(std::move(buffer));
}

// The copy leaves `graph` unrun, so the caller can use it again for the next coordinate. The
// results stay in the tensor map of the returned copy.
base::Result<Graph, base::Report> run_graph(const Graph& graph, std::span<const IrBuffer> buffers) {
  Graph copy = graph;
  // Buffers pair with graph inputs by position. Surplus buffers are ignored, and graph inputs
  // without a buffer keep what the graph itself holds.
  const size_t count = std::min(copy.inputs.size(), buffers.size());
  for (size_t j = 0; j < count; ++j) VL_TRY(copy.tensors.index_mut(copy.inputs[j]).set_buffer(buffers[j]));
  VL_TRY((Calculator{false, false, true}.calculate(copy)));
  return copy;
}

TensorLike take_output(Graph& graph, size_t k) {
  if (k >= graph.outputs.size()) {
    base::panic_index_out_of_bounds(std::to_string(graph.outputs.size()), std::to_string(k));
  }
  // The tensor is moved out of the map, so each output can be taken once. Asking for the same
  // index again ends in the panic below.
  auto entry = graph.tensors.remove(graph.outputs[k]);
  if (!entry) base::panic(fmt::format("no tensor exists for {}", graph.outputs[k].value));
  return std::move(entry->second);
}

std::vector<uint64_t> loop_sizes(const npu_ir_common::TaggedShape& loop) {
  std::vector<uint64_t> sizes;
  for (const npu_ir_common::TaggedAxis& axis : loop.inner) sizes.push_back(axis.size);
  return sizes;
}

}  // namespace split_units

namespace {

// `copy.template operator()<Word>()` with the unsigned word of the element's storage width.
template <class Copy>
Done with_element_width(const npu_ir_common::ElementType& type, Copy copy) {
  // The copy moves bits without interpreting them, so only the width counts: 32-bit floats and
  // 32-bit integers both go as uint32_t. An element narrower than a byte has no word here and is
  // reported as an error.
  switch (type.storage_bits()) {
    case 8: return copy.template operator()<uint8_t>();
    case 16: return copy.template operator()<uint16_t>();
    case 32: return copy.template operator()<uint32_t>();
    case 64: return copy.template operator()<uint64_t>();
    default:
      return base::unexpected(
          base::Report(fmt::format("not implemented: a unit of {:?} written into a split DRAM shape", type)));
  }
}

void expect_count(size_t count, size_t expected, std::string_view what) {
  if (count != expected) {
    base::panic_assert_eq_failed(std::to_string(count), std::to_string(expected), what);
  }
}

// No byte moves: the output record keeps its own shape and receives the input's buffer, so the
// same bytes are read under another shape.
Done reshape(Inputs inputs, Outputs outputs) {
  expect_count(inputs.size(), 1, "a reshape has one input");
  expect_count(outputs.size(), 1, "a reshape has one output");
  return outputs[0].set_buffer(inputs[0]->buffer);
}

// The inputs' bytes back to back in one output.
Done join(Inputs inputs, Outputs outputs) {
  expect_count(outputs.size(), 1, "a join has one output");
  // One input already is the joined result, so nothing is allocated or copied.
  if (inputs.size() == 1) return outputs[0].set_buffer(inputs[0]->buffer);
  IrBuffer joined = VL_TRY(fresh_buffer(outputs[0]));
  uint64_t at = 0;
  for (const TensorLike* input : inputs) {
    const uint64_t length = input->buffer.len();
    // `at` never exceeds the output's length, so the subtraction cannot wrap, whereas a test of at
    // + length could. With 12 output bytes and 8 filled, an input of 6 stops here because only 4
    // are left. Inputs that total less leave the tail as allocated.
    if (length > joined.len() - at) {
      base::panic(
          fmt::format("joined inputs of {} bytes and more exceed the output's {} bytes", at + length, joined.len()));
    }
    if (length != 0) joined.copy_from(input->buffer, 0, length, at);
    at += length;
  }
  return outputs[0].set_buffer(std::move(joined));
}

// Output k is a window on the input's unit k.
Done split(Inputs inputs, Outputs outputs) {
  expect_count(inputs.size(), 1, "a split has one input");
  const TensorLike& input = *inputs[0];
  const npu_ir_common::SplitShape* shape = VL_TRY(input.shape.as_split_shape());
  const std::vector<Coordinate> units = shape->split_coordinates();
  // Outputs pair with units by position in split_coordinates(), so the counts have to agree before
  // any output is touched.
  expect_count(units.size(), outputs.size(), "one output per unit");
  // Sizes from a model file: bytes past 64 bits are refused, not cut from wrapped counts.
  const auto bytes = [&](uint64_t elements) {
    return npu_ir_common::element_bytes(input.element_type, elements, npu_ir_common::ByteCount::Storage);
  };
  const uint64_t volume = VL_TRY(shape->inner_volume());
  // Every unit has the same inner volume, so one length serves all slices and only the offset
  // changes in the loop.
  const uint64_t length = VL_TRY(bytes(volume));
  for (size_t k = 0; k < units.size(); ++k) {
    // The offset is counted in elements and must be turned into bytes before slicing: a unit that
    // begins at element 6 of a 2-byte type begins at byte 12.
    const uint64_t first = VL_TRY(shape->inner_offset(units[k]));
    const uint64_t offset = VL_TRY(bytes(first));
    IrBuffer unit = VL_TRY(input.buffer.slice(offset, length));
    VL_TRY(outputs[k].set_buffer(std::move(unit)));
  }
  return {};
}

// The operator maps each output coordinate twice: find_position chooses the graph to run, and
// input_coordinate chooses which unit of each input feeds it. Several output units may therefore
// share a graph or an input unit.
Done repeat(const so::Repeat& p, Inputs inputs, Outputs outputs) {
  for (TensorLike& output : outputs) VL_TRY(bind_fresh_buffer(output));
  if (outputs.empty()) base::panic_index_out_of_bounds("0", "0");
  // The first output's split axes set the grid for all outputs, so the others must accept the same
  // coordinates.
  for (const Coordinate& coordinate : unit_grid(VL_TRY(split_sizes(outputs[0])))) {
    const uint64_t position = VL_TRY(p.find_position(coordinate));
    if (position >= p.graphs.size()) {
      base::panic_index_out_of_bounds(std::to_string(p.graphs.size()), std::to_string(position));
    }
    const Graph& graph = *p.graphs[position];
    std::vector<IrBuffer> units;
    for (size_t j = 0; j < std::min(graph.inputs.size(), inputs.size()); ++j) {
      const Coordinate unit = VL_TRY(p.input_coordinate(j, coordinate));
      units.push_back(VL_TRY(unit_buffer(*inputs[j], unit)));
    }
    Graph ran = VL_TRY(run_graph(graph, units));
    // Graph results beyond the operator's outputs are dropped. An output beyond the graph's
    // results gets nothing at this coordinate and keeps its initial bytes there.
    for (size_t k = 0; k < std::min(ran.outputs.size(), outputs.size()); ++k) {
      VL_TRY(write_unit_output(outputs[k], coordinate, take_output(ran, k)));
    }
  }
  return {};
}

// Each unit coordinate of the first input runs the graph; its outputs fill the units that
// follow the coordinate with their position.
Done chain(const so::Chain& p, Inputs inputs, Outputs outputs) {
  expect_count(outputs.size(), 1, "a chain has one output");
  VL_TRY(bind_fresh_buffer(outputs[0]));
  if (inputs.empty()) base::panic_index_out_of_bounds("0", "0");
  const Graph& graph = *p.inner;
  // The grid is that of the first input and not of the output, and every input used is read at the
  // same coordinate.
  for (const Coordinate& coordinate : unit_grid(VL_TRY(split_sizes(*inputs[0])))) {
    std::vector<IrBuffer> units;
    for (size_t j = 0; j < std::min(graph.inputs.size(), inputs.size()); ++j) {
      units.push_back(VL_TRY(unit_buffer(*inputs[j], coordinate)));
    }
    Graph ran = VL_TRY(run_graph(graph, units));
    for (size_t k = 0; k < ran.outputs.size(); ++k) {
      // Coordinate (1,2) and a graph with two outputs fill units (1,2,0) and (1,2,1). The output's
      // split shape therefore needs one axis more than the input's, with room for every graph
      // output.
      Coordinate unit = coordinate;
      unit.push_back(k);
      VL_TRY(write_unit_output(outputs[0], unit, take_output(ran, k)));
    }
  }
  return {};
}

// A unit of a plain split shape is one contiguous run of bytes, so a single copy is enough.
Done write_split_unit(TensorLike& outer, const npu_ir_common::SplitShape& shape, std::span<const uint64_t> coordinate,
                      const TensorLike& unit) {
  const uint64_t inner = VL_TRY(shape.inner_volume());
  const uint64_t volume = VL_TRY(unit.shape.volume());
  // Volumes are compared and not shapes: a 2x6 unit may fill a 3x4 inner shape, since both hold 12
  // elements in a row.
  if (inner != volume) {
    return base::unexpected(base::Report(
        fmt::format("outer_shape.inner_volume() ({}) != unit_output_tensor.shape.volume() ({})", inner, volume)));
  }
  const uint64_t length = VL_TRY(unit.shape.size_in_bytes(unit.element_type));
  expect_count(unit.buffer.len(), length, "a unit result holds its shape's bytes");
  // The offset is counted in the outer element type and the length in the unit's, so the two types
  // must store elements at the same width.
  const uint64_t offset = outer.element_type.storage_size(VL_TRY(shape.inner_offset(coordinate)));
  if (length != 0) outer.buffer.copy_from(unit.buffer, 0, length, offset);
  return {};
}

// The unit's data go through the layout of the inner DRAM shape at the coordinate (its axes
// cut to the valid sizes of the pieces the coordinate falls in), moved to the unit's place.
Done write_split_dram_unit(TensorLike& outer, const npu_ir_common::SplitDramShape& shape,
                           std::span<const uint64_t> coordinate, const TensorLike& unit) {
  expect_count(coordinate.size(), shape.split.axes.size(), "one coordinate per split axis");
  const int64_t offset = VL_TRY(shape.split_offset(coordinate));
  npu_ir_common::DramShape expected = shape.inner;
  // An axis of 10 cut into pieces of 4 has just 2 valid elements in its third piece, so a unit
  // there gets size 2 instead of 4. Only the size changes; the stride stays, and axes without a
  // matching label are left alone.
  for (const auto& [label, valid] : VL_TRY(shape.valid_sizes_at(coordinate))) {
    for (npu_ir_common::StridedAxis& axis : expected.intra_chip_axes.axes) {
      if (const npu_ir_common::AxisTagLabel* own = axis.tag.find_label(); own != nullptr && *own == label) {
        axis.size = valid;
      }
    }
  }
  const npu_ir_common::DramShape* inner = VL_TRY(unit.shape.as_dram_shape());
  // This has to follow the cut above, because a unit at the short end of an axis carries the
  // reduced size and would not equal the uncut inner shape.
  if (inner->inter_chip_axes != expected.inter_chip_axes ||
      inner->intra_chip_axes.axes != expected.intra_chip_axes.axes) {
    return base::unexpected(
        base::Report(fmt::format("outer_shape.inner() ({}) != &inner_shape ({})", expected, *inner)));
  }
  npu_ir_common::StridedAxes destination = VL_TRY(expected.original_shape());
  // Only the base moves: the strides already describe the outer buffer, so shifting the start
  // places the whole unit.
  const std::optional<int64_t> base = base::checked_add(destination.base, offset);
  if (!base) return base::unexpected(base::Report(fmt::format("the unit's place in {} exceeds 64 bits", shape)));
  destination.base = *base;
  const npu_ir_common::StridedAxes source = VL_TRY(inner->original_shape());
  // One word type reads the unit and writes the outer buffer, so both must store elements at the
  // width of the unit's type.
  return with_element_width(unit.element_type, [&]<class Word>() {
    return npu_ir_common::copy_strided<Word>(source, unit.buffer.as_typed_slice<Word>(), destination,
                                             outer.buffer.as_typed_mut_slice<Word>());
  });
}

}  // namespace

// The outer shape alone selects the writer, and each writer checks the unit against the outer's
// inner shape before copying. Any other outer shape stops.
Done write_unit_output(TensorLike& outer, std::span<const uint64_t> coordinate, TensorLike unit) {
  if (const auto* shape = outer.shape.get_if<npu_ir_common::SplitShape>()) {
    return write_split_unit(outer, *shape, coordinate, unit);
  }
  if (const auto* shape = outer.shape.get_if<npu_ir_common::SplitDramShape>()) {
    return write_split_dram_unit(outer, *shape, coordinate, unit);
  }
  base::panic(fmt::format("not yet implemented: a unit result written into {:?}", outer.shape));
}

// There is no catch-all handler, so a new alternative of the variant does not compile here until
// it is given a calculation.
Done calculate_split_operation(const npu_ir::SplitOperation& operation, Inputs inputs, Outputs outputs) {
  return std::visit(base::Overloaded{
                        [&](const so::Reshape&) { return reshape(inputs, outputs); },
                        [&](const so::Join&) { return join(inputs, outputs); },
                        [&](const so::Split&) { return split(inputs, outputs); },
                        [&](const so::Repeat& p) { return repeat(p, inputs, outputs); },
                        [&](const so::Chain& p) { return chain(p, inputs, outputs); },
                        [&](const so::Contraction& p) { return calculate_split_contraction(p, inputs, outputs); },
                        [&](const so::Seq& p) { return calculate_split_seq(p, inputs, outputs); },
                        [&](const so::Fold& p) { return calculate_split_fold(p, inputs, outputs); },
                    },
                    static_cast<const npu_ir::SplitOperation::variant&>(operation));
}

}  // namespace npu_executor_common
