#include "npu-emulator/ipc_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/event.h"
#include "hal2/pert_status.h"
#include "npu-emulator/machine.h"
#include "npu-emulator/program_runtime.h"
#include "pert-ipc/program.h"
#include "pert-ipc/wire.h"

namespace npu_emulator {

using hal2::PertStatus;

struct IpcServer::Endpoint {
  Device* device = nullptr;
  int request_fd = -1;
  int completion_fd = -1;
  // Held while the FIFO is read and framed: bytes not yet framed, messages received.
  std::mutex reading;
  std::vector<uint8_t> pending;
  uint32_t arrivals = 0;
  // Held while a completion is written, so that records never interleave.
  std::mutex answering;

  ~Endpoint() {
    if (request_fd >= 0) ::close(request_fd);
    if (completion_fd >= 0) ::close(completion_fd);
  }
};

namespace {

using pert_ipc::wire::kHeaderSize;
constexpr int kPipeSize = 1 << 20;

bool asks_for_reply(uint8_t protocol) {
  using pert_ipc::PertMessageKind;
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
    written = ::write(endpoint.completion_fd, &record, sizeof record);
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(sizeof record)) {
    VL_WARN("npu_emulator::ipc", "completion {} of {} dropped: nobody reads its FIFO", number,
            endpoint.device->id().to_name());
  }
}

base::Result<int, base::Report> open_fifo(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return base::unexpected(
        base::Report(fmt::format("Failed to open \"{}\": {}", path.string(), std::generic_category().message(errno))));
  }
  // Larger pipes keep big messages whole and completions from piling up; the default size
  // still works.
  (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  return fd;
}

}  // namespace

IpcServer::IpcServer(Machine& machine) : machine_(machine) {}

base::Result<std::unique_ptr<IpcServer>, base::Report> IpcServer::start(Machine& machine) {
  std::unique_ptr<IpcServer> server(new IpcServer(machine));
  server->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  server->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->epoll_fd_ < 0 || server->stop_fd_ < 0) {
    return base::unexpected(
        base::Report(fmt::format("Failed to set up the IPC service: {}", std::generic_category().message(errno))));
  }
  epoll_event stop_event{};
  stop_event.events = EPOLLIN;
  stop_event.data.ptr = nullptr;
  ::epoll_ctl(server->epoll_fd_, EPOLL_CTL_ADD, server->stop_fd_, &stop_event);
  for (uint8_t chip = 0; chip < machine.chips(); ++chip) {
    for (const DeviceId& id : chip_devices(chip)) {
      auto endpoint = std::make_unique<Endpoint>();
      endpoint->device = machine.device(id);
      const std::string name = id.to_name();
      endpoint->request_fd = VL_TRY(open_fifo(machine.mrvt() / name));
      endpoint->completion_fd = VL_TRY(open_fifo(machine.mrvt() / (name + std::string(kCompletionSuffix))));
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = endpoint.get();
      ::epoll_ctl(server->epoll_fd_, EPOLL_CTL_ADD, endpoint->request_fd, &event);
      server->endpoints_.push_back(std::move(endpoint));
    }
  }
  server->thread_ = std::thread([raw = server.get()] { raw->serve(); });
  return server;
}

IpcServer::~IpcServer() {
  stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void IpcServer::stop() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The machine's last holder let go on the reading thread itself, which ends on its own.
    thread_.detach();
    return;
  }
  const uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  thread_.join();
}

void IpcServer::serve() {
  epoll_event events[16];
  for (;;) {
    const int ready = ::epoll_wait(epoll_fd_, events, 16, -1);
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == nullptr) return;
      auto& endpoint = *static_cast<Endpoint*>(events[i].data.ptr);
      const std::lock_guard lock(endpoint.reading);
      receive(endpoint);
    }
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
  if (length > 0) endpoint.pending.insert(endpoint.pending.end(), chunk, chunk + length);
  std::vector<uint8_t>& pending = endpoint.pending;
  size_t framed = 0;
  while (pending.size() - framed >= kHeaderSize) {
    const uint8_t* header = pending.data() + framed;
    const uint32_t body =
        uint32_t{header[3]} | uint32_t{header[4]} << 8 | uint32_t{header[5]} << 16 | uint32_t{header[6]} << 24;
    if (body > kMaxMessageBytes - kHeaderSize) {
      pending.clear();
      post_completion(endpoint, endpoint.arrivals++, PertStatus::ParseFailed);
      return;
    }
    if (pending.size() - framed - kHeaderSize < body) break;
    const auto begin = pending.begin() + static_cast<std::ptrdiff_t>(framed);
    dispatch(endpoint, std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(kHeaderSize + body)));
    framed += kHeaderSize + body;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(framed));
}

uint32_t IpcServer::next_message_number(const DeviceId& device) {
  const auto found = std::find_if(endpoints_.begin(), endpoints_.end(), [&](const std::unique_ptr<Endpoint>& endpoint) {
    return endpoint->device->id() == device;
  });
  if (found == endpoints_.end()) return 0;
  Endpoint& endpoint = **found;
  const std::lock_guard lock(endpoint.reading);
  // Each pass frames one chunk; the FIFO is empty once a pass finds nothing new.
  for (;;) {
    const size_t before = endpoint.pending.size();
    const uint32_t arrived = endpoint.arrivals;
    receive(endpoint);
    if (endpoint.pending.size() == before && endpoint.arrivals == arrived) return endpoint.arrivals;
  }
}

void IpcServer::dispatch(Endpoint& endpoint, std::vector<uint8_t> message) {
  const uint32_t sequence = endpoint.arrivals++;
  const bool replies = asks_for_reply(message[1]);
  const auto reply = [replies](PertStatus status) { return replies ? std::optional(status) : std::nullopt; };
  std::shared_ptr<Machine> machine = machine_.weak_from_this().lock();
  if (!machine || machine->stopping()) {
    post_completion(endpoint, sequence, reply(PertStatus::NpuInterrupted));
    return;
  }
  auto scope = std::make_unique<Machine::ProgramScope>(std::move(machine));
  try {
    std::thread([scope = std::move(scope), &endpoint, message = std::move(message), sequence, reply] {
      const PertStatus status = run_message(scope->machine(), *endpoint.device, message);
      post_completion(endpoint, sequence, reply(status));
    }).detach();
  } catch (const std::system_error&) {
    post_completion(endpoint, sequence, reply(PertStatus::UnknownFailure));
  }
}

}  // namespace npu_emulator
