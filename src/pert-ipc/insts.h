// The instructions of the runtime on the card. Each is a record of its operands in wire
// order with its opcode; PertInst holds one of them, in the order of wire::kInsts. The
// encoding, the decoding, the sizes and the text forms are all derived from these records.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/boxed.h"
#include "base/reflect.h"
#include "device-id/device_id.h"
#include "pert-ipc/values.h"
#include "pert-ipc/wire.h"

namespace pert_ipc {

class PertStmt;

namespace inst {

using wire::Opcode;

// Instructions without operands.
template <Opcode Op>
struct Bare {
  static constexpr Opcode kOpcode = Op;
  friend bool operator==(const Bare&, const Bare&) = default;
  VL_RECORD_IN_CLASS(Bare, wire::inst_info(Op).name)
};

// Instructions of one device address.
template <Opcode Op>
struct Address {
  static constexpr Opcode kOpcode = Op;
  uint64_t address = 0;
  friend bool operator==(const Address&, const Address&) = default;
  VL_RECORD_IN_CLASS(Address, wire::inst_info(Op).name, address)
};

// Transfers between device memory and instruction or data memory.
template <Opcode Op>
struct Transfer {
  static constexpr Opcode kOpcode = Op;
  uint64_t address = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  friend bool operator==(const Transfer&, const Transfer&) = default;
  VL_RECORD_IN_CLASS(Transfer, wire::inst_info(Op).name, address, offset, size)
};

// Instructions of a device address and a byte count.
template <Opcode Op>
struct AddressSize {
  static constexpr Opcode kOpcode = Op;
  uint64_t address = 0;
  uint32_t size = 0;
  friend bool operator==(const AddressSize&, const AddressSize&) = default;
  VL_RECORD_IN_CLASS(AddressSize, wire::inst_info(Op).name, address, size)
};

using LoadInst = Transfer<Opcode::LoadInst>;
using StoreInst = Transfer<Opcode::StoreInst>;

// The three profile operands are zero when the launch is not profiled.
struct Launch {
  static constexpr Opcode kOpcode = Opcode::Launch;
  uint32_t entry_address = 0;  // a multiple of 4096
  uint8_t profile_level = 0;
  uint64_t profile_address = 0;
  uint16_t profile_operand = 0;
  PertValue value;
  friend bool operator==(const Launch&, const Launch&) = default;
};
VL_RECORD(Launch, "Launch", entry_address, profile_level, profile_address, profile_operand, value)

using Await = Address<Opcode::Await>;

struct AwaitValue {
  static constexpr Opcode kOpcode = Opcode::AwaitValue;
  PertValue value;
  friend bool operator==(const AwaitValue&, const AwaitValue&) = default;
};
VL_RECORD(AwaitValue, "AwaitValue", value)

struct CopyTo {
  static constexpr Opcode kOpcode = Opcode::CopyTo;
  uint64_t src = 0;
  device_id::DeviceId dst_id;
  uint64_t dst = 0;
  uint64_t size = 0;
  friend bool operator==(const CopyTo&, const CopyTo&) = default;
};
VL_RECORD(CopyTo, "CopyTo", src, dst_id, dst, size)

struct NotifyTo {
  static constexpr Opcode kOpcode = Opcode::NotifyTo;
  device_id::DeviceId device;  // the device to notify
  uint64_t address = 0;        // the notification value
  friend bool operator==(const NotifyTo&, const NotifyTo&) = default;
};
VL_RECORD(NotifyTo, "NotifyTo", device, address)

using LoadData = Transfer<Opcode::LoadData>;
using StoreData = Transfer<Opcode::StoreData>;

struct CopyLocal {
  static constexpr Opcode kOpcode = Opcode::CopyLocal;
  PertDmaKind kind;
  base::Boxed<PertDmaSequencer> src_sequencer;
  base::Boxed<PertDmaSequencer> dst_sequencer;
  uint64_t size = 0;
  friend bool operator==(const CopyLocal&, const CopyLocal&) = default;
};
VL_RECORD(CopyLocal, "CopyLocal", kind, src_sequencer, dst_sequencer, size)

using IndirectExecution = AddressSize<Opcode::IndirectExecution>;

// The configuration operands' meaning belongs to the runtime on the card; the device open
// sends 0x80, 0x80, 0x20, 0x20, 0x2000 and 0x100.
struct Init {
  static constexpr Opcode kOpcode = Opcode::Init;
  device_id::DeviceId device;
  PeerList peers;
  uint16_t config0 = 0;
  uint16_t config1 = 0;
  uint16_t config2 = 0;
  uint16_t config3 = 0;
  uint32_t config4 = 0;
  uint8_t log_level = 0;     // 1 error, 2 warn, 3 info, 4 debug, 5 trace
  uint8_t profile_flag = 0;  // 1 when profiling on the card is on
  uint16_t config5 = 0;
  friend bool operator==(const Init&, const Init&) = default;
};
VL_RECORD(Init, "Init", device, peers, config0, config1, config2, config3, config4, log_level, profile_flag, config5)

using Deinit = Bare<Opcode::Deinit>;
using PertProfileFlush = AddressSize<Opcode::PertProfileFlush>;
using DebugStep = Bare<Opcode::DebugStep>;
using DebugDumpRegisters = Address<Opcode::DebugDumpRegisters>;

struct DebugDumpMemory {
  static constexpr Opcode kOpcode = Opcode::DebugDumpMemory;
  uint64_t address = 0;
  uint64_t size = 0;
  uint64_t target = 0;
  friend bool operator==(const DebugDumpMemory&, const DebugDumpMemory&) = default;
};
VL_RECORD(DebugDumpMemory, "DebugDumpMemory", address, size, target)

using DebugResume = Bare<Opcode::DebugResume>;
using DebugWaitForStop = Bare<Opcode::DebugWaitForStop>;
using DebugAddHwBreakpoint = Address<Opcode::DebugAddHwBreakpoint>;
using DebugRemoveHwBreakpoint = Address<Opcode::DebugRemoveHwBreakpoint>;
using DebugAddSwBreakpoint = Address<Opcode::DebugAddSwBreakpoint>;
using DebugRemoveSwBreakpoint = Address<Opcode::DebugRemoveSwBreakpoint>;
using DebugAddEntryBreakpoint = Address<Opcode::DebugAddEntryBreakpoint>;

struct Sleep {
  static constexpr Opcode kOpcode = Opcode::Sleep;
  uint32_t duration = 0;
  friend bool operator==(const Sleep&, const Sleep&) = default;
};
VL_RECORD(Sleep, "Sleep", duration)

}  // namespace inst

class PertInst
    : public std::variant<inst::LoadInst, inst::StoreInst, inst::Launch, inst::Await, inst::AwaitValue, inst::CopyTo,
                          inst::NotifyTo, inst::LoadData, inst::StoreData, inst::CopyLocal, inst::IndirectExecution,
                          inst::Init, inst::Deinit, inst::PertProfileFlush, inst::DebugStep, inst::DebugDumpRegisters,
                          inst::DebugDumpMemory, inst::DebugResume, inst::DebugWaitForStop, inst::DebugAddHwBreakpoint,
                          inst::DebugRemoveHwBreakpoint, inst::DebugAddSwBreakpoint, inst::DebugRemoveSwBreakpoint,
                          inst::DebugAddEntryBreakpoint, inst::Sleep> {
 public:
  using variant::variant;
  friend bool operator==(const PertInst&, const PertInst&) = default;

  wire::Opcode opcode() const { return wire::kInsts[index()].opcode; }

  // Bytes of the instruction on the wire, opcode included.
  uint32_t encoded_size() const;

  // The text form: "load_inst(0x1000, 0x0, 0x40)", "deinit", ...
  std::string text() const;
  friend fmt::appender format_display(fmt::appender out, const PertInst& inst);
  friend bool debug_fmt(base::DebugWriter& writer, const PertInst& inst);

  // Statements of one instruction, named by the instruction's position:
  static PertStmt with_len_0(uint64_t address, uint32_t offset, uint32_t size);  // load_inst
  // launch; stops unless the entry address is a multiple of 4096.
  static PertStmt with_len_2(uint32_t entry_address, uint8_t profile_level, uint64_t profile_address,
                             uint16_t profile_operand, PertValue value);
  static PertStmt with_len_3(uint64_t address);  // await of an address
  // await of a slice of the values; stops for more than 255 values.
  static PertStmt with_len_4(std::vector<uint64_t> values);
  static PertStmt with_len_6(device_id::DeviceId device, uint64_t address);  // notify_to
  static PertStmt with_len_10(uint64_t address, uint32_t size);              // indirect_execution
  // init with the fixed configuration operands; stops for 256 peers or more.
  static PertStmt with_len_11(device_id::DeviceId device, std::vector<device_id::DeviceId> peers, uint8_t log_level,
                              uint8_t profile_flag);
  static PertStmt with_len_12();                                 // deinit
  static PertStmt with_len_13(uint64_t address, uint32_t size);  // pert_profile_flush
};

namespace inst_detail {

template <size_t... I>
constexpr bool opcodes_in_table_order(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, PertInst::variant>::kOpcode == wire::kInsts[I].opcode) && ...);
}
static_assert(std::variant_size_v<PertInst::variant> == wire::kInsts.size());
static_assert(opcodes_in_table_order(std::make_index_sequence<wire::kInsts.size()>{}),
              "the instructions are listed in the order of the wire table");

}  // namespace inst_detail

}  // namespace pert_ipc
