/*
 * Checks how command batches print, when their buffers are released, and how Commands::join fuses
 * programs that end up next to each other. Small builders make the buffers, programs and batches.
 * A join case is then compared as one string, because shape() turns the joined batch into text
 * that shows order, merging and header version together.
 */
#include "device-runtime/commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "pert_statements.h"

namespace device_runtime {
namespace {

namespace c = device_command;
using pert_ipc::PertInst;
using pert_ipc::PertStmt;
using pert_ipc::Program;

// The bytes are zeros and no check here reads them, since the printed forms leave the buffers out.
hal2::IoBuffer buffer(size_t size = 8) { return hal2::IoBuffer::from_bytes(std::vector<std::byte>(size)); }

using pert_statements::seq;
using pert_statements::sleep;

// The default version 3 differs from the 0 of a merged program's header, so a kept header can be
// told from a new one.
DeviceCommand execute(PertStmt stmt, uint8_t version = 3) {
  return c::Execute{Program{{version, pert_ipc::PertMessageKind::FromHostNoReply, pert_ipc::PertProgramKind::Memory, 9},
                            std::move(stmt)}};
}

// The fold moves the commands in from left to right, so the batch keeps the order of the
// arguments.
template <class... Command>
Commands batch(Command... commands) {
  Commands out;
  (out.push_back(std::move(commands)), ...);
  return out;
}

template <class... Batch>
std::vector<Commands> batches(Batch... each) {
  std::vector<Commands> out;
  (out.push_back(std::move(each)), ...);
  return out;
}

// The shape of a batch: R for a read, W for a write, and the program's statement text.
std::string shape(const Commands& commands) {
  std::string out;
  for (const DeviceCommand& command : commands) {
    // Of a program's header only the version is shown: in the join cases 3 marks a program left
    // alone and 0 a merged one.
    if (const auto* e = std::get_if<c::Execute>(&command)) {
      out += fmt::format("[{} {}]", e->program.header.version, e->program.stmt.text());
    } else {
      out += fmt::format("[{}]", command);
    }
  }
  return out;
}

TEST(Commands, PrintedForms) {
  // A range of one PE prints as npu1pe0, while the wider range further down prints as npu0pe4-7.
  EXPECT_EQ(fmt::format("{}", Commands::copy(0, {1, 0, 0}, 4096, 256)),
            "Program: \n0: Copy(src: 0, dst_id: npu1pe0, dst: 4096, size: 256)");
  // An empty batch still prints the space after the colon, but no line break.
  EXPECT_EQ(fmt::format("{}", Commands()), "Program: ");

  Commands all;
  all.push_back(c::ScatterRead{buffer(), {4096, 8192}});
  all.push_back(c::ScatterWrite{buffer(), {}});
  all.push_back(c::Read{4096, buffer()});
  all.push_back(c::Write{16, buffer()});
  all.push_back(c::Copy{1, {0, 4, 7}, 2, 3});
  all.push_back(execute(PertInst::with_len_12(), 0));
  EXPECT_EQ(fmt::format("{}", all),
            "Program: \n"
            "0: ScatterRead([4096, 8192])\n"
            "1: ScatterWrite([])\n"
            "2: Read(4096)\n"
            "3: Write(16)\n"
            "4: Copy(src: 1, dst_id: npu0pe4-7, dst: 2, size: 3)\n"
            "5: Execute(Program { header: Header { version: 0, protocol: FromHostNoReply, hint: Memory, "
            "size_in_bytes: 9 }, stmt: deinit\n })");
  // The debug form is a plain list without positions. Copy loses its field labels there, while its
  // device id is spelled out field by field.
  EXPECT_EQ(fmt::format("{:?}", all),
            "[ScatterRead([4096, 8192]), ScatterWrite([]), Read(4096), Write(16), "
            "Copy(1, DeviceId { chip_id: 0, pe_id: 4, pe_id_end: 7 }, 2, 3), "
            "Execute(Program { header: Header { version: 0, protocol: FromHostNoReply, hint: Memory, "
            "size_in_bytes: 9 }, stmt: deinit\n })]");
  // 4096 is 0x1000, and the hexadecimal form prints it without a prefix.
  EXPECT_EQ(fmt::format("{:x?}", DeviceCommand(c::Read{4096, buffer()})), "Read(1000)");
}

TEST(Commands, DroppingABatchHandsEveryBufferBack) {
  // Counts releases: a shared_ptr built with a deleter calls it when the last owner goes, even for
  // a null pointer. The storage belongs to the test and outlives the batches.
  int returned = 0;
  std::byte storage[4];
  const auto owned = [&] {
    return hal2::IoBuffer({{storage, 4}}, {4}, std::shared_ptr<void>(nullptr, [&](void*) { ++returned; }));
  };
  {
    Commands commands;
    commands.push_back(c::Read{0, owned()});
    commands.push_back(c::ScatterWrite{owned(), {0}});
    auto joined = Commands::join(std::move(commands), Commands::single(c::Write{0, owned()}));
    // Moving commands through join must release nothing; a count above 0 would mean that a buffer
    // was given back while its command is still in the batch.
    EXPECT_EQ(returned, 0);
  }
  EXPECT_EQ(returned, 3);
}

TEST(Commands, JoinMergesAdjacentPrograms) {
  const auto read = [] { return DeviceCommand(c::Read{1, buffer()}); };
  const auto write = [] { return DeviceCommand(c::Write{2, buffer()}); };
  const struct {
    const char* name;
    // A function and not a value, so that each case hands join newly built batches it can take
    // over.
    std::function<std::vector<Commands>()> batches;
    const char* shape;
  } cases[] = {
      {"all empty", [] { return std::vector<Commands>(3); }, ""},
      {"no batches", [] { return std::vector<Commands>(); }, ""},
      {"a lone program keeps its header", [&] { return batches(batch(execute(sleep(1))), batch(read())); },
       "[3 sleep(0x1)\n][Read(1)]"},
      {"merged across batches under a zero header",
       [&] { return batches(batch(execute(sleep(1))), batch(execute(sleep(2)), read())); },
       "[0 seq(2) [\n  sleep(0x1)\n  , sleep(0x2)\n]\n][Read(1)]"},
      {"a command between programs prevents merging",
       [&] {
         // The write keeps the first program apart, with its version 3. The two programs after it
         // merge, and the inner seq of sleeps 3 and 4 is flattened, which gives seq(3) and not
         // seq(2).
         return batches(batch(execute(sleep(1)), write()), batch(execute(sleep(2))),
                        batch(execute(seq({sleep(3), sleep(4)}))));
       },
       "[3 sleep(0x1)\n][Write(2)][0 seq(3) [\n  sleep(0x2)\n  , sleep(0x3)\n  , sleep(0x4)\n]\n]"},
      {"within one batch, three in a row",
       [&] { return batches(batch(read(), execute(seq({sleep(1)})), execute(sleep(2)), execute(seq({sleep(3)})))); },
       "[Read(1)][0 seq(3) [\n  sleep(0x1)\n  , sleep(0x2)\n  , sleep(0x3)\n]\n]"},
  };
  for (const auto& c : cases) {
    auto joined = Commands::join(c.batches());
    // Ends the test on a failed join, as *joined below needs a value.
    ASSERT_TRUE(joined.has_value()) << c.name;
    EXPECT_EQ(shape(*joined), c.shape) << c.name;
  }
  auto two = Commands::join(Commands::single(execute(sleep(1))), Commands::single(execute(sleep(2))));
  ASSERT_TRUE(two.has_value());
  // Compares the whole header, of which shape() shows just the version, for the form of join that
  // takes two batches.
  EXPECT_EQ(std::get<c::Execute>((*two)[0]).program.header, pert_ipc::Header{});
}

// Merging past the 65535 statements of one block is refused, not stopped.
TEST(Commands, JoinBeyondABlockIsRefused) {
  const PertStmt full = seq(std::vector<PertStmt>(65535, PertInst::with_len_12()));
  // An empty seq adds no statement, so 65535 + 0 still fits, while the single sleep below makes
  // 65536.
  auto fits = Commands::join(Commands::single(execute(full)), Commands::single(execute(seq({}))));
  ASSERT_TRUE(fits.has_value());
  auto refused = Commands::join(Commands::single(execute(full)), Commands::single(execute(sleep(1))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt::format("{}", refused.error()),
            "cannot merge the programs of a command batch: a statement block holds at most 65535 statements, "
            "not 65536");
}

}  // namespace
}  // namespace device_runtime
