/*
 * Turns a device name into eight open channel files and hands them out in rotation. The open path
 * parses the name, derives both path groups, opens the read group and then the write group, and
 * touches ATS only once all eight files are open. Closing consumes the object and takes the groups
 * in the same order. The rotation counters are atomics, so concurrent callers pick channels
 * without a lock.
 */
#include "hal2/physical/dram.h"

#include <iterator>
#include <vector>

#include "base/debug.h"
#include "base/event.h"
#include "base/utf8.h"
#include "hal2/io/device_file_driver.h"
#include "hal2/npu/memory_fusion.h"
#include "hal2/physical/mgmt.h"

namespace hal2 {

namespace {

namespace fs = std::filesystem;
using base::async::Task;

// Indexes without a check, so `files` must hold at least four entries; they are left moved-from.
std::array<DeviceFile, 4> four(std::vector<DeviceFile>& files) {
  return {std::move(files[0]), std::move(files[1]), std::move(files[2]), std::move(files[3])};
}

// Opens the four files together; the first failure in channel order, the others closed.
Task<base::Result<std::vector<DeviceFile>, HalError>> open_group(const DeviceTree& tree,
                                                                 const std::array<fs::path, 4>& paths, int32_t flags) {
  std::vector<base::Result<DeviceFile, HalError>> opened =
      co_await DeviceFileDriver::open_all(tree, std::vector<fs::path>(paths.begin(), paths.end()), flags);
  std::vector<DeviceFile> files;
  // All opens have finished here, so an early return leaves none running; the handles in `files`
  // and `opened` are destroyed with the coroutine's locals.
  for (base::Result<DeviceFile, HalError>& file : opened) files.push_back(VL_CO_TRY(std::move(file)));
  co_return files;
}

// Moves the error out, so that entry of `results` is spent afterwards; an empty vector counts as
// success.
base::Result<void, HalError> first_failure(std::vector<base::Result<void, HalError>>& results) {
  for (base::Result<void, HalError>& result : results) {
    if (!result) return std::move(result);
  }
  return {};
}

}  // namespace

base::Result<std::array<std::array<fs::path, 4>, 2>, HalError> channel_paths(const fs::path& base_path) {
  const std::string& text = base_path.native();
  if (!base::is_valid_utf8(text)) {
    return base::unexpected(HalError(
        base::IoError(base::IoErrorKind::NotFound, fmt::format("Invalid channel device name: {:?}", base::dbg(text)))));
  }
  const std::string file = base_path.filename().string();
  const std::string stem(device_stem(file));
  const std::string suffix = file.size() > 2 && file.ends_with("chr") ? "r" : "";
  std::array<std::array<fs::path, 4>, 2> paths;
  for (size_t group = 0; group < kChannelGroups.size(); ++group) {
    for (size_t i = 0; i < 4; ++i) {
      // For "npu0pe0-1chr", group 1 and i 2 select channel 6 and give "npu0ch6r".
      paths[group][i] =
          base_path.parent_path() / fmt::format("{}ch{}{}", stem, kChannelGroups[group].channels[i], suffix);
    }
  }
  return paths;
}

Task<base::Result<DramChannels, HalError>> DramChannels::open(DeviceTree tree, std::string name, uint64_t base,
                                                              int32_t flags, bool remote, bool ats) {
  const base::Result<DeviceId, device_id::DeviceIdError> id = DeviceId::parse(name);
  // The parser's own error is dropped: every malformed name yields this same message.
  if (!id) co_return base::unexpected(invalid_device_id("Invalid device ID"));
  // The ending carries `remote` into channel_paths, which has no flag for it and looks for "chr".
  const fs::path base_path = tree.path(id->to_name() + (remote ? "chr" : "ch"));
  const std::array<std::array<fs::path, 4>, 2> paths = VL_CO_TRY(channel_paths(base_path));
  base::Result<std::vector<DeviceFile>, HalError> reads = co_await open_group(tree, paths[0], flags);
  if (!reads) co_return base::unexpected(std::move(reads).error());
  base::Result<std::vector<DeviceFile>, HalError> writes = co_await open_group(tree, paths[1], flags);
  if (!writes) co_return base::unexpected(std::move(writes).error());
  // A local window ignores `ats`. If one channel refuses, the return drops all eight files.
  if (remote && ats) {
    for (std::vector<DeviceFile>* group : {&*reads, &*writes}) {
      for (const DeviceFile& channel : *group) VL_CO_TRY(enable_ats(channel, 1));
    }
  }
  VL_DEBUG("velmora_hal::physical::dram::local", "Open Morvanth {}DRAM {:?}: base({:#x}), flags({}), ATS({:?}).",
           remote ? "remote " : "", base::dbg(base_path.string()), base, flags,
           base::dbg(std::string(ats ? "enabled" : "disabled")));
  co_return DramChannels(four(*reads), four(*writes), base);
}

Task<base::Result<void, HalError>> DramChannels::close(DramChannels channels) {
  std::vector<DeviceFile> reads(std::make_move_iterator(channels.read_channels_.begin()),
                                std::make_move_iterator(channels.read_channels_.end()));
  std::vector<base::Result<void, HalError>> closed = co_await DeviceFileDriver::close_all(std::move(reads));
  if (auto failed = first_failure(closed); !failed) co_return failed;
  std::vector<DeviceFile> writes(std::make_move_iterator(channels.write_channels_.begin()),
                                 std::make_move_iterator(channels.write_channels_.end()));
  closed = co_await DeviceFileDriver::close_all(std::move(writes));
  co_return first_failure(closed);
}

// Written out because std::atomic cannot be moved; the rotation resumes where `other` stood. The
// two counters are read separately, so nobody may be picking from `other` meanwhile.
DramChannels::DramChannels(DramChannels&& other) noexcept
    : read_channels_(std::move(other.read_channels_)),
      write_channels_(std::move(other.write_channels_)),
      read_next_(other.read_next_.load()),
      write_next_(other.write_next_.load()),
      base_(other.base_) {}

uint32_t DramChannels::advance(std::atomic<uint32_t>& next) {
  uint32_t current = next.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the next pass works from the latest value and no two
  // callers take the same turn. From 3 the counter wraps to 0 and 3 is returned, always a valid
  // index. Relaxed order is enough because the counter publishes no other data.
  while (!next.compare_exchange_weak(current, (current + 1) % 4, std::memory_order_relaxed)) {
  }
  return current;
}

}  // namespace hal2
