/*
 * Implements the native library's calls on top of the emulated machine, handing out numbers as
 * handles. create_npu attaches the tree, claims the device's PEs and files a LibraryDevice under a
 * new number; later calls look the number up and work on a shared pointer, so a destroy_npu
 * meanwhile does not take the device from under them. One library mutex guards handles, claims,
 * the current machine and host buffers, and is not held while programs run or data moves. DRAM
 * reads and writes meet in one transfer function, while operands, parameters, the profile queue
 * and the idle flag go through the device's host controls.
 */
#include "npu-emulator/native_library.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/event.h"
#include "npu-emulator/machine.h"
#include "npu-emulator/pe_claims.h"
#include "npu-emulator/program_runtime.h"

namespace npu_emulator::native {
namespace {

namespace fs = std::filesystem;

// What one handle stands for. The shared machine keeps the raw device pointer valid, since the
// machine owns its devices. Two handles of one device have separate program counts, so waiting on
// one does not wait for programs written through the other.
struct LibraryDevice {
  std::shared_ptr<Machine> machine;
  Device* device = nullptr;
  // Programs written through the handle that have not ended.
  std::mutex programs_mutex;
  std::condition_variable programs_ended;
  uint64_t programs = 0;
};

// The PEs that the process's library devices hold on one chip of a tree: a lock on their bytes
// of the chip's management file (pe_claims.h) through one descriptor of the process, so that a
// device whose PEs another process holds, through the library or through the driver, is busy
// here, and the kernel lets go of the PEs when the process ends, killed or not. The handles of
// the process share it (the host makes several of one device): a PE is let go with its last
// handle.
struct ChipClaims {
  int mgmt_fd = -1;
  // Counts handles per PE: a handle whose device spans two PEs adds one to both counts.
  std::array<uint32_t, kPesPerChip> holders{};
};
using ChipKey = std::pair<fs::path, uint8_t>;

struct Library {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<LibraryDevice>> handles;
  std::map<ChipKey, ChipClaims> claims;
  // Starts at 1, so that no handle is null, and goes up with each handle made. A destroyed
  // handle's number is therefore not found again, instead of leading to a newer device.
  uintptr_t next_handle = 1;
  // fuse_memory and set_group name no device: they act on the machine of the last create_npu.
  std::weak_ptr<Machine> current;
  std::unordered_set<void*> buffers;
};

// Alive until the process ends, like a loaded library.
Library& library() {
  static Library* instance = new Library;
  return *instance;
}

// The handle is used as a key and not dereferenced, so null or a stale value simply gives nullptr.
// The returned pointer keeps the device alive after the mutex is released.
std::shared_ptr<LibraryDevice> find(void* handle) {
  Library& lib = library();
  const std::lock_guard lock(lib.mutex);
  const auto found = lib.handles.find(reinterpret_cast<uintptr_t>(handle));
  return found == lib.handles.end() ? nullptr : found->second;
}

// The caller holds the library's mutex. When no PE of the chip has a holder left, this erases the
// entry and invalidates the iterator, so it has to be the caller's last use of it.
void forget_if_unheld(Library& lib, std::map<ChipKey, ChipClaims>::iterator chip) {
  const std::array<uint32_t, kPesPerChip>& holders = chip->second.holders;
  if (std::any_of(holders.begin(), holders.end(), [](uint32_t count) { return count != 0; })) return;
  ::close(chip->second.mgmt_fd);
  lib.claims.erase(chip);
}

// With the library's mutex held. DeviceBusy when a descriptor other than the process's holds
// one of the device's PEs.
PertStatus claim(Library& lib, const fs::path& mrvt, const DeviceId& id) {
  // The first claim on a chip makes the entry and opens the management file; later claims share
  // that descriptor. The key relies on mrvt being the machine's canonical path, so that claim and
  // release meet at one entry.
  const auto [chip, made] = lib.claims.try_emplace(ChipKey{mrvt, id.chip_id});
  if (made) {
    const fs::path mgmt = mrvt / fmt::format("npu{}mgmt", id.chip_id);
    chip->second.mgmt_fd = ::open(mgmt.c_str(), O_RDWR | O_CLOEXEC);
    if (chip->second.mgmt_fd < 0) {
      VL_WARN("npu_emulator::native", "create_npu(\"{}\"): cannot open \"{}\": {}", id.to_name(), mgmt.string(),
              std::generic_category().message(errno));
      // An entry left with descriptor -1 would make the next claim skip the open and try to lock
      // through it.
      lib.claims.erase(chip);
      return PertStatus::NoDevice;
    }
  }
  // Bytes this descriptor holds already are taken again without conflict.
  if (!claim_pes(chip->second.mgmt_fd, id)) {
    // An entry made just now has no holders and is closed again here, while one that serves other
    // handles stays open.
    forget_if_unheld(lib, chip);
    return PertStatus::DeviceBusy;
  }
  // Counted after the whole range has been claimed, so a refused claim has no counts to undo.
  // pe_id_end is inclusive.
  for (unsigned pe = id.pe_id; pe <= id.pe_id_end; ++pe) ++chip->second.holders.at(pe);
  return PertStatus::Success;
}

// The caller holds the library's mutex, and the id must be one that claim accepted, once per
// release.
void release(Library& lib, const fs::path& mrvt, const DeviceId& id) {
  const auto chip = lib.claims.find(ChipKey{mrvt, id.chip_id});
  if (chip == lib.claims.end()) return;
  // Goes PE by PE because devices held by this process may overlap. With one handle on PEs 0 to 1
  // and another on PE 0, destroying the first lets go of PE 1 and leaves PE 0 with a count of 1.
  for (unsigned pe = id.pe_id; pe <= id.pe_id_end; ++pe) {
    uint32_t& holders = chip->second.holders.at(pe);
    if (holders != 0 && --holders == 0) {
      release_pes(chip->second.mgmt_fd, DeviceId{id.chip_id, static_cast<uint8_t>(pe), static_cast<uint8_t>(pe)});
    }
  }
  forget_if_unheld(lib, chip);
}

std::shared_ptr<Machine> current_machine() {
  Library& lib = library();
  const std::lock_guard lock(lib.mutex);
  // Null before the first successful create_npu, and again once nothing else keeps that machine
  // alive, since the library holds it weakly.
  return lib.current.lock();
}

enum class Direction { ToDram, FromDram };

// Works in two passes: the first checks each entry and collects its DRAM span, the second copies.
// A bad entry anywhere in the list therefore fails the call before a byte has moved.
PertStatus transfer(void* handle, const uint64_t* addresses, const ScatterEntry* entries, uint64_t count,
                    Direction direction) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  // An empty list may come with null arrays, but the handle must still be a known one.
  if (count != 0 && (addresses == nullptr || entries == nullptr)) return PertStatus::InvalidConfig;
  const DramMapping& dram = device->machine->dram(device->device->id().chip_id);
  std::vector<std::span<uint8_t>> spans;
  spans.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (entries[i].host == 0 && entries[i].length != 0) return PertStatus::InvalidConfig;
    // Addresses count from the start of the chip's DRAM, unlike those of Machine::device_memory,
    // which adds the device's base.
    const auto bytes = dram.bytes(addresses[i], entries[i].length);
    if (!bytes) return PertStatus::InvalidDramAddr;
    spans.push_back(*bytes);
  }
  for (uint64_t i = 0; i < count; ++i) {
    // An empty entry moves nothing; its host address may be null.
    if (spans[i].empty()) continue;
    auto* host = reinterpret_cast<uint8_t*>(entries[i].host);
    if (direction == Direction::ToDram) {
      std::memcpy(spans[i].data(), host, spans[i].size());
    } else {
      std::memcpy(host, spans[i].data(), spans[i].size());
    }
  }
  return PertStatus::Success;
}

