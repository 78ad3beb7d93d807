// The DMA data movers on the host: a contiguous 64 MiB DmaCommand (1024 runs of 64 KiB) beside
// memcpy of the same bytes into a fresh block; the tensor DMA gather of 1M rows of 64 bytes
// named by byte offsets; and the strided region copy of a transposed [4096, 4096] f32 into a
// fresh block. benchmarks/dma_movers_baseline.py runs numpy.take and numpy.ascontiguousarray of
// the transpose on the same shapes. Each call makes a fresh output, as the kernels do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "npu-executor-common/dma/dma_command.h"
#include "npu-executor-common/dma/tensor_dma.h"
#include "npu-executor-common/layout/strided_region_copy.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/dma/dma_records.h"

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

// Each benchmark below writes 64 MiB per iteration: 1024 runs of 65536 bytes, 1048576 rows of 64
// bytes, or 4096 * 4096 floats of 4 bytes. Their bytes per second can therefore be compared
// directly, and a change to one size breaks that unless the others follow.
constexpr uint64_t kDmaBytes = uint64_t{1} << 26;
constexpr uint64_t kRun = uint64_t{1} << 16;
constexpr uint64_t kRows = uint64_t{1} << 20;
constexpr uint64_t kRowFloats = 16;
constexpr uint64_t kSide = 4096;

IrBuffer ramp_bytes(uint64_t n) {
  std::vector<uint8_t> bytes(n);
  // The cast keeps the low 8 bits, so byte 2 is 262 - 256 = 6. As 131 is odd, each stretch of 256
  // bytes holds all 256 values once.
  for (uint64_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 131);
  return IrBuffer::from_vec(std::move(bytes));
}

void dma_command_contiguous(benchmark::State& state) {
  TensorLike input(npu_ir_common::UnlabeledShape{{kDmaBytes}}, ElementKind::RawInt8);
  input.buffer = ramp_bytes(kDmaBytes);
  // Gives only the shape and element kind of the result; no buffer is attached, and the bytes come
  // back as the call's return value.
  const TensorLike output(npu_ir_common::UnlabeledShape{{kDmaBytes}}, ElementKind::RawInt8);
  // Both strides equal the run length, so run k starts at k * 65536, just where run k - 1 ended,
  // and the 1024 runs leave no gap.
  const npu_ir_common::BundleAxis runs{
      npu_ir_common::NoneTag{}, kDmaBytes / kRun, {static_cast<int64_t>(kRun), static_cast<int64_t>(kRun)}};
  const npu_ir::DmaCommand command{
      {npu_ir_common::Bundle{{0, 0}, {runs}}}, npu_ir_common::BufferType::Spm, npu_ir_common::BufferType::Spm};
  for (auto _ : state) {
    const IrBuffer result = npu_executor_common::calculate_dma_command(command, input, nullptr, output).value();
    benchmark::DoNotOptimize(result.as_slice().data());
  }
  // Counts the 64 MiB once, although they are both read and written; memcpy_fresh counts the same
  // way, which keeps the two rates comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDmaBytes));
}

