/*
 * Opens one NPU, runs commands on it and closes it again, over either device files or the native
 * library. Opening sorts the mesh into neighbours, tries the permitted device kinds, then sends an
 * init program through the same execute path that later commands use. Execute turns each command
 * into ops with the visitor for the opened kind, chains them into one batch, submits it and awaits
 * the results. Closing sends a deinit program before releasing the device. An object must be
 * closed before it is destroyed, and not used for commands afterwards, because closing empties the
 * held device.
 */
#include "device-runtime/device/native_npu.h"

#include <set>

#include "base/debug.h"
#include "base/event.h"
#include "device-runtime/config.h"
#include "hal2/io/device_file_driver.h"
#include "hal2/io/submission.h"
#include "hal2/npu/memory_fusion.h"
#include "pert-ipc/insts.h"

namespace device_runtime {

namespace {

using base::async::Task;
namespace c = device_command;

constexpr const char* kNativeNpuTarget = "device_runtime::device::native::npu";
constexpr const char* kOpenTarget = "velmora_hal::npu::open";
// The value the device's init program notifies itself with.
constexpr uint64_t kInitNotification = 0x40'0000'0000;

hal2::HalError invalid_scatter(size_t segments, size_t addresses) {
  return base::IoError(
      base::IoErrorKind::InvalidInput,
      fmt::format("a scattered transfer of {} segments needs as many device addresses, not {}", segments, addresses));
}

// The addresses of a scattered command moved by the DRAM base, once they match its segments.
base::Result<std::vector<uint64_t>, hal2::HalError> rebased(const hal2::IoBuffer& buffer,
                                                            std::vector<uint64_t> addresses, uint64_t base) {
  // The counts are compared first, so a mismatch is reported before any address is moved.
  if (addresses.size() != buffer.segments().size()) {
    return base::unexpected(invalid_scatter(buffer.segments().size(), addresses.size()));
  }
  // One address that card_address refuses fails the whole command, before an op has been made for
  // any segment.
  for (uint64_t& address : addresses) address = VL_TRY(hal2::card_address(base, address));
  return addresses;
}

bool replying(const pert_ipc::Program& program) {
  return program.header.protocol == pert_ipc::PertMessageKind::FromHostReply ||
         program.header.protocol == pert_ipc::PertMessageKind::FromPeerReply;
}

hal2::IoBuffer message_of(const pert_ipc::Program& program) { return hal2::IoBuffer::from_bytes(program.to_bytes()); }

using Ops = base::Result<hal2::OpBatch, hal2::HalError>;
using hal2::DeviceFileDriver;

// The ops of one command on a device reached through its device files.
struct FileOps {
  // Borrowed for a single visit; the visitor is built anew for each command.
  hal2::MorvanthNpu& npu;

  // The command comes by mutable reference so that its buffer and addresses can be moved out,
  // which leaves it spent. The addresses are rebased first because that check still reads the
  // buffer's segments.
  Ops operator()(c::ScatterRead& command) const {
    std::vector<uint64_t> addresses = VL_TRY(rebased(command.buffer, std::move(command.addresses), dram().base()));
    return DeviceFileDriver::read_scattered(dram().next_read(), std::move(command.buffer), addresses);
  }
  Ops operator()(c::ScatterWrite& command) const {
    std::vector<uint64_t> addresses = VL_TRY(rebased(command.buffer, std::move(command.addresses), dram().base()));
    return DeviceFileDriver::write_scattered(dram().next_write(), std::move(command.buffer), addresses);
  }
  Ops operator()(c::Read& command) const {
    // Command addresses are relative to the DRAM base; a refused address returns here, before the
    // buffer is moved.
    const uint64_t offset = VL_TRY(hal2::card_address(dram().base(), command.address));
    return DeviceFileDriver::read_at(dram().next_read(), std::move(command.buffer), offset);
  }
  Ops operator()(c::Write& command) const {
    const uint64_t offset = VL_TRY(hal2::card_address(dram().base(), command.address));
    return DeviceFileDriver::write_at(dram().next_write(), std::move(command.buffer), offset);
  }
  Ops operator()(c::Copy& command) const {
    // Source and destination go to copy_to_peer as given, without the DRAM base that the reads and
    // writes add here.
    return npu.copy_to_peer(command.src, command.dst_id, command.dst, command.size);
  }
  Ops operator()(c::Execute& command) const {
    // The flag tells the channel whether the program's protocol is one of the two reply kinds.
    return npu.base.ipc.send(message_of(command.program), replying(command.program));
  }

