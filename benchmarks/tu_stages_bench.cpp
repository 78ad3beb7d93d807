// The tensor unit's dot-product engine and cast compaction on the host: the engine on int8 and
// on bf16 operands (256 rows of 256 contracted elements against 64 MAC rows: 4M products),
// beside a plain f32 dot loop over as many products; cast compaction of 16M words to bf16.
// benchmarks/tu_stages_baseline.py times numpy's int32 matmul of the same number of products
// and torch's .to(torch.bfloat16) of the same words, and prints the rows side by side.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/testing/read_json_text.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/tu_stages/cast_compaction.h"
#include "npu-executor-common/tu_stages/dot_product_engine.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/dot_product_shapes.h"
#include "npu-ir/tu_commands/operation_unit.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedShape;

constexpr uint64_t kRows = 256;
constexpr uint64_t kContracted = 256;
constexpr uint64_t kMacRows = 64;
// 256 * 256 * 64 = 4,194,304 multiply-adds per iteration, signed because it is multiplied with the
// iteration count for SetItemsProcessed.
constexpr int64_t kProducts = kRows * kContracted * kMacRows;

// A single slice fits the shapes of engine_of(), which carry no partitioning axis.
npu_config::Config one_slice() {
  npu_config::Config config = npu_config::global_config();
  config.num_slices = 1;
  config.num_chips = 1;
  config.num_clusters = 1;
  return config;
}

// The MAC tree takes 32 bf16 per block: the float engine contracts 8 head positions of 32.
npu_ir::DotProductEngine engine_of(ElementKind type) {
  const bool blocks = type == ElementKind::Bfloat16;
  // For bf16 the 256 contracted elements split into a "j" axis of 256 / 32 = 8 and a tail of 32;
  // other types keep all 256 in the tail. Either way a row contracts 256 elements, so kProducts
  // holds for both engines.
  const uint64_t tail = blocks ? 32 : kContracted;
  npu_ir::DotProductEngine engine;
  engine.input_shape.in_slice_shape = TaggedShape{{{AxisTag::new_label("h"), kRows}}};
  if (blocks) {
    engine.input_shape.in_slice_shape.inner.push_back({AxisTag::new_label("j"), kContracted / tail});
    engine.head_contraction_mode = npu_ir::head_contraction_mode::ContractionByAdd{{1}};
  }
  engine.input_shape.tail_shape = TaggedShape{{{AxisTag::new_label("k"), tail}}};
  // The alignment equals the tail's own size, so rows carry no padding and the buffer sizes in
  // run_engine() follow from the element counts alone.
  engine.input_shape.tail_shape_alignment = tail;
  engine.input_element_type = type;
  engine.filter_element_type = type;
  engine.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByAdd{1};
  engine.mac_rows_axes = {{AxisTag::new_label("n"), kMacRows}};
  return engine;
}

// Draws each byte from 0 to high, both ends included. The distribution works on int because the
// standard does not allow uint8_t as its type. A fixed seed gives every run of the same build the
// same operands.
std::vector<uint8_t> random_bytes(size_t count, uint32_t seed, int high) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> values(0, high);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(values(generator));
  return bytes;
}

// element_size must be the byte size of type, since it alone scales both buffers: for bf16 the
// input takes 256 * 256 * 2 = 131,072 bytes and the filter 8 MiB.
void run_engine(benchmark::State& state, ElementKind type, size_t element_size) {
  const npu_config::testing::ScopedConfigOverride configured(one_slice());
  const npu_ir::DotProductEngine engine = engine_of(type);
  // bf16 codes of moderate exponents: 0x3C00..0x3FFF and their bytes.
  const int high = type == ElementKind::Bfloat16 ? 0x3F : 0xFF;
  // The bound applies to each byte separately, so bf16 codes lie between 0x0000 and 0x3F3F (about
  // 0.746) in either byte order: never negative, infinite or NaN. For int8 every code can occur.
  const IrBuffer input = IrBuffer::from_vec(random_bytes(kRows * kContracted * element_size, 1, high));
  // The filter buffer holds one element per product, 256 * 64 * 256, whereas the plain f32 loop
  // reuses its 64 * 256 weights for every row. Seed 2 keeps it from repeating the input's bytes.
  const npu_ir_common::TensorLike filter =
      npu_ir_common::TensorLike::with_buffer(
          npu_ir::filter_shape(engine).value(), type,
          IrBuffer::from_vec(random_bytes(kRows * kMacRows * kContracted * element_size, 2, high)))
          .value();
  for (auto _ : state) {
    // The result is created and released within the iteration, so both costs are part of the
    // figure.
    auto result = npu_executor_common::calculate_dot_product_engine(engine, input, filter);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kProducts);
}

