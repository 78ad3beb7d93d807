// Copies of 32-bit elements through multi-shape array views, beside memcpy of the same bytes in
// the same run: a dense part gathered densely, rows padded to a wider pitch gathered densely,
// and a transposition between two parts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "npu-ir-common/access/multi_shape_array_view.h"

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::MultiShapeArrayView;
using npu_ir_common::SignedStridedShape;
using npu_ir_common::StridedAxis;

SignedStridedShape rows(uint64_t count, int64_t pitch, uint64_t columns, int64_t column_stride) {
  const auto tag = [](const char* label) {
    return npu_ir_common::AxisTag::label_stride(npu_ir_common::AxisTagLabel::shared(label), 1);
  };
  return {{StridedAxis{tag("h"), count, pitch}, StridedAxis{tag("w"), columns, column_stride}}, 0};
}

MultiShapeArrayView view(std::vector<SignedStridedShape> parts) {
  return MultiShapeArrayView::from_parts(std::move(parts)).value().with_element_type(ElementKind::Float32);
}

IrBuffer values(uint64_t n) {
  std::vector<uint32_t> data(n);
  for (uint64_t i = 0; i < n; ++i) data[i] = static_cast<uint32_t>(i * 2654435761U);
  return IrBuffer::from_vec(std::move(data));
}

void set_bytes(benchmark::State& state, uint64_t elements) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * elements * sizeof(uint32_t)));
}

// range(0) rows of range(1) columns, range(2) elements of padding after each source row.
void BM_ViewCopy(benchmark::State& state) {
  const auto count = static_cast<uint64_t>(state.range(0));
  const auto columns = static_cast<uint64_t>(state.range(1));
  const auto pitch = columns + static_cast<uint64_t>(state.range(2));
  const MultiShapeArrayView copier = view({rows(count, static_cast<int64_t>(pitch), columns, 1)});
  const IrBuffer source = values(count * pitch);
  IrBuffer destination = values(count * columns);
  for (auto _ : state) {
    auto copied = copier.copy(destination, source);
    benchmark::DoNotOptimize(copied);
    benchmark::DoNotOptimize(destination.as_slice().data());
  }
  set_bytes(state, count * columns);
}

// A square of range(0) x range(0) elements, row-major into column-major.
void BM_ViewTranspose(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const auto side = static_cast<int64_t>(n);
  const MultiShapeArrayView copier = view({rows(n, side, n, 1), rows(n, 1, n, side)});
  const IrBuffer source = values(n * n);
  IrBuffer destination = values(n * n);
  for (auto _ : state) {
    auto copied = copier.copy_between_parts(source, destination);
    benchmark::DoNotOptimize(copied);
    benchmark::DoNotOptimize(destination.as_slice().data());
  }
  set_bytes(state, n * n);
}

// memcpy of the bytes the copies move.
void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0) * state.range(1));
  const std::vector<uint32_t> source(n, 7);
  std::vector<uint32_t> destination(n);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), n * sizeof(uint32_t));
    benchmark::DoNotOptimize(destination.data());
  }
  set_bytes(state, n);
}

BENCHMARK(BM_ViewCopy)->Args({1024, 1024, 0})->Args({1024, 1000, 24})->Args({64, 64, 0});
BENCHMARK(BM_ViewTranspose)->Arg(1024)->Arg(64);
BENCHMARK(BM_Memcpy)->Args({1024, 1024})->Args({1024, 1000})->Args({64, 64});

}  // namespace

BENCHMARK_MAIN();
