// A tensor-unit store path over 16 MiB of 8-bit data on the configured slices: the fetch
// sequencer's walk of every slice's rows, the Direct fetch network and the commit unit's scatter
// into the same layout, beside memcpy of the same 16 MiB in the same run; each stage also alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>
#include <span>
#include <vector>

#include "npu-config/global_config.h"
#include "npu-executor-common/tu_stages/commit_unit.h"
#include "npu-executor-common/tu_stages/fetch_network.h"
#include "npu-executor-common/tu_stages/fetch_sequencer.h"
#include "npu-ir-common/shape/placement/broadcast_kind.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/fetch_network_derivation.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedAxis;

constexpr uint64_t kBytes = uint64_t{16} << 20;
constexpr uint64_t kRow = 32;

TaggedAxis axis(const char* label, uint64_t size) { return TaggedAxis::with_label_stride(label, 1, size); }

// The slices p, each its share of the bytes as rows h of one 32-byte flit w.
BufferShape layout(bool partitioned) {
  const uint64_t slices = npu_config::global_config().num_slices_per_execution();
  BufferShape shape;
  if (partitioned) shape.partitioning_shape.inner = {axis("p", slices)};
  shape.in_slice_shape.inner = {axis("h", kBytes / slices / kRow)};
  shape.tail_shape.inner = {axis("w", kRow)};
  shape.tail_shape_alignment = kRow;
  return shape;
}

struct Path {
  npu_ir::FetchSequencer fetch;
  npu_ir::FetchNetwork network;
  npu_ir::CommitUnit commit;
  IrBuffer input;
};

const Path& path() {
  static const Path made = [] {
    Path p;
    const BufferShape shape = layout(true);
    const uint64_t rows = shape.in_slice_shape.inner[0].size;
    p.fetch.sequencer.element_type = ElementKind::RawInt8;
    p.fetch.sequencer.source_shape = shape;
    p.fetch.sequencer.projection = {{{npu_ir_common::AxisTag::new_label("h"), rows, static_cast<int64_t>(kRow)},
                                     {npu_ir_common::AxisTag::new_label("w"), kRow, 1}},
                                    0};
    p.fetch.sequencer.target_tail_shape_alignment = kRow;
    p.fetch.padding = npu_ir::fetch::padding::AllSlice{npu_ir::fetch::slice_padding::None{}};
    p.fetch.fetch_size_mode = npu_ir::fetch::fetch_size_mode::CustomFetchSize{1};
    p.network =
        npu_ir::make_fetch_network(shape, ElementKind::RawInt8, npu_ir_common::DirectBroadcast{}, 1, true, nullptr)
            .value();
    p.commit = npu_ir::CommitUnit::build(npu_ir_common::MultiShape::from_buffer_shape(layout(false), true).value(),
                                         shape, ElementKind::RawInt8, {})
                   .value();
    std::vector<uint8_t> bytes(kBytes);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    p.input = IrBuffer::from_vec(std::move(bytes));
    return p;
  }();
  return made;
}

IrBuffer fetched() {
  return npu_executor_common::calculate_fetch_sequencer(path().fetch, std::span<const IrBuffer>(&path().input, 1),
                                                        nullptr)
      .value()
      .buffer;
}

IrBuffer routed(const IrBuffer& stream) {
  return npu_executor_common::calculate_fetch_network(path().network, stream).value().buffer;
}

void committed(const IrBuffer& stream) {
  IrBuffer destination = IrBuffer::allocate(kBytes);
  npu_executor_common::calculate_commit_unit(path().commit, stream, destination).value();
  benchmark::DoNotOptimize(destination.as_slice().data());
}

void BM_FetchNetworkCommit(benchmark::State& state) {
  path();
  for (auto _ : state) committed(routed(fetched()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_FetchOnly(benchmark::State& state) {
  path();
  for (auto _ : state) benchmark::DoNotOptimize(fetched());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_NetworkOnly(benchmark::State& state) {
  const IrBuffer stream = fetched();
  for (auto _ : state) benchmark::DoNotOptimize(routed(stream));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_CommitOnly(benchmark::State& state) {
  const IrBuffer stream = routed(fetched());
  for (auto _ : state) committed(stream);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The baseline: a fresh destination and one copy of the bytes.
void BM_Memcpy(benchmark::State& state) {
  const IrBuffer& input = path().input;
  for (auto _ : state) {
    IrBuffer destination = IrBuffer::allocate(kBytes);
    std::memcpy(destination.as_mut_slice().data(), input.as_slice().data(), kBytes);
    benchmark::DoNotOptimize(destination.as_slice().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_FetchNetworkCommit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetworkOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommitOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
