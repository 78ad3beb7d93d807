// Binary element-wise kernels through the route table: f32, bf16 and raw i8 Add, quantized u8
// Add and Mul, at 1e3, 1e5 and 1.6e7 elements, with operands that are contiguous, broadcast (a
// row against a matrix) or transposed, into an output allocated before the loop, on one thread
// and on every core; beside memcpy of the same bytes. Bytes per second count every operand
// and output element once. benchmarks/elementwise_baseline.py runs numpy and torch on the same
// data and prints GB/s side by side.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/nd_array.h"
#include "npu-executor-common/elementwise/binary_kernels.h"

namespace {

using npu_executor_common::BinaryOp;
using npu_executor_common::ElementView;
using npu_executor_common::ElementViewMut;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;

// The data every benchmark and its Python baseline use: element i of a row-major buffer.
float f32_value(size_t i) { return static_cast<float>(static_cast<int64_t>((i * 7919) % 2001) - 1000) / 256.0F; }
uint8_t byte_value(size_t i) { return static_cast<uint8_t>((i * 7919) % 251); }

struct Kernel {
  const char* name;
  BinaryOp op;
  ElementType lhs;
  ElementType rhs;
  ElementType output;
};

ElementType uint8_type(double min, double max) { return ElementType(ElementKind::Uint8, {{{min, max}}, {}}); }

const Kernel kKernels[] = {
    {"f32_add", BinaryOp::Add, ElementKind::Float32, ElementKind::Float32, ElementKind::Float32},
    {"bf16_add", BinaryOp::Add, ElementKind::Bfloat16, ElementKind::Bfloat16, ElementKind::Bfloat16},
    {"i8_add", BinaryOp::Add, ElementKind::RawInt8, ElementKind::RawInt8, ElementKind::RawInt8},
    {"quantized_add", BinaryOp::Add, uint8_type(-1.0, 2.0), uint8_type(-0.5, 3.5), uint8_type(-2.0, 4.0)},
    {"quantized_mul", BinaryOp::Mul, uint8_type(-1.0, 2.0), uint8_type(-0.5, 3.5), uint8_type(-2.0, 4.0)},
};

enum class Layout { Contiguous, Broadcast, Transposed };
const char* layout_name(Layout layout) {
  return layout == Layout::Contiguous ? "contiguous" : layout == Layout::Broadcast ? "broadcast" : "transposed";
}

// rows x columns = elements: [25, 40], [250, 400], [4000, 4000].
std::pair<size_t, size_t> matrix_of(size_t elements) {
  return elements == 1000 ? std::pair{25, 40} : elements == 100000 ? std::pair{250, 400} : std::pair{4000, 4000};
}

size_t scalar_size(const ElementType& type) { return npu_executor_common::host_scalar_size(type.kind()); }

// A buffer of `count` elements of `type` holding the benchmark data.
base::NdArray<uint8_t> filled(const ElementType& type, size_t count) {
  const size_t size = scalar_size(type);
  base::NdArray<uint8_t> bytes = base::NdArray<uint8_t>::for_overwrite({count * size}).value();
  for (size_t i = 0; i < count; ++i) {
    const float value = f32_value(i);
    uint32_t word = byte_value(i);
    if (type.kind() == ElementKind::Float32) std::memcpy(&word, &value, 4);
    if (type.kind() == ElementKind::Bfloat16) word = std::bit_cast<uint32_t>(value) >> 16;
    std::memcpy(bytes.elements().data() + i * size, &word, size);
  }
  return bytes;
}

template <class Body>
void on_threads(benchmark::State& state, int threads, Body body) {
  tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : threads);
  arena.execute([&] {
    for (auto _ : state) body();
  });
}

void run_kernel(benchmark::State& state, const Kernel& kernel, size_t elements, Layout layout, int threads) {
  const auto [rows, columns] = matrix_of(elements);
  const size_t rhs_count = layout == Layout::Broadcast ? columns : elements;
  base::NdArray<uint8_t> lhs = filled(kernel.lhs, elements);
  base::NdArray<uint8_t> rhs = filled(kernel.rhs, rhs_count);
  base::NdArray<uint8_t> out = base::NdArray<uint8_t>::filled({elements * scalar_size(kernel.output)}).value();
  base::NdLayout lhs_layout = base::row_major_layout({rows, columns});
  if (layout == Layout::Transposed)
    lhs_layout = base::permute_axes(base::row_major_layout({columns, rows}), {1, 0}).value();
  const auto lhs_view = ElementView::over_bytes(kernel.lhs, std::as_bytes(lhs.elements()), lhs_layout).value();
  const auto rhs_view = ElementView::over_bytes(kernel.rhs, std::as_bytes(rhs.elements()),
                                                layout == Layout::Broadcast ? base::row_major_layout({columns})
                                                                            : base::row_major_layout({rows, columns}))
                            .value();
  const auto out_view = ElementViewMut::over_bytes(kernel.output, std::as_writable_bytes(out.elements()),
                                                   base::row_major_layout({rows, columns}))
                            .value();
  on_threads(state, threads, [&] {
    npu_executor_common::compute_binary(kernel.op, out_view, lhs_view, rhs_view).value();
    benchmark::DoNotOptimize(out.elements().data());
    benchmark::ClobberMemory();
  });
  const size_t bytes = elements * (scalar_size(kernel.lhs) + scalar_size(kernel.rhs) + scalar_size(kernel.output));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// A copy of `elements` f32: read once and written once.
void run_memcpy(benchmark::State& state, size_t elements) {
  const base::NdArray<uint8_t> from = filled(ElementKind::Float32, elements);
  base::NdArray<uint8_t> to = base::NdArray<uint8_t>::filled({elements * 4}).value();
  for (auto _ : state) {
    std::memcpy(to.elements().data(), from.elements().data(), elements * 4);
    benchmark::DoNotOptimize(to.elements().data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * elements * 8));
}

void register_all() {
  for (const size_t elements : {size_t{1000}, size_t{100000}, size_t{16000000}}) {
    benchmark::RegisterBenchmark(("memcpy_f32/" + std::to_string(elements)).c_str(), [=](benchmark::State& state) {
      run_memcpy(state, elements);
    })->UseRealTime();
    for (const Kernel& kernel : kKernels) {
      for (const Layout layout : {Layout::Contiguous, Layout::Broadcast, Layout::Transposed}) {
        for (const int threads : {1, 0}) {
          const std::string name = std::string(kernel.name) + "/" + layout_name(layout) + "/" +
                                   std::to_string(elements) + (threads == 1 ? "/threads:1" : "/threads:all");
          benchmark::RegisterBenchmark(name.c_str(), [=, &kernel](benchmark::State& state) {
            run_kernel(state, kernel, elements, layout, threads);
          })->UseRealTime();
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