PertStatus copy_text(std::string_view text, char* out, uint32_t capacity) {
  if (out == nullptr) return PertStatus::InvalidConfig;
  // The terminating zero needs a byte of its own: a text of 5 characters takes a capacity of 6. A
  // buffer that is too small is left untouched.
  if (capacity <= text.size()) return PertStatus::InvalidMemorySize;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return PertStatus::Success;
}

// The device's DRAM window: its base and its PEs' windows.
struct Window {
  uint64_t base;
  uint64_t size;
};
Window window_of(const Device& device) {
  const DeviceId id = device.id();
  // The last PE is inclusive, so PEs 2 to 3 give two windows. Widening to 64 bits comes first so
  // that the product is computed in 64 bits.
  return {device.dram_base(), (uint64_t{id.pe_id_end} - id.pe_id + 1) * kPeWindowSize};
}

// The pieces one after another from `address` on, as a scattered transfer.
PertStatus transfer_vector(void* handle, uint64_t address, const ScatterEntry* pieces, uint64_t count,
                           Direction direction) {
  if (count != 0 && pieces == nullptr) return PertStatus::InvalidConfig;
  std::vector<uint64_t> addresses;
  addresses.reserve(count);
  // Pieces of 16, 32 and 8 bytes from address 100 get the addresses 100, 116 and 148. The sum is
  // tested before it is made, so a list running past 64 bits is refused instead of wrapping to low
  // addresses.
  for (uint64_t i = 0; i < count; ++i) {
    addresses.push_back(address);
    if (address > UINT64_MAX - pieces[i].length) return PertStatus::InvalidDramAddr;
    address += pieces[i].length;
  }
  // The handle is looked up here for the first time, so a null piece list or an overflowing
  // address is reported before an unknown handle.
  return transfer(handle, addresses.data(), pieces, count, direction);
}

