/*
 * Decodes a host message into a tree of statements and executes it against one emulated device,
 * reporting failure as a PertStatus. run_message makes the admission checks and hands the root to
 * a Runner, whose run_node overloads walk sequences, parallel branches and lets, and whose call
 * operators carry out single instructions. Variables travel down the tree as a chain of Env
 * records on the stack. Init has to run before any instruction other than Deinit. One atomic count
 * of run tokens follows the message through its threads and stored messages, so that a failed
 * program's tokens can be posted back.
 */
#include "npu-emulator/program_runtime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "base/event.h"
#include "npu-emulator/local_dma.h"
#include "npu-emulator/machine.h"
#include "npu-emulator/test_kernels.h"
#include "pert-ipc/decode.h"

namespace npu_emulator {
namespace {

using hal2::PertStatus;
using pert_ipc::PertInst;
using pert_ipc::PertStmt;
using pert_ipc::PertValue;
namespace inst = pert_ipc::inst;
namespace wire = pert_ipc::wire;
namespace stmt = pert_ipc::stmt;

// Messages run from DRAM may run further messages from DRAM, this deep.
constexpr int kMaxIndirectDepth = 8;
// Stamps kept between two flushes; later ones are dropped.
constexpr size_t kMaxProfileStamps = size_t{1} << 20;
// The head holds the record count in its first 8 bytes and zeros in the rest; a record is 8 bytes
// of item, 1 of kind, 1 zero byte and 6 of cycle.
constexpr size_t kPertProfileHead = 16;
constexpr size_t kPertProfileRecord = 16;
// The value the host's programs pass around as a device's run token (posted once when the
// device opens): a program awaits it before its work and posts it again after.
constexpr uint64_t kRunToken = 0x40'0000'0000;

// The variables bound by the enclosing lets, innermost first.
struct Env {
  uint8_t var;
  std::span<const uint64_t> values;
  // Neither the values nor the outer record is owned: both have to outlive the body of the let
  // that binds them.
  const Env* outer;
};

// A literal slice stands for itself; a variable is looked up from the innermost let outwards, so
// an inner binding hides an outer one of the same number. Nullopt means that no enclosing let
// binds it. The span owns nothing, so the program has to stay alive while it is used.
std::optional<std::span<const uint64_t>> resolve(const PertValue& value, const Env* env) {
  if (const auto* slice = std::get_if<pert_ipc::ValueSlice>(&value)) return std::span(slice->items());
  const uint8_t var = std::get<pert_ipc::pert_value::Var>(value).var;
  for (; env != nullptr; env = env->outer) {
    if (env->var == var) return env->values;
  }
  return std::nullopt;
}

// Least significant byte first, whatever the host's order: 0x0102 in 2 bytes becomes 02 01. Bytes
// of the value beyond `bytes` are cut off.
void put_le(uint8_t* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Moves the bytes of a transfer between two memories of the card; each side's failure status
// when its bytes lie outside it.
PertStatus move_bytes(std::optional<std::span<uint8_t>> from, PertStatus from_failure,
                      std::optional<std::span<uint8_t>> to, PertStatus to_failure) {
  // The source is judged first, so its status wins when both sides are out of range. The length
  // comes from `from`, so callers ask for both spans with the same size. memmove allows the two
  // ranges to overlap, as in a copy within one device's DRAM.
  if (!from) return from_failure;
  if (!to) return to_failure;
  std::memmove(to->data(), from->data(), from->size());
  return PertStatus::Success;
}

// Appends a launch's words to the device's profile queue, if it has one.
void append_to_profile_queue(Machine& machine, Device& device, std::span<const uint64_t> words) {
  device.with_controls([&](HostControls& controls) {
    if (!controls.profile_queue) return;
    ProfileQueue& queue = *controls.profile_queue;
    for (const uint64_t word : words) {
      // head and tail count words without wrapping; only the slot is taken modulo the capacity.
      // With capacity 4, head 0 and tail 4, the next word overwrites slot 0, tail becomes 5 and
      // head moves to 1, so a full queue loses its oldest word rather than the new one.
      const auto slot = machine.dram(device.id().chip_id).bytes(queue.base + 8 * (queue.tail % queue.capacity), 8);
      if (!slot) return;
      put_le(slot->data(), word, 8);
      ++queue.tail;
      if (queue.tail - queue.head > queue.capacity) ++queue.head;
    }
  });
}

BreakpointKind breakpoint_kind(wire::Opcode opcode) {
  switch (opcode) {
    case wire::Opcode::DebugAddHwBreakpoint:
    case wire::Opcode::DebugRemoveHwBreakpoint: return BreakpointKind::Hardware;
    case wire::Opcode::DebugAddSwBreakpoint:
    case wire::Opcode::DebugRemoveSwBreakpoint: return BreakpointKind::Software;
    // The only opcode that gets here from the breakpoint operator below is
    // DebugAddEntryBreakpoint, since its static_assert rejects the others.
    default: return BreakpointKind::Entry;
  }
}

// Executes one message at one indirection depth. The threads of a parallel statement use the same
// Runner, so its members stay fixed after construction and the one value it changes directly, the
// token count, is atomic.
class Runner {
 public:
  // `tokens`: the run tokens the message took and has not posted again, shared by the threads
  // and the stored messages that run for it.
  Runner(Machine& machine, Device& device, int depth, std::atomic<int64_t>& tokens)
      : machine_(machine), device_(device), depth_(depth), tokens_(tokens) {}

  // Picks the run_node overload for the kind of statement. A new kind without an overload does not
  // compile.
  PertStatus run(const PertStmt& statement, const Env* env) {
    return std::visit([&](const auto& node) { return run_node(node, env); }, statement.node());
  }

  // The same for the root of a program thread: nothing escapes it.
  PertStatus run_guarded(const PertStmt& statement, const Env* env) noexcept {
    try {
      return run(statement, env);
    } catch (const std::exception& error) {
      VL_ERROR("npu_emulator::runtime", "program stopped: {}", error.what());
      return PertStatus::UnknownFailure;
    }
  }

  PertStatus operator()(const inst::Init& init, const Env*) {
    if (init.device != device_.id()) return PertStatus::InvalidPeId;
    for (const DeviceId& peer : init.peers.items()) {
      if (machine_.device(peer) == nullptr) return PertStatus::InvalidPeId;
    }
    // The state is replaced only after the device and all peers have been checked, so a refused
    // init leaves the earlier state in force. A successful one discards what a previous program
    // left, including stamps not yet flushed.
    device_.with_state([&](PertState& state) {
      state = PertState{};
      state.initialised = true;
      state.peers = init.peers.items();
      state.log_level = init.log_level;
      state.profiling = init.profile_flag != 0;
    });
    return PertStatus::Success;
  }

  PertStatus operator()(const inst::Deinit&, const Env*) {
    device_.with_state([](PertState& state) { state = PertState{}; });
    return PertStatus::Success;
  }

  PertStatus operator()(const inst::LoadInst& load, const Env*) {
    const auto src = machine_.device_memory(device_, load.address, load.size);
    if (!src) return PertStatus::InvalidDramAddr;
    const auto dst = device_.instruction_memory(load.offset, load.size);
    if (!dst) return PertStatus::InvalidMemorySize;
    std::memcpy(dst->data(), src->data(), src->size());
    return PertStatus::Success;
  }

  PertStatus operator()(const inst::StoreInst& store, const Env*) {
    return move_bytes(device_.instruction_memory(store.offset, store.size), PertStatus::InvalidMemorySize,
                      machine_.device_memory(device_, store.address, store.size), PertStatus::InvalidDramAddr);
  }

  PertStatus operator()(const inst::LoadData& load, const Env*) {
    return move_bytes(machine_.device_memory(device_, load.address, load.size), PertStatus::InvalidDramAddr,
                      device_.sram(load.offset, load.size), PertStatus::InvalidSramAddr);
  }

  PertStatus operator()(const inst::StoreData& store, const Env*) {
    return move_bytes(device_.sram(store.offset, store.size), PertStatus::InvalidSramAddr,
                      machine_.device_memory(device_, store.address, store.size), PertStatus::InvalidDramAddr);
  }

  PertStatus operator()(const inst::CopyTo& copy, const Env*) {
    Device* target = reachable(copy.dst_id);
    if (target == nullptr) return PertStatus::InvalidPeId;
    // The source address is looked up for this device and the destination address for the target,
    // so the same number can mean different bytes on the two sides.
    return move_bytes(machine_.device_memory(device_, copy.src, copy.size), PertStatus::InvalidDramAddr,
                      machine_.device_memory(*target, copy.dst, copy.size), PertStatus::InvalidDramAddr);
  }

  PertStatus operator()(const inst::CopyLocal& copy, const Env*) { return run_local_dma(machine_, device_, copy); }

  PertStatus operator()(const inst::Launch& launch, const Env* env) {
    const auto given = resolve(launch.value, env);
    if (!given) return PertStatus::InvalidOperandIndex;
    // Entries lie on 4096-byte boundaries: 8192 passes, 8200 gets InvalidAlignment.
    if (launch.entry_address % 4096 != 0) return PertStatus::InvalidAlignment;
    // The kernel is handed everything from its entry to the end of instruction memory, not the
    // exact length of its binary.
    const auto binary =
        device_.instruction_memory(launch.entry_address, Device::kInstructionMemorySize - launch.entry_address);
    if (!binary) return PertStatus::InvalidMemorySize;
    // A launch without an address table of its own takes the operands the native library sent.
    std::array<uint64_t, HostControls::kOperandSlots> operands{};
    std::span<const uint64_t> table = *given;
    if (table.empty()) {
      // The slots are copied out, so operands sent while the kernel runs do not change the table
      // it reads. The array is declared outside this branch because `table` refers to it until the
      // launch ends.
      device_.with_controls([&](const HostControls& controls) { operands = controls.operands; });
      table = operands;
    }
    const uint64_t number = device_.with_state([](PertState& state) { return ++state.launches; });
    const uint64_t begin = machine_.cycles();
    // The debugger is consulted before the kernel; when it reports a failure, the kernel is
    // skipped, but launch_ended and the profile steps below still run.
    PertStatus status = device_.debugger().reach(launch.entry_address, true);
    if (status == PertStatus::Success) status = run_kernel(machine_, device_, *binary, launch.entry_address, table);
    device_.debugger().launch_ended();
    // Keeps the end after the begin even when the cycle counter has not moved in between.
    const uint64_t end = std::max(machine_.cycles(), begin + 1);
    stamp(number, begin, end);
    // The launch number is cut to 14 bits, so launch 16385 has uid 1 again. The cycle sits above
    // bit 16: uid 3 at cycle 5 gives 5 * 65536 + 3 = 327683.
    const uint64_t uid = number & 0x3fff;
    const uint64_t words[2] = {uid | begin << 16, uid | end << 16};
    append_to_profile_queue(machine_, device_, words);
    if (launch.profile_level != 0 && launch.profile_operand >= 2) {
      const PertStatus written = write_task_profile(launch.profile_address, launch.profile_operand, begin, end);
      // A failed profile write is reported only when the kernel succeeded; otherwise the kernel's
      // own failure is the one returned.
      if (written != PertStatus::Success && status == PertStatus::Success) return written;
    }
    return status;
  }

  PertStatus operator()(const inst::Await& await, const Env*) { return wait(await.address); }

  PertStatus operator()(const inst::AwaitValue& await, const Env* env) {
    const auto values = resolve(await.value, env);
    if (!values) return PertStatus::InvalidOperandIndex;
    // Values are taken one at a time in order. If a later wait fails, the earlier ones stay taken,
    // except run tokens, which run_message posts back.
    for (const uint64_t value : *values) {
      if (const PertStatus status = wait(value); status != PertStatus::Success) return status;
    }
    return PertStatus::Success;
  }

  PertStatus operator()(const inst::NotifyTo& notify, const Env*) {
    Device* target = reachable(notify.device);
    if (target == nullptr) return PertStatus::InvalidPeId;
    if (!target->notifications().notify(notify.address)) return PertStatus::NotifyAwaitOverflow;
    // Only a token posted to this device counts as returned, because each device has its own
    // notification table and run_message gives tokens back to this one.
    if (target == &device_ && notify.address == kRunToken) --tokens_;
    return PertStatus::Success;
  }

  PertStatus operator()(const inst::IndirectExecution& indirect, const Env*) {
    // The host's message runs at depth 0, so eight stored messages can nest and the ninth is
    // refused. This also ends a message that executes itself.
    if (depth_ >= kMaxIndirectDepth) return PertStatus::InvalidConfig;
    const auto stored = machine_.device_memory(device_, indirect.address, indirect.size);
    if (!stored) return PertStatus::InvalidDramAddr;
    // The stored message may be followed by padding up to `size`.
    const auto header = pert_ipc::decode_header(*stored);
    // The size limit covers header and body together, as it does for a message from the host, so
    // the header's length is taken off before the body is compared.
    const uint64_t room = std::min<uint64_t>(stored->size(), kMaxMessageBytes) - pert_ipc::wire::kHeaderSize;
    if (!header || header->size_in_bytes > room) return PertStatus::ParseFailed;
    const auto message = stored->first(pert_ipc::wire::kHeaderSize + header->size_in_bytes);
    // The program is decoded from a copy, so it may overwrite the DRAM it was stored in while it
    // runs.
    const auto program = pert_ipc::decode_program(std::vector<uint8_t>(message.begin(), message.end()));
    if (!program) return PertStatus::ParseFailed;
    // A stored message starts with no variables bound, but shares the token count: a token it
    // takes may be posted by the message that called it. Exceptions pass through to the guard at
    // the root of the thread.
    return Runner(machine_, device_, depth_ + 1, tokens_).run(program->stmt, nullptr);
  }

  PertStatus operator()(const inst::PertProfileFlush& flush, const Env*) {
    if (flush.size < kPertProfileHead) return PertStatus::InvalidMemorySize;
    const auto buffer = machine_.device_memory(device_, flush.address, flush.size);
    if (!buffer) return PertStatus::InvalidDramAddr;
    // Size and address are checked before this step, so a refused flush keeps its stamps for the
    // next one. From here on the stored list is empty.
    const std::vector<PertProfileStamp> stamps =
        device_.with_state([](PertState& state) { return std::exchange(state.profile, {}); });
    // Only whole records are written: a size of 100 leaves 84 bytes after the head, room for 5.
    // Stamps beyond that are lost, because the list has already been emptied.
    const size_t count = std::min(stamps.size(), (flush.size - kPertProfileHead) / kPertProfileRecord);
    std::fill(buffer->begin(), buffer->begin() + kPertProfileHead, 0);
    put_le(buffer->data(), count, 8);
    for (size_t i = 0; i < count; ++i) {
      uint8_t* record = buffer->data() + kPertProfileHead + i * kPertProfileRecord;
      put_le(record, stamps[i].item, 8);
      record[8] = stamps[i].kind;
      record[9] = 0;
      put_le(record + 10, stamps[i].cycle, 6);
    }
    return PertStatus::Success;
  }

  PertStatus operator()(const inst::DebugStep&, const Env*) { return device_.debugger().step(); }
  PertStatus operator()(const inst::DebugResume&, const Env*) { return device_.debugger().resume(); }
  PertStatus operator()(const inst::DebugWaitForStop&, const Env*) {
    return device_.debugger().wait_for_stop(machine_.await_deadline());
  }

  PertStatus operator()(const inst::DebugDumpRegisters& dump, const Env*) {
    const DebugRegisters registers = device_.debugger().registers();
    // Four words of 8 bytes make the 32 bytes asked for here; another register in the list below
    // needs this size raised with it.
    const auto out = machine_.device_memory(device_, dump.address, 32);
    if (!out) return PertStatus::InvalidDramAddr;
    const uint64_t words[] = {registers.stopped, registers.pc, registers.stops, registers.breakpoints};
    for (size_t i = 0; i < std::size(words); ++i) put_le(out->data() + 8 * i, words[i], 8);
    return PertStatus::Success;
  }

  PertStatus operator()(const inst::DebugDumpMemory& dump, const Env*) {
    return move_bytes(device_.sram(dump.address, dump.size), PertStatus::InvalidSramAddr,
                      machine_.device_memory(device_, dump.target, dump.size), PertStatus::InvalidDramAddr);
  }

  template <wire::Opcode Op>
  PertStatus operator()(const inst::Address<Op>& breakpoint, const Env*) {
    // Adding or removing is settled at compile time from the opcode. The assertion stops any other
    // instruction that carries just an address from being taken for a breakpoint removal.
    constexpr bool kAdds = Op == wire::Opcode::DebugAddHwBreakpoint || Op == wire::Opcode::DebugAddSwBreakpoint ||
                           Op == wire::Opcode::DebugAddEntryBreakpoint;
    static_assert(kAdds || Op == wire::Opcode::DebugRemoveHwBreakpoint || Op == wire::Opcode::DebugRemoveSwBreakpoint);
    if constexpr (kAdds) {
      return device_.debugger().add(breakpoint_kind(Op), breakpoint.address);
    } else {
      return device_.debugger().remove(breakpoint_kind(Op), breakpoint.address);
    }
  }

  PertStatus operator()(const inst::Sleep& sleep, const Env*) {
    return machine_.sleep_for(std::chrono::microseconds(sleep.duration)) ? PertStatus::Success
                                                                         : PertStatus::NpuInterrupted;
  }

 private:
  PertStatus run_node(const stmt::Inst& node, const Env* env) {
    // The check is made for each instruction, not once for the program, so what follows a Deinit
    // fails with InvalidConfig until another Init.
    const bool needs_init =
        !std::holds_alternative<inst::Init>(node.inst) && !std::holds_alternative<inst::Deinit>(node.inst);
    if (needs_init && !device_.with_state([](const PertState& state) { return state.initialised; })) {
      return PertStatus::InvalidConfig;
    }
    return std::visit([&](const auto& instruction) { return (*this)(instruction, env); }, node.inst);
  }

  PertStatus run_node(const stmt::Seq& seq, const Env* env) {
    for (const PertStmt& child : seq.children) {
      // The first failure ends the sequence; the effects of the children before it remain.
      if (const PertStatus status = run(child, env); status != PertStatus::Success) return status;
    }
    return PertStatus::Success;
  }

  PertStatus run_node(const stmt::Par& par, const Env* env) {
    if (par.children.empty()) return PertStatus::Success;
    std::vector<PertStatus> statuses(par.children.size(), PertStatus::Success);
    std::vector<std::thread> threads;
    // Child 0 runs on the calling thread, so a statement with one child starts no thread. Each
    // thread writes only its own element of `statuses`, which was sized beforehand and needs no
    // lock. A child whose thread cannot be started counts as failed without having run.
    for (size_t i = 1; i < par.children.size(); ++i) {
      try {
        threads.emplace_back([&, i] { statuses[i] = run_guarded(par.children[i], env); });
      } catch (const std::system_error&) {
        statuses[i] = PertStatus::UnknownFailure;
      }
    }
    // The guarded form matters here too: an exception leaving this call would destroy threads not
    // yet joined, which terminates the process.
    statuses[0] = run_guarded(par.children[0], env);
    // All children run to their end even when one fails early. Joining before the return also
    // keeps `env` and `statuses`, which the threads use by reference, alive long enough.
    for (std::thread& thread : threads) thread.join();
    // The first failure in child order is returned, not the first in time: if child 2 fails before
    // child 1, the result is still that of child 1.
    const auto failed =
        std::find_if(statuses.begin(), statuses.end(), [](PertStatus s) { return s != PertStatus::Success; });
    return failed == statuses.end() ? PertStatus::Success : *failed;
  }

  PertStatus run_node(const stmt::Let& let, const Env* env) {
    const auto values = resolve(let.value, env);
    if (!values) return PertStatus::InvalidOperandIndex;
    // The value was resolved in the outer scope, so a let can rebind a variable from its own
    // earlier value. The record may live on this stack because the body, with any threads it
    // starts, has finished when run returns.
    const Env inner{let.var, *values, env};
    return run(*let.body, &inner);
  }

  // The device of this chip, or of a chip of init's peers, named `id`; null otherwise.
  Device* reachable(const DeviceId& id) {
    Device* target = machine_.device(id);
    if (target == nullptr) return nullptr;
    // The device's own chip needs no entry among the peers. For other chips only the chip number
    // is compared, so one peer on a chip makes the chip's other devices reachable too.
    const bool peer = id.chip_id == device_.id().chip_id || device_.with_state([&](const PertState& state) {
      return std::any_of(state.peers.begin(), state.peers.end(),
                         [&](const DeviceId& peer) { return peer.chip_id == id.chip_id; });
    });
    return peer ? target : nullptr;
  }

  PertStatus wait(uint64_t value) {
    switch (device_.notifications().await(value, machine_.await_deadline())) {
      case AwaitOutcome::Arrived:
        // Counted only once the token has really been taken; a wait that timed out or was stopped
        // holds nothing to give back.
        if (value == kRunToken) ++tokens_;
        return PertStatus::Success;
      case AwaitOutcome::TimedOut: return PertStatus::NpuWaitTimeout;
      case AwaitOutcome::Stopped: return PertStatus::NpuInterrupted;
    }
    return PertStatus::UnknownFailure;
  }

  // The tensor unit's profile of a launch: the task's queue fills whole 256-byte blocks from
  // the profile address, as many as the `words` the task's records take (two for each). The
  // task's own record, uid 0, opens the queue with its begin stamp and closes it, in the last
  // word, with its end stamp; the test kernels record nothing else, and the words between are
  // cleared of what an earlier run left there. Fewer than two words hold no record: nothing is
  // written.
  PertStatus write_task_profile(uint64_t address, uint16_t words, uint64_t begin, uint64_t end) {
    constexpr uint64_t kBlockBytes = 256;
    constexpr uint64_t kTaskUid = 0;
    // Rounds up to whole blocks: 2 words are 16 bytes and take 256; 33 words are 264 bytes and
    // take 512, which puts the end stamp at byte 504.
    const uint64_t bytes = (uint64_t{words} * 8 + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    const auto queue = machine_.device_memory(device_, address, bytes);
    if (!queue) return PertStatus::InvalidDramAddr;
    std::fill(queue->begin(), queue->end(), uint8_t{0});
    put_le(queue->data(), kTaskUid | begin << 16, 8);
    put_le(queue->data() + bytes - 8, kTaskUid | end << 16, 8);
    return PertStatus::Success;
  }

  void stamp(uint64_t item, uint64_t begin, uint64_t end) {
    device_.with_state([&](PertState& state) {
      // Room is required for both stamps, so a launch is recorded with its begin and end or not at
      // all.
      if (!state.profiling || state.profile.size() + 2 > kMaxProfileStamps) return;
      // Cycles are kept to 48 bits, the 6 bytes that a flush writes for them.
      state.profile.push_back({item, 0, begin & 0xffff'ffff'ffff});
      state.profile.push_back({item, 0, end & 0xffff'ffff'ffff});
    });
  }

  Machine& machine_;
  Device& device_;
  int depth_;
  std::atomic<int64_t>& tokens_;
};

}  // namespace

PertStatus run_message(Machine& machine, Device& device, std::span<const uint8_t> message) {
  // A pending fault takes the place of the whole message, which is not even decoded. A code that
  // names no status is reported as UnknownFailure.
  if (const std::optional<uint32_t> fault = machine.take_message_fault()) {
    return hal2::pert_status_from_code(*fault).value_or(PertStatus::UnknownFailure);
  }
  // An idle device refuses the message at this point only; a program already running does not look
  // at the flag here again.
  if (machine.stopping() || device.with_controls([](const HostControls& controls) { return controls.idle; })) {
    return PertStatus::NpuInterrupted;
  }
  if (message.size() > kMaxMessageBytes) return PertStatus::ParseFailed;
  const auto program = pert_ipc::decode_program(message);
  if (!program) {
    VL_DEBUG("npu_emulator::runtime", "{}: message refused: {}", device.id().to_name(), program.error());
    return PertStatus::ParseFailed;
  }
  std::atomic<int64_t> tokens{0};
  const PertStatus status = Runner(machine, device, 0, tokens).run_guarded(program->stmt, nullptr);
  // A failed program gives back the run tokens it holds, so that the programs after it run.
  if (status != PertStatus::Success) {
    // run_guarded has returned, so the program's threads are joined and the count is final. Two
    // tokens taken and one posted leave 1 to give back; a program that posted more than it took
    // has a negative count and gets nothing posted.
    for (int64_t held = tokens.load(); held > 0; --held) device.notifications().notify(kRunToken);
  }
  return status;
}

}  // namespace npu_emulator
