// Runs the gather, scatter or cast kernel over raw little-endian arrays in files, for the
// Python tests that hold the kernels against numpy and torch:
//
//   kernel-probe gather <data type> <index type> <axis> <stride> <data> <data sizes> <indices> <index sizes> <out>
//   kernel-probe scatter <data type> <index type> <axis> <stride> <table> <table sizes> <updates> <update sizes>
//                        <indices> <index sizes> <out>
//   kernel-probe cast <input type> <output type> <input> <output> [<first> <step>]
//   kernel-probe concat <type> <axis> <out sizes> <out> <input> <sizes> [<input> <sizes> ...]
//   kernel-probe slice <type> <data> <data sizes> <offsets> <steps> <out sizes> <out>
//   kernel-probe reshape <type> <data> <data sizes> <axis order> <out sizes> <out>
//   kernel-probe dma-gather <type> <table> <rows> <width> <byte offsets> <count> <out>
//   kernel-probe dma-scatter <type> <table> <rows> <width> <updates> <byte offsets> <count> <out>
//   kernel-probe region-transpose <type> <data> <rows> <columns> <out>
//
// The tensor DMA kernels read a table of `rows` rows of `width` elements (its row axis outermost)
// with RawInt64 byte offsets naming rows; the gather writes `count` rows, the scatter the table
// with `count` rows replaced. A region transpose copies the data, read as its transpose, into a
// dense [columns, rows] region.
//
//   kernel-probe aten-gather <data type> <index type> <dim> <data> <data sizes> <indices> <index sizes> <out>
//   kernel-probe bcq-linear <input> <sizes> <binary weight> <sizes> <weight> <sizes> <bias> <sizes> <out>
//   kernel-probe bcq-conv <input> <sizes> <binary weight> <sizes> <weight> <sizes> <bias> <sizes> <paddings>
//                         <strides> <dilations> <groups> <out>
//   kernel-probe compress <fp8|fxp> <input> <sizes> <out>
//
//   kernel-probe vector-ops <program> <out> <input> <axes> [<input> <axes> ...]
//
// vector-ops runs the program text of the file <program> over Float32 inputs %0, %1, ... whose
// axes are given as tag=size pairs ("r=4,c=8", "" for none), and writes the result's words in
// row-major order.
//
// The ATen-style gather (through libtorch) has the index's sizes. The BCQ kernels take a Float32
// input, one byte per sign, Float64 scales and bias, and give Float64; BcqConv's paddings are
// its (after, before) pairs flattened. compress is ModelCompression's Fp32ToFp8e4 or FpToFxp of
// a Float32 input.
//
// A reshape's input is the data seen with its axes in the given order (a strided view, as
// numpy's transpose gives it); steps may be negative.
//
// Sizes are comma-separated ("2,3", "" for no axes); the gather's output has the data's axes
// with the gathered one replaced by the index axes. A cast is over one axis: every element of the
// input file, or those from element `first` on, `step` apart (a strided view). Types as for
// elementwise-probe. Exits 2 on bad arguments and 1 when the kernel fails or stops, with its
// message on stderr.
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/panic.h"
#include "npu-executor-common/aten/aten_gather.h"
#include "npu-executor-common/aten/bcq.h"
#include "npu-executor-common/dma/tensor_dma.h"
#include "npu-executor-common/elementwise/element_view.h"
#include "npu-executor-common/kernels/cast.h"
#include "npu-executor-common/kernels/concatenation.h"
#include "npu-executor-common/kernels/gather.h"
#include "npu-executor-common/kernels/model_compression.h"
#include "npu-executor-common/kernels/scatter.h"
#include "npu-executor-common/layout/strided_region_copy.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/tensor_kernel/vector_ops/program_calculate.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir/operators/operator.h"
#include "probe_files.h"

