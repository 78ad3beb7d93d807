// Vector-ops programs on the host: `%1 = %0 * f0.5`, `%2 = exp %1` over 4M f32 values, beside a
// plain loop that applies the same ALU steps (the flushed product, then the ALU's exponential)
// element by element; and a last-axis sum over [4096, 1024] (`+ p[1]`), beside a plain loop that
// folds each row in order with the ALU's flushed addition. The program runs on one thread, but
// for the sum, which spreads its rows over oneTBB's workers: it is timed both on one thread
// and on the workers. benchmarks/vector_ops_baseline.py runs np.exp(x * 0.5) and
// np.add.reduce(x, axis=1) on the same data.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <vector>

#include "npu-alu/float_functions.h"
#include "npu-alu/hw_float.h"
#include "npu-executor-common/tensor_kernel/vector_ops/program_calculate.h"
#include "npu-ir-common/shape/tagged_shape.h"

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorLike;

constexpr uint64_t kRows = 4096;
constexpr uint64_t kColumns = 1024;

// Element i, as the baseline computes it.
std::vector<float> floats(size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(static_cast<int64_t>((i * 7919) % 2001) - 1000) / 100.0F;
  return v;
}

TensorLike rows_by_columns() {
  TensorLike t(TaggedShape{{TaggedAxis{AxisTag::new_label("r"), kRows}, TaggedAxis{AxisTag::new_label("c"), kColumns}}},
               ElementKind::Float32);
  t.buffer = IrBuffer::from_vec(floats(kRows * kColumns));
  return t;
}

void run_program(benchmark::State& state, const char* text) {
  const TensorLike input = rows_by_columns();
  const npu_ir::VectorOps program{{0}, npu_ir::VectorOps::parse(text).value()};
  const std::vector<const TensorLike*> inputs = {&input};
  for (auto _ : state) {
    const TensorLike result = npu_executor_common::calculate_vector_ops(program, inputs).value();
    benchmark::DoNotOptimize(result.buffer.as_slice().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * kColumns * 4));
}

void run_program_on_one_thread(benchmark::State& state, const char* text) {
  tbb::task_arena one_thread(1);
  one_thread.execute([&] { run_program(state, text); });
}

void plain_mul_exp(benchmark::State& state) {
  using npu_alu::flush_f32;
  const std::vector<float> x = floats(kRows * kColumns);
  for (auto _ : state) {
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      const float half = flush_f32(flush_f32(x[i]) * 0.5F);
      out[i] = flush_f32(npu_alu::exp_f32_hw(half));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * kColumns * 4));
}

void plain_row_sums(benchmark::State& state) {
  using npu_alu::flush_f32;
  const std::vector<float> x = floats(kRows * kColumns);
  for (auto _ : state) {
    std::vector<float> out(kRows);
    for (size_t r = 0; r < kRows; ++r) {
      const float* row = x.data() + r * kColumns;
      float acc = row[0];
      for (size_t c = 1; c < kColumns; ++c) acc = flush_f32(flush_f32(acc) + flush_f32(row[c]));
      out[r] = acc;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * kColumns * 4));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("vector_ops_mul_exp/4096x1024",
                               [](benchmark::State& state) { run_program(state, "%1 = %0 * f0.5\n%2 = exp %1"); })
      ->UseRealTime();
  benchmark::RegisterBenchmark("plain_loop_mul_exp/4096x1024", plain_mul_exp)->UseRealTime();
  benchmark::RegisterBenchmark("vector_ops_row_sums/4096x1024",
                               [](benchmark::State& state) { run_program(state, "%1 = + p[1] %0"); })
      ->UseRealTime();
  benchmark::RegisterBenchmark("vector_ops_row_sums_1_thread/4096x1024",
                               [](benchmark::State& state) { run_program_on_one_thread(state, "%1 = + p[1] %0"); })
      ->UseRealTime();
  benchmark::RegisterBenchmark("plain_loop_row_sums/4096x1024", plain_row_sums)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
