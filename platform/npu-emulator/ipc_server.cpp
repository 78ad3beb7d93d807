/*
 * Serves the request and completion FIFOs of devices: one epoll thread reads bytes, frames them
 * into messages and gives each message a thread that runs it and writes its completion. serve adds
 * a device, and the epoll thread drops devices whose PEs are no longer claimed. endpoints_mutex_
 * guards the map of devices, an endpoint's reading mutex guards its buffer and message counter,
 * and the first is released before the second is taken. Endpoints are shared, so a running program
 * can still answer after its device was dropped.
 */
#include "npu-emulator/ipc_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/event.h"
#include "hal2/pert_status.h"
#include "npu-emulator/machine.h"
#include "npu-emulator/pe_claims.h"
#include "npu-emulator/program_runtime.h"
#include "pert-ipc/program.h"
#include "pert-ipc/wire.h"

namespace npu_emulator {

using hal2::PertStatus;

// Owns both descriptors. dispatch receives only a reference and uses shared_from_this to let a
// program's thread keep the endpoint alive.
struct IpcServer::Endpoint : std::enable_shared_from_this<IpcServer::Endpoint> {
  Device* device = nullptr;
  int request_fd = -1;
  int completion_fd = -1;
  // Held while the FIFO is read and framed: bytes not yet framed, messages received.
  std::mutex reading;
  // Starts at a message boundary; after receive it holds at most one incomplete message.
  std::vector<uint8_t> pending;
  // Counts messages that ask for no reply too, so completion numbers can have gaps.
  uint32_t arrivals = 0;
  // Held while a completion is written, so that records never interleave.
  std::mutex answering;

