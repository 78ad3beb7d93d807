// Device commands: transfers between host buffers and a device's DRAM, copies from this
// device's DRAM to a peer's, and programs for the runtime on the card. A Commands batch is
// carried out front to back on one device; dropping a command hands its host buffer back to
// the buffer's owner.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "base/debug_writer.h"
#include "base/result.h"
#include "device-id/device_id.h"
#include "device-runtime/device_error.h"
#include "hal2/io_buffer.h"
#include "pert-ipc/program.h"

namespace device_runtime {

// Device addresses are relative to the device's DRAM base, except those of Copy, which the
// peer copy takes as they are.
namespace device_command {

// One scattered transfer; how the buffer's segments pair with the addresses is the
// transfer's own rule.
struct ScatterRead {
  hal2::IoBuffer buffer;
  std::vector<uint64_t> addresses;
};
struct ScatterWrite {
  hal2::IoBuffer buffer;
  std::vector<uint64_t> addresses;
};
struct Read {
  uint64_t address = 0;
  hal2::IoBuffer buffer;
};
struct Write {
  uint64_t address = 0;
  hal2::IoBuffer buffer;
};
struct Copy {
  uint64_t src = 0;
  device_id::DeviceId dst_id;
  uint64_t dst = 0;
  uint64_t size = 0;
};
struct Execute {
  pert_ipc::Program program;
};

}  // namespace device_command

// Printed: ScatterRead([4096, 8192]), Read(4096), Copy(src: 0, dst_id: npu1pe0, dst: 4096,
// size: 256), Execute(Program { .. }). Debug: the variant name and the shown fields in
// parentheses, numbers as the debug spec asks. Host buffers are never shown.
class DeviceCommand
    : public std::variant<device_command::ScatterRead, device_command::ScatterWrite, device_command::Read,
                          device_command::Write, device_command::Copy, device_command::Execute> {
 public:
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const DeviceCommand& command);
  friend bool debug_fmt(base::DebugWriter& writer, const DeviceCommand& command);
};

// Move-only: each command owns its host buffer.
class Commands {
 public:
  Commands() = default;
  Commands(Commands&&) = default;
  Commands& operator=(Commands&&) = default;
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;
  ~Commands() = default;

  static Commands single(DeviceCommand command);
  static Commands copy(uint64_t src, device_id::DeviceId dst_id, uint64_t dst, uint64_t size);

  // The batches' commands in order, every run of adjacent Execute commands merged into one
  // whose program is the first's statement then the next's (PertStmt::then) under an
  // all-zero header; a lone Execute keeps its header. Fails, with nothing kept, when a merged
  // program would exceed a limit of the message format (65535 statements in a block).
  static base::Result<Commands, DeviceError> join(std::vector<Commands> batches);
  template <std::same_as<Commands>... More>
  static base::Result<Commands, DeviceError> join(Commands first, More... more) {
    std::vector<Commands> batches;
    batches.reserve(1 + sizeof...(More));
    batches.push_back(std::move(first));
    (batches.push_back(std::move(more)), ...);
    return join(std::move(batches));
  }

  void push_back(DeviceCommand command) { commands_.push_back(std::move(command)); }
  // The first command, taken out; nothing when the batch is empty.
  std::optional<DeviceCommand> pop_front();

  size_t size() const noexcept { return commands_.size(); }
  bool empty() const noexcept { return commands_.empty(); }
  const DeviceCommand& operator[](size_t i) const { return commands_.at(i); }
  auto begin() const noexcept { return commands_.begin(); }
  auto end() const noexcept { return commands_.end(); }

  // "Program: " and, per command, a line break, its position, ": " and its printed form.
  friend fmt::appender format_display(fmt::appender out, const Commands& commands);
  // The bracketed list of the commands' debug forms.
  friend bool debug_fmt(base::DebugWriter& writer, const Commands& commands);

 private:
  std::deque<DeviceCommand> commands_;
};

}  // namespace device_runtime
