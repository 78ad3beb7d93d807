// The commit unit's f32 to bf16 narrowing over 64 MiB of input beside memcpy of the same 64 MiB,
// and the valid-count generator's validity mask beside memset of as many bytes; the mask's row is
// in slots per second. benchmarks/commit_unit_baseline.py times torch's .to(torch.bfloat16) on
// the same values and prints the rows side by side.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "npu-ir/tu_commands/commit_conversion.h"
#include "npu-ir/tu_commands/valid_count_generator.h"

namespace {

using npu_ir_common::TaggedAxis;

constexpr size_t kInputBytes = size_t{64} << 20;

const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> bytes = [] {
    std::mt19937 generator(7);
    std::normal_distribution<float> normal(0.0f, 100.0f);
    std::vector<float> values(kInputBytes / 4);
    for (float& value : values) value = normal(generator);
    std::vector<uint8_t> out(kInputBytes);
    std::memcpy(out.data(), values.data(), kInputBytes);
    return out;
  }();
  return bytes;
}

void BM_ConvertCommitData(benchmark::State& state) {
  const std::vector<uint8_t>& values = input();
  std::vector<uint8_t> output(kInputBytes / 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(npu_ir::convert_commit_data(npu_ir::CommitConversion::CommitF32ToBf16, values, output));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputBytes));
}

void BM_MemcpyCommitData(benchmark::State& state) {
  const std::vector<uint8_t>& values = input();
  std::vector<uint8_t> output(kInputBytes);
  for (auto _ : state) {
    std::memcpy(output.data(), values.data(), kInputBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputBytes));
}

// 2048 rows of a padded in-slice axis (2000 valid) over a tail of 1021 of 1024 slots: 2M slots.
const npu_ir::ValidCountGenerator& generator() {
  static const npu_ir::ValidCountGenerator made = [] {
    npu_ir_common::BufferShape shape;
    shape.in_slice_shape.inner = {TaggedAxis::with_label_stride("h", 1, 2048)};
    shape.tail_shape.inner = {TaggedAxis::with_label_stride("w", 1, 1021)};
    shape.tail_shape_alignment = 8;
    return npu_ir::ValidCountGenerator::create(shape,
                                               {TaggedAxis{npu_ir_common::AxisTag::new_label("h"), 2000},
                                                TaggedAxis{npu_ir_common::AxisTag::new_label("w"), 1021}},
                                               false)
        .value();
  }();
  return made;
}

constexpr int64_t kMaskSlots = 2048 * 1024;

void BM_ValidityMask(benchmark::State& state) {
  generator();
  for (auto _ : state) benchmark::DoNotOptimize(generator().validity_mask());
  state.SetItemsProcessed(state.iterations() * kMaskSlots);
}

void BM_MemsetMaskSlots(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint8_t> slots(kMaskSlots);
    std::memset(slots.data(), 1, slots.size());
    benchmark::DoNotOptimize(slots.data());
  }
  state.SetItemsProcessed(state.iterations() * kMaskSlots);
}

}  // namespace

BENCHMARK(BM_ConvertCommitData)->UseRealTime();
BENCHMARK(BM_MemcpyCommitData)->UseRealTime();
BENCHMARK(BM_ValidityMask)->UseRealTime();
BENCHMARK(BM_MemsetMaskSlots)->UseRealTime();
BENCHMARK_MAIN();