  hal2::DramChannels& dram() const { return npu.base.dram; }
};

// The ops of one command on a device reached through the native library.
struct LibraryOps {
  // Mirrors FileOps command by command. Transfers go through the library driver instead of read
  // and write channels, and a program is sent without a reply flag.
  hal2::ZivNpu& npu;

  Ops operator()(c::ScatterRead& command) const {
    std::vector<uint64_t> addresses = VL_TRY(rebased(command.buffer, std::move(command.addresses), dram().base));
    return dram().driver.read_dram_scattered(std::move(command.buffer), std::move(addresses));
  }
  Ops operator()(c::ScatterWrite& command) const {
    std::vector<uint64_t> addresses = VL_TRY(rebased(command.buffer, std::move(command.addresses), dram().base));
    return dram().driver.write_dram_scattered(std::move(command.buffer), std::move(addresses));
  }
  Ops operator()(c::Read& command) const {
    const uint64_t address = VL_TRY(hal2::card_address(dram().base, command.address));
    return dram().driver.read_dram(std::move(command.buffer), address);
  }
  Ops operator()(c::Write& command) const {
    const uint64_t address = VL_TRY(hal2::card_address(dram().base, command.address));
    return dram().driver.write_dram(std::move(command.buffer), address);
  }
  Ops operator()(c::Copy& command) const {
    return npu.copy_to_peer(command.src, command.dst_id, command.dst, command.size);
  }
  Ops operator()(c::Execute& command) const { return npu.base.ipc.write_ipc(message_of(command.program)); }