namespace {

using namespace npu_executor_common;
using namespace npu_executor_common::probe;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

template <class T = uint64_t>
std::vector<T> parse_list(std::string_view text) {
  std::vector<T> values;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string item(text.substr(0, comma));
    values.push_back(static_cast<T>(std::is_signed_v<T> ? std::stoll(item) : std::stoull(item)));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return values;
}

std::vector<uint64_t> parse_sizes(std::string_view text) { return parse_list(text); }

TensorLike from_file(const ElementType& type, const std::string& path, std::vector<uint64_t> sizes) {
  const std::vector<std::byte> bytes = read_file(path);
  TensorLike tensor(npu_ir_common::UnlabeledShape{std::move(sizes)}, type);
  tensor.buffer = IrBuffer::from_bytes(bytes);
  return tensor;
}

int finish(const base::Result<IrBuffer, base::Report>& result, const std::string& path) {
  if (!result) fail(1, fmt::format("{}", result.error()));
  const std::span<const uint8_t> bytes = result->as_slice();
  write_file(path, std::as_bytes(bytes));
  return 0;
}

int run_gather(char** args) {
  const ElementType type = parse_type(args[0]);
  const uint64_t axis = std::stoull(args[2]);
  std::vector<uint64_t> data_sizes = parse_sizes(args[5]);
  const std::vector<uint64_t> index_sizes = parse_sizes(args[7]);
  if (axis >= data_sizes.size()) fail(2, "the axis is not an axis of the data");
  std::vector<uint64_t> out_sizes(data_sizes.begin(), data_sizes.begin() + static_cast<ptrdiff_t>(axis));
  out_sizes.insert(out_sizes.end(), index_sizes.begin(), index_sizes.end());
  out_sizes.insert(out_sizes.end(), data_sizes.begin() + static_cast<ptrdiff_t>(axis) + 1, data_sizes.end());
  TensorLikeMap map;
  map.insert(TensorIndex{0}, from_file(type, args[4], std::move(data_sizes)));
  map.insert(TensorIndex{1}, from_file(parse_type(args[1]), args[6], index_sizes));
  map.insert(TensorIndex{2}, TensorLike(npu_ir_common::UnlabeledShape{std::move(out_sizes)}, type));
  return finish(
      calculate_gather(TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, std::nullopt, axis, std::stoull(args[3]), map),
      args[8]);
}

int run_scatter(char** args) {
  const ElementType type = parse_type(args[0]);
  TensorLikeMap map;
  map.insert(TensorIndex{0}, from_file(type, args[4], parse_sizes(args[5])));
  map.insert(TensorIndex{1}, from_file(type, args[6], parse_sizes(args[7])));
  // The index type before its sizes: arguments of one call are evaluated in no fixed order.
  const ElementType index_type = parse_type(args[1]);
  map.insert(TensorIndex{2}, from_file(index_type, args[8], parse_sizes(args[9])));
  return finish(calculate_scatter(TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, std::stoull(args[2]),
                                  std::stoull(args[3]), map),
                args[10]);
}

int run_cast(int count, char** args) {
  const ElementType from = parse_type(args[0]);
  const ElementType to = parse_type(args[1]);
  const std::vector<std::byte> bytes = read_file(args[2]);
  const uint64_t stored =
      npu_ir_common::is_packed_int4(from.kind()) ? bytes.size() * 2 : bytes.size() / host_scalar_size(from.kind());
  TensorLike input = from_file(from, args[2], {stored});
  uint64_t elements = stored;
  if (count == 6) {
    const uint64_t first = std::stoull(args[4]);
    const uint64_t step = std::stoull(args[5]);
    if (step == 0 || first > stored) fail(2, "the strided view lies outside the input");
    elements = (stored - first + step - 1) / step;
    npu_ir_common::StridedShape shape;
    shape.axes.push_back({npu_ir_common::NoneTag{}, elements, static_cast<int64_t>(step)});
    shape.offset = static_cast<int64_t>(first);
    input.shape = std::move(shape);
  }
  std::vector<TensorLike> tensors = {std::move(input), TensorLike(npu_ir_common::UnlabeledShape{{elements}}, to)};
  return finish(cast_tensor(tensors, 0, 1), args[3]);
}

int run_concat(int count, char** args) {
  const ElementType type = parse_type(args[0]);
  std::vector<TensorLike> inputs;
  for (int k = 4; k + 1 < count; k += 2) inputs.push_back(from_file(type, args[k], parse_sizes(args[k + 1])));
  const auto axis = static_cast<uint8_t>(std::stoul(args[1]));
  auto joined = calculate_concatenation(inputs, npu_ir_common::UnlabeledShape{parse_sizes(args[2])}, type, axis);
  if (!joined) fail(1, fmt::format("{}", joined.error()));
  return finish(std::move(*joined).into_buffer(), args[3]);
}

int run_slice(char** args) {
  const ElementType type = parse_type(args[0]);
  TensorLikeMap map;
  map.insert(TensorIndex{0}, from_file(type, args[1], parse_sizes(args[2])));
  map.insert(TensorIndex{1}, TensorLike(npu_ir_common::UnlabeledShape{parse_sizes(args[5])}, type));
  const npu_ir::op::Slice slice{TensorIndex{0}, TensorIndex{1}, parse_sizes(args[3]), parse_list<int64_t>(args[4])};
  return finish(calculate_inner(slice, map), args[6]);
}

// The data's row-major strides taken in the axis order: its transposed view.
npu_ir_common::StridedShape transposed(const std::vector<uint64_t>& sizes, const std::vector<uint64_t>& order) {
  std::vector<int64_t> strides(sizes.size(), 1);
  for (size_t i = sizes.size(); i-- > 1;) strides[i - 1] = strides[i] * static_cast<int64_t>(sizes[i]);
  npu_ir_common::StridedShape shape;
  for (const uint64_t axis : order) {
    if (axis >= sizes.size()) fail(2, "the axis order names an axis the data lacks");
    shape.axes.push_back({npu_ir_common::NoneTag{}, sizes[axis], strides[axis]});
  }
  return shape;
}

int run_reshape(char** args) {
  const ElementType type = parse_type(args[0]);
  const std::vector<uint64_t> sizes = parse_sizes(args[2]);
  TensorLike input = from_file(type, args[1], sizes);
  input.shape = transposed(sizes, parse_sizes(args[3]));
  TensorLikeMap map;
  map.insert(TensorIndex{0}, std::move(input));
  map.insert(TensorIndex{1}, TensorLike(npu_ir_common::UnlabeledShape{parse_sizes(args[4])}, type));
  return finish(calculate_inner(npu_ir::op::Reshape{TensorIndex{0}, TensorIndex{1}}, map), args[5]);
}

// The table file as [rows, width] with the row axis tagged I_1 outermost.
TensorLike table_from(const ElementType& type, const std::string& path, uint64_t rows, uint64_t width) {
  using npu_ir_common::AxisTag;
  TensorLike table = from_file(type, path, {rows * width});
  table.shape = npu_ir_common::StridedShape{
      {{AxisTag::label_stride(npu_ir_common::AxisTagLabel::shared("I"), 1), rows, static_cast<int64_t>(width)},
       {AxisTag::new_label("C"), width, 1}},
      0};
  return table;
}

// `count` RawInt64 byte offsets along an axis N.
TensorLike offsets_from(const std::string& path, uint64_t count) {
  TensorLike offsets = from_file(npu_ir_common::ElementKind::RawInt64, path, {count});
  offsets.shape = npu_ir_common::StridedShape{{{npu_ir_common::AxisTag::new_label("N"), count, 1}}, 0};
  return offsets;
}

// [count] x [width] rows: a buffer layout of N in slices and a tail of C, or a strided one.
npu_ir_common::Shape rows_layout(uint64_t count, uint64_t width, bool buffer) {
  using npu_ir_common::AxisTag;
  if (buffer) {
    using npu_ir_common::TaggedShape;
    return npu_ir_common::BufferShape{
        {}, {}, {}, TaggedShape{{{AxisTag::new_label("N"), count}}}, TaggedShape{{{AxisTag::new_label("C"), width}}},
        0};
  }
  return npu_ir_common::StridedShape{
      {{AxisTag::new_label("N"), count, static_cast<int64_t>(width)}, {AxisTag::new_label("C"), width, 1}}, 0};
}

int run_dma_gather(char** args) {
  const ElementType type = parse_type(args[0]);
  const uint64_t width = std::stoull(args[3]);
  const uint64_t count = std::stoull(args[5]);
  TensorLikeMap map;
  map.insert(TensorIndex{0}, table_from(type, args[1], std::stoull(args[2]), width));
  map.insert(TensorIndex{1}, offsets_from(args[4], count));
  map.insert(TensorIndex{2}, TensorLike(rows_layout(count, width, true), type));
  return finish(calculate_tensor_dma_gather(TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, map), args[6]);
}

int run_dma_scatter(char** args) {
  const ElementType type = parse_type(args[0]);
  const uint64_t rows = std::stoull(args[2]);
  const uint64_t width = std::stoull(args[3]);
  const uint64_t count = std::stoull(args[6]);
  TensorLikeMap map;
  TensorLike table = table_from(type, args[1], rows, width);
  const npu_ir_common::DramShape split{{}, *table.shape.as_strided_shape().value()};
  map.insert(TensorIndex{0}, std::move(table));
  TensorLike updates = from_file(type, args[4], {count * width});
  updates.shape = rows_layout(count, width, false);
  map.insert(TensorIndex{1}, std::move(updates));
  map.insert(TensorIndex{2}, offsets_from(args[5], count));
  return finish(calculate_tensor_dma_scatter(TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, split, map), args[7]);
}

int run_region_transpose(char** args) {
  const ElementType type = parse_type(args[0]);
  const IrBuffer data = from_file(type, args[1], {}).buffer;
  const uint64_t rows = std::stoull(args[2]);
  const uint64_t columns = std::stoull(args[3]);
  IrBuffer out = IrBuffer::allocate(data.len());
  const npu_ir_common::ShapeWithStride transposed_view{{columns, rows}, {1, columns}};
  const npu_ir_common::ShapeWithStride dense{{columns, rows}, {rows, 1}};
  const auto copied = copy_strided_region(type, data, {transposed_view, 0}, out, {dense, 0});
  if (!copied) fail(1, fmt::format("{}", copied.error()));
  return finish(out, args[4]);
}

}  // namespace

