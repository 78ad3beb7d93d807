// A tensor-unit execution's whole road for 16 MiB of f32: the fetch sequencer's read of two
// slices of rows, a Direct fetch network and the commit unit into a slot of the same layout,
// and the fetch sequencer alone, beside memcpy of the same 16 MiB into a fresh buffer in the
// same run (every stage, like the copy, writes a fresh buffer). Figures are bytes of input per
// second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/command/tu_exec.h"
#include "npu-executor-common/tu_stages/fetch_sequencer.h"
#include "npu-ir-common/shape/placement/broadcast_kind.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/tu_commands/fetch_network_derivation.h"

namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedShape;

constexpr uint64_t kRows = 16384;  // a slice: 16384 rows of 64 f32, 4 MiB
constexpr uint64_t kWidth = 64;
constexpr uint64_t kSlices = 4;
// 4 slices * 16384 rows * 64 elements * 4 bytes per f32 = 16,777,216 bytes, the 16 MiB that every
// row of this benchmark moves per iteration.
constexpr uint64_t kBytes = kSlices * kRows * kWidth * 4;

// Starts from a copy of the global configuration and changes only the counts. num_slices has to
// agree with the "p" axis in rows(), so both take kSlices.
npu_config::Config four_slices() {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = 1;
  config.num_clusters = 1;
  config.num_slices = kSlices;
  return config;
}

// The one layout of the road: the sequencer's source, the network's input and the commit target
// all use it. The 64 elements of "w" are already a multiple of the alignment 8, so the rows need
// no padding and kBytes covers the whole buffer.
BufferShape rows() {
  const auto label = [](const char* text) { return npu_ir_common::AxisTag::new_label(text); };
  return BufferShape{{},
                     {},
                     TaggedShape{{{label("p"), kSlices}}},
                     TaggedShape{{{label("h"), kRows}}},
                     TaggedShape{{{label("w"), kWidth}}},
                     8};
}

// Derives the stages in the order of the data: the commit unit is built from the network's
// output_shape, so the network must be in place first. Callers install four_slices() before
// calling this.
npu_ir::CommandTuExec fetch_network_commit() {
  npu_ir::FetchSequencer sequencer;
  sequencer.sequencer.element_type = ElementKind::Float32;
  sequencer.sequencer.source_shape = rows();
  // Strides count elements, not bytes: a step along "h" skips a whole row of 64 and a step along
  // "w" skips one. Row 2, element 5 is read from 0 + 2 * 64 + 5 = 133.
  sequencer.sequencer.projection = {{{npu_ir_common::AxisTag::new_label("h"), kRows, static_cast<int64_t>(kWidth)},
                                     {npu_ir_common::AxisTag::new_label("w"), kWidth, 1}},
                                    0};
  sequencer.sequencer.target_tail_shape_alignment = 8;
  sequencer.padding = npu_ir::fetch::padding::AllSlice{npu_ir::fetch::slice_padding::None{}};
  npu_ir::CommandTuExec command;
  command.fetch_unit.fetch_sequencer = npu_ir::fetch_sequencer_common::Base{sequencer};
  command.fetch_unit.fetch_network =
      npu_ir::make_fetch_network(rows(), ElementKind::Float32, npu_ir_common::DirectBroadcast{}, 1, true, nullptr)
          .value();
  command.commit_to = npu_ir::commit_to::Sram{
      npu_ir::CommitUnit::build(command.fetch_unit.fetch_network.output_shape, rows(), ElementKind::Float32, {})
          .value()};
  command.num_exec = 1;
  return command;
}

// Keeps the low byte of k * 7, so k = 37 gives 259 - 256 = 3. As 7 is odd, each run of 256 bytes
// holds every byte value once.
std::vector<uint8_t> ramp() {
  std::vector<uint8_t> bytes(kBytes);
  for (uint64_t k = 0; k < kBytes; ++k) bytes[k] = static_cast<uint8_t>(k * 7);
  return bytes;
}

void BM_FetchNetworkCommit(benchmark::State& state) {
  const npu_config::testing::ScopedConfigOverride configured(four_slices());
  const npu_ir::CommandTuExec command = fetch_network_commit();
  const npu_ir_common::TensorLikeMap tensors;
  const npu_executor_common::TuExecOperands operands{tensors, {}, {}, std::nullopt, std::nullopt, nullptr, nullptr};
  const std::vector<IrBuffer> inputs = {IrBuffer::from_vec(ramp())};
  for (auto _ : state) {
    // Allocated inside the timed loop on purpose: the memcpy row pays for its allocation too, and
    // moving either one out would make the two figures incomparable.
    std::vector<IrBuffer> outputs = {IrBuffer::allocate(kBytes)};
    const auto done = npu_executor_common::calculate_tu_exec_once(operands, inputs, outputs, command);
    if (!done) state.SkipWithError(done.error().message().c_str());
    benchmark::DoNotOptimize(outputs[0].as_slice().data());
  }
  // The input counts once per iteration, however many stages handle it, so the figure compares
  // directly with memcpy's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The fetch sequencer alone: its read into a fresh stream.
void BM_FetchSequencer(benchmark::State& state) {
  const npu_config::testing::ScopedConfigOverride configured(four_slices());
  // The whole command is built, though only its fetch sequencer runs, so this row times the same
  // sequencer as the full road.
  const npu_ir::CommandTuExec command = fetch_network_commit();
  const std::vector<IrBuffer> inputs = {IrBuffer::from_vec(ramp())};
  for (auto _ : state) {
    const auto fetched =
        npu_executor_common::calculate_fetch_sequencer_common(command.fetch_unit.fetch_sequencer, inputs, nullptr);
    if (!fetched) state.SkipWithError(fetched.error().message().c_str());
    benchmark::DoNotOptimize(fetched->buffer.as_slice().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// Needs no configuration override, since no stage runs here. The source is filled before timing
// starts.
void BM_MemcpyOfTheBytes(benchmark::State& state) {
  const std::vector<uint8_t> input = ramp();
  for (auto _ : state) {
    IrBuffer output = IrBuffer::allocate(kBytes);
    std::memcpy(output.as_mut_slice().data(), input.data(), kBytes);
    benchmark::DoNotOptimize(output.as_slice().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

}  // namespace

// Rates use wall-clock time. The default, the main thread's CPU time, would leave out work done on
// other threads.
BENCHMARK(BM_FetchNetworkCommit)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchSequencer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOfTheBytes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
