/*
 * Pins the size, text and bytes of instructions, and the checks made by the functions that build
 * them. Expected sizes and texts sit in one table, and each entry is also encoded, so that the
 * computed size is compared with what the writer really produces. Separate tests fix the byte
 * order of operands, the limits on list lengths and the operands that the init builder fills in by
 * itself.
 */
#include <gtest/gtest.h>

#include "base/testing/panic_message.h"
#include "hex_bytes.h"
#include "pert-ipc/inst_codec.h"
#include "pert-ipc/stmt.h"

namespace pert_ipc {
namespace {

using device_id::DeviceId;
using testing::to_hex;

// For lists of at most 255 values; the tests of the limit call PertValue::slice directly to see
// its error.
PertValue slice(std::vector<uint64_t> values) { return PertValue::slice(std::move(values)).value(); }

// Gives all eight positions the same limit and stride, which is enough for sizes and texts. The
// byte test sets single positions instead, since equal values would not show their order.
PertDmaSequencer sequencer(uint16_t limit, uint32_t stride) {
  PertDmaSequencer s;
  s.limits.fill(limit);
  s.strides.fill(stride);
  return s;
}

// Allocates exactly encoded_size() bytes and checks that write_inst fills them all, so each caller
// also tests that the size and the writer agree.
std::string encoded(const PertInst& inst) {
  std::vector<uint8_t> bytes(inst.encoded_size());
  ByteWriter out(bytes);
  write_inst(out, inst);
  EXPECT_EQ(out.written(), bytes.size()) << inst.text();
  return to_hex(bytes);
}

// Every instruction kind: its size on the wire and its text.
TEST(PertInst, SizesAndTexts) {
  const DeviceId d{0, 0, 3};
  // Sizes count the opcode and operands without the node around them. A launch with a slice of
  // three values takes 1 + 4 + 1 + 8 + 2 bytes up to the value, then a tag, a count and 3 * 8
  // bytes: 42.
  const struct {
    PertInst inst;
    uint32_t size;
    const char* text;
  } cases[] = {
      {inst::LoadInst{0x1000, 2, 0x40}, 17, "load_inst(0x1000, 0x2, 0x40)"},
      {inst::StoreInst{0, 0, 0}, 17, "store_inst(0x0, 0x0, 0x0)"},
      {inst::Launch{0x2000, 1, 0x30, 7, pert_value::Var{0}}, 18, "launch(0x2000, 0x1, 0x30, 0x7, var(0))"},
      {inst::Launch{0x2000, 0, 0, 0, slice({1, 2, 3})}, 42, "launch(0x2000, 0x0, 0x0, 0x0, slice([0x1, 0x2, 0x3]))"},
      {inst::Await{0xabc}, 9, "await(0xabc)"},
      {inst::AwaitValue{pert_value::Var{0}}, 3, "await(var(0))"},
      {inst::AwaitValue{slice({0x10, 0x20})}, 19, "await(slice([0x10, 0x20]))"},
      {inst::AwaitValue{slice({})}, 3, "await(slice([]))"},
      {inst::CopyTo{1, {1, 4, 7}, 2, 3}, 28, "copy_to(0x1, DeviceId { chip_id: 1, pe_id: 4, pe_id_end: 7 }, 0x2, 0x3)"},
      {inst::NotifyTo{d, 0x4000000001}, 12, "notify_to(DeviceId { chip_id: 0, pe_id: 0, pe_id_end: 3 }, 0x4000000001)"},
      {inst::LoadData{1, 2, 3}, 17, "load_data(0x1, 0x2, 0x3)"},
      {inst::StoreData{1, 2, 3}, 17, "store_data(0x1, 0x2, 0x3)"},
      {inst::CopyLocal{dma_kind::DramDram{1, 2}, sequencer(1, 0), sequencer(1, 0), 0x80}, 122,
       "copy_local(dram_dram(0x1, 0x2), "
       "dma_sequencer { limits: [1, 1, 1, 1, 1, 1, 1, 1], strides: [0, 0, 0, 0, 0, 0, 0, 0] }, "
       "dma_sequencer { limits: [1, 1, 1, 1, 1, 1, 1, 1], strides: [0, 0, 0, 0, 0, 0, 0, 0] }, 0x80)"},
      {inst::CopyLocal{dma_kind::DramSram{1, 2, 3}, sequencer(2, 64), sequencer(1, 0), 0}, 126,
       "copy_local(dram_sram(0x1, 0x2, 0x3), "
       "dma_sequencer { limits: [2, 2, 2, 2, 2, 2, 2, 2], strides: [64, 64, 64, 64, 64, 64, 64, 64] }, "
       "dma_sequencer { limits: [1, 1, 1, 1, 1, 1, 1, 1], strides: [0, 0, 0, 0, 0, 0, 0, 0] }, 0x0)"},
      {inst::CopyLocal{dma_kind::SramDram{1, 2, 3}, sequencer(1, 0), sequencer(1, 0), 0}, 126, nullptr},
      {inst::IndirectExecution{0x100, 8}, 13, "indirect_execution(0x100, 0x8)"},
      {inst::Init{d, PeerList::make({{1, 0, 0}, {2, 0, 1}}).value(), 1, 2, 3, 4, 5, 6, 7, 8}, 27,
       "init(DeviceId { chip_id: 0, pe_id: 0, pe_id_end: 3 }, peer([DeviceId { chip_id: 1, pe_id: 0, pe_id_end: 0 }, "
       "DeviceId { chip_id: 2, pe_id: 0, pe_id_end: 1 }]), 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8)"},
      {inst::Deinit{}, 1, "deinit"},
      {inst::PertProfileFlush{0x10, 0x20}, 13, "pert_profile_flush(0x10, 0x20)"},
      {inst::DebugStep{}, 1, "debug_step"},
      {inst::DebugDumpRegisters{5}, 9, "debug_dump_registers(0x5)"},
      {inst::DebugDumpMemory{1, 2, 3}, 25, "debug_dump_memory(0x1, 0x2, 0x3)"},
      {inst::DebugResume{}, 1, "debug_resume"},
      {inst::DebugWaitForStop{}, 1, "debug_wait_for_stop"},
      {inst::DebugAddHwBreakpoint{1}, 9, "debug_add_hw_breakpoint(0x1)"},
      {inst::DebugRemoveHwBreakpoint{1}, 9, "debug_remove_hw_breakpoint(0x1)"},
      {inst::DebugAddSwBreakpoint{1}, 9, "debug_add_sw_breakpoint(0x1)"},
      {inst::DebugRemoveSwBreakpoint{1}, 9, "debug_remove_sw_breakpoint(0x1)"},
      {inst::DebugAddEntryBreakpoint{1}, 9, "debug_add_entry_breakpoint(0x1)"},
      {inst::Sleep{100}, 5, "sleep(0x64)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.inst.encoded_size(), c.size) << c.inst.text();
    (void)encoded(c.inst);
    // A null text means that only the size and the encoding of this entry are checked.
    if (c.text != nullptr) {
      EXPECT_EQ(c.inst.text(), c.text);
    }
    // A statement node adds 5 bytes to its instruction: the kind byte and the 32-bit length.
    EXPECT_EQ(PertStmt::inst(c.inst).node_size(), c.size + 5) << c.inst.text();
  }
}

TEST(PertInst, OperandBytes) {
  // Integers are little-endian and follow each other without padding. In the launch, 00 10 00 00
  // is 0x1000, 02 is one byte, 0x30 takes eight bytes, 07 00 takes two, and 00 05 is the tag of a
  // variable and its number.
  const struct {
    PertInst inst;
    const char* bytes;
  } cases[] = {
      {inst::Launch{0x1000, 2, 0x30, 7, pert_value::Var{5}}, "02 00 10 00 00 02 30 00 00 00 00 00 00 00 07 00 00 05"},
      {inst::AwaitValue{slice({})}, "04 01 00"},
      {inst::AwaitValue{slice({0x0102030405060708})}, "04 01 01 08 07 06 05 04 03 02 01"},
      {inst::CopyTo{0x10, {1, 2, 3}, 0x20, 0x30},
       "05 10 00 00 00 00 00 00 00 01 02 03 20 00 00 00 00 00 00 00 30 00 00 00 00 00 00 00"},
      {inst::Sleep{0x01020304}, "ff 04 03 02 01"},
      {inst::IndirectExecution{1, 2}, "40 01 00 00 00 00 00 00 00 02 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.inst), c.bytes) << c.inst.text();

  // A local copy: kind tag and operands, then each sequencer's limits before its strides.
  PertDmaSequencer first;
  // Only the first limit and the last stride are set, so their places in the bytes show where each
  // array begins and ends.
  first.limits[0] = 0x0102;
  first.strides[7] = 0x0a0b0c0d;
  const std::string bytes =
      encoded(inst::CopyLocal{dma_kind::SramDram{0x11, 0x22, 0x33}, first, PertDmaSequencer{}, 0x44});
  // Each byte takes three characters with its space. The first 22 bytes are the opcode, the tag
  // and operands of 4, 8 and 8 bytes.
  EXPECT_EQ(bytes.substr(0, 3 * 22), "09 02 11 00 00 00 22 00 00 00 00 00 00 00 33 00 00 00 00 00 00 00 ");
  EXPECT_EQ(bytes.substr(3 * 22, 3 * 2), "02 01 ");
  // The last stride comes after the 22 leading bytes, eight limits of 2 bytes and seven strides of
  // 4 bytes.
  EXPECT_EQ(bytes.substr(3 * (22 + 16 + 28), 12), "0d 0c 0b 0a ");
}

TEST(PertInst, BuilderChecks) {
  // The builder panics on an entry address that is not aligned, while 0x3000 below is accepted.
  EXPECT_EQ(base::testing::panic_message([] { (void)PertInst::with_len_2(0x1001, 0, 0, 0, pert_value::Var{0}); }),
            "expect that entry address aligns to instruction address alignement conatrinst");
  EXPECT_EQ(PertInst::with_len_2(0x3000, 0, 0, 0, pert_value::Var{0}).node_size(), 5u + 18u);

  const std::vector<DeviceId> peers(255, DeviceId{1, 0, 0});
  // Without peers an init node is 26 bytes, and each peer adds the three bytes of a DeviceId. 255
  // peers are the most that the one-byte count can hold; one more panics.
  EXPECT_EQ(PertInst::with_len_11({}, peers, 1, 0).node_size(), 26u + 3 * 255);
  EXPECT_EQ(base::testing::panic_message([&] { (void)PertInst::with_len_11({}, std::vector<DeviceId>(256), 1, 0); }),
            "number of peers should be less than u8");

  // The three bytes besides the node's 5 and the values are opcode, tag and count.
  EXPECT_EQ(PertInst::with_len_4(std::vector<uint64_t>(255)).node_size(), 5u + 3 + 8 * 255);
  EXPECT_EQ(base::testing::panic_message([] { (void)PertInst::with_len_4(std::vector<uint64_t>(256)); }),
            "a value slice holds at most 255 values, not 256");
  // The same excess that makes the builder panic comes back from PertValue::slice as an error
  // value, which the caller can handle.
  EXPECT_EQ(PertValue::slice(std::vector<uint64_t>(256)).error(), StmtError(stmt_error::TooManyValues{256}));
}

// The builder takes the device, the peers and two numbers, here 5 and 1. The numbers land between
// 0x2000 and 0x100, and the other operands are the same whatever the caller passes.
TEST(PertInst, FixedInitOperands) {
  const PertStmt init = PertInst::with_len_11({0, 4, 7}, {{1, 4, 7}}, 5, 1);
  const auto& inst = std::get<inst::Init>(std::get<stmt::Inst>(init.node()).inst);
  EXPECT_EQ(inst,
            (inst::Init{{0, 4, 7}, PeerList::make({{1, 4, 7}}).value(), 0x80, 0x80, 0x20, 0x20, 0x2000, 5, 1, 0x100}));
}

}  // namespace
}  // namespace pert_ipc