  hal2::LibraryDram& dram() const { return npu.base.dram; }
};

pert_ipc::Program program_of(pert_ipc::PertStmt stmt) { return pert_ipc::Program{pert_ipc::Header{}, std::move(stmt)}; }

// The init program: init with the device, its peers and the card's log and profile settings,
// then a notification of the device itself.
base::Result<Commands, DeviceError> init_commands(const DeviceId& id, std::vector<DeviceId> peers) {
  // An unusable log level surfaces here and fails the open, before any init program is sent.
  const base::Result<base::log::Level, config::SettingError> level = config::pert_log_level();
  if (!level) return base::unexpected(DeviceError(base::Report(fmt::format("{}", level.error()))));
  std::vector<pert_ipc::PertStmt> steps;
  steps.push_back(pert_ipc::PertInst::with_len_11(id, std::move(peers), static_cast<uint8_t>(*level),
                                                  config::enable_pert_profile() ? 1 : 0));
  // Kept after the init step, so that the notification follows initialisation in the sequence.
  steps.push_back(pert_ipc::PertInst::with_len_6(id, kInitNotification));
  base::Result<pert_ipc::PertStmt, pert_ipc::StmtError> block = pert_ipc::PertStmt::seq(std::move(steps));
  if (!block) return base::unexpected(DeviceError(base::Report(fmt::format("{}", block.error()))));
  return Commands::single(device_command::Execute{program_of(std::move(*block))});
}

}  // namespace

// Splits the rest of the mesh by chip: ranges on the same chip become memory fusions, and each
// other chip gives one peer, the first listed. For PEs 0-3 of chip 0 in a mesh of ranges 0-3 and
// 4-7 on chips 0 and 1, the fusion is chip 0's 4-7 and the peer is chip 1's 0-3.
MeshNeighbours mesh_neighbours(const DeviceId& id, const std::vector<DeviceId>& mesh) {
  MeshNeighbours neighbours;
  std::set<uint8_t> chips;
  for (const DeviceId& other : mesh) {
    if (other.chip_id == id.chip_id) {
      // The device itself is recognised by its chip and first PE alone.
      if (other.pe_id != id.pe_id) neighbours.memory_fusions.push_back(other);
    } else if (chips.insert(other.chip_id).second) {
      neighbours.peers.push_back(other);
    }
  }
  return neighbours;
}

Task<base::Result<hal2::OpenedNpu, hal2::HalError>> open_any_kind(hal2::NpuOpenRequest request) {
  VL_DEBUG(kOpenTarget, "Open NPU {}: peers({:?}), memory fusions({:?}).", request.name, base::dbg(request.peers),
           base::dbg(request.memory_fusions));
  // Text that names no kind ends the open here, without trying any device.
  const std::optional<NpuArch> arch = VL_CO_TRY(config::npu_arch());
  if (arch) {
    request.arch = *arch;
    co_return co_await hal2::open_npu(std::move(request));
  }
  hal2::OpenAttemptErrors attempts;
  // Without a configured kind, the first one that opens wins, so Morvanth is preferred where both
  // would work.
  for (const NpuArch kind : {NpuArch::Morvanth, NpuArch::Ziv}) {
    // Each attempt consumes its request, so the original is copied to remain whole for the next
    // kind.
    hal2::NpuOpenRequest attempt = request;
    attempt.arch = kind;
    base::Result<hal2::OpenedNpu, hal2::HalError> opened = co_await hal2::open_npu(std::move(attempt));
    if (opened) co_return opened;
    const std::string name = fmt::format("{:?}", kind);
    const std::string message = fmt::format("{}", opened.error());
    VL_DEBUG(kOpenTarget, "Failed to open NPU_ARCH: {}: {}.", name, message);
    attempts.attempts.push_back({name, message, kind == NpuArch::Ziv});
  }
  // Reached only when both kinds failed; the error carries every attempt in the order tried.
  co_return base::unexpected(hal2::HalError(hal2::hal_error::OpenAttempt{std::move(attempts)}));
}

// The parameters are taken by value because the coroutine still needs them after it has suspended.
Task<base::Result<std::shared_ptr<NativeNpu>, DeviceError>> NativeNpu::open(DeviceId id, std::vector<DeviceId> mesh) {
  MeshNeighbours neighbours = mesh_neighbours(id, mesh);
  // The peers are copied, as the init program needs them again below, while the fusions are moved.
  // The Morvanth here does not select a kind: open_any_kind overwrites it before opening.
  hal2::NpuOpenRequest request{id.to_name(),
                               neighbours.peers,
                               std::move(neighbours.memory_fusions),
                               static_cast<int32_t>(config::open_flags()),
                               false,
                               NpuArch::Morvanth,
                               config::device_root()};
  base::Result<hal2::OpenedNpu, hal2::HalError> opened = co_await open_any_kind(std::move(request));
  if (!opened) co_return base::unexpected(DeviceError(std::move(opened).error()));
  // From here the object owns the open device, so each failure below has to close it before
  // returning.
  auto npu = std::make_shared<NativeNpu>(std::move(*opened), id);
  base::Result<Commands, DeviceError> init = init_commands(id, std::move(neighbours.peers));
  // A program that could not be built and one that failed on the device end up in the same result,
  // so both take the one closing path below.
  base::Result<void, DeviceError> initialised =
      init ? base::Result<void, DeviceError>()
           : base::Result<void, DeviceError>(base::unexpected(std::move(init).error()));
  if (initialised) {
    VL_DEBUG(kNativeNpuTarget, "init device({:?}) with: {:?}", base::dbg(id), base::dbg(*init));
    initialised = co_await npu->execute(std::move(*init));
  }
  if (initialised) {
    VL_DEBUG(kNativeNpuTarget, "done to init device({:?})", base::dbg(id));
    co_return npu;
  }
  // Closed without the deinit program: the card was never initialised.
  base::Result<void, hal2::HalError> closed = co_await hal2::close_npu(std::move(*npu->npu_));
  // Emptying npu_ and setting closed_ go together: the device has been moved from, and the
  // destructor must not report a missing close.
  npu->npu_.reset();
  npu->closed_ = true;
  // A failed close is only logged, so the caller gets the init error that caused it.
  if (!closed) {
    VL_ERROR(kNativeNpuTarget, "Failed to close device while handling init error").field("e", closed.error());
  }
  co_return base::unexpected(std::move(initialised).error());
}

NativeNpu::NativeNpu(hal2::OpenedNpu npu, DeviceId id) : npu_(std::move(npu)), id_(id) {}

// Closing is a coroutine, which a destructor cannot await, so a forgotten close can only be
// reported here.
NativeNpu::~NativeNpu() {
  if (!closed_) {
    VL_ERROR(kNativeNpuTarget, "Close not called before drop");
  }
}

Task<base::Result<void, DeviceError>> NativeNpu::execute(Commands commands) {
  if (commands.empty()) {
    VL_DEBUG(kNativeNpuTarget, "Program is empty");
    co_return base::Result<void, DeviceError>();
  }
  base::log::Span span(base::log::Level::Info, "telemetry", "execute");
  span.field("name", "NativeNpu::execute").field("cat", "DeviceRuntime");
  // Declared outside the block so that it outlives the span guard: the guard is gone before the
  // first await, and the span is not left entered while the coroutine is suspended.
  std::optional<hal2::Submission> submission;
  {
    const base::log::SpanGuard entered = span.enter();
    VL_TRACE(kNativeNpuTarget, "Execute {}", commands);
    hal2::OpBatch batch;
    // Commands are popped from the front and chained in that order. Nothing is submitted inside
    // the loop, so a command that cannot become ops fails the call before the earlier ones have
    // started.
    while (std::optional<DeviceCommand> command = commands.pop_front()) {
      hal2::OpBatch ops = VL_CO_TRY(command_to_ops(std::move(*command)));
      batch = hal2::OpBatch::chain(std::move(batch), std::move(ops));
    }
    // One submission covers all commands. Its results are then drawn one by one, and the first
    // failed result ends the call with that error.
    submission.emplace(hal2::Submission::submit(std::move(batch)));
  }
  while (std::optional<hal2::OpResult> result = co_await submission->next()) VL_CO_TRY(std::move(*result));
  co_return base::Result<void, DeviceError>();
}

Task<base::Result<void, DeviceError>> NativeNpu::close() {
  // Named before the await: see "Note: awaited temporaries" in base/async/task.h.
  Commands deinit_program = Commands::single(device_command::Execute{program_of(pert_ipc::PertInst::with_len_12())});
  // The result is kept rather than returned at once, so the device is closed even when the deinit
  // program fails.
  base::Result<void, DeviceError> deinit = co_await execute(std::move(deinit_program));
  base::Result<void, hal2::HalError> closed = co_await hal2::close_npu(std::move(*npu_));
  npu_.reset();
  closed_ = true;
  // When both steps fail, the deinit error is the one returned and the close error is dropped.
  if (!deinit) co_return deinit;
  VL_CO_TRY(std::move(closed));
  co_return base::Result<void, DeviceError>();
}

// Two visits pick the ops: the outer one finds the opened kind and so the visitor type, the inner
// one the command. It dereferences npu_ unchecked, so the device must still be open.
Ops NativeNpu::command_to_ops(DeviceCommand command) {
  return std::visit(
      [&](auto& npu) {
        using Kind = std::decay_t<decltype(npu)>;
        using Visitor = std::conditional_t<std::is_same_v<Kind, hal2::MorvanthNpu>, FileOps, LibraryOps>;
        // The cast exposes the variant underneath DeviceCommand. The command is this function's
        // own copy, so the visitor may move its contents out.
        return std::visit(Visitor{npu}, static_cast<DeviceCommand::variant&>(command));
      },
      *npu_);
}

}  // namespace device_runtime
