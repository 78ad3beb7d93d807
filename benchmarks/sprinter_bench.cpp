// Sprinter buffers: a 64 MiB copy_from between host buffers beside memcpy of the same bytes, a
// 64 MiB copy_from from a host buffer into an emulated device's DRAM beside the device layer's
// own write of the same bytes to the same place, and taking and dropping a buffer's read lock
// beside a try_lock_shared of std::shared_mutex.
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
#include "sprinter/buffer/copy.h"
#include "sprinter/npu/core_table.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using sprinter::Buffer;
using sprinter::BufferElementType;
using sprinter::HeldLock;

constexpr uint64_t kBytes = uint64_t{64} << 20;

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
fs::path emulator_dir() { return build_dir() / "platform/npu-emulator"; }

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
    char pattern[] = "/tmp/velmora-sprinter-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::string tool = (emulator_dir() / "velmora-emu-mkdev").string();
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>("--root"), pattern,
                    const_cast<char*>("--chips"),    const_cast<char*>("1"),      nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0 || ::waitpid(pid, &status, 0) < 0 || status != 0) {
      throw std::runtime_error("velmora-emu-mkdev failed");
    }
    root() = pattern;
    // The tree's DRAM files hold what the benchmark wrote: removed when the process ends.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(root(), ignored);
    });
    ::setenv("VELMORA_DEVICE_ROOT", pattern, 1);
    ::setenv("NPU_ARCH", "morvanth", 1);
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

}  // namespace

// The emulator's libraries of this build go on the library path, which the loader reads when
// the process starts: the benchmark runs itself again with it.
int main(int argc, char** argv) {
  const std::string lib = (emulator_dir() / "lib").string();
  const char* path = std::getenv("LD_LIBRARY_PATH");
  if (path == nullptr || std::string_view(path).find(lib) == std::string_view::npos) {
    ::setenv("LD_LIBRARY_PATH", (path != nullptr && *path != '\0' ? lib + ":" + path : lib).c_str(), 1);
    ::execv("/proc/self/exe", argv);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
