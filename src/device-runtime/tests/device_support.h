// Test support: devices of the emulated platform opened through their workers, batches of
// device commands, and host buffers whose bytes the test reads back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "device-runtime/commands.h"
#include "device-runtime/device/npu.h"
#include "hal2/npu/arch.h"
#include "hal2/testing/emulated_platform.h"
#include "pert-ipc/insts.h"

namespace device_runtime::test {

namespace c = device_command;
using base::async::Task;
using hal2::NpuArch;
using pert_ipc::PertInst;
using pert_ipc::PertStmt;

inline DeviceId device(std::string_view name) { return *DeviceId::parse(name); }

// Host memory that a transfer reads into or writes from; the test keeps it to look at.
struct Bytes {
  std::shared_ptr<std::vector<std::byte>> data;

  static Bytes of(std::string_view text) {
    Bytes bytes{std::make_shared<std::vector<std::byte>>(text.size())};
    std::memcpy(bytes.data->data(), text.data(), text.size());
    return bytes;
  }
  static Bytes zeroed(size_t size) { return Bytes{std::make_shared<std::vector<std::byte>>(size)}; }

  hal2::IoBuffer buffer() const { return hal2::IoBuffer({{data->data(), data->size()}}, {data->size()}, data); }
  std::string text() const { return std::string(reinterpret_cast<const char*>(data->data()), data->size()); }
};

inline pert_ipc::Program program(PertStmt stmt) { return pert_ipc::Program{pert_ipc::Header{}, std::move(stmt)}; }
inline DeviceCommand execute(PertStmt stmt) { return c::Execute{program(std::move(stmt))}; }

template <class... Command>
Commands batch(Command... commands) {
  Commands out;
  (out.push_back(std::move(commands)), ...);
  return out;
}

inline std::string text_of(const base::Result<void, DeviceError>& result) {
  return result ? "<ok>" : fmt::format("{}", result.error());
}

inline std::string text_of(const base::Result<Npu, DeviceError>& result) {
  return result ? "<open>" : fmt::format("{}", result.error());
}

template <class T>
T block_on(Task<T> task) {
  return base::async::block_on(base::async::shared_runtime(), std::move(task));
}

inline const char* arch_word(NpuArch arch) { return arch == NpuArch::Morvanth ? "morvanth" : "ziv"; }

// An emulated tree of two chips (or `chips`) that device opens of this process use, reached as `arch`.
class EmulatedDevices {
 public:
  explicit EmulatedDevices(NpuArch arch, std::vector<std::string> settings = {}, int chips = 2)
      : tree_(chips, std::move(settings)) {
    ::setenv("VELMORA_DEVICE_ROOT", tree_.root().c_str(), 1);
    ::setenv("NPU_ARCH", arch_word(arch), 1);
  }
  ~EmulatedDevices() {
    ::unsetenv("VELMORA_DEVICE_ROOT");
    ::unsetenv("NPU_ARCH");
  }

  hal2::testing::EmulatedTree& tree() { return tree_; }

 private:
  hal2::testing::EmulatedTree tree_;
};

}  // namespace device_runtime::test