void BM_DotProductEngineInt8(benchmark::State& state) { run_engine(state, ElementKind::RawInt8, 1); }
void BM_DotProductEngineBf16(benchmark::State& state) { run_engine(state, ElementKind::Bfloat16, 2); }

// The same products as plain f32 multiply-adds, row after row.
void BM_F32DotLoop(benchmark::State& state) {
  // Constant operands make the result easy to check: every output is 256 * 1.25 * 0.5 = 160, exact
  // in f32.
  std::vector<float> x(kRows * kContracted, 1.25F);
  std::vector<float> w(kMacRows * kContracted, 0.5F);
  std::vector<float> out(kRows * kMacRows);
  for (auto _ : state) {
    for (uint64_t r = 0; r < kRows; ++r) {
      for (uint64_t n = 0; n < kMacRows; ++n) {
        float acc = 0.0F;
        // Each sum is a strict chain of float additions, which a compiler may not reorder into
        // vector lanes unless relaxed float math is enabled.
        for (uint64_t k = 0; k < kContracted; ++k) acc += x[r * kContracted + k] * w[n * kContracted + k];
        out[r * kMacRows + n] = acc;
      }
    }
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat out as read by others, so the stores of each iteration must really
    // happen.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kProducts);
}

constexpr uint64_t kWords = uint64_t{16} << 20;

void BM_CastCompactionBf16(benchmark::State& state) {
  // There is nothing to substitute; format only turns the doubled braces into single ones, so the
  // braces must stay doubled. The shape names 4096 elements while the input has 16,777,216 words,
  // 4096 times as many.
  const std::string json = fmt::format(
      R"({{"input_shape": {{"shape": [["InSlice", [{{"Axis": {{"kind": "Orig", "axis": {{"tag": {{"LabelStride":
          {{"label": {{"inner": "i"}}, "stride": 1}}}}, "offset": 0, "size": 4096}}, "aliases": []}}}}]]],
          "packing": {{"map": []}}, "tail_alignment": 8, "calculation_buffer_config": "NoConfig"}},
          "output_element_type": "Bfloat16", "compaction_count": 2}})");
  const npu_ir::CastCompaction stage = base::testing::read_json_text<npu_ir::CastCompaction>(json).value();
  // The fixed seed repeats the same values on each run, and filling them before the loop keeps the
  // generator out of the timing.
  std::mt19937 generator(7);
  std::normal_distribution<float> normal(0.0F, 100.0F);
  std::vector<float> values(kWords);
  for (float& value : values) value = normal(generator);
  const IrBuffer input = IrBuffer::from_vec(std::move(values));
  for (auto _ : state) {
    auto result = npu_executor_common::calculate_cast_compaction(stage, input);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  // Items here are input words, not products, so this rate does not compare with the rows above.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWords));
}

// Items per second are taken over wall-clock time, so work on any thread is counted in the same
// way for the engine, the loop and the cast.
BENCHMARK(BM_DotProductEngineInt8)->UseRealTime();
BENCHMARK(BM_DotProductEngineBf16)->UseRealTime();
BENCHMARK(BM_F32DotLoop)->UseRealTime();
BENCHMARK(BM_CastCompactionBf16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