PertStatus wait_for_programs(LibraryDevice& device) {
  std::unique_lock lock(device.programs_mutex);
  // Returns at a moment when the count is 0. It has no time limit and does not keep other threads
  // from writing new programs afterwards.
  device.programs_ended.wait(lock, [&] { return device.programs == 0; });
  return PertStatus::Success;
}

PertStatus send_operands(void* handle, uint32_t index, std::initializer_list<uint64_t> values) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  return device->device->with_controls([&](HostControls& controls) {
    // The first test keeps the subtraction from wrapping. If there were 16 slots, three values
    // would fit at index 13 and be refused at 14, with none of them written.
    if (index > controls.operands.size() || values.size() > controls.operands.size() - index) {
      return PertStatus::InvalidOperandIndex;
    }
    std::copy(values.begin(), values.end(), controls.operands.begin() + index);
    return PertStatus::Success;
  });
}

// Runs `f` on the controls of the handle's device.
template <class F>
PertStatus with_device_controls(void* handle, F f) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  // The local shared pointer keeps the device alive for as long as `f` works on the references it
  // is given.
  return device->device->with_controls([&](HostControls& controls) { return f(*device, controls); });
}

}  // namespace

fs::path device_root() {
  const char* root = std::getenv("VELMORA_DEVICE_ROOT");
  // An empty variable counts as unset.
  return root != nullptr && *root != '\0' ? fs::path(root) : fs::path("/dev");
}

