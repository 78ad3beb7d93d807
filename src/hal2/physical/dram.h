// A DRAM window of a device reached through its kernel driver: eight channel files, four for
// reads and four for writes, each group used in turn, and the window's base address, which
// every transfer adds to its device address.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/async/task.h"
#include "base/result.h"
#include "hal2/hal_error.h"
#include "hal2/io/device_file.h"

namespace hal2 {

// The channel numbers of each direction: the driver reads through channels 0-3 and writes
// through 4-7. The read group opens first and closes first.
struct ChannelGroup {
  bool reads;
  std::array<uint8_t, 4> channels;
};
inline constexpr std::array<ChannelGroup, 2> kChannelGroups{{{true, {0, 1, 2, 3}}, {false, {4, 5, 6, 7}}}};

// The channel files of the window whose base path (".../mrvt/npu0pe0-1ch", or "...chr" for a
// remote window) is given: the channels of kChannelGroups in their order. The file name is
// cut before its first "pe" (kept whole without one), then "ch", the channel number and, for
// a remote window, "r": /dev/mrvt/npu0ch0 ... or /dev/mrvt/npu0ch0r .... A base path that is
// not UTF-8 fails with the Io error "Invalid channel device name: \"<path>\"".
base::Result<std::array<std::array<std::filesystem::path, 4>, 2>, HalError> channel_paths(
    const std::filesystem::path& base_path);

class DramChannels {
 public:
  // Opens the local window (or, `remote`, the one peers' transfers use) of the device named
  // `name` at `base`: the four read channels together, then the four write channels; with
  // `remote` and `ats`, ATS is switched on for each channel. A failure closes what opened.
  static base::async::Task<base::Result<DramChannels, HalError>> open(DeviceTree tree, std::string name, uint64_t base,
                                                                      int32_t flags, bool remote, bool ats);
  // Closes the read channels together, then the write channels together; the first failure
  // in channel order (a failing read group leaves the write channels to be dropped).
  static base::async::Task<base::Result<void, HalError>> close(DramChannels channels);

  DramChannels(DramChannels&& other) noexcept;
  DramChannels& operator=(DramChannels&&) = delete;
  DramChannels(const DramChannels&) = delete;

  // The channel the next read (write) goes through: the group's files in turn, 0, 1, 2, 3,
  // 0, ..., whoever picks them.
  const DeviceFile& next_read() { return read_channels_[advance(read_next_)]; }
  const DeviceFile& next_write() { return write_channels_[advance(write_next_)]; }
  uint64_t base() const noexcept { return base_; }
  const std::array<DeviceFile, 4>& read_channels() const noexcept { return read_channels_; }
  const std::array<DeviceFile, 4>& write_channels() const noexcept { return write_channels_; }

 private:
  DramChannels(std::array<DeviceFile, 4> reads, std::array<DeviceFile, 4> writes, uint64_t base)
      : read_channels_(std::move(reads)), write_channels_(std::move(writes)), base_(base) {}
  // The counter's value before it moves on to the next of 0..3.
  static uint32_t advance(std::atomic<uint32_t>& next);

  std::array<DeviceFile, 4> read_channels_;
  std::array<DeviceFile, 4> write_channels_;
  std::atomic<uint32_t> read_next_{0};
  std::atomic<uint32_t> write_next_{0};
  uint64_t base_;
};

}  // namespace hal2
