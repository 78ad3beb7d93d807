// The host references of the tensor unit's contraction and of the attention kernel:
// - LowLevelTuContraction RawInt8 [256 x 256] . [256 x 256] -> RawInt32, on 1 and 8 threads;
// - the same product in Bfloat16 -> Float32 through the MAC tree, on 1 thread: m = 256 on the
//   processing elements, n = 32 x 8 (8 lanes) and k = 64 x 4 (the tree takes 8 lanes x 4);
// - AttentionKernel over query, key and value [h = 8, s = 128, d = 64] in Float32 with an all-ones
//   mask and scale 8, on 1 and 8 threads.
// benchmarks/tensor_unit_baseline.py runs numpy's int32 matmul, torch.matmul in bf16 (1 thread)
// and torch's scaled_dot_product_attention in f32 on the same data beside these rows. Element i of
// each array is ((i * 7919) mod 2001 - 1000) / 256 (the integer rows: (i * 7919) mod 251 - 125).
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <vector>

#include "npu-executor-common/attention/attention_kernel.h"
#include "npu-executor-common/tu_contraction/tu_contraction.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/shape/placement/projection_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator.h"

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
namespace kernel = npu_ir::tensor_kernel;
using Axes = std::vector<std::pair<const char*, uint64_t>>;

// The cast to int64_t comes before the subtraction because size_t would wrap for remainders under
// 1000. Results span -3.90625 to 3.90625: i = 0 gives -1000 / 256 = -3.90625, and i = 1 gives
// (1916 - 1000) / 256 = 3.578125.
float value_at(size_t i) { return static_cast<float>(static_cast<int64_t>((i * 7919) % 2001) - 1000) / 256.0F; }

// T is the storage type of one element and has to agree with kind by hand: uint16_t holds Bfloat16
// bit patterns and uint8_t holds Bool. count must equal the element count of shape, since nothing
// here compares them.
template <class T, class Make>
TensorLike filled(npu_ir_common::Shape shape, ElementKind kind, size_t count, Make make) {
  std::vector<T> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = make(i);
  TensorLike tensor(std::move(shape), kind);
  tensor.buffer = IrBuffer::from_vec(std::move(values));
  return tensor;
}

// Dense row-major layout, axes given outermost first. The walk runs from the last axis so that
// each stride is the product of the sizes inside it, and inserting at the front restores the given
// order. For {ko 64, ki 4, no 32, ni 8} the strides come out as 1024, 256, 8 and 1.
npu_ir_common::Shape projection(Axes axes) {
  npu_ir_common::ProjectionShape shape;
  int64_t stride = 1;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    shape.in_slice_shape.axes.insert(shape.in_slice_shape.axes.begin(),
                                     {AxisTag::new_label(it->first), it->second, stride});
    stride *= static_cast<int64_t>(it->second);
  }
  shape.tail_shape_alignment = 1;
  return shape;
}

// The tile flags mark an axis the operand lacks and is repeated along: m is absent from the
// filter, so it sets filter_tile, and n is absent from the input, so it sets input_tile. An axis
// present in both and summed away sets contraction instead.
npu_ir::ContractionAxis tile(const char* tag, uint64_t size, bool input_tile, bool filter_tile, bool contraction) {
  return {AxisTag::new_label(tag), size, input_tile, filter_tile, contraction, false};
}

template <class Body>
void on_threads(benchmark::State& state, Body body) {
  // range(0) caps the arena's concurrency, the calling thread included. The arena is built and
  // entered once, outside the timed loop, so its set-up stays out of the figure.
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  arena.execute([&] {
    for (auto _ : state) body();
  });
}