PertStatus create_npu(const char* path, void** handle) {
  if (path == nullptr || handle == nullptr) return PertStatus::InvalidConfig;
  const std::string text(path);
  const fs::path given(text);
  // A bare device name is looked up in the tree below device_root(). A path with a slash names its
  // own tree: "/x/mrvt/name" attaches "/x/mrvt".
  const fs::path mrvt = text.find('/') == std::string::npos ? mrvt_dir(device_root()) : given.parent_path();
  auto machine = attach(mrvt);
  if (!machine) {
    VL_WARN("npu_emulator::native", "create_npu(\"{}\"): {}", text, machine.error().message());
    return PertStatus::NoDevice;
  }
  const Faults faults = (*machine)->faults();
  // Comes before the name is checked, so the switched-on status also answers names that are no
  // device. A code that maps to no PertStatus becomes UnknownFailure.
  if (faults.create_status != 0) {
    return hal2::pert_status_from_code(faults.create_status).value_or(PertStatus::UnknownFailure);
  }
  // Slept before the library's mutex is taken, so calls on other handles go on meanwhile.
  if (faults.open_delay_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.open_delay_ms));
  const std::string name = given.filename().string();
  const auto id = DeviceId::parse(name);
  // Accepts a name only in the spelling that to_name() writes, so that another spelling that
  // happens to parse does not open a device.
  Device* device = id && id->to_name() == name ? (*machine)->device(*id) : nullptr;
  if (device == nullptr) return PertStatus::NoDevice;
  Library& lib = library();
  const std::lock_guard lock(lib.mutex);
  // The last step that can refuse. From here on the handle is filed, and *handle is written on
  // success alone, so a caller's variable keeps its value after a failure.
  if (const PertStatus claimed = claim(lib, (*machine)->mrvt(), *id); claimed != PertStatus::Success) return claimed;
  const uintptr_t number = lib.next_handle++;
  auto opened = std::make_shared<LibraryDevice>();
  opened->machine = *machine;
  opened->device = device;
  lib.handles.emplace(number, std::move(opened));
  // Moves with each successful create_npu; destroying a handle does not set it back to an earlier
  // machine.
  lib.current = *machine;
  *handle = reinterpret_cast<void*>(number);
  return PertStatus::Success;
}

PertStatus destroy_npu(void* handle) {
  Library& lib = library();
  const std::lock_guard lock(lib.mutex);
  const auto found = lib.handles.find(reinterpret_cast<uintptr_t>(handle));
  if (found == lib.handles.end()) return PertStatus::NoDevice;
  // Released before the entry is erased, because the path and the id are read through it. A call
  // still under way has its own pointer to the device.
  release(lib, found->second->machine->mrvt(), found->second->device->id());
  lib.handles.erase(found);
  return PertStatus::Success;
}

PertStatus fuse_memory(uint8_t npu_id, uint8_t pe_ids, uint8_t fusion_pe_ids) {
  const std::shared_ptr<Machine> machine = current_machine();
  if (!machine) return PertStatus::NoDevice;
  const std::optional<DeviceId> id = device_of_pes(npu_id, pe_ids);
  if (npu_id >= machine->chips() || !id) return PertStatus::InvalidPeId;
  // The lowest PE of both masks decides the new base: pe_ids 0b1100 with fusion_pe_ids 0b0010
  // gives 1, the window of PE 1. The cast is needed because | yields an int, and countr_zero takes
  // unsigned types only.
  const auto lowest = static_cast<unsigned>(std::countr_zero(static_cast<uint8_t>(pe_ids | fusion_pe_ids)));
  machine->device(*id)->set_dram_base(kWindowBase + lowest * kPeWindowSize);
  return PertStatus::Success;
}

PertStatus set_group(uint64_t group) {
  const std::shared_ptr<Machine> machine = current_machine();
  if (!machine) return PertStatus::NoDevice;
  // Bit n stands for chip n. With 2 chips, 0b11 passes and 0b100 is refused. The group is checked
  // and not stored.
  return (group >> machine->chips()) == 0 ? PertStatus::Success : PertStatus::InvalidPeId;
}

PertStatus write_to_ipc(void* handle, const void* data, uint32_t size) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  if (data == nullptr && size != 0) return PertStatus::InvalidConfig;
  {
    const std::lock_guard lock(device->programs_mutex);
    // Raised before the message runs, so that a wait_for_commit on another thread waits for it.
    ++device->programs;
  }
  // Counts this call as a running program, so Machine::stop() waits until it returns.
  const Machine::ProgramScope scope(device->machine);
  const PertStatus status =
      run_message(*device->machine, *device->device, std::span(static_cast<const uint8_t*>(data), size));
  {
    const std::lock_guard lock(device->programs_mutex);
    --device->programs;
  }
  // The local pointer keeps the condition variable alive here even if the handle was destroyed
  // while the message ran.
  device->programs_ended.notify_all();
  return status;
}

