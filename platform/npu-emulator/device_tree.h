// The emulated device tree: the files of "<root>/mrvt" that stand for NPU cards, and the
// marker file that names the tree emulated and carries its settings.
//
// Per chip c the tree holds
//   npu<c>dram                 the chip's DRAM, a sparse regular file addressed like the
//                              kernel driver's channel files (offset = device address)
//   npu<c>ch<n>, npu<c>ch<n>r  the local and remote channel files 0..7: hard links to the
//                              DRAM file, so every channel reads and writes the same bytes
//   npu<c>mgmt, npu<c>dmar     management and DMA-remapping files, answered by the
//                              emulated driver's ioctls
//   <device>, <device>.done    per fused PE range (npu0pe0, npu0pe0-1, ...): the IPC FIFO the
//                              host writes program messages into, and the FIFO on which the
//                              card posts one completion record per replying message
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "device-id/device_id.h"

namespace npu_emulator {

using device_id::DeviceId;

// The card's address plan: the DRAM window of PE p starts at kWindowBase + p x kPeWindowSize.
inline constexpr uint64_t kWindowBase = 0xC0'0000'0000;
inline constexpr uint64_t kPeWindowSize = 0x1'7C00'0000;
inline constexpr uint8_t kPesPerChip = 8;
// Device names carry the chip number as one digit.
inline constexpr uint8_t kMaxChips = 10;
// Up to the end of the last PE window.
inline constexpr uint64_t kDefaultDramSize = kWindowBase + kPesPerChip * kPeWindowSize;
inline constexpr uint32_t kDefaultAwaitTimeoutMs = 60'000;

inline constexpr std::string_view kMarkerName = "emulated.json";
inline constexpr std::string_view kCompletionSuffix = ".done";

// Fault switches. An ioctl fault with request 0 applies to every request.
struct IoctlFault {
  uint32_t request = 0;
  int32_t os_error = 0;
  friend bool operator==(const IoctlFault&, const IoctlFault&) = default;
};
VL_RECORD(IoctlFault, "IoctlFault", request, os_error)

// The n-th program message of the machine (counted from 1 since it was attached, over all
// devices and both paths) ends with `status` instead of running.
struct IpcStatusFault {
  uint64_t message = 0;
  uint32_t status = 0;
  friend bool operator==(const IpcStatusFault&, const IpcStatusFault&) = default;
};
VL_RECORD(IpcStatusFault, "IpcStatusFault", message, status)

struct Faults {
  // Status of every create_npu of the native library stand-in; 0 lets them succeed.
  uint32_t create_status = 0;
  // Milliseconds that every device open waits first, as a slow card's does: the ATU set-up on a
  // management file, and every create_npu of the native library that succeeds.
  uint32_t open_delay_ms = 0;
  std::vector<IoctlFault> ioctl_errno;
  std::vector<IpcStatusFault> ipc_status;
  friend bool operator==(const Faults&, const Faults&) = default;
};
VL_RECORD(Faults, "Faults", create_status, open_delay_ms, ioctl_errno, ipc_status)
VL_JSON_FIELD_RULES(Faults, base::json::defaulted("create_status"), base::json::defaulted("open_delay_ms"),
                    base::json::defaulted("ioctl_errno"), base::json::defaulted("ipc_status"))

// The marker's contents.
struct TreeSettings {
  uint32_t format = 1;
  uint8_t chips = 1;
  // What the management file of each chip reports as its physical NPU id.
  std::vector<uint8_t> physical_ids = {0};
  uint64_t dram_size = kDefaultDramSize;
  // An await that waits longer ends its program with NpuWaitTimeout; 0 waits forever.
  uint32_t await_timeout_ms = kDefaultAwaitTimeoutMs;
  Faults faults;
  friend bool operator==(const TreeSettings&, const TreeSettings&) = default;

  // Chip numbers as physical ids.
  static TreeSettings with_chips(uint8_t chips);
};
VL_RECORD(TreeSettings, "TreeSettings", format, chips, physical_ids, dram_size, await_timeout_ms, faults)
VL_JSON_FIELD_RULES(TreeSettings, base::json::defaulted("await_timeout_ms"), base::json::defaulted("faults"))

// Chips 1..10, one physical id per chip, a page-aligned DRAM that holds every PE window.
base::Result<void, base::Report> check_settings(const TreeSettings& settings);

enum class EntryKind : uint8_t { Dram, Channel, Mgmt, Dmar, Ipc, Completion };
VL_ENUM(EntryKind, Dram, Channel, Mgmt, Dmar, Ipc, Completion)

struct TreeEntry {
  std::string name;
  EntryKind kind = EntryKind::Dram;
  uint8_t chip = 0;
  uint8_t channel = 0;  // Channel
  bool remote = false;  // Channel
  DeviceId device;      // Ipc, Completion
};

// The devices of one chip: every PE range the fusion rules accept, 14 of them.
std::vector<DeviceId> chip_devices(uint8_t chip);
// A device's PEs as a mask, bit p for PE p.
uint8_t pe_mask(const DeviceId& id);
// The device of the chip whose PEs the mask names, if the fusion rules accept them.
std::optional<DeviceId> device_of_pes(uint8_t chip, uint8_t mask);

// Every file of a tree with these settings, chip by chip.
std::vector<TreeEntry> tree_entries(const TreeSettings& settings);

// "<root>/mrvt".
std::filesystem::path mrvt_dir(const std::filesystem::path& root);

base::Result<TreeSettings, base::Report> read_marker(const std::filesystem::path& mrvt);
// The settings of a marker's text; `mrvt` names the tree in errors.
base::Result<TreeSettings, base::Report> parse_marker(const std::filesystem::path& mrvt, std::string_view text);
// The marker's text, or nothing when the tree has none.
std::optional<std::string> marker_file_text(const std::filesystem::path& mrvt);
// Replaces the marker at once (a reader never sees half of it).
base::Result<void, base::Report> write_marker(const std::filesystem::path& mrvt, const TreeSettings& settings);
std::string marker_text(const TreeSettings& settings);

// Builds "<root>/mrvt" without privileges, or rewrites the settings of the emulated tree
// already there; an existing tree keeps its shape (another chip count or DRAM size fails). A
// "<root>/mrvt" that is not empty and carries no marker is never touched.
base::Result<void, base::Report> make_device_tree(const std::filesystem::path& root, const TreeSettings& settings);

}  // namespace npu_emulator
