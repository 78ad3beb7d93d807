/*
 * Creates the directory of files that stand for the cards from one TreeSettings value, and stores
 * that value beside them as a JSON marker. make_device_tree checks the settings, compares them
 * with a marker already present, makes the entries in the order tree_entries lists them and writes
 * the marker last, so a new tree has a marker only once its entries exist. Settings pass
 * check_settings on the way to disk and again on the way back. chip_devices is the one source of
 * PE ranges: the FIFO names and the lookup by mask both follow from it.
 */
#include "npu-emulator/device_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/debug.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "hal2/pert_status.h"

namespace npu_emulator {
namespace {

namespace fs = std::filesystem;
using base::Report;

// Takes the error number by value, so that library calls made while the message is built cannot
// change the errno that gets reported.
Report os_failure(std::string_view what, const fs::path& path, int error) {
  return Report(fmt::format("Failed to {} \"{}\": {}", what, path.string(), std::generic_category().message(error)));
}

// Creates the entry unless one of the right type is there already.
base::Result<void, Report> make_entry(const fs::path& mrvt, const TreeEntry& entry, const TreeSettings& settings) {
  const fs::path path = mrvt / entry.name;
  struct stat info{};
  // lstat does not follow symbolic links, so a link in place of a DRAM file or FIFO counts as
  // existing and then fails the type check. Any lstat failure counts as absent, and the creating
  // call below reports the cause.
  const bool exists = ::lstat(path.c_str(), &info) == 0;
  switch (entry.kind) {
    case EntryKind::Dram: {
      if (exists) {
        // A file of the right type and size is kept with its contents.
        if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != settings.dram_size) {
          return base::unexpected(
              Report(fmt::format("\"{}\" is not a DRAM file of {} bytes", path.string(), settings.dram_size)));
        }
        return {};
      }
      // O_EXCL makes a file that appeared since the lstat an error, instead of one that ftruncate
      // would resize.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) return base::unexpected(os_failure("create", path, errno));
      // errno is saved here because close may overwrite it. Growing the file with ftruncate writes
      // no data, so it stays sparse.
      const int failed = ::ftruncate(fd, static_cast<off_t>(settings.dram_size)) != 0 ? errno : 0;
      ::close(fd);
      if (failed != 0) return base::unexpected(os_failure("size", path, failed));
      return {};
    }
    case EntryKind::Channel: {
      if (exists) return {};
      const fs::path dram = mrvt / fmt::format("npu{}dram", entry.chip);
      // The link needs the chip's DRAM file to exist, which holds because tree_entries lists that
      // file before the chip's channels.
      if (::link(dram.c_str(), path.c_str()) != 0) return base::unexpected(os_failure("link", path, errno));
      return {};
    }
    case EntryKind::Mgmt:
    case EntryKind::Dmar: {
      if (exists) return {};
      // Without O_EXCL, a file another process creates in the meantime is simply opened and left
      // as it is.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) return base::unexpected(os_failure("create", path, errno));
      ::close(fd);
      return {};
    }
    case EntryKind::Ipc:
    case EntryKind::Completion: {
      if (exists) {
        if (!S_ISFIFO(info.st_mode))
          return base::unexpected(Report(fmt::format("\"{}\" is not a FIFO", path.string())));
        return {};
      }
      if (::mkfifo(path.c_str(), 0666) != 0) return base::unexpected(os_failure("create", path, errno));
      return {};
    }
  }
  return {};
}

// An error counts as not empty, so make_device_tree refuses a directory it cannot look into.
bool is_empty_dir(const fs::path& dir) {
  std::error_code error;
  return fs::is_empty(dir, error) && !error;
}

}  // namespace

TreeSettings TreeSettings::with_chips(uint8_t chips) {
  TreeSettings settings;
  settings.chips = chips;
  // The default list already holds id 0 and has to go first; with_chips(3) then yields 0, 1, 2. A
  // count of 0 leaves the list empty, and check_settings rejects it.
  settings.physical_ids.clear();
  for (uint8_t chip = 0; chip < chips; ++chip) settings.physical_ids.push_back(chip);
  return settings;
}

