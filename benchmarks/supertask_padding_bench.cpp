// A host supertask's output laid out chip by chip: a 64 MiB output over 4 chips whose shape
// addresses 16 KiB more per chip, so each chip's share is copied to its slot and the rest
// zeroed (the output of calculate_supertask_graph for a graph that passes its input through),
// beside memcpy of the same 64 MiB into a fresh block of the same allocator and into a block
// written before. Figures: time per output and bytes per second. Goal: the lay-out within 1.2x
// of the memcpy into a fresh block. Under VELMORA_BENCH_QUICK=1 (`scripts/bench --quick`) the
// output is 1 MiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/executor/supertask_graph.h"
#include "npu-ir-common/buffer/buffer_memory.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace {

using npu_ir_common::IrBuffer;

constexpr uint32_t kChips = 4;
constexpr uint64_t kPaddingPerChip = 16 << 10;

uint64_t output_bytes() {
  const char* quick = std::getenv("VELMORA_BENCH_QUICK");
  return quick != nullptr && std::string_view(quick) == "1" ? uint64_t{1} << 20 : uint64_t{64} << 20;
}

IrBuffer filled(uint64_t bytes) {
  std::vector<uint8_t> data(bytes);
  for (uint64_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 2654435761U >> 24);
  return IrBuffer::from_vec(std::move(data));
}

void set_bytes(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_LayOutByChip(benchmark::State& state) {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = kChips;
  const npu_config::testing::ScopedConfigOverride chips(config);
  const uint64_t bytes = output_bytes();
  // The graph's one tensor is its input and output: RawInt8 elements, one byte each.
  npu_ir::LirGraph graph;
  graph.tensors.insert(npu_ir_common::TensorIndex{1},
                       npu_ir_common::TensorLike(npu_ir_common::UnlabeledShape{{bytes + kChips * kPaddingPerChip}},
                                                 npu_ir_common::ElementKind::RawInt8));
  graph.inputs = {npu_ir_common::TensorIndex{1}};
  graph.outputs = {npu_ir_common::TensorIndex{1}};
  const IrBuffer input = filled(bytes);
  for (auto _ : state) {
    auto outputs = npu_executor_common::edf::calculate_supertask_graph(graph, {input});
    if (!outputs) {
      state.SkipWithError(outputs.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(outputs.value()[0].buffer.as_slice().data());
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_LayOutByChip)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0) = 1: into a fresh block each time; 0: into one block written before.
void BM_Memcpy(benchmark::State& state) {
  const uint64_t bytes = output_bytes();
  const IrBuffer input = filled(bytes);
  const bool fresh = state.range(0) != 0;
  IrBuffer written = IrBuffer::allocate(bytes);
  for (auto _ : state) {
    IrBuffer target =
        fresh ? IrBuffer::on_memory(npu_ir_common::allocate_block(bytes, npu_ir_common::BlockContents::Uninitialised))
              : std::move(written);
    std::memcpy(target.as_mut_slice().data(), input.as_slice().data(), bytes);
    benchmark::DoNotOptimize(target.as_slice().data());
    if (!fresh) written = std::move(target);
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
