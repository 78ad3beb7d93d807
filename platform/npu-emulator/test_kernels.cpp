/*
 * Decodes a test kernel's list of operations and runs it on the device's DRAM, and also encodes
 * such lists. run_kernel reads one operation at a time, turns table operands into device addresses
 * and passes a plain operand array to run_op, which picks the handler. Nothing is checked ahead of
 * the run, so the operations before a malformed or failing one have already taken effect.
 * KernelBuilder and run_kernel both take operand counts from kKernelOps, which keeps the written
 * and the read layout in step.
 */
#include "npu-emulator/test_kernels.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/panic.h"
#include "npu-emulator/device.h"
#include "npu-emulator/machine.h"

namespace npu_emulator {
namespace {

using hal2::PertStatus;

// Writes the lowest byte first on any host: 0x01020304 becomes 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A cursor over the binary. A take that does not fit returns nullopt and leaves the position where
// it was.
class BinaryReader {
 public:
  explicit BinaryReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t position() const { return at_; }

  template <class T>
  std::optional<T> take() {
    // at_ never passes the size, so the subtraction cannot wrap; with 3 bytes left a u32 is
    // refused.
    if (bytes_.size() - at_ < sizeof(T)) return std::nullopt;
    T value;
    // Copied because values need not be aligned: after the count and a one-operand operation, the
    // next operand starts at reader offset 20, which is no multiple of 8.
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

template <class F>
PertStatus elementwise_f32(Machine& machine, Device& device, const uint64_t* operands, F f) {
  const uint64_t count = operands[3];
  // Keeps count * 4 from wrapping: a count of 2^62 would become 0 bytes and pass the range checks
  // below.
  if (count > UINT64_MAX / 4) return PertStatus::InvalidDramAddr;
  const auto dst = machine.device_memory(device, operands[0], count * 4);
  const auto a = machine.device_memory(device, operands[1], count * 4);
  const auto b = machine.device_memory(device, operands[2], count * 4);
  // All three ranges are resolved before the first write, so a bad address leaves dst unchanged.
  if (!dst || !a || !b) return PertStatus::InvalidDramAddr;
  for (uint64_t i = 0; i < count; ++i) {
    float x;
    float y;
    std::memcpy(&x, a->data() + 4 * i, 4);
    std::memcpy(&y, b->data() + 4 * i, 4);
    // Both inputs are read before the result is stored, so dst may be the same buffer as a or b. A
    // dst one element into a would feed each result into the next input.
    const float result = f(x, y);
    std::memcpy(dst->data() + 4 * i, &result, 4);
  }
  return PertStatus::Success;
}

PertStatus gather_rows_f32(Machine& machine, Device& device, const uint64_t* operands) {
  const uint64_t rows = operands[3];
  const uint64_t width = operands[4];
  const uint64_t table_rows = operands[5];
  // The order matters: width is bounded before 4 * width is formed, and a width of 0 skips the
  // divisions. rows has a bound of its own because the id list takes rows * 4 bytes even when
  // width is 0.
  if (width > UINT64_MAX / 4 || rows > UINT64_MAX / 4 || (width != 0 && rows > UINT64_MAX / (4 * width)) ||
      (width != 0 && table_rows > UINT64_MAX / (4 * width))) {
    return PertStatus::InvalidDramAddr;
  }
  const uint64_t row_bytes = 4 * width;
  const auto dst = machine.device_memory(device, operands[0], rows * row_bytes);
  const auto table = machine.device_memory(device, operands[1], table_rows * row_bytes);
  const auto ids = machine.device_memory(device, operands[2], rows * 4);
  if (!dst || !table || !ids) return PertStatus::InvalidDramAddr;
  for (uint64_t r = 0; r < rows; ++r) {
    int32_t id;
    std::memcpy(&id, ids->data() + 4 * r, 4);
    // Ids are checked as their row comes up, so a bad id in row 2 ends the launch with rows 0 and
    // 1 already written.
    if (id < 0 || static_cast<uint64_t>(id) >= table_rows) return PertStatus::InvalidDramAddr;
    std::memmove(dst->data() + r * row_bytes, table->data() + static_cast<uint64_t>(id) * row_bytes, row_bytes);
  }
  return PertStatus::Success;
}

PertStatus run_op(Machine& machine, Device& device, KernelOp op, const uint64_t* operands) {
  switch (op) {
    case KernelOp::Copy: {
      const auto dst = machine.device_memory(device, operands[0], operands[2]);
      const auto src = machine.device_memory(device, operands[1], operands[2]);
      if (!dst || !src) return PertStatus::InvalidDramAddr;
      // memmove, since the two ranges may overlap.
      std::memmove(dst->data(), src->data(), src->size());
      return PertStatus::Success;
    }
    case KernelOp::AddF32: return elementwise_f32(machine, device, operands, [](float x, float y) { return x + y; });
    case KernelOp::MulF32: return elementwise_f32(machine, device, operands, [](float x, float y) { return x * y; });
    case KernelOp::FillU32: {
      if (operands[1] > UINT64_MAX / 4) return PertStatus::InvalidDramAddr;
      const auto dst = machine.device_memory(device, operands[0], operands[1] * 4);
      if (!dst) return PertStatus::InvalidDramAddr;
      // Keeps the low 32 bits of the operand: 0x100000002 fills with 2.
      const auto value = static_cast<uint32_t>(operands[2]);
      for (uint64_t i = 0; i < operands[1]; ++i) std::memcpy(dst->data() + 4 * i, &value, 4);
      return PertStatus::Success;
    }
    case KernelOp::Sleep:
      return machine.sleep_for(std::chrono::microseconds(operands[0])) ? PertStatus::Success
                                                                       : PertStatus::NpuInterrupted;
    case KernelOp::Fail:
      // Clamped before narrowing, otherwise 0x100000000 would turn into code 0. A code that names
      // no status gives UnknownFailure, and one that names Success lets the list run on.
      return hal2::pert_status_from_code(static_cast<uint32_t>(std::min<uint64_t>(operands[0], UINT32_MAX)))
          .value_or(PertStatus::UnknownFailure);
    case KernelOp::Notify:
      return device.notifications().notify(operands[0]) ? PertStatus::Success : PertStatus::NotifyAwaitOverflow;
    case KernelOp::GatherRowsF32: return gather_rows_f32(machine, device, operands);
  }
  return PertStatus::ProgramBinaryFailed;
}

}  // namespace

KernelBuilder& KernelBuilder::add(KernelOp op, std::initializer_list<uint64_t> operands) {
  // Codes start at 1 and the table at 0, so GatherRowsF32, code 8, is entry 7.
  const KernelOpInfo& info = kKernelOps[static_cast<uint32_t>(op) - 1];
  // Checked before anything is appended, so ops_ never holds part of an operation.
  if (operands.size() != info.operands) {
    base::panic(fmt::format("{} takes {} operands, not {}", info.name, info.operands, operands.size()));
  }
  put_u32(ops_, static_cast<uint32_t>(op));
  for (const uint64_t operand : operands) {
    for (int i = 0; i < 8; ++i) ops_.push_back(static_cast<uint8_t>(operand >> (8 * i)));
  }
  ++count_;
  return *this;
}

// The count precedes the operations but is known only once they are added, hence the separate
// ops_. An empty builder gives 12 bytes, which run as Success.
std::vector<uint8_t> KernelBuilder::bytes() const {
  std::vector<uint8_t> out(kKernelMagic.begin(), kKernelMagic.end());
  put_u32(out, count_);
  out.insert(out.end(), ops_.begin(), ops_.end());
  return out;
}

PertStatus run_kernel(Machine& machine, Device& device, std::span<const uint8_t> binary, uint64_t entry,
                      std::span<const uint64_t> table) {
  // The size test comes first so that the comparison does not read past a short binary.
  if (binary.size() < kKernelMagic.size() || !std::equal(kKernelMagic.begin(), kKernelMagic.end(), binary.begin())) {
    return PertStatus::Success;
  }
  BinaryReader reader(binary.subspan(kKernelMagic.size()));
  const std::optional<uint32_t> count = reader.take<uint32_t>();
  if (!count) return PertStatus::ProgramBinaryFailed;
  for (uint32_t n = 0; n < *count; ++n) {
    // The reader starts behind the magic, so the 8 bytes are added back: the first operation is at
    // entry + 12, and one after a sleep at entry + 24. The stop comes before the code is read, and
    // a status other than Success ends the launch with this operation unrun.
    if (const PertStatus reached = device.debugger().reach(entry + kKernelMagic.size() + reader.position(), false);
        reached != PertStatus::Success) {
      return reached;
    }
    const std::optional<uint32_t> code = reader.take<uint32_t>();
    if (!code || *code == 0 || *code > std::size(kKernelOps)) return PertStatus::ProgramBinaryFailed;
    const KernelOpInfo& info = kKernelOps[*code - 1];
    uint64_t operands[kMaxKernelOperands] = {};
    for (uint8_t i = 0; i < info.operands; ++i) {
      const std::optional<uint64_t> operand = reader.take<uint64_t>();
      if (!operand) return PertStatus::ProgramBinaryFailed;
      operands[i] = *operand;
      // Only operands marked as addresses are looked up; a count or fill value with bit 63 set
      // stays as it is. For example 0x8000000001000002 is index 2 and offset 0x100, giving
      // table[2] + 0x100.
      if ((info.address_operands >> i & 1) != 0 && (*operand >> 63) != 0) {
        const uint64_t index = *operand & 0xffff;
        if (index >= table.size()) return PertStatus::InvalidOperandIndex;
        operands[i] = table[index] + (*operand >> 16 & 0xffff'ffff);
      }
    }
    if (const PertStatus status = run_op(machine, device, info.op, operands); status != PertStatus::Success) {
      return status;
    }
  }
  return PertStatus::Success;
}

}  // namespace npu_emulator
