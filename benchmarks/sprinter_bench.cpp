// Sprinter buffers: a 64 MiB copy_from between host buffers beside memcpy of the same bytes, a
// 64 MiB copy_from from a host buffer into an emulated device's DRAM beside the device layer's
// own write of the same bytes to the same place, and taking and dropping a buffer's read lock
// beside a try_lock_shared of std::shared_mutex.
//
// NPU programs on the emulated card: a run of a program that adds two arrays of 64 KiB (its
// plans cached) beside the device layer's own batch of the same bytes ([Write, Write, Execute,
// Read]: the inputs, the program's launch, the result), the same add as a model of the fixture
// writer (tools/ir_fixtures npu-add) run through Sprinter::run, and the planning of such a run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "emulated_tree_support.h"
#include "fixture_support.h"
#include "hal2/testing/library_path.h"
#include "pert-ipc/insts.h"
#include "sprinter/buffer/copy.h"
#include "sprinter/edf/from_edf_graph.h"
#include "sprinter/npu/core_table.h"
#include "sprinter/program/run.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/sprinter_run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using sprinter::Buffer;
using sprinter::BufferElementType;
using sprinter::HeldLock;

constexpr uint64_t kBytes = uint64_t{64} << 20;

Buffer allocated(const sprinter::Device& device);
base::Result<void, device_runtime::DeviceError> raw_write(const sprinter::Core& core, const Buffer& dest,
                                                          const Buffer& src);

fs::path& root() {
  static fs::path path;
  return path;
}

// An emulated tree of one chip, the core of its first PE, and 64 MiB of its DRAM, written
// once so that the file behind it has grown before anything is measured.
class Platform {
 public:
  Platform() {
    root() = bench_support::new_emulated_tree("velmora-sprinter-bench");
    base::Result<sprinter::NpuCore, sprinter::NpuError> opened = sprinter::core_for_device({0, 0, 0});
    if (!opened) throw std::runtime_error(fmt::format("{}", opened.error()));
    core = std::move(*opened);
    device_buffer.emplace(allocated(core->device()));
    if (!raw_write(*core, *device_buffer, allocated(sprinter::Device::host())))
      throw std::runtime_error("write failed");
  }

  sprinter::NpuCore core;
  std::optional<Buffer> device_buffer;
};

const Platform& platform() {
  static const Platform* instance = new Platform;
  return *instance;
}

// 64 MiB on the device; on the host filled with a pattern, so that reads of it touch real pages.
Buffer allocated(const sprinter::Device& device) {
  base::Result<Buffer, sprinter::AllocError> buffer = Buffer::allocate(BufferElementType::U8, kBytes, device);
  if (!buffer) throw std::runtime_error(fmt::format("{}", buffer.error()));
  if (!device.is_npu()) {
    const std::span<std::byte> bytes = buffer->try_write_host()->mutable_bytes();
    std::memset(bytes.data(), 0x5a, bytes.size());
  }
  return buffer->slice(0, kBytes);
}

base::Result<void, device_runtime::DeviceError> raw_write(const sprinter::Core& core, const Buffer& dest,
                                                          const Buffer& src) {
  device_runtime::Commands write = device_runtime::Commands::single(device_runtime::device_command::Write{
      dest.address(), hal2::IoBuffer::view(reinterpret_cast<void*>(src.address()), src.size_in_bytes())});
  return base::async::block_on(base::async::shared_runtime(), core.handles().front()->execute(std::move(write)));
}

void copy(benchmark::State& state, const Buffer& dest, const Buffer& src) {
  base::Result<void, sprinter::CopyError> copied = base::async::block_on(
      base::async::shared_runtime(), sprinter::copy_from(dest, HeldLock::NotHeld, src, HeldLock::NotHeld));
  if (!copied) state.SkipWithError("the copy failed");
}

void BM_CopyFromHostToHost(benchmark::State& state) {
  const Buffer src = allocated(sprinter::Device::host());
  const Buffer dest = allocated(sprinter::Device::host());
  for (auto _ : state) copy(state, dest, src);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_CopyFromHostToHost)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: memcpy of the same bytes between two host blocks.