PertStatus write_to_dram(void* handle, uint64_t address, const void* data, uint32_t size) {
  // A single transfer is a scattered one with one entry, and takes its checks from there: null
  // data passes with a size of 0 and is InvalidConfig otherwise.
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

PertStatus get_hal_type(uint32_t* type) {
  if (type == nullptr) return PertStatus::InvalidConfig;
  *type = kHalType;
  return PertStatus::Success;
}

PertStatus version(char* text, uint32_t capacity) { return copy_text(kVersion, text, capacity); }
PertStatus git_short_hash(char* text, uint32_t capacity) { return copy_text(kGitShortHash, text, capacity); }
PertStatus build_timestamp(char* text, uint32_t capacity) { return copy_text(kBuildTimestamp, text, capacity); }

PertStatus get_config(void* handle, NpuConfig* config) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  if (config == nullptr) return PertStatus::InvalidConfig;
  // Read afresh on each call, so a base moved by fuse_memory shows up in the next configuration.
  const Window window = window_of(*device->device);
  const DeviceId id = device->device->id();
  *config = NpuConfig{
      window.base,  window.size, device->device->sram_size(), Device::kInstructionMemorySize, id.chip_id, id.pe_id,
      id.pe_id_end, {}};
  return PertStatus::Success;
}

PertStatus wait_for_commit(void* handle) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  return wait_for_programs(*device);
}

PertStatus wait_for_commit_all() {
  std::vector<std::shared_ptr<LibraryDevice>> devices;
  {
    Library& lib = library();
    const std::lock_guard lock(lib.mutex);
    // The devices are copied out so that the waits below run without the library's mutex; holding
    // it would stall each call that looks up a handle. Handles created after this point are not
    // waited for.
    for (const auto& [number, device] : lib.handles) devices.push_back(device);
  }
  for (const std::shared_ptr<LibraryDevice>& device : devices) wait_for_programs(*device);
  return PertStatus::Success;
}

PertStatus program_binary(void* handle, uint32_t offset, const void* binary, uint32_t size) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  if (binary == nullptr && size != 0) return PertStatus::InvalidConfig;
  const auto memory = device->device->instruction_memory(offset, size);
  // The range is granted or refused as a whole, before a byte is copied.
  if (!memory) return PertStatus::InvalidMemorySize;
  std::memcpy(memory->data(), binary, size);
  return PertStatus::Success;
}

PertStatus write_to_dram_vector(void* handle, uint64_t address, const ScatterEntry* pieces, uint64_t count) {
  return transfer_vector(handle, address, pieces, count, Direction::ToDram);
}

PertStatus read_from_dram_vector(void* handle, uint64_t address, const ScatterEntry* pieces, uint64_t count) {
  return transfer_vector(handle, address, pieces, count, Direction::FromDram);
}

PertStatus write_to_sram(void* handle, uint32_t address, const void* data, uint32_t size) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  if (data == nullptr && size != 0) return PertStatus::InvalidConfig;
  // Addressed within the device's own SRAM, so no window base is added as there is for DRAM.
  const auto sram = device->device->sram(address, size);
  if (!sram) return PertStatus::InvalidSramAddr;
  std::memcpy(sram->data(), data, size);
  return PertStatus::Success;
}

PertStatus read_from_sram(void* handle, uint32_t address, uint32_t size, void* data) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  if (data == nullptr && size != 0) return PertStatus::InvalidConfig;
  const auto sram = device->device->sram(address, size);
  if (!sram) return PertStatus::InvalidSramAddr;
  std::memcpy(data, sram->data(), size);
  return PertStatus::Success;
}