  ~Endpoint() {
    // Closing the request FIFO also gives up its flock, which lets another process take over the
    // device.
    if (request_fd >= 0) ::close(request_fd);
    if (completion_fd >= 0) ::close(completion_fd);
  }
};

namespace {

using pert_ipc::wire::kHeaderSize;
constexpr int kPipeSize = 1 << 20;
// How often the served devices' claims are looked at, and how long a device whose FIFOs
// another process still serves is waited for.
constexpr int kClaimSweepMs = 100;
// Ten sweeps long, which gives another server time to notice a lost claim and let go.
constexpr auto kHandoverWait = std::chrono::seconds(1);
// What an event of the server's epoll names: the stop signal, or the device of a request FIFO.
constexpr uint64_t kStopEvent = 0;
// Chip 1, PEs 2-3 becomes 0x01010203. Bit 24 keeps chip 0, PE 0 (0x01000000) apart from
// kStopEvent.
uint64_t event_of(const DeviceId& device) {
  return uint64_t{1} << 24 | uint64_t{device.chip_id} << 16 | uint64_t{device.pe_id} << 8 | device.pe_id_end;
}
DeviceId device_of_event(uint64_t event) {
  // The narrowing casts cut off bit 24 and the neighbouring fields, so no masks are needed.
  return DeviceId{static_cast<uint8_t>(event >> 16), static_cast<uint8_t>(event >> 8), static_cast<uint8_t>(event)};
}

bool asks_for_reply(uint8_t protocol) {
  using pert_ipc::PertMessageKind;
  // A protocol value other than these two counts as asking for a reply.
  return protocol != static_cast<uint8_t>(PertMessageKind::FromHostNoReply) &&
         protocol != static_cast<uint8_t>(PertMessageKind::FromPeerNoReply);
}

// `status` is none for a message that asks for no reply.
void post_completion(IpcServer::Endpoint& endpoint, uint32_t number, std::optional<PertStatus> status) {
  if (!status) return;
  const Completion record{static_cast<uint32_t>(*status), number};
  const std::lock_guard lock(endpoint.answering);
  ssize_t written = 0;
  do {
    // The descriptor is non-blocking: a full FIFO makes the write fail, and the record is dropped
    // instead of holding up the thread.
    written = ::write(endpoint.completion_fd, &record, sizeof record);
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(sizeof record)) {
    VL_WARN("npu_emulator::ipc", "completion {} of {} dropped: nobody reads its FIFO", number,
            endpoint.device->id().to_name());
  }
}

base::Result<int, int> open_fifo(const std::filesystem::path& path) {
  // On Linux, opening a FIFO with O_RDWR does not wait for a peer, and since this process holds a
  // writing end itself, reads do not report end of file when the host closes its own.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::unexpected(errno);
  // Larger pipes keep big messages whole and completions from piling up; the default size
  // still works.
  (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  return fd;
}

// The exclusive lock of the FIFO's reader, waiting a while for another process to let go.
base::Result<void, int> lock_fifo(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kHandoverWait;
  // Polls every 10 ms without blocking, so the wait ends at the deadline with EBUSY.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return base::unexpected(errno);
    if (std::chrono::steady_clock::now() >= deadline) return base::unexpected(EBUSY);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace

IpcServer::IpcServer(Machine& machine) : machine_(machine) {}

base::Result<std::unique_ptr<IpcServer>, base::Report> IpcServer::start(Machine& machine) {
  // On an early return the destructor closes whatever was opened so far; stop() does nothing while
  // no thread has started.
  std::unique_ptr<IpcServer> server(new IpcServer(machine));
  server->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  server->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->epoll_fd_ < 0 || server->stop_fd_ < 0) {
    return base::unexpected(
        base::Report(fmt::format("Failed to set up the IPC service: {}", std::generic_category().message(errno))));
  }
  epoll_event stop_event{};
  stop_event.events = EPOLLIN;
  stop_event.data.u64 = kStopEvent;
  ::epoll_ctl(server->epoll_fd_, EPOLL_CTL_ADD, server->stop_fd_, &stop_event);
  for (uint8_t chip = 0; chip < machine.chips(); ++chip) {
    const std::filesystem::path mgmt = machine.mrvt() / fmt::format("npu{}mgmt", chip);
    const int probe = ::open(mgmt.c_str(), O_RDWR | O_CLOEXEC);
    if (probe < 0) {
      return base::unexpected(base::Report(
          fmt::format("Failed to open \"{}\": {}", mgmt.string(), std::generic_category().message(errno))));
    }
    // Probes are stored in chip order, because drop_unclaimed indexes them by chip id.
    server->claim_probes_.push_back(probe);
  }
  // The thread starts last, when the descriptors and probes it uses are all in place.
  server->thread_ = std::thread([raw = server.get()] { raw->serve_fifos(); });
  return server;
}

IpcServer::~IpcServer() {
  // The thread must have ended before the descriptors it polls are closed.
  stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  for (const int probe : claim_probes_) ::close(probe);
}

void IpcServer::stop() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The machine's last holder let go on the reading thread itself, which ends on its own.
    thread_.detach();
    return;
  }
  // Nothing reads the eventfd, so it stays readable and wakes epoll_wait even if the thread was
  // busy at the time of the write.
  const uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  thread_.join();
}

base::Result<void, int> IpcServer::serve(const DeviceId& device) {
  const std::lock_guard lock(endpoints_mutex_);
  // Serving a device twice succeeds without a second endpoint.
  if (endpoints_.contains(device)) return {};
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->device = machine_.device(device);
  if (endpoint->device == nullptr) return base::unexpected(ENODEV);
  const std::string name = device.to_name();
  endpoint->request_fd = VL_TRY(open_fifo(machine_.mrvt() / name));
  // The lock comes before the FIFO joins epoll, so two servers do not split one message stream. If
  // a later step fails, the endpoint's destructor releases it.
  VL_TRY(lock_fifo(endpoint->request_fd));
  endpoint->completion_fd = VL_TRY(open_fifo(machine_.mrvt() / (name + std::string(kCompletionSuffix))));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = event_of(device);
  // An event may fire before the emplace below, but serve_fifos looks the device up under the same
  // mutex and so finds it.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, endpoint->request_fd, &event) != 0) return base::unexpected(errno);
  endpoints_.emplace(device, std::move(endpoint));
  return {};
}

void IpcServer::drop_unclaimed() {
  const std::lock_guard lock(endpoints_mutex_);
  for (auto entry = endpoints_.begin(); entry != endpoints_.end();) {
    const DeviceId& device = entry->first;
    if (pes_claimed(claim_probes_.at(device.chip_id), device)) {
      ++entry;
      continue;
    }
    // Programs still running keep the endpoint until they have answered.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry->second->request_fd, nullptr);
    // Leaving epoll has to be explicit: the descriptor stays open while a program holds the
    // endpoint, and unread bytes would keep waking the loop for a device no longer in the map.
    entry = endpoints_.erase(entry);
  }
}

void IpcServer::serve_fifos() {
  epoll_event events[16];
  for (;;) {
    int timeout = -1;
    {
      const std::lock_guard lock(endpoints_mutex_);
      // With no device served there is nothing to sweep, so the wait has no limit; epoll_wait also
      // notices FIFOs added while it sleeps.
      if (!endpoints_.empty()) timeout = kClaimSweepMs;
    }
    const int ready = ::epoll_wait(epoll_fd_, events, 16, timeout);
    // An interrupted wait leaves ready at -1, which skips the events and goes on to the sweep.
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == kStopEvent) return;
      std::shared_ptr<Endpoint> endpoint;
      {
        const std::lock_guard lock(endpoints_mutex_);
        const auto found = endpoints_.find(device_of_event(events[i].data.u64));
        if (found == endpoints_.end()) continue;
        endpoint = found->second;
      }
      // next_message_number reads the same FIFO from other threads; without this lock, chunks
      // could reach the buffer out of order.
      const std::lock_guard lock(endpoint->reading);
      receive(*endpoint);
    }
    drop_unclaimed();
  }
}