void memcpy_fresh(benchmark::State& state) {
  const IrBuffer input = ramp_bytes(kDmaBytes);
  for (auto _ : state) {
    // Allocated inside the timed loop, so that memcpy also pays for new memory on each pass; a
    // reused block would make this reference look faster than the work it stands beside.
    IrBuffer result = IrBuffer::allocate(kDmaBytes);
    std::memcpy(result.as_mut_slice().data(), input.as_slice().data(), kDmaBytes);
    benchmark::DoNotOptimize(result.as_slice().data());
    // Makes the compiler treat the copied bytes as observed, so it can't drop the memcpy as a dead
    // store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDmaBytes));
}

AxisTag label(const char* text) { return AxisTag::new_label(text); }

// Row i of the gather is table row (i * 104729) % rows, as the baseline computes it.
void tensor_dma_gather(benchmark::State& state) {
  std::vector<float> table(kRows * kRowFloats);
  for (uint64_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i % 1000);
  std::vector<int64_t> offsets(kRows);
  for (uint64_t i = 0; i < kRows; ++i) {
    // The modulus applies to the row before the scaling to bytes, so an offset always lands on a
    // row start inside the table. For i = 11, 1152019 % 1048576 = 103443, which gives byte
    // 6620352. The multiplier is odd and kRows a power of two, so each row is named exactly once,
    // in scattered order.
    offsets[i] = static_cast<int64_t>((i * 104729) % kRows * kRowFloats * sizeof(float));
  }
  npu_ir_common::TensorLikeMap map;
  // Strides here count elements while the offsets count bytes: row r starts at element r * 16,
  // which is byte r * 64.
  TensorLike data(npu_ir_common::StridedShape{{{AxisTag::label_stride(npu_ir_common::AxisTagLabel::shared("I"), 1),
                                                kRows, static_cast<int64_t>(kRowFloats)},
                                               {label("C"), kRowFloats, 1}},
                                              0},
                  ElementKind::Float32);
  data.buffer = IrBuffer::from_vec(std::move(table));
  TensorLike indices(npu_ir_common::StridedShape{{{label("N"), kRows, 1}}, 0}, ElementKind::RawInt64);
  indices.buffer = IrBuffer::from_vec(std::move(offsets));
  // The keys 0, 1 and 2 must match the data, indices and output arguments of the gather call
  // below.
  map.insert(TensorIndex{0}, std::move(data));
  map.insert(TensorIndex{1}, std::move(indices));
  map.insert(TensorIndex{2},
             TensorLike(npu_ir_common::BufferShape{{},
                                                   {},
                                                   {},
                                                   npu_ir_common::TaggedShape{{{label("N"), kRows}}},
                                                   npu_ir_common::TaggedShape{{{label("C"), kRowFloats}}},
                                                   0},
                        ElementKind::Float32));
  for (auto _ : state) {
    const IrBuffer result =
        npu_executor_common::calculate_tensor_dma_gather(TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, map).value();
    benchmark::DoNotOptimize(result.as_slice().data());
  }
  // Only the gathered bytes count; the 8 bytes of offset read per row are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * kRowFloats * sizeof(float)));
}

void copy_strided_region_transpose(benchmark::State& state) {
  std::vector<float> values(kSide * kSide);
  for (uint64_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 4093);
  const IrBuffer source = IrBuffer::from_vec(std::move(values));
  // Element (r, c) is read from r + c * 4096 and written to r * 4096 + c, so (2, 3) goes from
  // 12290 to 8195. Successive elements of an output row lie 16 KiB apart in the source.
  const npu_ir_common::ShapeWithStride transposed{{kSide, kSide}, {1, kSide}};
  const npu_ir_common::ShapeWithStride dense{{kSide, kSide}, {kSide, 1}};
  for (auto _ : state) {
    IrBuffer result = IrBuffer::allocate(kSide * kSide * sizeof(float));
    npu_executor_common::copy_strided_region(ElementKind::Float32, source, {transposed, 0}, result, {dense, 0}).value();
    benchmark::DoNotOptimize(result.as_slice().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSide * kSide * sizeof(float)));
}

}  // namespace

int main(int argc, char** argv) {
  // Nanoseconds, as the baseline reads the rows.
  benchmark::RegisterBenchmark("dma_command_contiguous/64MiB", dma_command_contiguous)->UseRealTime();
  benchmark::RegisterBenchmark("memcpy_fresh/64MiB", memcpy_fresh)->UseRealTime();
  benchmark::RegisterBenchmark("tensor_dma_gather/1M_rows_of_64B", tensor_dma_gather)->UseRealTime();
  benchmark::RegisterBenchmark("copy_strided_region_transpose/4096x4096_f32", copy_strided_region_transpose)
      ->UseRealTime();
  // Registration has to come before the run, which executes the registered benchmarks that match
  // the flags read from argv here.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
