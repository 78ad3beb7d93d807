/*
 * Opens a device tree as a machine, shares it through a process-wide registry keyed by canonical
 * path, and takes it down again. tree_file_of leads from a descriptor through its path to the same
 * registry. The marker's fault switches and timeout are read again on demand under the settings
 * lock. A separate run lock guards the stop flag and the count of running programs, through which
 * stop() wakes sleepers and then waits for the programs to leave.
 */
#include "npu-emulator/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/event.h"
#include "npu-emulator/ipc_server.h"

namespace npu_emulator {
namespace {

namespace fs = std::filesystem;
using base::Report;

bool has_type(const struct stat& info, EntryKind kind) {
  switch (kind) {
    case EntryKind::Ipc:
    case EntryKind::Completion: return S_ISFIFO(info.st_mode);
    default: return S_ISREG(info.st_mode);
  }
}

struct Registry {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<Machine>> machines;
};

// Alive until the process ends: program threads may still hold machines then.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

base::Result<std::shared_ptr<Machine>, Report> Machine::open(const fs::path& mrvt) {
  const std::optional<std::string> marker = marker_file_text(mrvt);
  if (!marker) return base::unexpected(Report(fmt::format("\"{}\" is not an emulated device tree", mrvt.string())));
  const TreeSettings settings = VL_TRY(parse_marker(mrvt, *marker));
  // The constructor is private, so make_shared cannot reach it. A failure further down drops this
  // pointer and runs the destructor, and with it stop(), on a half-built machine.
  std::shared_ptr<Machine> machine(new Machine);
  machine->marker_text_ = *marker;
  machine->mrvt_ = mrvt;
  machine->started_ = std::chrono::steady_clock::now();
  machine->dram_size_ = settings.dram_size;
  machine->faults_ = settings.faults;
  machine->await_timeout_ms_ = settings.await_timeout_ms;

  for (uint8_t chip = 0; chip < settings.chips; ++chip) {
    machine->drams_.push_back(VL_TRY(DramMapping::map(mrvt / fmt::format("npu{}dram", chip), settings.dram_size)));
    machine->allocators_.push_back(std::make_unique<DramAllocator>());
    machine->chip_states_.emplace_back().physical_id = settings.physical_ids[chip];
    for (const DeviceId& id : chip_devices(chip)) {
      machine->devices_.emplace(id, std::make_unique<Device>(id, kWindowBase + id.pe_id * kPeWindowSize));
    }
  }
  for (TreeEntry& entry : tree_entries(settings)) {
    const fs::path path = mrvt / entry.name;
    struct stat info{};
    // lstat does not follow links, so a symbolic link in an entry's place fails the type check.
    if (::lstat(path.c_str(), &info) != 0 || !has_type(info, entry.kind)) {
      return base::unexpected(Report(fmt::format("the emulated tree \"{}\" lacks \"{}\"", mrvt.string(), entry.name)));
    }
    // Copied out beforehand because the next statement moves the entry, and the order in which its
    // arguments are evaluated is not fixed.
    std::string name = entry.name;
    machine->files_.emplace(std::move(name), TreeFile{std::move(entry), info.st_dev, info.st_ino});
  }
  // Started last, when the devices and files that the server can ask the machine for are in place.
  machine->ipc_ = VL_TRY(IpcServer::start(*machine));
  return machine;
}

Machine::~Machine() { stop(); }

Device* Machine::device(const DeviceId& id) {
  const auto found = devices_.find(id);
  return found == devices_.end() ? nullptr : found->second.get();
}

std::optional<std::span<uint8_t>> Machine::device_memory(const Device& device, uint64_t address,
                                                         uint64_t length) const {
  const uint64_t base = device.dram_base();
  // Keeps base + address from wrapping round to a low address that the mapping would accept.
  if (address > UINT64_MAX - base) return std::nullopt;
  return drams_.at(device.id().chip_id).bytes(base + address, length);
}

const TreeFile* Machine::file(const std::string& name) const {
  const auto found = files_.find(name);
  return found == files_.end() ? nullptr : &found->second;
}

// The caller holds settings_mutex_. Just the faults and the await timeout are taken over; chips
// and DRAM size stay as they were at open.
void Machine::reload_marker_if_changed() {
  std::optional<std::string> marker = marker_file_text(mrvt_);
  if (!marker || *marker == marker_text_) return;
  // A marker that does not read keeps the settings last read.
  const auto settings = parse_marker(mrvt_, *marker);
  // Remembered even when the parse failed, so a bad marker is warned about once and not again at
  // each look.
  marker_text_ = std::move(*marker);
  if (!settings) {
    VL_WARN("npu_emulator::machine", "{}", settings.error().message());
    return;
  }
  faults_ = settings->faults;
  await_timeout_ms_ = settings->await_timeout_ms;
}

Faults Machine::faults() {
  const std::lock_guard lock(settings_mutex_);
  reload_marker_if_changed();
  return faults_;
}

std::optional<std::chrono::steady_clock::time_point> Machine::await_deadline() {
  const std::lock_guard lock(settings_mutex_);
  reload_marker_if_changed();
  // A timeout of 0 means waiting without a deadline.
  if (await_timeout_ms_ == 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(await_timeout_ms_);
}

std::optional<uint32_t> Machine::take_message_fault() {
  const std::lock_guard lock(settings_mutex_);
  reload_marker_if_changed();
  // Counts up on each call, whether a fault applies or not. A fault for message 3 thus strikes the
  // third call on this machine.
  const uint64_t number = ++messages_;
  const auto found = std::find_if(faults_.ipc_status.begin(), faults_.ipc_status.end(),
                                  [&](const IpcStatusFault& fault) { return fault.message == number; });
  if (found == faults_.ipc_status.end()) return std::nullopt;
  return found->status;
}

uint64_t Machine::cycles() const {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  // 2000 MHz: two cycles per nanosecond.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) * 2;
}

bool Machine::sleep_for(std::chrono::microseconds duration) {
  std::unique_lock lock(run_mutex_);
  // wait_for returns the predicate's last value, so a stop gives false and a full sleep true. On a
  // machine that is already stopping it returns at once.
  return !run_changed_.wait_for(lock, duration, [&] { return stopping_; });
}

bool Machine::stopping() const {
  const std::lock_guard lock(run_mutex_);
  return stopping_;
}

Machine::ProgramScope::ProgramScope(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {
  const std::lock_guard lock(machine_->run_mutex_);
  ++machine_->running_;
}

Machine::ProgramScope::~ProgramScope() {
  {
    const std::lock_guard lock(machine_->run_mutex_);
    // Lowered before machine_ is released: if this scope holds the last reference, ~Machine runs
    // stop() on this thread and must find itself no longer counted.
    --machine_->running_;
  }
  machine_->run_changed_.notify_all();
}

// Must not be called from inside a ProgramScope of this machine, since it would wait for its own
// caller. The run lock is let go between setting the flag and waiting, because programs need it to
// deregister.
void Machine::stop() {
  {
    const std::lock_guard lock(run_mutex_);
    stopping_ = true;
  }
  run_changed_.notify_all();
  // Null when open() failed before the server started.
  if (ipc_) ipc_->stop();
  for (auto& [id, device] : devices_) {
    device->notifications().stop();
    device->debugger().stop();
  }
  std::unique_lock lock(run_mutex_);
  run_changed_.wait(lock, [&] { return running_ == 0; });
}

base::Result<std::shared_ptr<Machine>, Report> attach(const fs::path& mrvt) {
  std::error_code error;
  const fs::path canonical = fs::canonical(mrvt, error);
  if (error) {
    return base::unexpected(
        Report(fmt::format("\"{}\" is not an emulated device tree: {}", mrvt.string(), error.message())));
  }
  Registry& machines = registry();
  // Held while the tree opens, so two threads attaching it at the same moment get one machine. A
  // failed open leaves no entry, and the next attach tries again.
  const std::lock_guard lock(machines.mutex);
  const auto found = machines.machines.find(canonical);
  if (found != machines.machines.end()) return found->second;
  std::shared_ptr<Machine> machine = VL_TRY(Machine::open(canonical));
  machines.machines.emplace(canonical, machine);
  return machine;
}

void detach(const fs::path& mrvt) {
  std::error_code error;
  const fs::path canonical = fs::canonical(mrvt, error);
  if (error) return;
  std::shared_ptr<Machine> machine;
  {
    Registry& machines = registry();
    const std::lock_guard lock(machines.mutex);
    const auto found = machines.machines.find(canonical);
    if (found == machines.machines.end()) return;
    // Taken out under the lock but stopped after it, because stop() waits for programs and would
    // hold up attaches of other trees. An attach from here on opens a new machine.
    machine = std::move(found->second);
    machines.machines.erase(found);
  }
  machine->stop();
}

base::Result<OpenTreeFile, int> tree_file_of(int fd) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return base::unexpected(EBADF);
  std::string link(4096, '\0');
  const ssize_t length = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), link.data(), link.size());
  // readlink cuts a long path without an error, so a result that fills the buffer counts as cut
  // off.
  if (length <= 0 || static_cast<size_t>(length) >= link.size()) return base::unexpected(ENOTTY);
  link.resize(static_cast<size_t>(length));
  const fs::path path(link);
  // Pipes and sockets give names such as "socket:[123]", which are not absolute. Looking for the
  // marker before attaching turns away ordinary files without opening a machine.
  if (!path.is_absolute() || !fs::exists(path.parent_path() / kMarkerName)) return base::unexpected(ENOTTY);
  auto machine = attach(path.parent_path());
  if (!machine) return base::unexpected(ENXIO);
  const TreeFile* file = (*machine)->file(path.filename().string());
  // The name alone could belong to a file put in the entry's place since the tree was opened, so
  // device and inode must match those recorded then.
  if (file == nullptr || file->device != info.st_dev || file->inode != info.st_ino) return base::unexpected(ENOTTY);
  return OpenTreeFile{std::move(*machine), file};
}

}  // namespace npu_emulator