int run_aten_gather(char** args) {
  const ElementType type = parse_type(args[0]);
  const std::vector<uint64_t> index_sizes = parse_sizes(args[6]);
  TensorLikeMap map;
  map.insert(TensorIndex{0}, from_file(type, args[3], parse_sizes(args[4])));
  map.insert(TensorIndex{1}, from_file(parse_type(args[1]), args[5], index_sizes));
  map.insert(TensorIndex{2}, TensorLike(npu_ir_common::UnlabeledShape{index_sizes}, type));
  const std::vector<TensorIndex> inputs{TensorIndex{0}, TensorIndex{1}};
  const TensorIndex output{2};
  auto buffers = calculate_aten_gather(map, inputs, std::span(&output, 1), std::stoll(args[2]), false);
  if (!buffers) fail(1, fmt::format("{}", buffers.error()));
  return finish(std::move(buffers->front()), args[7]);
}

constexpr BcqTensors kBcqLayer{TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, TensorIndex{4}};

// Input, binary weight, weight, bias and a Float64 output under kBcqLayer's indices.
TensorLikeMap bcq_tensors(char** args) {
  TensorLikeMap map;
  map.insert(TensorIndex{0}, from_file(ElementKind::Float32, args[0], parse_sizes(args[1])));
  map.insert(TensorIndex{1}, from_file(ElementKind::RawUint8, args[2], parse_sizes(args[3])));
  map.insert(TensorIndex{2}, from_file(ElementKind::Float64, args[4], parse_sizes(args[5])));
  map.insert(TensorIndex{3}, from_file(ElementKind::Float64, args[6], parse_sizes(args[7])));
  map.insert(TensorIndex{4}, TensorLike(npu_ir_common::UnlabeledShape{}, ElementKind::Float64));
  return map;
}

