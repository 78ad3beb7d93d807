// Size-and-stride records of shapes, the query behind every typed view of a tensor: a rank-4
// buffer shape through the shape enumeration, beside the same buffer shape's own conversion
// and a rank-4 unlabeled shape (contiguous strides) in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "npu-ir-common/shape/shape.h"

namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::Shape;
using npu_ir_common::TaggedAxis;
using npu_ir_common::UnlabeledShape;

TaggedAxis axis(const char* label, uint64_t size) { return {npu_ir_common::AxisTag::new_label(label), size}; }

// Chip [c=2], partitioning [p=4], in-slice [h=8], tail [w=16] aligned to 32.
BufferShape rank4_buffer() {
  BufferShape shape;
  shape.chip_shape.inner = {axis("c", 2)};
  shape.partitioning_shape.inner = {axis("p", 4)};
  shape.in_slice_shape.inner = {axis("h", 8)};
  shape.tail_shape.inner = {axis("w", 16)};
  shape.tail_shape_alignment = 32;
  return shape;
}

void BM_ShapeWithStrideOfBufferShape(benchmark::State& state) {
  const Shape shape = rank4_buffer();
  for (auto _ : state) {
    auto form = shape.to_shape_with_stride();
    benchmark::DoNotOptimize(form);
  }
}
BENCHMARK(BM_ShapeWithStrideOfBufferShape);

// Baseline: the buffer shape's own conversion, without the enumeration's dispatch.
void BM_ShapeWithStrideOfBufferRecord(benchmark::State& state) {
  const BufferShape shape = rank4_buffer();
  for (auto _ : state) {
    auto form = shape.to_shape_with_stride();
    benchmark::DoNotOptimize(form);
  }
}
BENCHMARK(BM_ShapeWithStrideOfBufferRecord);

// Baseline: a dense rank-4 shape of the same sizes.
void BM_ShapeWithStrideOfUnlabeledShape(benchmark::State& state) {
  const Shape shape = UnlabeledShape{{2, 4, 8, 16}};
  for (auto _ : state) {
    auto form = shape.to_shape_with_stride();
    benchmark::DoNotOptimize(form);
  }
}
BENCHMARK(BM_ShapeWithStrideOfUnlabeledShape);

}  // namespace

BENCHMARK_MAIN();