PertStatus dram_alloc(void* handle, uint64_t size, uint64_t* address) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  if (address == nullptr) return PertStatus::InvalidConfig;
  if (size == 0) return PertStatus::InvalidDramSize;
  const Window window = window_of(*device->device);
  // One allocator serves the whole chip, and the window tells it where this device's block may
  // lie. The address counts from the start of the chip's DRAM, so it can go straight to
  // write_to_dram.
  const std::optional<uint64_t> block =
      device->machine->dram_allocator(device->device->id().chip_id).allocate(window.base, window.size, size);
  if (!block) return PertStatus::DramAllocationFailed;
  *address = *block;
  return PertStatus::Success;
}

PertStatus dram_free(void* handle, uint64_t address) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  // The handle serves to pick the chip's allocator; the block is named by its address alone.
  return device->machine->dram_allocator(device->device->id().chip_id).free(address) ? PertStatus::Success
                                                                                     : PertStatus::InvalidDramAddr;
}

PertStatus read_pc(void* handle, uint64_t* pc) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  if (pc == nullptr) return PertStatus::InvalidConfig;
  *pc = device->device->debugger().pc();
  return PertStatus::Success;
}

PertStatus buffer_alloc(void* handle, uint64_t size, void** buffer) {
  if (!find(handle)) return PertStatus::NoDevice;
  if (buffer == nullptr) return PertStatus::InvalidConfig;
  constexpr uint64_t kPage = 4096;
  // The upper bound keeps the rounding below from overflowing.
  if (size == 0 || size > UINT64_MAX - kPage) return PertStatus::BufferAllocationFailed;
  // aligned_alloc is given a multiple of the alignment: 1 and 4096 become 4096, and 4097 becomes
  // 8192.
  const uint64_t rounded = (size + kPage - 1) / kPage * kPage;
  void* memory = std::aligned_alloc(kPage, rounded);
  if (memory == nullptr) return PertStatus::BufferAllocationFailed;
  std::memset(memory, 0, rounded);
  Library& lib = library();
  const std::lock_guard lock(lib.mutex);
  // Recorded so that buffer_free can tell the library's own buffers from other pointers.
  lib.buffers.insert(memory);
  *buffer = memory;
  return PertStatus::Success;
}

PertStatus buffer_free(void* handle, void* buffer) {
  if (!find(handle)) return PertStatus::NoDevice;
  Library& lib = library();
  const std::lock_guard lock(lib.mutex);
  // Erasing doubles as the check: a foreign pointer or a second free finds no entry and does not
  // reach std::free. The set is shared by the process, so the handle need not be the one that
  // allocated the buffer.
  if (lib.buffers.erase(buffer) != 1) return PertStatus::InvalidConfig;
  std::free(buffer);
  return PertStatus::Success;
}

PertStatus send_operand_scalar(void* handle, uint32_t index, uint64_t value) {
  return send_operands(handle, index, {value});
}

PertStatus send_operand_triple(void* handle, uint32_t index, uint64_t first, uint64_t second, uint64_t third) {
  // Takes three slots in a row, from index to index + 2, and writes either all three or none.
  return send_operands(handle, index, {first, second, third});
}

PertStatus send_operand_memory(void* handle, uint32_t index, uint64_t address, uint64_t size) {
  // Takes two slots, the address at index and the size at index + 1.
  return send_operands(handle, index, {address, size});
}

PertStatus interrupt(void* handle) {
  const std::shared_ptr<LibraryDevice> device = find(handle);
  if (!device) return PertStatus::NoDevice;
  // Signals the same two parts of the device that Machine::stop() ends, but leaves the machine and
  // its other devices running.
  device->device->notifications().interrupt();
  device->device->debugger().interrupt();
  return PertStatus::Success;
}

