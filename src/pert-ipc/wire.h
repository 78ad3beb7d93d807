// The wire format of messages to the runtime on the card, shared by the encoder and the
// decoder: every integer little-endian, no padding anywhere.
//
//   message    header (7 bytes) then the root statement; a root block without children is
//              the header alone
//   header     version u8, protocol u8, hint u8, size_in_bytes u32 (the bytes after it)
//   statement  Inst: 0x00, len u32, instruction
//              Seq:  0x01, size u32, count u16, the children
//              Par:  0x02, size u32, count u16, the children
//              Let:  0x03, size u32, var u8, value, body
//              (len and size count the whole node, kind byte included)
//   instruction  opcode u8 then its operands in declaration order
//   operands   integers at their width; a device identifier as chip, first PE, last PE;
//              a peer list as a u8 count and the identifiers; a value as 0x00 and a variable
//              number, or 0x01, a u8 count and that many u64; a DMA kind as its tag byte
//              (0 dram-dram, 1 dram-sram, 2 sram-dram) and its operands; a DMA sequencer as
//              8 u16 limits then 8 u32 strides
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pert_ipc::wire {

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kHeaderSizeOffset = 3;  // of size_in_bytes

enum class StmtKind : uint8_t { Inst = 0x00, Seq = 0x01, Par = 0x02, Let = 0x03 };

// Bytes a node adds to what it holds: kind byte and length, plus the count of a block or the
// variable number of a let.
inline constexpr uint32_t kInstOverhead = 5;
inline constexpr uint32_t kBlockOverhead = 7;
inline constexpr uint32_t kLetOverhead = 6;

inline constexpr size_t kMaxBlockChildren = 65535;
inline constexpr size_t kMaxListItems = 255;  // of a value slice and of a peer list

enum class Opcode : uint8_t {
  LoadInst = 0x00,
  StoreInst = 0x01,
  Launch = 0x02,
  Await = 0x03,
  AwaitValue = 0x04,
  CopyTo = 0x05,
  NotifyTo = 0x06,
  LoadData = 0x07,
  StoreData = 0x08,
  CopyLocal = 0x09,
  IndirectExecution = 0x40,
  Init = 0x80,
  Deinit = 0x81,
  PertProfileFlush = 0x82,
  DebugStep = 0xc8,
  DebugDumpRegisters = 0xc9,
  DebugDumpMemory = 0xca,
  DebugResume = 0xcb,
  DebugWaitForStop = 0xcc,
  DebugAddHwBreakpoint = 0xcd,
  DebugRemoveHwBreakpoint = 0xce,
  DebugAddSwBreakpoint = 0xcf,
  DebugRemoveSwBreakpoint = 0xd0,
  DebugAddEntryBreakpoint = 0xd1,
  Sleep = 0xff,
};

struct InstInfo {
  Opcode opcode;
  std::string_view keyword;  // of the text form
  std::string_view name;     // of the variant
};

// The instructions in variant order.
inline constexpr std::array<InstInfo, 25> kInsts{{
    {Opcode::LoadInst, "load_inst", "LoadInst"},
    {Opcode::StoreInst, "store_inst", "StoreInst"},
    {Opcode::Launch, "launch", "Launch"},
    {Opcode::Await, "await", "Await"},
    {Opcode::AwaitValue, "await", "AwaitValue"},
    {Opcode::CopyTo, "copy_to", "CopyTo"},
    {Opcode::NotifyTo, "notify_to", "NotifyTo"},
    {Opcode::LoadData, "load_data", "LoadData"},
    {Opcode::StoreData, "store_data", "StoreData"},
    {Opcode::CopyLocal, "copy_local", "CopyLocal"},
    {Opcode::IndirectExecution, "indirect_execution", "IndirectExecution"},
    {Opcode::Init, "init", "Init"},
    {Opcode::Deinit, "deinit", "Deinit"},
    {Opcode::PertProfileFlush, "pert_profile_flush", "PertProfileFlush"},
    {Opcode::DebugStep, "debug_step", "DebugStep"},
    {Opcode::DebugDumpRegisters, "debug_dump_registers", "DebugDumpRegisters"},
    {Opcode::DebugDumpMemory, "debug_dump_memory", "DebugDumpMemory"},
    {Opcode::DebugResume, "debug_resume", "DebugResume"},
    {Opcode::DebugWaitForStop, "debug_wait_for_stop", "DebugWaitForStop"},
    {Opcode::DebugAddHwBreakpoint, "debug_add_hw_breakpoint", "DebugAddHwBreakpoint"},
    {Opcode::DebugRemoveHwBreakpoint, "debug_remove_hw_breakpoint", "DebugRemoveHwBreakpoint"},
    {Opcode::DebugAddSwBreakpoint, "debug_add_sw_breakpoint", "DebugAddSwBreakpoint"},
    {Opcode::DebugRemoveSwBreakpoint, "debug_remove_sw_breakpoint", "DebugRemoveSwBreakpoint"},
    {Opcode::DebugAddEntryBreakpoint, "debug_add_entry_breakpoint", "DebugAddEntryBreakpoint"},
    {Opcode::Sleep, "sleep", "Sleep"},
}};

// The table entry of an opcode, at compile time; an opcode missing from the table does not
// compile.
consteval const InstInfo& inst_info(Opcode opcode) {
  for (const InstInfo& info : kInsts) {
    if (info.opcode == opcode) return info;
  }
  throw "the opcode is missing from the instruction table";
}

// The variant position of the instruction with this opcode byte, if there is one.
constexpr std::optional<size_t> inst_index(uint8_t opcode) {
  for (size_t i = 0; i < kInsts.size(); ++i) {
    if (static_cast<uint8_t>(kInsts[i].opcode) == opcode) return i;
  }
  return std::nullopt;
}

}  // namespace pert_ipc::wire
