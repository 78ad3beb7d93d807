#include "npu-emulator/native_library.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/event.h"
#include "npu-emulator/machine.h"
#include "npu-emulator/program_runtime.h"

namespace npu_emulator::native {
namespace {

namespace fs = std::filesystem;

struct LibraryDevice {
  std::shared_ptr<Machine> machine;
  Device* device;
};

struct Library {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<LibraryDevice>> handles;
  uintptr_t next_handle = 1;
  // fuse_memory and set_group name no device: they act on the machine of the last create_npu.
  std::weak_ptr<Machine> current;
};

// Alive until the process ends, like a loaded library.
Library& library() {
  static Library* instance = new Library;
  return *instance;
}

std::shared_ptr<LibraryDevice> find(void* handle) {
  Library& lib = library();
  const std::lock_guard lock(lib.mutex);
  const auto found = lib.handles.find(reinterpret_cast<uintptr_t>(handle));
  return found == lib.handles.end() ? nullptr : found->second;
}

std::shared_ptr<Machine> current_machine() {
  Library& lib = library();
  const std::lock_guard lock(lib.mutex);
  return lib.current.lock();
}

enum class Direction { ToDram, FromDram };

PertStatus transfer(void* handle, const uint64_t* addresses, const ScatterEntry* entries, uint64_t count,
                    Direction direction) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  if (count != 0 && (addresses == nullptr || entries == nullptr)) return PertStatus::InvalidConfig;
  const DramMapping& dram = device->machine->dram(device->device->id().chip_id);
  std::vector<std::span<uint8_t>> spans;
  spans.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (entries[i].host == 0 && entries[i].length != 0) return PertStatus::InvalidConfig;
    const auto bytes = dram.bytes(addresses[i], entries[i].length);
    if (!bytes) return PertStatus::InvalidDramAddr;
    spans.push_back(*bytes);
  }
  for (uint64_t i = 0; i < count; ++i) {
    auto* host = reinterpret_cast<uint8_t*>(entries[i].host);
    if (direction == Direction::ToDram) {
      std::memcpy(spans[i].data(), host, spans[i].size());
    } else {
      std::memcpy(host, spans[i].data(), spans[i].size());
    }
  }
  return PertStatus::Success;
}

}  // namespace

fs::path device_root() {
  const char* root = std::getenv("VELMORA_DEVICE_ROOT");
  return root != nullptr && *root != '\0' ? fs::path(root) : fs::path("/dev");
}

PertStatus create_npu(const char* path, void** handle) {
  if (path == nullptr || handle == nullptr) return PertStatus::InvalidConfig;
  const std::string text(path);
  const fs::path given(text);
  const fs::path mrvt = text.find('/') == std::string::npos ? mrvt_dir(device_root()) : given.parent_path();
  auto machine = attach(mrvt);
  if (!machine) {
    VL_WARN("npu_emulator::native", "create_npu(\"{}\"): {}", text, machine.error().message());
    return PertStatus::NoDevice;
  }
  if (const uint32_t status = (*machine)->faults().create_status; status != 0) {
    return hal2::pert_status_from_code(status).value_or(PertStatus::UnknownFailure);
  }
  const std::string name = given.filename().string();
  const auto id = DeviceId::parse(name);
  Device* device = id && id->to_name() == name ? (*machine)->device(*id) : nullptr;
  if (device == nullptr) return PertStatus::NoDevice;
  Library& lib = library();
  const std::lock_guard lock(lib.mutex);
  const uintptr_t number = lib.next_handle++;
  lib.handles.emplace(number, std::make_shared<LibraryDevice>(LibraryDevice{*machine, device}));
  lib.current = *machine;
  *handle = reinterpret_cast<void*>(number);
  return PertStatus::Success;
}

PertStatus destroy_npu(void* handle) {
  Library& lib = library();
  const std::lock_guard lock(lib.mutex);
  return lib.handles.erase(reinterpret_cast<uintptr_t>(handle)) == 1 ? PertStatus::Success : PertStatus::NoDevice;
}

PertStatus fuse_memory(uint8_t npu_id, uint8_t pe_ids, uint8_t fusion_pe_ids) {
  const std::shared_ptr<Machine> machine = current_machine();
  if (!machine) return PertStatus::NoDevice;
  const std::optional<DeviceId> id = device_of_pes(npu_id, pe_ids);
  if (npu_id >= machine->chips() || !id) return PertStatus::InvalidPeId;
  const auto lowest = static_cast<unsigned>(std::countr_zero(static_cast<uint8_t>(pe_ids | fusion_pe_ids)));
  machine->device(*id)->set_dram_base(kWindowBase + lowest * kPeWindowSize);
  return PertStatus::Success;
}

PertStatus set_group(uint64_t group) {
  const std::shared_ptr<Machine> machine = current_machine();
  if (!machine) return PertStatus::NoDevice;
  return (group >> machine->chips()) == 0 ? PertStatus::Success : PertStatus::InvalidPeId;
}

PertStatus write_to_ipc(void* handle, const void* data, uint32_t size) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  if (data == nullptr && size != 0) return PertStatus::InvalidConfig;
  const Machine::ProgramScope scope(device->machine);
  return run_message(*device->machine, *device->device, std::span(static_cast<const uint8_t*>(data), size));
}

PertStatus write_to_dram(void* handle, uint64_t address, const void* data, uint32_t size) {
  const ScatterEntry entry{reinterpret_cast<uint64_t>(data), size, 0};
  return transfer(handle, &address, &entry, 1, Direction::ToDram);
}

PertStatus read_from_dram(void* handle, uint64_t address, uint32_t size, void* data) {
  const ScatterEntry entry{reinterpret_cast<uint64_t>(data), size, 0};
  return transfer(handle, &address, &entry, 1, Direction::FromDram);
}

PertStatus write_to_dram_scattered(void* handle, const uint64_t* addresses, const ScatterEntry* entries,
                                   uint64_t count) {
  return transfer(handle, addresses, entries, count, Direction::ToDram);
}

PertStatus read_from_dram_scattered(void* handle, const uint64_t* addresses, const ScatterEntry* entries,
                                    uint64_t count) {
  return transfer(handle, addresses, entries, count, Direction::FromDram);
}

}  // namespace npu_emulator::native
