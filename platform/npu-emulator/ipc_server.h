// The card's side of the IPC FIFOs. A process serves the FIFOs of the devices it has opened:
// a device's FIFOs are served from the moment its PEs are claimed in this process (the
// address translation of its open, pe_claims.h) until no descriptor claims them any more. One
// thread reads the served request FIFOs, frames the program messages by their header (7
// bytes, the body size at offset 3), numbers them in the order they arrive on their FIFO, and
// runs each on a thread of its own, so that programs of one device that wait for each other's
// notifications make progress. When a message whose protocol asks for a reply
// (FromHostReply, FromPeerReply) has ended, its Completion, which carries the message's
// number, goes to the device's ".done" FIFO at once: programs end in any order, and so do
// their completions.
//
// Serving a FIFO takes an exclusive lock on it, so that no two processes read one FIFO; a
// process lets go of a FIFO when its device closes, and within a tenth of a second after its
// device's claim has ended otherwise.
//
// A write into a FIFO completes when its bytes are buffered, not when the program has ended,
// so a host that orders later transfers after a program (as the card orders them after the
// IPC write) waits for the completion that carries its message's number before them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-emulator/device.h"

namespace npu_emulator {

class Machine;

// One record of a ".done" FIFO, little-endian.
struct Completion {
  uint32_t status = 0;    // the program's PertStatus code, 0 when it ended well
  uint32_t sequence = 0;  // the message's number on its device's FIFO, from 0
};
static_assert(sizeof(Completion) == 8);

// A header announcing a message longer than kMaxMessageBytes ends the framing of its FIFO:
// the bytes buffered are dropped and answered as one message that failed to parse.
class IpcServer {
 public:
  static base::Result<std::unique_ptr<IpcServer>, base::Report> start(Machine& machine);
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;
  ~IpcServer();

  // Ends the reading thread; programs already started run on. Idempotent.
  void stop();

  // Serves the FIFOs of a device whose PEs this process has just claimed (nothing when they
  // are served already); EBUSY when another process still serves them after a second.
  base::Result<void, int> serve(const DeviceId& device);

  // Stops serving the devices whose claims have ended. The server looks every tenth of a
  // second while it serves any; the driver asks at once when a device closes.
  void drop_unclaimed();

  // The number the next message of the device's FIFO gets, once the bytes written into the FIFO
  // so far have been framed (a message still incomplete there is not counted); nothing for a
  // device whose FIFOs this process does not serve.
  std::optional<uint32_t> next_message_number(const DeviceId& device);

  struct Endpoint;

 private:
  explicit IpcServer(Machine& machine);
  void serve_fifos();
  // Frames what the FIFO holds; with the endpoint's reading lock held.
  void receive(Endpoint& endpoint);
  void dispatch(Endpoint& endpoint, std::vector<uint8_t> message);

  Machine& machine_;
  // One descriptor of each chip's management file, to look at the claims through.
  std::vector<int> claim_probes_;
  std::mutex endpoints_mutex_;
  std::map<DeviceId, std::shared_ptr<Endpoint>> endpoints_;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace npu_emulator
