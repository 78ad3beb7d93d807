// Test support: programs for the runtime on the card and test kernels for its launches, as
// bytes. The device layer only carries messages; their encoder lives above it, so the tests
// here write the few they need after the wire format: little-endian integers, an instruction
// statement as 0x00, its u32 length and the opcode with its operands, a seq block as 0x01, its
// u32 length, a u16 count and the children, a message as the 7-byte header (version, protocol,
// hint, u32 body size) and the root statement. Test kernels (platform/npu-emulator/
// test_kernels.h) are "VLEMUKRN", a u32 operation count, then per operation a u32 code and its
// u64 operands.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device-id/device_id.h"

namespace hal2::test::card {

using Bytes = std::vector<uint8_t>;

// The DRAM window of the first PE of a chip (a chip address), and the size of each PE's.
inline constexpr uint64_t kFirstWindow = 0xC000000000;
inline constexpr uint64_t kPeWindow = 0x17C000000;

inline device_id::DeviceId device(std::string_view name) { return *device_id::DeviceId::parse(name); }

// "<ok>", or the error's text.
template <class Result>
std::string status(const Result& result) {
  return result ? "<ok>" : fmt::format("{}", result.error());
}

inline Bytes counting(size_t size, uint8_t from) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(from + i);
  return bytes;
}

inline uint64_t u64_at(const Bytes& bytes, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

inline void put(Bytes& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Operands as (value, width in bytes).
using Operands = std::initializer_list<std::pair<uint64_t, size_t>>;

// The statement of one instruction: its opcode and operands.
inline Bytes statement(const Bytes& body) {
  Bytes node{0x00};
  put(node, body.size() + 5, 4);
  node.insert(node.end(), body.begin(), body.end());
  return node;
}

inline Bytes inst(uint8_t opcode, Operands operands = {}) {
  Bytes body{opcode};
  for (const auto& [value, width] : operands) put(body, value, width);
  return statement(body);
}

inline Bytes seq(std::initializer_list<Bytes> children) {
  Bytes inner;
  for (const Bytes& child : children) inner.insert(inner.end(), child.begin(), child.end());
  Bytes node{0x01};
  put(node, inner.size() + 7, 4);
  put(node, children.size(), 2);
  node.insert(node.end(), inner.begin(), inner.end());
  return node;
}

// A message that asks for a reply (FromHostReply).
inline Bytes message(const Bytes& root) {
  Bytes out{0, 0, 0};
  put(out, root.size(), 4);
  out.insert(out.end(), root.begin(), root.end());
  return out;
}

// init of `id` with `peers` and the configuration operands of the device open.
inline Bytes init(const device_id::DeviceId& id, std::initializer_list<device_id::DeviceId> peers = {}) {
  Bytes body{0x80, id.chip_id, id.pe_id, id.pe_id_end, static_cast<uint8_t>(peers.size())};
  for (const device_id::DeviceId& peer : peers) body.insert(body.end(), {peer.chip_id, peer.pe_id, peer.pe_id_end});
  for (const uint64_t config : {0x80, 0x80, 0x20, 0x20}) put(body, config, 2);
  put(body, 0x2000, 4);
  body.insert(body.end(), {2, 0});
  put(body, 0x100, 2);
  return statement(body);
}

// (address, offset, size): load_inst 0x00, store_inst 0x01, load_data 0x07, store_data 0x08.
inline Bytes transfer(uint8_t opcode, uint64_t address, uint32_t offset, uint32_t size) {
  return inst(opcode, {{address, 8}, {offset, 4}, {size, 4}});
}

inline Bytes copy_to(uint64_t src, const device_id::DeviceId& dst_id, uint64_t dst, uint64_t size) {
  return inst(0x05, {{src, 8}, {dst_id.chip_id, 1}, {dst_id.pe_id, 1}, {dst_id.pe_id_end, 1}, {dst, 8}, {size, 8}});
}

// A launch at `entry` with the inline address table `table`, unprofiled.
inline Bytes launch(uint32_t entry, std::initializer_list<uint64_t> table = {}) {
  Bytes body{0x02};
  put(body, entry, 4);
  body.push_back(0);
  put(body, 0, 8);
  put(body, 0, 2);
  body.insert(body.end(), {0x01, static_cast<uint8_t>(table.size())});
  for (const uint64_t address : table) put(body, address, 8);
  return statement(body);
}

inline Bytes await_value(uint64_t address) { return inst(0x03, {{address, 8}}); }

// The DMA sides of copy_local: kind 0 DRAM to DRAM (src, dst), 1 DRAM to SRAM (src, u32 dst,
// extent), 2 SRAM to DRAM (u32 src, dst, extent).
struct Sequencer {
  std::vector<uint16_t> limits;   // up to 8; the rest are 1
  std::vector<uint32_t> strides;  // up to 8; the rest are 0
};
inline Bytes copy_local(uint8_t kind, Operands sides, const Sequencer& src, const Sequencer& dst, uint64_t size) {
  Bytes body{0x09, kind};
  for (const auto& [value, width] : sides) put(body, value, width);
  for (const Sequencer* sequencer : {&src, &dst}) {
    for (size_t level = 0; level < 8; ++level)
      put(body, level < sequencer->limits.size() ? sequencer->limits[level] : 1, 2);
    for (size_t level = 0; level < 8; ++level)
      put(body, level < sequencer->strides.size() ? sequencer->strides[level] : 0, 4);
  }
  put(body, size, 8);
  return statement(body);
}

// The debugger: step 0xc8, dump registers 0xc9 (address), dump memory 0xca (SRAM offset, size,
// DRAM target), resume 0xcb, wait for stop 0xcc, hardware breakpoint add 0xcd and remove 0xce,
// software breakpoint add 0xcf and remove 0xd0, entry breakpoint 0xd1 (instruction-memory
// offset).
inline constexpr uint8_t kDebugStep = 0xc8, kDebugDumpRegisters = 0xc9, kDebugDumpMemory = 0xca, kDebugResume = 0xcb,
                         kDebugWaitForStop = 0xcc, kAddHwBreakpoint = 0xcd, kRemoveHwBreakpoint = 0xce,
                         kAddSwBreakpoint = 0xcf, kRemoveSwBreakpoint = 0xd0, kAddEntryBreakpoint = 0xd1;

// A test kernel: operations of (code, operands). Codes: 1 copy (dst, src, bytes), 4 fill_u32
// (dst, count, value). An address operand with bit 63 set takes that entry of the address
// table.
struct KernelOp {
  uint32_t code;
  std::vector<uint64_t> operands;
};
inline Bytes kernel(std::initializer_list<KernelOp> ops) {
  Bytes out{'V', 'L', 'E', 'M', 'U', 'K', 'R', 'N'};
  put(out, ops.size(), 4);
  for (const KernelOp& op : ops) {
    put(out, op.code, 4);
    for (const uint64_t operand : op.operands) put(out, operand, 8);
  }
  return out;
}
inline constexpr uint32_t kCopy = 1, kFillU32 = 4;
inline constexpr uint64_t table_entry(uint16_t index) { return uint64_t{1} << 63 | index; }
// The instruction-memory offset of operation `index` of a kernel at `entry` whose operations
// all take `operands` operands.
inline constexpr uint64_t op_offset(uint64_t entry, uint64_t index, uint64_t operands) {
  return entry + 12 + index * (4 + 8 * operands);
}

}  // namespace hal2::test::card
