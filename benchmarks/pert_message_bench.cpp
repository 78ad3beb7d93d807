// Encoding and decoding a large message for the runtime on the card (a merged command batch
// of 16384 statements, ~0.7 MB), beside a plain copy of its bytes into a new vector: the
// encoder writes every field once into one buffer sized in advance, so it should stay within
// a small factor of the copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "pert-ipc/decode.h"
#include "pert-ipc/program.h"

namespace {

using pert_ipc::PertInst;
using pert_ipc::PertStmt;

pert_ipc::Program make_program() {
  std::vector<PertStmt> steps;
  for (uint32_t i = 0; i < 4096; ++i) {
    steps.push_back(PertInst::with_len_0(0x1000 * i, i, 4096));
    steps.push_back(PertInst::with_len_2(4096 * i, 0, 0, 0, pert_ipc::PertValue::slice({i, i + 1, i + 2}).value()));
    steps.push_back(
        PertStmt::par({PertInst::with_len_6({0, 0, 3}, 0x4000000001 + i), PertInst::with_len_3(i)}).value());
    pert_ipc::inst::CopyLocal copy{pert_ipc::dma_kind::DramSram{i, i, i}, pert_ipc::PertDmaSequencer{},
                                   pert_ipc::PertDmaSequencer{}, i};
    steps.push_back(PertStmt::inst(std::move(copy)));
  }
  return {{}, PertStmt::seq(std::move(steps)).value()};
}

const pert_ipc::Program& program() {
  static const pert_ipc::Program kProgram = make_program();
  return kProgram;
}

void BM_Encode(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> message = program().to_bytes();
    bytes = message.size();
    benchmark::DoNotOptimize(message.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);

void BM_Decode(benchmark::State& state) {
  const std::vector<uint8_t> message = program().to_bytes();
  for (auto _ : state) {
    auto decoded = pert_ipc::decode_program(message);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);

// Baseline: a new vector of the message's size filled by memcpy.
void BM_CopyBaseline(benchmark::State& state) {
  const std::vector<uint8_t> message = program().to_bytes();
  for (auto _ : state) {
    std::vector<uint8_t> copy(message.size());
    std::memcpy(copy.data(), message.data(), message.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
