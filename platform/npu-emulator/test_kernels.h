// Test kernels: what `launch` runs on the emulated card. A binary in instruction memory that
// starts with kKernelMagic holds a list of small operations; any other binary is a kernel that
// does nothing. Layout (little-endian): the 8 magic bytes, a u32 operation count, then per
// operation its u32 code and its u64 operands.
//
// Address operands are device addresses (relative to the device's DRAM base); one with bit 63
// set takes entry (operand & 0xffff) of the launch's address table instead, plus the byte
// offset in bits 16 to 47, so that one binary serves any buffers.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "hal2/pert_status.h"

namespace npu_emulator {

class Machine;
class Device;

inline constexpr std::array<uint8_t, 8> kKernelMagic = {'V', 'L', 'E', 'M', 'U', 'K', 'R', 'N'};

enum class KernelOp : uint32_t {
  Copy = 1,  // dst, src, bytes
  AddF32,    // dst, a, b, count: dst[i] = a[i] + b[i]
  MulF32,    // dst, a, b, count: dst[i] = a[i] * b[i]
  FillU32,   // dst, count, value
  Sleep,     // microseconds
  Fail,      // status: the launch ends with this PertStatus code
  Notify,    // address: posts a notification of the address to the launching device, as a
             // compiled program does for each output block it has written
  GatherRowsF32,  // dst, table, ids, rows, width, table_rows: dst row r = table row ids[r] (i32
                  // ids, rows of `width` f32); an id outside [0, table_rows) reads outside the
                  // table and ends with InvalidDramAddr
};

struct KernelOpInfo {
  KernelOp op;
  std::string_view name;
  uint8_t operands;
  uint8_t address_operands;  // bit i: operand i is an address
};

// clang-format off
inline constexpr KernelOpInfo kKernelOps[] = {
    {KernelOp::Copy, "copy", 3, 0b011},
    {KernelOp::AddF32, "add_f32", 4, 0b0111},
    {KernelOp::MulF32, "mul_f32", 4, 0b0111},
    {KernelOp::FillU32, "fill_u32", 3, 0b001},
    {KernelOp::Sleep, "sleep", 1, 0},
    {KernelOp::Fail, "fail", 1, 0},
    {KernelOp::Notify, "notify", 1, 0b1},
    {KernelOp::GatherRowsF32, "gather_rows_f32", 6, 0b000111},
};
// clang-format on
static_assert([] {
  for (size_t i = 0; i < std::size(kKernelOps); ++i) {
    if (static_cast<size_t>(kKernelOps[i].op) != i + 1) return false;
  }
  return true;
}());

inline constexpr uint8_t kMaxKernelOperands = [] {
  uint8_t most = 0;
  for (const KernelOpInfo& info : kKernelOps) most = info.operands > most ? info.operands : most;
  return most;
}();

// An address operand that takes entry `index` of the launch's address table, `offset` bytes in.
constexpr uint64_t table_entry(uint16_t index, uint32_t offset = 0) {
  return uint64_t{1} << 63 | uint64_t{offset} << 16 | index;
}

class KernelBuilder {
 public:
  // Stops when the operand count is not the operation's.
  KernelBuilder& add(KernelOp op, std::initializer_list<uint64_t> operands);
  std::vector<uint8_t> bytes() const;

 private:
  std::vector<uint8_t> ops_;
  uint32_t count_ = 0;
};

// Runs the binary that starts at `binary`, instruction-memory offset `entry`, with the
// launch's address table. Before each operation the launch reaches the device's debugger at
// the operation's offset (a breakpoint there stops it). Malformed binaries end with
// ProgramBinaryFailed, a table entry past the table's end with InvalidOperandIndex, memory
// outside the device's DRAM with InvalidDramAddr.
hal2::PertStatus run_kernel(Machine& machine, Device& device, std::span<const uint8_t> binary, uint64_t entry,
                            std::span<const uint64_t> table);

}  // namespace npu_emulator
