/*
 * Sizes, prints, encodes and decodes instructions, and builds statements that hold one. Each of
 * the first four visits the active alternative and goes through its operands generically, so no
 * instruction needs code of its own here. The wire table supplies keywords and maps opcodes to
 * variant positions. The builders at the end panic on arguments they refuse, whereas decoding
 * records failures in the reader.
 */
#include "pert-ipc/insts.h"

#include <boost/mp11/algorithm.hpp>

#include "base/panic.h"
#include "pert-ipc/inst_codec.h"
#include "pert-ipc/operand_text.h"
#include "pert-ipc/operand_walk.h"
#include "pert-ipc/stmt.h"

namespace pert_ipc {

// The leading 1 is the opcode byte that write_inst puts before the operands; the two must agree on
// every byte, or a buffer sized from this would not fit what is written.
uint32_t PertInst::encoded_size() const {
  // At most 1 + 20 + 3 * 255 bytes (an init with a full peer list).
  return static_cast<uint32_t>(1 + std::visit([](const auto& inst) { return operand_walk::wire_size(inst); },
                                              static_cast<const variant&>(*this)));
}

std::string PertInst::text() const {
  // The variant's index picks the table row, so wire::kInsts must list the instructions in the
  // order of the variant's alternatives.
  std::string out(wire::kInsts[index()].keyword);
  std::visit(
      [&](const auto& inst) {
        size_t operands = 0;
        base::reflect::for_each_field(inst, [&](std::string_view, const auto& operand) {
          out += operands++ == 0 ? "(" : ", ";
          append_operand_text(out, operand);
        });
        // Without operands the opening parenthesis was never written, so the text is the bare
        // keyword.
        if (operands > 0) out += ')';
      },
      static_cast<const variant&>(*this));
  return out;
}

fmt::appender format_display(fmt::appender out, const PertInst& inst) { return fmt::format_to(out, "{}", inst.text()); }

bool debug_fmt(base::DebugWriter& writer, const PertInst& inst) { return writer.write(inst.text()); }

void write_inst(ByteWriter& out, const PertInst& inst) {
  out.put(static_cast<uint8_t>(inst.opcode()));
  operand_walk::Writer writer{out};
  std::visit([&](const auto& alternative) { operand_walk::walk(writer, alternative); },
             static_cast<const PertInst::variant&>(inst));
}

PertInst read_inst(ByteReader& in) {
  // Taken before the opcode is read, so that UnknownOpcode names the opcode's own byte and not the
  // one after it.
  const size_t offset = in.offset();
  const auto opcode = in.take<uint8_t>();
  // A placeholder for the failing returns; callers tell it from a decoded Deinit by the reader's
  // failed state.
  PertInst inst = inst::Deinit{};
  if (in.failed()) return inst;
  const std::optional<size_t> index = wire::inst_index(opcode);
  if (!index) {
    in.fail(decode_error::UnknownOpcode{offset, opcode});
    return inst;
  }
  operand_walk::Reader reader{in};
  // Turns the run-time index into a compile-time constant, which selecting the alternative's type
  // requires. The index must be below the table size, hence the check for an unknown opcode first.
  boost::mp11::mp_with_index<wire::kInsts.size()>(*index, [&](auto position) {
    constexpr size_t kIndex = decltype(position)::value;
    std::variant_alternative_t<kIndex, PertInst::variant> alternative;
    operand_walk::walk(reader, alternative);
    inst = std::move(alternative);
  });
  return inst;
}

PertStmt PertInst::with_len_0(uint64_t address, uint32_t offset, uint32_t size) {
  return PertStmt::inst(inst::LoadInst{address, offset, size});
}

PertStmt PertInst::with_len_2(uint32_t entry_address, uint8_t profile_level, uint64_t profile_address,
                              uint16_t profile_operand, PertValue value) {
  // The entry address must be a multiple of 4096: 8192 passes and 8200 panics.
  if (entry_address % 4096 != 0) {
    base::panic("expect that entry address aligns to instruction address alignement conatrinst");
  }
  return PertStmt::inst(inst::Launch{entry_address, profile_level, profile_address, profile_operand, std::move(value)});
}

PertStmt PertInst::with_len_3(uint64_t address) { return PertStmt::inst(inst::Await{address}); }

PertStmt PertInst::with_len_4(std::vector<uint64_t> values) {
  // The slice can be refused; since the builder returns a plain statement and no Result, the
  // refusal becomes a panic.
  auto slice = PertValue::slice(std::move(values));
  if (!slice) base::panic(fmt::format("{}", slice.error()));
  return PertStmt::inst(inst::AwaitValue{std::move(*slice)});
}

PertStmt PertInst::with_len_6(device_id::DeviceId device, uint64_t address) {
  return PertStmt::inst(inst::NotifyTo{device, address});
}

PertStmt PertInst::with_len_10(uint64_t address, uint32_t size) {
  return PertStmt::inst(inst::IndirectExecution{address, size});
}

PertStmt PertInst::with_len_11(device_id::DeviceId device, std::vector<device_id::DeviceId> peers, uint8_t log_level,
                               uint8_t profile_flag) {
  // The peer list is validated before the instruction is built, so a refused list panics and
  // yields no Init.
  auto peer_list = PeerList::make(std::move(peers));
  if (!peer_list) base::panic(fmt::format("{}", peer_list.error()));
  return PertStmt::inst(
      inst::Init{device, std::move(*peer_list), 0x80, 0x80, 0x20, 0x20, 0x2000, log_level, profile_flag, 0x100});
}

PertStmt PertInst::with_len_12() { return PertStmt::inst(inst::Deinit{}); }

PertStmt PertInst::with_len_13(uint64_t address, uint32_t size) {
  return PertStmt::inst(inst::PertProfileFlush{address, size});
}

}  // namespace pert_ipc