int run_bcq_linear(char** args) { return finish(calculate_bcq_linear(bcq_tensors(args), kBcqLayer), args[8]); }

int run_bcq_conv(char** args) {
  const std::vector<uint64_t> flat = parse_list(args[8]);
  std::vector<std::pair<uint64_t, uint64_t>> paddings;
  for (size_t k = 0; k + 1 < flat.size(); k += 2) paddings.emplace_back(flat[k], flat[k + 1]);
  const std::vector<uint64_t> strides = parse_list(args[9]);
  const std::vector<uint64_t> dilations = parse_list(args[10]);
  return finish(calculate_bcq_conv(bcq_tensors(args), kBcqLayer, {paddings, strides, dilations, std::stoull(args[11])}),
                args[12]);
}

int run_compress(char** args) {
  const std::string_view kind = args[0];
  const std::vector<uint64_t> sizes = parse_sizes(args[2]);
  TensorLikeMap map;
  map.insert(TensorIndex{0}, from_file(ElementKind::Float32, args[1], sizes));
  map.insert(TensorIndex{1}, TensorLike(npu_ir_common::UnlabeledShape{sizes}, ElementKind::RawInt8));
  const TensorIndex input{0};
  if (kind != "fp8" && kind != "fxp") fail(2, "compress takes fp8 or fxp");
  const npu_ir::ModelCompressionOperator compression =
      kind == "fp8" ? npu_ir::ModelCompressionOperator(npu_ir::model_compression::Fp32ToFp8e4{})
                    : npu_ir::ModelCompressionOperator(npu_ir::model_compression::FpToFxp{});
  return finish(calculate_model_compression(map, std::span(&input, 1), TensorIndex{1}, compression), args[3]);
}

// "r=4,c=8": the axes of a tagged shape.
npu_ir_common::TaggedShape parse_tagged_axes(std::string_view text) {
  npu_ir_common::TaggedShape shape;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) fail(2, "an axis is tag=size");
    shape.inner.push_back({npu_ir_common::AxisTag::new_label(item.substr(0, equals)),
                           std::stoull(std::string(item.substr(equals + 1)))});
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return shape;
}

