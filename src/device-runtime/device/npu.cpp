/*
 * Runs one device on a thread of its own. Npu::spawn starts the worker, waits for its start report
 * and returns the handle. Npu::execute sends a batch over an unbounded channel together with a
 * oneshot for the answer; serve starts each batch it receives as a separate coroutine on the
 * worker's ring and goes straight back to receiving. Destroying the handle drops the sender, which
 * ends that loop: executions still running are cancelled, the device is closed and the thread is
 * joined.
 */
#include "device-runtime/device/npu.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <map>
#include <system_error>

#include "base/async/fork_executor.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "device-runtime/device/native_npu.h"
#include "hal2/io/ring.h"

namespace device_runtime {

namespace npu_detail {

// Shared by the worker and its handle. The worker only ever raises the flag, and ~Npu reads it
// after the join, when it is final.
struct WorkerEnd {
  // The worker stopped on a failure of its own (a failed close, a broken invariant).
  std::atomic<bool> abnormal{false};
};

}  // namespace npu_detail

namespace {

namespace asio = boost::asio;
using base::async::Task;
using npu_detail::ExecuteReply;
using npu_detail::Instruction;
using npu_detail::WorkerEnd;

constexpr const char* kNpuTarget = "device_runtime::device::threaded::npu";

// The ring of a worker: 2048 entries, kernel-side submission polling that sleeps after a
// second without submissions.
constexpr hal2::Ring::Options kRing{2048, true, 1000};

struct StartReport {
  base::Result<void, DeviceError> result;
};

// The executions in flight on a worker, side by side on its thread; cancelled together at
// their current await when the worker stops serving.
class Executions {
 public:
  void start(const asio::any_io_executor& executor, Task<void> execution) {
    // The completion handler owns the signal; running_ holds a bare pointer to it, valid until
    // that handler erases the entry.
    auto signal = std::make_shared<asio::cancellation_signal>();
    const uint64_t id = next_id_++;
    running_.emplace(id, signal.get());
    // co_spawn takes its cancellation slot from the handler, so emitting the signal reaches the
    // coroutine. The handler also uses `this`: the object has to outlive every execution started
    // here, which is what awaiting cancel_all in serve is for.
    asio::co_spawn(base::async::fork_executor(executor), std::move(execution),
                   asio::bind_cancellation_slot(signal->slot(), [this, id, signal](std::exception_ptr failure) {
                     if (failure) report(failure);
                     VL_TRACE(kNpuTarget, "InstructionStream::poll_next, inst has been completed");
                     running_.erase(id);
                     ended_.notify_one();
                   }));
  }

  Task<void> cancel_all() {
    // Emitting only asks. An execution leaves the map when its handler runs, so the wait below
    // rechecks the map after each wake instead of taking one wake for the end of all.
    for (const auto& [id, signal] : running_) signal->emit(asio::cancellation_type::terminal);
    while (!running_.empty()) co_await ended_.wait();
  }

 private:
  static void report(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
      // Cancelled: its caller gets no reply.
      if (error.code() != asio::error::operation_aborted) {
        VL_ERROR(kNpuTarget, "an execution on the device stopped: {}", error.what());
      }
    } catch (const std::exception& error) {
      VL_ERROR(kNpuTarget, "an execution on the device stopped: {}", error.what());
    }
  }

