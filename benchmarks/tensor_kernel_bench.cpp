// Tensor kernels on the host: the read of an Int8 [4096, 1024] input of zero point -3 with a
// sliding window of 3 over h and every second w (the result is the converted values under a
// strided description), and the write of an f32 [4096, 1024] value (a, b) as bf16 (b, a), a
// fresh output each call; on one thread and on every core.
// benchmarks/tensor_kernel_baseline.py runs numpy's (x.astype(np.int32) - z) under
// sliding_window_view and torch's .to(torch.bfloat16) of the permuted tensor on the same data.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "npu-executor-common/tensor_kernel/read_input.h"
#include "npu-executor-common/tensor_kernel/write_output.h"
#include "npu-ir-common/shape/tagged_shape.h"

namespace {

namespace kernel = npu_ir::tensor_kernel;
using npu_ir_common::AxisTag;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorLike;

constexpr uint64_t kRows = 4096;
constexpr uint64_t kColumns = 1024;

// Element i, as the baselines compute it.
std::vector<int8_t> bytes(size_t count) {
  std::vector<int8_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<int8_t>(static_cast<int64_t>((i * 7919) % 256) - 128);
  return v;
}
std::vector<float> floats(size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(static_cast<int64_t>((i * 7919) % 2001) - 1000) / 7.0F;
  return v;
}

TaggedShape rows_by_columns(const char* rows, const char* columns) {
  return TaggedShape{{TaggedAxis{AxisTag::new_label(rows), kRows}, TaggedAxis{AxisTag::new_label(columns), kColumns}}};
}

template <class Body>
void on_threads(benchmark::State& state, int threads, Body body) {
  tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : threads);
  arena.execute([&] {
    for (auto _ : state) body();
  });
}

void read_zero_point_slide_stride(benchmark::State& state, int threads) {
  // (-125, 130) over 255 levels: scale 1, zero point -3.
  const ElementType int8(ElementKind::Int8, npu_ir_common::QuantizationInfo{{{-125.0, 130.0}}, {}});
  TensorLike input(npu_ir_common::UnlabeledShape{{kRows, kColumns}}, int8);
  input.buffer = IrBuffer::from_vec(bytes(kRows * kColumns));
  kernel::Read read;
  read.input = {rows_by_columns("h", "w"), int8};
  read.slides.push_back({AxisTag::new_label("h"), 3});
  read.strides.push_back({AxisTag::new_label("w"), 2});
  on_threads(state, threads, [&] {
    const TensorLike result = npu_executor_common::read_input(read, input, std::nullopt).value();
    benchmark::DoNotOptimize(result.buffer.as_slice().data());
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * kColumns * 5));
}

void write_transposed_bf16(benchmark::State& state, int threads) {
  TensorLike value(rows_by_columns("a", "b"), ElementKind::Float32);
  value.buffer = IrBuffer::from_vec(floats(kRows * kColumns));
  const TaggedShape transposed{
      {TaggedAxis{AxisTag::new_label("b"), kColumns}, TaggedAxis{AxisTag::new_label("a"), kRows}}};
  const kernel::Write write{{rows_by_columns("a", "b"), ElementKind::Float32}, {transposed, ElementKind::Bfloat16}};
  on_threads(state, threads, [&] {
    const TensorLike result = npu_executor_common::write_output(write, value).value();
    benchmark::DoNotOptimize(result.buffer.as_slice().data());
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * kColumns * 6));
}

}  // namespace

int main(int argc, char** argv) {
  for (const int threads : {1, 0}) {
    const std::string suffix = threads == 1 ? "/threads:1" : "/threads:all";
    benchmark::RegisterBenchmark(("read_int8_zero_point_slide_stride/4096x1024" + suffix).c_str(),
                                 [=](benchmark::State& state) { read_zero_point_slide_stride(state, threads); })
        ->UseRealTime();
    benchmark::RegisterBenchmark(("write_f32_transposed_bf16/4096x1024" + suffix).c_str(),
                                 [=](benchmark::State& state) { write_transposed_bf16(state, threads); })
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