PertStatus get_param(void* handle, uint32_t id, uint64_t* value) {
  if (value == nullptr) return PertStatus::InvalidConfig;
  return with_device_controls(handle, [&](LibraryDevice&, HostControls& controls) {
    // Ids are plain indices from 0. For one out of range *value is left as it was.
    if (id >= controls.params.size()) return PertStatus::InvalidParamId;
    *value = controls.params[id];
    return PertStatus::Success;
  });
}

PertStatus set_param(void* handle, uint32_t id, uint64_t value) {
  return with_device_controls(handle, [&](LibraryDevice&, HostControls& controls) {
    if (id >= controls.params.size()) return PertStatus::InvalidParamId;
    controls.params[id] = value;
    return PertStatus::Success;
  });
}

PertStatus profile_queue_alloc(void* handle, uint32_t capacity) {
  return with_device_controls(handle, [&](LibraryDevice& device, HostControls& controls) {
    if (capacity == 0) return PertStatus::InvalidMemorySize;
    // The queue belongs to the device's controls and not to the handle, so a second handle of the
    // device finds it in place and cannot make another.
    if (controls.profile_queue) return PertStatus::ProfileInProgress;
    const Window window = window_of(*device.device);
    const std::optional<uint64_t> base = device.machine->dram_allocator(device.device->id().chip_id)
                                             .allocate(window.base, window.size, uint64_t{capacity} * 8);
    if (!base) return PertStatus::ProfileQueueAllocFailed;
    controls.profile_queue = ProfileQueue{*base, capacity, 0, 0};
    return PertStatus::Success;
  });
}

PertStatus profile_queue_dealloc(void* handle) {
  return with_device_controls(handle, [&](LibraryDevice& device, HostControls& controls) {
    if (!controls.profile_queue) return PertStatus::ProfileQueueDeallocFailed;
    // Freed before the reset, since the base is read from the queue that the reset discards.
    device.machine->dram_allocator(device.device->id().chip_id).free(controls.profile_queue->base);
    controls.profile_queue.reset();
    return PertStatus::Success;
  });
}

PertStatus get_profile_queue_base(void* handle, uint64_t* base) {
  if (base == nullptr) return PertStatus::InvalidConfig;
  return with_device_controls(handle, [&](LibraryDevice&, HostControls& controls) {
    if (!controls.profile_queue) return PertStatus::GetProfileQueueBaseFailed;
    *base = controls.profile_queue->base;
    return PertStatus::Success;
  });
}

PertStatus profile_queue_pop(void* handle, uint64_t* word) {
  if (word == nullptr) return PertStatus::InvalidConfig;
  return with_device_controls(handle, [&](LibraryDevice& device, HostControls& controls) {
    // Equal counters mean an empty queue, which gives the same status as having no queue.
    if (!controls.profile_queue || controls.profile_queue->head == controls.profile_queue->tail) {
      return PertStatus::ProfileQueuePopFailed;
    }
    ProfileQueue& queue = *controls.profile_queue;
    const auto slot =
        device.machine->dram(device.device->id().chip_id).bytes(queue.base + 8 * (queue.head % queue.capacity), 8);
    if (!slot) return PertStatus::ProfileQueuePopFailed;
    std::memcpy(word, slot->data(), 8);
    // Moved on after the word has been copied, so a pop that fails leaves the word in the queue.
    ++queue.head;
    return PertStatus::Success;
  });
}

PertStatus enter_idle(void* handle) {
  return with_device_controls(handle, [](LibraryDevice&, HostControls& controls) {
    // Entering and leaving must alternate: a second enter_idle without an exit_idle between is
    // refused and the device stays idle.
    if (controls.idle) return PertStatus::InvalidConfig;
    controls.idle = true;
    return PertStatus::Success;
  });
}

PertStatus exit_idle(void* handle) {
  return with_device_controls(handle, [](LibraryDevice&, HostControls& controls) {
    // The counterpart of enter_idle, refused when the device is not idle.
    if (!controls.idle) return PertStatus::InvalidConfig;
    controls.idle = false;
    return PertStatus::Success;
  });
}

}  // namespace npu_emulator::native