// Input 0, filter 1, output 2: a 256 x 256 x 256 product.
void time_contraction(benchmark::State& state, npu_ir::TuContractionAxes inner,
                      const npu_ir_common::TensorLikeMap& map) {
  npu_ir::op::LowLevelTuContraction p;
  p.input = TensorIndex{0};
  p.filter = TensorIndex{1};
  p.output = TensorIndex{2};
  p.inner = std::move(inner);
  on_threads(state, [&] {
    auto out = npu_executor_common::calculate_low_level_tu_contraction(p, map);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  });
  // Items are multiply-accumulates, 16,777,216 per call. The constant also holds for the split
  // axes of the bf16 case, 256 * (32 * 8) * (64 * 4), and must change with the sizes in either
  // caller.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256 * 256 * 256);
}

void BM_TuContractionInt8(benchmark::State& state) {
  npu_ir::TuContractionAxes inner;
  inner.dpe_element_type = ElementKind::RawInt8;
  inner.trf_element_type = ElementKind::RawInt8;
  inner.pe.axes = {tile("m", 256, false, true, false)};
  inner.lat.axes = {tile("n", 256, true, false, false), tile("k", 256, false, false, true)};
  // Codes lie in -125 to 125, so a sum over k is at most 256 * 125 * 125 = 4,000,000 in magnitude,
  // well inside RawInt32.
  const auto code = [](size_t i) { return static_cast<int8_t>(static_cast<int64_t>((i * 7919) % 251) - 125); };
  npu_ir_common::TensorLikeMap map;
  map.insert(TensorIndex{0}, filled<int8_t>(projection({{"m", 256}, {"k", 256}}), ElementKind::RawInt8, 65536, code));
  map.insert(TensorIndex{1}, filled<int8_t>(projection({{"k", 256}, {"n", 256}}), ElementKind::RawInt8, 65536, code));
  // The output entry carries only shape and element kind; no data is set for it here.
  map.insert(TensorIndex{2}, TensorLike(projection({{"m", 256}, {"n", 256}}), ElementKind::RawInt32));
  time_contraction(state, std::move(inner), map);
}
// Wall time is needed because the default CPU time covers the main thread alone and would miss the
// work of the other arena threads.
BENCHMARK(BM_TuContractionInt8)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TuContractionBf16(benchmark::State& state) {
  npu_ir::TuContractionAxes inner;
  inner.dpe_element_type = ElementKind::Bfloat16;
  inner.trf_element_type = ElementKind::Bfloat16;
  // The labels split n into no * ni and k into ko * ki. The same labels and sizes recur in the
  // projections below, and the two sets have to stay in step.
  inner.pe.axes = {tile("m", 256, false, true, false), tile("no", 32, true, false, false)};
  inner.outer_acc.axes = {tile("ko", 64, false, false, true)};
  inner.lat.axes = {tile("ni", 8, true, false, false), tile("ki", 4, false, false, true)};
  // Bfloat16 keeps 8 significant bits, so some values are not exact: i = 2 gives 831 / 256, which
  // falls between the neighbours 828 / 256 and 832 / 256.
  const auto code = [](size_t i) { return npu_ir_common::f32_to_bf16_saturating(value_at(i)).bits; };
  npu_ir_common::TensorLikeMap map;
  map.insert(TensorIndex{0},
             filled<uint16_t>(projection({{"m", 256}, {"ko", 64}, {"ki", 4}}), ElementKind::Bfloat16, 65536, code));
  map.insert(TensorIndex{1}, filled<uint16_t>(projection({{"ko", 64}, {"ki", 4}, {"no", 32}, {"ni", 8}}),
                                              ElementKind::Bfloat16, 65536, code));
  map.insert(TensorIndex{2}, TensorLike(projection({{"m", 256}, {"no", 32}, {"ni", 8}}), ElementKind::Float32));
  time_contraction(state, std::move(inner), map);
}
BENCHMARK(BM_TuContractionBf16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

TaggedAxis axis(const char* tag, uint64_t size) { return {AxisTag::new_label(tag), size}; }

// lhs . rhs over `all` (each tiled along the axes it lacks), summed over `reduced`, written Float32.
kernel::TensorKernel product(std::vector<TaggedAxis> lhs, ElementKind lhs_type, std::vector<TaggedAxis> lhs_tiles,
                             std::vector<TaggedAxis> rhs, std::vector<TaggedAxis> rhs_tiles,
                             std::vector<TaggedAxis> all, const char* reduced, std::vector<TaggedAxis> out) {
  kernel::TensorKernel k;
  k.reads.resize(2);
  k.reads[0].input = {npu_ir_common::TaggedShape{std::move(lhs)}, lhs_type};
  k.reads[1].input = {npu_ir_common::TaggedShape{std::move(rhs)}, ElementKind::Float32};
  // Each side's own axes plus its tiles must cover `all`: a query of {h, q, d} tiled along k,
  // against a key of {h, k, d} tiled along q, gives {h, q, k, d}.
  for (const TaggedAxis& a : lhs_tiles) k.reads[0].tiles.push_back({a.tag, a.size});
  for (const TaggedAxis& a : rhs_tiles) k.reads[1].tiles.push_back({a.tag, a.size});
  kernel::EinOps ein_ops;
  ein_ops.reduce.input = {npu_ir_common::TaggedShape{std::move(all)}, ElementKind::Float32};
  ein_ops.reduce.axes = {AxisTag::new_label(reduced)};
  k.ein_ops = ein_ops;
  // Both halves of the write are the same shape and type, so it asks for no transpose or
  // conversion. `out` is used twice and therefore copied, not moved.
  k.write = {{npu_ir_common::TaggedShape{out}, ElementKind::Float32},
             {npu_ir_common::TaggedShape{out}, ElementKind::Float32}};
  return k;
}

void BM_AttentionKernelF32(benchmark::State& state) {
  constexpr uint64_t kH = 8, kS = 128, kD = 64;
  const TaggedAxis h = axis("h", kH), q = axis("q", kS), k = axis("k", kS), d = axis("d", kD);
  // The first product sums over d to give [h, q, k] scores; the second takes that shape as its
  // left side, read as Bfloat16, and sums over k against the value to give [h, q, d]. The scale is
  // the square root of kD and does not follow it if kD changes.
  const npu_ir::op::AttentionKernel p{
      .query = TensorIndex{0},
      .key = TensorIndex{1},
      .mask = TensorIndex{2},
      .value = TensorIndex{3},
      .output = TensorIndex{4},
      .qk_einsum = product({h, q, d}, ElementKind::Float32, {k}, {h, k, d}, {q}, {h, q, k, d}, "d", {h, q, k}),
      .mask_by_where = true,
      .mask_tagged_shape = npu_ir_common::TaggedShape{{h, q, k}},
      .key_sequence_label = npu_ir_common::AxisTagLabel::owned("k"),
      .scale = 8.0F,
      .qkv_einsum = product({h, q, k}, ElementKind::Bfloat16, {d}, {h, k, d}, {q}, {h, q, d, k}, "k", {h, q, d}),
  };
  const auto dims = [](std::vector<uint64_t> sizes) { return npu_ir_common::UnlabeledShape{std::move(sizes)}; };
  npu_ir_common::TensorLikeMap map;
  // Query, key and value hold identical data. Index 2 is left out because the mask has its own
  // type and size.
  for (const uint64_t index : {0, 1, 3}) {
    map.insert(TensorIndex{index}, filled<float>(dims({kH, kS, kD}), ElementKind::Float32, kH * kS * kD, value_at));
  }
  // The mask is stored flat, 8 * 128 * 128 = 131,072 elements; mask_tagged_shape supplies its h,
  // q, k axes.
  map.insert(TensorIndex{2},
             filled<uint8_t>(dims({kH * kS * kS}), ElementKind::Bool, kH * kS * kS, [](size_t) { return uint8_t{1}; }));
  map.insert(TensorIndex{4}, TensorLike(dims({kH, kS, kD}), ElementKind::Float32));
  on_threads(state, [&] {
    auto out = npu_executor_common::calculate_attention_kernel(p, map);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_AttentionKernelF32)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