// One chunk per readiness, so that a busy FIFO neither starves the others nor piles up bytes;
// what is left makes the FIFO ready again.
void IpcServer::receive(Endpoint& endpoint) {
  uint8_t chunk[65536];
  ssize_t length = 0;
  do {
    length = ::read(endpoint.request_fd, chunk, sizeof chunk);
  } while (length < 0 && errno == EINTR);
  // An empty FIFO gives -1 here and adds nothing.
  if (length > 0) endpoint.pending.insert(endpoint.pending.end(), chunk, chunk + length);
  std::vector<uint8_t>& pending = endpoint.pending;
  size_t framed = 0;
  while (pending.size() - framed >= kHeaderSize) {
    const uint8_t* header = pending.data() + framed;
    // The body length is little-endian in bytes 3 to 6: 00 01 00 00 means 256.
    const uint32_t body =
        uint32_t{header[3]} | uint32_t{header[4]} << 8 | uint32_t{header[5]} << 16 | uint32_t{header[6]} << 24;
    // Subtracting on the constant's side avoids overflow for a huge body. Such a length leaves no
    // way to find the next message, so all buffered bytes are discarded and one ParseFailed
    // completion is posted, whatever the protocol byte says.
    if (body > kMaxMessageBytes - kHeaderSize) {
      pending.clear();
      post_completion(endpoint, endpoint.arrivals++, PertStatus::ParseFailed);
      return;
    }
    if (pending.size() - framed - kHeaderSize < body) break;
    const auto begin = pending.begin() + static_cast<std::ptrdiff_t>(framed);
    // The message is copied because its program runs on after the buffer has been erased or
    // reallocated.
    dispatch(endpoint, std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(kHeaderSize + body)));
    framed += kHeaderSize + body;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(framed));
}

// Returns the number the next arriving message will get, or nothing for a device not served.
// Messages already waiting in the FIFO are framed and dispatched first, so that they are counted.
std::optional<uint32_t> IpcServer::next_message_number(const DeviceId& device) {
  std::shared_ptr<Endpoint> served;
  {
    const std::lock_guard lock(endpoints_mutex_);
    const auto found = endpoints_.find(device);
    if (found == endpoints_.end()) return std::nullopt;
    served = found->second;
  }
  Endpoint& endpoint = *served;
  const std::lock_guard lock(endpoint.reading);
  // Each pass frames one chunk; the FIFO is empty once a pass finds nothing new.
  for (;;) {
    const size_t before = endpoint.pending.size();
    const uint32_t arrived = endpoint.arrivals;
    receive(endpoint);
    // Size alone is not enough: a chunk can complete one message and leave an equally long start
    // of another, which only the counter shows.
    if (endpoint.pending.size() == before && endpoint.arrivals == arrived) return endpoint.arrivals;
  }
}

void IpcServer::dispatch(Endpoint& endpoint, std::vector<uint8_t> message) {
  // Numbers follow arrival order, since callers hold the reading lock; completions are posted in
  // the order programs finish.
  const uint32_t sequence = endpoint.arrivals++;
  const bool replies = asks_for_reply(message[1]);
  const auto reply = [replies](PertStatus status) { return replies ? std::optional(status) : std::nullopt; };
  // The lock fails once the machine's last owner is gone; the message is then answered as
  // interrupted, as it is while the machine is stopping.
  std::shared_ptr<Machine> machine = machine_.weak_from_this().lock();
  if (!machine || machine->stopping()) {
    post_completion(endpoint, sequence, reply(PertStatus::NpuInterrupted));
    return;
  }
  // The scope takes over the machine reference and moves into the thread, so the machine outlives
  // the program's run and its completion.
  auto scope = std::make_unique<Machine::ProgramScope>(std::move(machine));
  try {
    std::thread([scope = std::move(scope), endpoint = endpoint.shared_from_this(), message = std::move(message),
                 sequence, reply] {
      const PertStatus status = run_message(scope->machine(), *endpoint->device, message);
      post_completion(*endpoint, sequence, reply(status));
    }).detach();
  } catch (const std::system_error&) {
    // If no thread can be created, the message still gets its answer here, through the caller's
    // reference to the endpoint.
    post_completion(endpoint, sequence, reply(PertStatus::UnknownFailure));
  }
}

}  // namespace npu_emulator