base::Result<void, Report> check_settings(const TreeSettings& settings) {
  if (settings.format != 1) return base::unexpected(Report(fmt::format("unknown tree format {}", settings.format)));
  if (settings.chips == 0 || settings.chips > kMaxChips) {
    return base::unexpected(Report(fmt::format("chips must be 1 to {}, not {}", kMaxChips, settings.chips)));
  }
  // Code that indexes physical_ids by chip number can rely on this once the settings are checked.
  if (settings.physical_ids.size() != settings.chips) {
    return base::unexpected(
        Report(fmt::format("{} physical ids for {} chips", settings.physical_ids.size(), settings.chips)));
  }
  // The smallest size is 0xC000000000 + 8 x 0x17C000000 = 0xCBE0000000, the end of PE 7's window.
  if (settings.dram_size < kDefaultDramSize || settings.dram_size % 4096 != 0) {
    return base::unexpected(Report(fmt::format("dram_size must be a multiple of 4096 of at least {:#x}, not {:#x}",
                                               kDefaultDramSize, settings.dram_size)));
  }
  const auto is_status = [](uint32_t status) { return status < hal2::kPertStatusCount; };
  bool statuses = is_status(settings.faults.create_status);
  for (const IpcStatusFault& fault : settings.faults.ipc_status) statuses = statuses && is_status(fault.status);
  if (!statuses) return base::unexpected(Report("fault statuses must be status codes of the card (0 to 46)"));
  return {};
}

// Each range starts at a multiple of its own length: eight single PEs, then 0-1, 2-3, 4-5, 6-7,
// then 0-3 and 4-7. The dereference relies on DeviceId::make accepting all of these.
std::vector<DeviceId> chip_devices(uint8_t chip) {
  std::vector<DeviceId> devices;
  for (const uint8_t count : {1, 2, 4}) {
    for (uint8_t first = 0; first + count <= kPesPerChip; first += count) {
      devices.push_back(*DeviceId::make(chip, first, static_cast<uint8_t>(first + count - 1)));
    }
  }
  return devices;
}

uint8_t pe_mask(const DeviceId& id) {
  uint8_t mask = 0;
  // PEs 4-7 give 0xF0. The loop variable is wider than the uint8_t ids, so incrementing it past
  // pe_id_end cannot wrap.
  for (unsigned pe = id.pe_id; pe <= id.pe_id_end; ++pe) mask |= static_cast<uint8_t>(1u << (pe % 8));
  return mask;
}

// Searches the chip's ranges for an equal mask: 0x0C finds PEs 2-3, while 0x06 (PEs 1-2) finds
// nothing because no pair starts at an odd PE. An empty mask matches nothing either.
std::optional<DeviceId> device_of_pes(uint8_t chip, uint8_t mask) {
  for (const DeviceId& id : chip_devices(chip)) {
    if (pe_mask(id) == mask) return id;
  }
  return std::nullopt;
}

// Each chip gets 47 entries: one DRAM file, 16 channels, two control files and two FIFOs for each
// of 14 devices. make_entry depends on the DRAM entry coming before the channels.
std::vector<TreeEntry> tree_entries(const TreeSettings& settings) {
  std::vector<TreeEntry> entries;
  for (uint8_t chip = 0; chip < settings.chips; ++chip) {
    entries.push_back({fmt::format("npu{}dram", chip), EntryKind::Dram, chip, 0, false, {}});
    for (const bool remote : {false, true}) {
      for (uint8_t channel = 0; channel < 8; ++channel) {
        entries.push_back({fmt::format("npu{}ch{}{}", chip, channel, remote ? "r" : ""),
                           EntryKind::Channel,
                           chip,
                           channel,
                           remote,
                           {}});
      }
    }
    entries.push_back({fmt::format("npu{}mgmt", chip), EntryKind::Mgmt, chip, 0, false, {}});
    entries.push_back({fmt::format("npu{}dmar", chip), EntryKind::Dmar, chip, 0, false, {}});
    for (const DeviceId& device : chip_devices(chip)) {
      const std::string name = device.to_name();
      entries.push_back({name, EntryKind::Ipc, chip, 0, false, device});
      entries.push_back({name + std::string(kCompletionSuffix), EntryKind::Completion, chip, 0, false, device});
    }
  }
  return entries;
}

fs::path mrvt_dir(const fs::path& root) { return root / "mrvt"; }