int run_vector_ops(int count, char** args) {
  const std::vector<std::byte> text = read_file(args[0]);
  npu_ir::VectorOps program;
  auto insts = npu_ir::VectorOps::parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!insts) fail(1, fmt::format("{}", insts.error()));
  program.insts = std::move(*insts);
  std::vector<TensorLike> inputs;
  for (int i = 2; i + 1 < count; i += 2) {
    TensorLike input(parse_tagged_axes(args[i + 1]), ElementKind::Float32);
    input.buffer = IrBuffer::from_bytes(read_file(args[i]));
    program.inputs.push_back(inputs.size());
    inputs.push_back(std::move(input));
  }
  std::vector<const TensorLike*> bound;
  for (const TensorLike& input : inputs) bound.push_back(&input);
  auto result = calculate_vector_ops(program, bound);
  if (!result) fail(1, fmt::format("{}", result.error()));
  auto words = result->view_unchecked<uint32_t>();
  if (!words) fail(1, fmt::format("{}", words.error()));
  std::vector<uint32_t> row_major(words->size());
  words->copy_to(row_major);
  write_file(args[1], std::as_bytes(std::span<const uint32_t>(row_major)));
  return 0;
}

int main(int argc, char** argv) {
  const std::string_view usage =
      "usage: kernel-probe gather <type> <index type> <axis> <stride> <data> <sizes> <indices> <sizes> <out>\n"
      "       kernel-probe scatter <type> <index type> <axis> <stride> <table> <sizes> <updates> <sizes> <indices> "
      "<sizes> <out>\n"
      "       kernel-probe cast <input type> <output type> <input> <output> [<first> <step>]\n"
      "       kernel-probe concat <type> <axis> <out sizes> <out> <input> <sizes> [<input> <sizes> ...]\n"
      "       kernel-probe slice <type> <data> <sizes> <offsets> <steps> <out sizes> <out>\n"
      "       kernel-probe reshape <type> <data> <sizes> <axis order> <out sizes> <out>\n"
      "       kernel-probe dma-gather <type> <table> <rows> <width> <byte offsets> <count> <out>\n"
      "       kernel-probe dma-scatter <type> <table> <rows> <width> <updates> <byte offsets> <count> <out>\n"
      "       kernel-probe region-transpose <type> <data> <rows> <columns> <out>\n"
      "       kernel-probe aten-gather <type> <index type> <dim> <data> <sizes> <indices> <sizes> <out>\n"
      "       kernel-probe bcq-linear <input> <sizes> <binary> <sizes> <weight> <sizes> <bias> <sizes> <out>\n"
      "       kernel-probe bcq-conv <input> <sizes> <binary> <sizes> <weight> <sizes> <bias> <sizes> <paddings> "
      "<strides> <dilations> <groups> <out>\n"
      "       kernel-probe compress <fp8|fxp> <input> <sizes> <out>\n"
      "       kernel-probe vector-ops <program> <out> <input> <axes> [<input> <axes> ...]";
  try {
    if (argc == 11 && std::string_view(argv[1]) == "gather") return run_gather(argv + 2);
    if (argc == 13 && std::string_view(argv[1]) == "scatter") return run_scatter(argv + 2);
    if ((argc == 6 || argc == 8) && std::string_view(argv[1]) == "cast") return run_cast(argc - 2, argv + 2);
    if (argc >= 6 && argc % 2 == 0 && std::string_view(argv[1]) == "concat") return run_concat(argc - 2, argv + 2);
    if (argc == 9 && std::string_view(argv[1]) == "slice") return run_slice(argv + 2);
    if (argc == 8 && std::string_view(argv[1]) == "reshape") return run_reshape(argv + 2);
    if (argc == 9 && std::string_view(argv[1]) == "dma-gather") return run_dma_gather(argv + 2);
    if (argc == 10 && std::string_view(argv[1]) == "dma-scatter") return run_dma_scatter(argv + 2);
    if (argc == 7 && std::string_view(argv[1]) == "region-transpose") return run_region_transpose(argv + 2);
    if (argc == 10 && std::string_view(argv[1]) == "aten-gather") return run_aten_gather(argv + 2);
    if (argc == 11 && std::string_view(argv[1]) == "bcq-linear") return run_bcq_linear(argv + 2);
    if (argc == 15 && std::string_view(argv[1]) == "bcq-conv") return run_bcq_conv(argv + 2);
    if (argc == 6 && std::string_view(argv[1]) == "compress") return run_compress(argv + 2);
    if (argc >= 4 && argc % 2 == 0 && std::string_view(argv[1]) == "vector-ops") {
      return run_vector_ops(argc - 2, argv + 2);
    }
  } catch (const base::Panic& panic) {
    fail(1, panic.message());
  } catch (const std::exception& bad_number) {
    fail(2, bad_number.what());
  }
  fail(2, std::string(usage));
}