void BM_MemcpyBaseline(benchmark::State& state) {
  std::vector<std::byte> src(kBytes, std::byte{0x5a});
  std::vector<std::byte> dest(kBytes);
  for (auto _ : state) {
    std::memcpy(dest.data(), src.data(), kBytes);
    benchmark::DoNotOptimize(dest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyFromHostToDevice(benchmark::State& state) {
  const Buffer src = allocated(sprinter::Device::host());
  const Buffer& dest = *platform().device_buffer;
  for (auto _ : state) copy(state, dest, src);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_CopyFromHostToDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the device layer's write of the same bytes to the same DRAM, on the same device.
void BM_RawDeviceWriteBaseline(benchmark::State& state) {
  const Buffer src = allocated(sprinter::Device::host());
  const Platform& device = platform();
  for (auto _ : state) {
    if (!raw_write(*device.core, *device.device_buffer, src)) state.SkipWithError("the write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_RawDeviceWriteBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TryRead(benchmark::State& state) {
  const Buffer buffer = *Buffer::allocate(BufferElementType::U8, 256, sprinter::Device::host());
  for (auto _ : state) {
    base::Result<sprinter::BufferReadLock, sprinter::LockError> lock = buffer.try_read();
    benchmark::DoNotOptimize(lock);
  }
}
BENCHMARK(BM_TryRead);

// Baseline: a reader's try-lock and unlock of a shared mutex.
void BM_SharedMutexTryLockSharedBaseline(benchmark::State& state) {
  std::shared_mutex mutex;
  for (auto _ : state) {
    const bool locked = mutex.try_lock_shared();
    benchmark::DoNotOptimize(locked);
    if (locked) mutex.unlock_shared();
  }
}
BENCHMARK(BM_SharedMutexTryLockSharedBaseline);

// out = a + b over kFloats floats on the card: the emulated card's test kernel (its layout:
// platform/npu-emulator/test_kernels.h) over the I/O blocks 0 and 1 into block 2, which it
// notifies once written.
constexpr uint64_t kFloats = 16384;
constexpr uint64_t kArrayBytes = kFloats * 4;

sprinter::IrBuffer add_kernel() {
  std::vector<uint8_t> bytes = {'V', 'L', 'E', 'M', 'U', 'K', 'R', 'N'};
  const auto put = [&](uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  const auto block = [](uint64_t index) { return uint64_t{1} << 63 | (3 + index); };
  put(2, 4);
  put(2, 4);  // add_f32: dst, a, b, count
  for (const uint64_t operand : {block(2), block(0), block(1), kFloats}) put(operand, 8);
  put(7, 4);  // notify: address
  put(block(2), 8);
  return sprinter::IrBuffer::from_vec(std::move(bytes));
}

// The loaded adder in a unit of its own, and host buffers of its arguments.
struct Adder {
  Adder() {
    const sprinter::NpuCore& core = platform().core;
    sprinter::NpuNode node;
    node.binaries.push_back(sprinter::NpuBinary{add_kernel(), std::nullopt, 0, {}});
    for (uint64_t i = 0; i < 3; ++i) {
      node.task_data.io_blocks.push_back(sprinter::MemoryBlock{kArrayBytes, sprinter::MemoryKind::NpuDram, {}});
    }
    node.task_data.inputs = {{{}, 0, 0, kArrayBytes}, {{}, 1, 0, kArrayBytes}};
    node.task_data.outputs = {{{}, 2, 0, kArrayBytes}};
    auto loaded = base::async::block_on(
        base::async::shared_runtime(),
        sprinter::load_to_device(std::move(node), std::nullopt, std::nullopt, sprinter::DeviceRef(core), {}));
    if (!loaded) throw std::runtime_error(fmt::format("{}", loaded.error()));
    program = *loaded;
    unit = std::make_shared<sprinter::RunProgram>(2);
    if (!unit->add_program(sprinter::DeviceRef(core), program,
                           {sprinter::program_arg::Input{0}, sprinter::program_arg::Input{1}})) {
      throw std::runtime_error("the adder was not added");
    }
    unit->add_output(0);
  }

  static Buffer host_array() {
    return Buffer::allocate(BufferElementType::F32, kFloats, sprinter::Device::host())->slice(0, kFloats);
  }

  sprinter::SharedProgram program;
  std::shared_ptr<sprinter::RunProgram> unit;
  Buffer a = host_array();
  Buffer b = host_array();
  Buffer out = host_array();
};

const Adder& adder() {
  static const Adder* instance = new Adder;
  return *instance;
}

void BM_ProgramRunWithCachedPlans(benchmark::State& state) {
  const Adder& add = adder();
  for (auto _ : state) {
    std::vector<sprinter::BufferReadLock> inputs;
    inputs.push_back(*add.a.try_read());
    inputs.push_back(*add.b.try_read());
    std::vector<sprinter::BufferWriteLock> outputs;
    outputs.push_back(*add.out.try_write());
    auto ran = base::async::block_on(base::async::shared_runtime(),
                                     sprinter::run(add.unit, std::move(inputs), std::move(outputs)));
    if (!ran) state.SkipWithError("the run failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * kArrayBytes));
}
BENCHMARK(BM_ProgramRunWithCachedPlans)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The writer's npu-add model of kFloats floats, built for the benchmark's core into a sprint.
std::shared_ptr<sprinter::DataflowSprint> npu_add_sprint() {
  const sprinter::NpuCore& core = platform().core;
  npu_ir::EdfGraph graph = bench_support::written_edf_graph("npu-add --count " + std::to_string(kFloats));
  base::Result<sprinter::SprintBuilder, sprinter::EdfBuildError> built = base::async::block_on(
      base::async::shared_runtime(),
      sprinter::from_edf_graph(std::move(graph), std::nullopt, std::nullopt, sprinter::DeviceRef(core), 1));
  if (!built) throw std::runtime_error(fmt::format("{}", built.error()));
  return sprinter::DataflowSprint::build_sequential(*std::move(built)).value();
}

void BM_SprinterRunNpuAddModel(benchmark::State& state) {
  const Adder& add = adder();
  const std::shared_ptr<sprinter::DataflowSprint> sprint = npu_add_sprint();
  for (auto _ : state) {
    sprinter::SprintOutcome outcome =
        base::async::block_on(base::async::shared_runtime(), sprinter::Sprinter::run(*sprint, {add.a, add.b}));
    if (!outcome) state.SkipWithError("the run failed");
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * kArrayBytes));
}
BENCHMARK(BM_SprinterRunNpuAddModel)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the device layer's own batch of the same bytes on the same device, into DRAM the
// benchmark holds: the two inputs written, the program loaded and launched on them (its
// completion awaited), the result read.
void BM_RawDeviceBatchBaseline(benchmark::State& state) {
  namespace c = device_runtime::device_command;
  using pert_ipc::PertInst;
  const Adder& add = adder();
  const sprinter::Core& core = *platform().core;
  std::vector<Buffer> blocks;
  for (int i = 0; i < 3; ++i) {
    blocks.push_back(*Buffer::allocate(BufferElementType::U8, kArrayBytes, sprinter::Device(core.device())));
  }
  const sprinter::DoubleBufferingLoadedState& staged = add.program->double_buffering_loaded_states.front();
  std::vector<pert_ipc::PertStmt> steps;
  steps.push_back(PertInst::with_len_0(staged.dram_addr, 0, static_cast<uint32_t>(staged.size)));
  steps.push_back(PertInst::with_len_2(
      0, 0, 0, 0,
      *pert_ipc::PertValue::slice({0, 0, 0, blocks[0].address(), blocks[1].address(), blocks[2].address()})));
  steps.push_back(PertInst::with_len_3(blocks[2].address()));
  const pert_ipc::Program launch{{}, *pert_ipc::PertStmt::seq(std::move(steps))};
  const auto view = [](const Buffer& buffer) {
    return hal2::IoBuffer::view(reinterpret_cast<void*>(buffer.address()), buffer.size_in_bytes());
  };
  for (auto _ : state) {
    device_runtime::Commands batch;
    batch.push_back(c::Write{blocks[0].address(), view(add.a)});
    batch.push_back(c::Write{blocks[1].address(), view(add.b)});
    batch.push_back(c::Execute{launch});
    batch.push_back(c::Read{blocks[2].address(), view(add.out)});
    if (!base::async::block_on(base::async::shared_runtime(), core.handles().front()->execute(std::move(batch)))) {
      state.SkipWithError("the batch failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * kArrayBytes));
}
BENCHMARK(BM_RawDeviceBatchBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Planning the adder's run for host arguments, in microseconds.
void BM_PlanningARun(benchmark::State& state) {
  const Adder& add = adder();
  const std::vector<sprinter::Device> host(2, sprinter::Device::host());
  const std::vector<sprinter::PlanParamRef> inputs = sprinter::param_refs(host, {kArrayBytes, kArrayBytes});
  const std::vector<sprinter::PlanParamRef> outputs = sprinter::param_refs({sprinter::Device::host()}, {kArrayBytes});
  for (auto _ : state) {
    sprinter::Plans plans = sprinter::Plans::from_args(*add.unit, inputs, outputs, std::nullopt);
    benchmark::DoNotOptimize(plans);
  }
}
BENCHMARK(BM_PlanningARun)->Unit(benchmark::kMicrosecond);

}  // namespace

// The emulator's libraries of this build go on the library path (the benchmark runs itself
// again with it).
int main(int argc, char** argv) {
  if (!hal2::testing::put_on_library_path((bench_support::emulator_dir() / "lib").string())) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