  std::map<uint64_t, asio::cancellation_signal*> running_;
  uint64_t next_id_ = 0;
  base::async::Notify ended_;
};

// Both arguments are taken by value because the coroutine outlives the loop turn in serve that
// started it. Its share of the device is counted by the use_count check there.
Task<void> execute_hal_program(std::shared_ptr<NativeNpu> npu, Instruction instruction) {
  base::Result<void, DeviceError> result = co_await npu->execute(std::move(instruction.batch));
  // A caller that stopped waiting gets nothing; the batch ran to its end all the same.
  (void)std::move(instruction.reply).send(ExecuteReply{std::move(result)});
}

// The worker's one task: opens the device, reports, serves batches until every handle is
// gone (sleeping in between), then closes the device.
Task<void> serve(DeviceId id, std::vector<DeviceId> mesh, base::async::Sender<StartReport> start,
                 base::async::Receiver<Instruction> instructions, std::shared_ptr<WorkerEnd> end) {
  base::Result<std::shared_ptr<NativeNpu>, DeviceError> opened = co_await NativeNpu::open(id, std::move(mesh));
  if (!opened) {
    (void)start.try_send(StartReport{base::unexpected(std::move(opened).error())});
    co_return;
  }
  std::shared_ptr<NativeNpu> npu = std::move(*opened);
  (void)start.try_send(StartReport{});
  Executions executions;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  while (std::optional<Instruction> instruction = co_await instructions.recv()) {
    VL_TRACE(kNpuTarget, "instruction has been received");
    executions.start(executor, execute_hal_program(npu, std::move(*instruction)));
  }
  VL_INFO(kNpuTarget, "InstructionStream channel has been disconnected");
  // The device must not close beside a running execution: with two of them still holding it, the
  // count below would be 3 instead of 1.
  co_await executions.cancel_all();
  if (npu.use_count() != 1) base::panic("the device is still held after its executions ended");
  base::Result<void, DeviceError> closed = co_await npu->close();
  if (!closed) {
    VL_ERROR(kNpuTarget, "failed to close the device: {}", closed.error());
    end->abnormal = true;
  }
}

// Nothing may leave the entry function of a thread: what derives from std::exception is logged and
// marked here, anything else ends the process through noexcept.
void run_worker(DeviceId id, std::vector<DeviceId> mesh, base::async::Sender<StartReport> start,
                base::async::Receiver<Instruction> instructions, std::shared_ptr<WorkerEnd> end) noexcept {
  try {
    base::Result<std::unique_ptr<hal2::Ring>, base::IoError> ring = hal2::Ring::create(kRing);
    if (!ring) {
      (void)start.try_send(StartReport{base::unexpected(DeviceError(std::move(ring).error()))});
      return;
    }
    // A copy, for a ring that fails before serving: the spawning thread waits for a report.
    base::async::Sender<StartReport> unstarted = start;
    try {
      (*ring)->run(serve(id, std::move(mesh), std::move(start), std::move(instructions), end));
    } catch (const std::exception& error) {
      (void)unstarted.try_send(StartReport{base::unexpected(DeviceError(base::Report(error.what())))});
      // Passed on so that the outer handler logs it and raises the flag. If serve had already
      // reported, this second report goes unread, since spawn receives only once.
      throw;
    }
  } catch (const std::exception& error) {
    VL_ERROR(kNpuTarget, "the worker of the device stopped: {}", error.what());
    end->abnormal = true;
  }
}

}  // namespace

base::Result<Npu, DeviceError> Npu::spawn(DeviceId id, std::vector<DeviceId> mesh) {
  auto [sender, receiver] = base::async::unbounded_channel<Instruction>();
  auto [report, reports] = base::async::channel<StartReport>(1);
  auto end = std::make_shared<WorkerEnd>();
  Mesh kept(mesh.begin(), mesh.end());
  // A std::thread destroyed while joinable terminates the process, so after a successful start
  // each return below either joins it or moves it into the handle.
  std::thread worker;
  try {
    worker = std::thread(run_worker, id, std::move(mesh), std::move(report), std::move(receiver), end);
  } catch (const std::system_error&) {
    return base::unexpected(DeviceError(base::Report("failed to spawn thread")));
  }
  std::optional<StartReport> started = reports.blocking_recv();
  if (!started || !started->result) {
    // The worker ends right after its report: joined, it leaves no thread and no ring behind.
    worker.join();
    if (!started) return base::unexpected(DeviceError(base::Report("receiving on an empty and disconnected channel")));
    return base::unexpected(std::move(started->result).error());
  }
  return Npu(std::move(sender), std::move(kept), std::move(worker), id, std::move(end));
}

Npu::Npu(base::async::UnboundedSender<Instruction> sender, Mesh mesh, std::thread worker, DeviceId id,
         std::shared_ptr<WorkerEnd> end)
    : sender_(std::move(sender)), mesh_(std::move(mesh)), worker_(std::move(worker)), id_(id), end_(std::move(end)) {}

Npu::~Npu() {
  // A handle that was moved from has no thread left to stop.
  if (!worker_.joinable()) return;
  VL_DEBUG(kNpuTarget, "Cleaning up resources in Device");
  // Has to come before the join: the worker leaves its receive loop only once the sender is gone,
  // so the join would otherwise never return.
  sender_.reset();
  VL_DEBUG(kNpuTarget, "Aawit worker thread");
  worker_.join();
  if (end_->abnormal) {
    VL_ERROR(kNpuTarget, "Failed to join, Any {{ .. }}");
  }
}

Task<base::Result<void, DeviceError>> Npu::execute(Commands commands) const {
  VL_TRACE(kNpuTarget, "Npu::execute({:?})", base::dbg(commands));
  // A fresh oneshot for each call ties the answer to its batch, whatever order the executions end
  // in.
  auto [reply, answer] = base::async::oneshot<ExecuteReply>();
  base::Result<void, base::async::SendError<Instruction>> sent =
      sender_->send(Instruction{std::move(commands), std::move(reply)});
  if (!sent) {
    co_return base::unexpected(
        DeviceError(base::Report(fmt::format("Failed to send instructions, {:?}", base::dbg(sent.error())))));
  }
  base::Result<ExecuteReply, base::async::RecvError> replied = co_await answer.recv();
  // Reached when the reply sender was dropped unused, as for an execution that was cancelled or
  // threw. A failure of the batch itself arrives as a reply and is returned below.
  if (!replied) {
    co_return base::unexpected(
        DeviceError(base::Report(fmt::format("Failed to await result from thread, {:?}", base::dbg(replied.error())))));
  }
  co_return std::move(replied->result);
}

}  // namespace device_runtime