// The keys must stay equal to the field names in the VL_RECORD lines, since parse_marker reads the
// text back through them. Every value is a number, so nothing needs JSON escaping; doubled braces
// are fmt's way to print one.
std::string marker_text(const TreeSettings& settings) {
  std::vector<std::string> ioctl_faults;
  for (const IoctlFault& fault : settings.faults.ioctl_errno) {
    ioctl_faults.push_back(fmt::format(R"({{"request": {}, "os_error": {}}})", fault.request, fault.os_error));
  }
  std::vector<std::string> ipc_faults;
  for (const IpcStatusFault& fault : settings.faults.ipc_status) {
    ipc_faults.push_back(fmt::format(R"({{"message": {}, "status": {}}})", fault.message, fault.status));
  }
  return fmt::format(
      "{{\n"
      "  \"format\": {},\n"
      "  \"chips\": {},\n"
      "  \"physical_ids\": [{}],\n"
      "  \"dram_size\": {},\n"
      "  \"await_timeout_ms\": {},\n"
      "  \"faults\": {{\n"
      "    \"create_status\": {},\n"
      "    \"open_delay_ms\": {},\n"
      "    \"ioctl_errno\": [{}],\n"
      "    \"ipc_status\": [{}]\n"
      "  }}\n"
      "}}\n",
      settings.format, settings.chips, fmt::join(settings.physical_ids, ", "), settings.dram_size,
      settings.await_timeout_ms, settings.faults.create_status, settings.faults.open_delay_ms,
      fmt::join(ioctl_faults, ", "),
      fmt::join(ipc_faults, ", "));
}

std::optional<std::string> marker_file_text(const fs::path& mrvt) {
  std::ifstream file(mrvt / kMarkerName, std::ios::binary);
  // Any failure to open reads as "no marker", whereas an empty file gives an empty string and is
  // left to the parser.
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return std::move(text).str();
}

base::Result<TreeSettings, Report> parse_marker(const fs::path& mrvt, std::string_view text) {
  const fs::path path = mrvt / kMarkerName;
  const auto document = base::json::parse(text);
  if (!document) return base::unexpected(Report(fmt::format("\"{}\": {}", path.string(), document.error())));
  auto settings = base::json::read<TreeSettings>(document->root());
  if (!settings) return base::unexpected(Report(fmt::format("\"{}\": {}", path.string(), settings.error())));
  // JSON of the right shape can still hold impossible values, such as 3 chips with one physical
  // id, so the rules are applied again here.
  if (auto checked = check_settings(*settings); !checked) {
    return base::unexpected(Report(fmt::format("\"{}\": {}", path.string(), checked.error().message())));
  }
  return std::move(*settings);
}

base::Result<TreeSettings, Report> read_marker(const fs::path& mrvt) {
  const std::optional<std::string> text = marker_file_text(mrvt);
  if (!text) {
    return base::unexpected(
        Report(fmt::format("\"{}\" is not an emulated device tree (no {})", mrvt.string(), kMarkerName)));
  }
  return parse_marker(mrvt, *text);
}

base::Result<void, Report> write_marker(const fs::path& mrvt, const TreeSettings& settings) {
  if (auto checked = check_settings(settings); !checked) return checked;
  const fs::path path = mrvt / kMarkerName;
  // The temporary file lies in the same directory because rename replaces atomically only within
  // one file system. The process id keeps two writing processes off each other's file.
  const fs::path temporary = mrvt / fmt::format(".{}.{}", kMarkerName, ::getpid());
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << marker_text(settings);
    // Flushing before the rename brings out write errors such as a full disk while the old marker
    // is still in place.
    if (!file.flush()) return base::unexpected(Report(fmt::format("Failed to write \"{}\"", temporary.string())));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return base::unexpected(os_failure("replace", path, errno));
  return {};
}

base::Result<void, Report> make_device_tree(const fs::path& root, const TreeSettings& settings) {
  if (auto checked = check_settings(settings); !checked) return checked;
  const fs::path mrvt = mrvt_dir(root);
  std::error_code error;
  fs::create_directories(mrvt, error);
  if (error) return base::unexpected(os_failure("create", mrvt, error.value()));
  if (fs::exists(mrvt / kMarkerName)) {
    // A marker that is present but cannot be parsed ends the call with its error and is not
    // overwritten.
    const TreeSettings existing = VL_TRY(read_marker(mrvt));
    // Only the shape is compared. Physical ids, the await timeout and the faults may differ, and
    // the new values replace the old ones below.
    if (existing.chips != settings.chips || existing.dram_size != settings.dram_size) {
      return base::unexpected(
          Report(fmt::format("the emulated tree \"{}\" has {} chips of {:#x} bytes; remove it to change its shape",
                             mrvt.string(), existing.chips, existing.dram_size)));
    }
  } else if (!is_empty_dir(mrvt)) {
    return base::unexpected(Report(fmt::format("\"{}\" exists and is not an emulated device tree", mrvt.string())));
  }
  // Entries already present are kept, so on an existing tree this fills in whatever is missing.
  // The first failure stops the build and leaves the entries made so far.
  for (const TreeEntry& entry : tree_entries(settings)) {
    if (auto made = make_entry(mrvt, entry, settings); !made) return made;
  }
  return write_marker(mrvt, settings);
}

}  // namespace npu_emulator
