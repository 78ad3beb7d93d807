// The routes of a tensor-unit execution: the refusals of each commit target and where in the
// chain they come, the SRAM commit with and without zeroing its slot first, the merge of
// repeated executions along the "exec" axis, and the fork-join of the operation unit.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/command/command_entry.h"
#include "npu-executor-common/command/exec_repetition.h"
#include "npu-executor-common/command/tu_exec.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-ir-common/access/tensor_read.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/tu_commands/fetch_network_derivation.h"
#include "tu_stage_support.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using testing::byte_ramp;
using testing::bytes_of;
using testing::label_tag;
using testing::sliced_config;
using testing::two_slices_of_rows;

// Fetches two rows of each slice through a Direct network and commits them into the first two
// of three rows.
npu_ir::CommandTuExec fetch_and_commit() {
  // Builds the command most tests below start from and then alter. A row is eight f32 values, 32
  // bytes, so the two slices with two rows each read 128 bytes and commit into 192. Tests that
  // change the row count or the slice count have to change their buffers too.
  npu_ir::FetchSequencer sequencer;
  sequencer.sequencer.element_type = ElementKind::Float32;
  sequencer.sequencer.source_shape = two_slices_of_rows(2);
  // Each entry is a label, a size and a stride in elements, the outer axis first, and 0 is the
  // start offset. Position h = 1, w = 3 reads element 1 * 8 + 3 = 11 of its slice.
  sequencer.sequencer.projection = {{{label_tag("h"), 2, 8}, {label_tag("w"), 8, 1}}, 0};
  sequencer.sequencer.target_tail_shape_alignment = 8;
  sequencer.padding = npu_ir::fetch::padding::AllSlice{npu_ir::fetch::slice_padding::None{}};
  npu_ir::CommandTuExec command;
  command.fetch_unit.fetch_sequencer = npu_ir::fetch_sequencer_common::Base{sequencer};
  auto network = npu_ir::make_fetch_network(two_slices_of_rows(2), ElementKind::Float32,
                                            npu_ir_common::DirectBroadcast{}, 1, true, nullptr);
  if (!network) ADD_FAILURE() << network.error().long_form();
  // The commit takes the network's own output shape as its source, so the two stages agree without
  // repeating the layout. The target has one row more than the source, and that row is left for
  // the tests to inspect.
  auto unit = npu_ir::CommitUnit::build(network->output_shape, two_slices_of_rows(3), ElementKind::Float32, {});
  if (!unit) ADD_FAILURE() << unit.error().long_form();
  command.fetch_unit.fetch_network = *network;
  command.commit_to = npu_ir::commit_to::Sram{*unit};
  command.num_exec = 1;
  return command;
}

// Holds the operands of one execution, by default sized for fetch_and_commit: 2 x 2 x 32 bytes in
// and 2 x 3 x 32 bytes out. A new Route starts with new buffers, so runs do not see each other's
// bytes.
struct Route {
  TensorLikeMap tensors;
  // When this is unset, run passes a null register file, which the operation unit refuses with an
  // error of its own.
  std::optional<IrBuffer> trf;
  std::vector<IrBuffer> inputs = {IrBuffer::from_vec(byte_ramp(128))};
  std::vector<IrBuffer> outputs = {IrBuffer::allocate(192)};

  // Returns "done" or the error's message. The results are written into the outputs member, which
  // the caller reads afterwards.
  std::string run(const npu_ir::CommandTuExec& command, std::span<const TensorLike* const> descriptions = {}) {
    const TuExecOperands operands{tensors, {}, {}, std::nullopt, std::nullopt, trf ? &*trf : nullptr, nullptr};
    const auto done = calculate_tu_exec(operands, inputs, outputs, command, descriptions);
    return done ? std::string("done") : done.error().message();
  }
};

TEST(TuExecRoutes, EachTargetRefusesWhereItsStageSays) {
  // The override has to be a named object: it lasts for the scope of the test, and a temporary
  // would end before the first run.
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  const npu_ir::CommandTuExec base = fetch_and_commit();
  npu_ir::CommandTuExec command = base;
  // A register-file target refuses repetition before anything is fetched.
  std::get<npu_ir::fetch_sequencer_common::Base>(command.fetch_unit.fetch_sequencer).inner.unverified = true;
  command.commit_to = npu_ir::commit_to::Trf{};
  command.num_exec = 2;
  EXPECT_EQ(Route{}.run(command), "WriteToTrf can't be split by modifying input/output projection");
  command.commit_to = npu_ir::commit_to::Vrf{};
  EXPECT_EQ(Route{}.run(command), "WriteToVrf can't be split by modifying input/output projection");
  command.num_exec = 1;
  Route two;
  // The second output is refused while the fetch is still unverified, so the count of outputs is
  // also checked ahead of the fetch.
  two.outputs.push_back(IrBuffer::allocate(8));
  EXPECT_EQ(two.run(command), "only one output allowed for vrf output");
  command.commit_to = npu_ir::commit_to::Trf{};
  EXPECT_EQ(two.run(command), "only one output allowed for trf output");
  // The chain fetches first.
  command.commit_to = npu_ir::commit_to::None{};
  // The operation unit is left in a state that would fail too, so the fetch error returned below
  // shows which of the two runs first.
  command.operation_unit.emplace();
  command.operation_unit->feed_buffer.element_type = ElementKind::RawInt8;
  // A register file the sequencer reads, whose empty read it refuses.
  command.operation_unit->tensor_register_file_sequencer.sequencer.element_type = ElementKind::RawInt8;
  EXPECT_EQ(Route{}.run(command), "FetchSequencer is not verifed");
  // Restoring the working fetch unit moves the first failure one stage on, to the missing register
  // file. That check comes before the feed buffer's error, which is already waiting.
  command.fetch_unit = base.fetch_unit;
  EXPECT_EQ(Route{}.run(command), "no trf tensor");
  // Both halves of the operation unit fail: the feed buffer's error is the one returned.
  Route with_trf;
  // With a register file present, both sequencers of the operation unit get to run and fail.
  with_trf.trf = IrBuffer::allocate(64);
  EXPECT_EQ(with_trf.run(command), "the input of a feed buffer has no tail");
  // Every present stage runs before the target is refused.
  command.operation_unit.reset();
  // A default cast stage cannot take the f32 stream. Its error appears although the target None
  // would be refused anyway, which places the target's refusal after the stages.
  command.cast_compaction.emplace();
  EXPECT_EQ(Route{}.run(command), "unsupported output element type f32");
  command.cast_compaction.reset();
  // With each optional stage removed nothing but the target is left to fail.
  EXPECT_EQ(Route{}.run(command), "invalid commit_to");
}

TEST(TuExecRoutes, CommitsIntoTheFirstSlotZeroedOnRequest) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  TensorLikeMap tensors;
  tensors.insert(
      TensorIndex{1},
      TensorLike::with_buffer(two_slices_of_rows(2), ElementKind::Float32, IrBuffer::from_vec(byte_ramp(128))).value());
  tensors.insert(TensorIndex{2}, TensorLike(two_slices_of_rows(3), ElementKind::Float32));
  // The shared input is filled with 0xEE, so bytes that survive from it can be told from bytes
  // that were committed or zeroed.
  tensors.insert(TensorIndex{3}, TensorLike::with_buffer(two_slices_of_rows(3), ElementKind::Float32,
                                                         IrBuffer::from_vec(std::vector<uint8_t>(192, 0xEE)))
                                     .value());
  npu_ir::CommandContext context;
  context.sram_inputs = {TensorIndex{1}};
  // Tensor 3 is tied to output slot 0. Output tensor 2 has no buffer of its own, and the slot
  // shows the bytes of tensor 3 wherever the commit does not write.
  context.shared_input = npu_ir::SharedInput{TensorIndex{3}, {0}, npu_ir_common::BufferType::Sram};
  const npu_ir::CommandOutputs outputs{TensorIndex{2}, {}, std::nullopt};
  npu_ir::CommandTuExec command = fetch_and_commit();
  // The lambda refers to command and copies it at each call, so setting fill_output_zero between
  // two calls takes effect in the second.
  const auto committed = [&] {
    const auto slots = calculate_morvanth_command(tensors, npu_ir::command::TuExec{command}, context, outputs);
    if (!slots) ADD_FAILURE() << slots.error().long_form();
    return slots ? bytes_of(slots->at(0)) : std::vector<uint8_t>{};
  };
  // Rows 0 and 1 of each slice come from the input; row 2 keeps the shared input, or reads 0.
  std::vector<uint8_t> expected(192, 0xEE);
  const std::vector<uint8_t> input = byte_ramp(128);
  std::copy_n(input.begin(), 64, expected.begin());
  // A slice takes 64 bytes in the input but 96 in the slot, so slice 1 moves from byte 64 to byte
  // 96.
  std::copy_n(input.begin() + 64, 64, expected.begin() + 96);
  EXPECT_EQ(committed(), expected);
  // Only row 2 changes in the expectation, bytes 64 to 95 and 160 to 191. The committed rows stay
  // as they were, so the zeroing has to come before the commit.
  command.fill_output_zero = true;
  std::fill_n(expected.begin() + 64, 32, 0);
  std::fill_n(expected.begin() + 160, 32, 0);
  EXPECT_EQ(committed(), expected);
  // A slot without bytes has nothing to zero: the commit's own refusal of it stands.
  Route empty;
  // fill_output_zero is still set here. The expected message is about the chunk size and arrives
  // as a panic, not as a returned error, hence the different way of catching it.
  empty.outputs = {IrBuffer()};
  EXPECT_EQ(base::testing::panic_message([&] { (void)empty.run(command); }), "chunk size must be non-zero");
}

TEST(TuExecRoutes, WritesTheFetchIntoTheVectorRegisterFile) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  npu_ir::CommandTuExec command = fetch_and_commit();
  // The first 64 bytes of each slice's fetch, two rows of 32, every other row of the slot from
  // byte 32 on.
  command.commit_to =
      npu_ir::commit_to::Vrf{{.data_offset = 0, .rf_size = 64, .write_row_offset = 32, .write_row_stride = 2}};
  Route route;
  // The slot has 128 bytes a slice, four rows of 32, of which the second and the fourth are
  // written.
  route.outputs = {IrBuffer::allocate(256)};
  ASSERT_EQ(route.run(command), "done");
  const std::vector<uint8_t> input = byte_ramp(128);
  std::vector<uint8_t> expected(256, 0);
  for (std::size_t slice = 0; slice < 2; ++slice) {
    for (std::size_t row = 0; row < 2; ++row) {
      // Row r of a slice lands at 32 + r * 64, since a stride of two rows is 64 bytes. For slice 1
      // and row 1, source byte 96 goes to 128 + 32 + 64 = 224, the last row of the slot.
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(slice * 64 + row * 32), 32,
                  expected.begin() + static_cast<std::ptrdiff_t>(slice * 128 + 32 + row * 64));
    }
  }
  EXPECT_EQ(bytes_of(route.outputs[0]), expected);
}

TEST(ExecRepetition, CutsTheInputsAlongAnExecAxisAndSharesOneExecutionsSize) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  // Executions of 2 rows a slice: an input of two executions holds them one after the other in
  // each slice; an input of one execution's 128 bytes is read by both.
  const npu_ir::FetchUnit unit = fetch_and_commit().fetch_unit;
  const IrBuffer one = IrBuffer::from_vec(byte_ramp(128));
  // The inputs differ in size on purpose: 256 bytes is twice what one execution fetches and is
  // cut, 128 bytes is exactly one execution's need and is shared.
  const std::vector<IrBuffer> both = {IrBuffer::from_vec(byte_ramp(256, 0)), one};
  const std::vector<IrBuffer> slots = {IrBuffer::allocate(96)};
  const ExecLists lists = split_exec_inputs(unit, both, slots, 2).value();
  ASSERT_EQ(lists.inputs.size(), 2U);
  for (uint8_t e = 0; e < 2; ++e) {
    // Execution e takes 64 bytes from each slice, and a slice spans 128. Execution 1 therefore
    // gets bytes 64 to 127 and 192 to 255, joined into one buffer of 128.
    std::vector<uint8_t> expected = byte_ramp(64, static_cast<uint8_t>(e * 64));
    const std::vector<uint8_t> second = byte_ramp(64, static_cast<uint8_t>(128 + e * 64));
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(bytes_of(lists.inputs[e][0]), expected) << int{e};
    // Equal data pointers show that the shared input is handed on without copying its bytes.
    EXPECT_EQ(lists.inputs[e][1].as_slice().data(), one.as_slice().data());
    // The output slot of 96 bytes is divided evenly between the two executions.
    EXPECT_EQ(lists.outputs[e].at(0).len(), 48U);
  }
}

TEST(ExecRepetition, MergesEachExecutionAtItsPlaceOnTheExecAxis) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  // Three executions of two rows a slice into one slot of 3 x 2 rows a slice.
  BufferShape repeated = two_slices_of_rows(2);
  // The new axis goes in front of h, so it is the outermost axis within a slice: the two rows of
  // one execution stay together and the executions follow one another.
  repeated.in_slice_shape.inner.insert(repeated.in_slice_shape.inner.begin(),
                                       {npu_ir_common::AxisTag::new_label("exec"), 3});
  const TensorLike description(repeated, ElementKind::Float32);
  std::vector<std::vector<IrBuffer>> executions;
  // The start value is cut to 8 bits, so the ramps count modulo 256; the expectation below uses
  // the same arithmetic.
  for (uint8_t e = 0; e < 3; ++e)
    executions.push_back({IrBuffer::from_vec(byte_ramp(128, static_cast<uint8_t>(e * 128)))});
  std::vector<IrBuffer> slots = {IrBuffer::allocate(384)};
  const TensorLike* described[] = {&description};
  ASSERT_TRUE(merge_exec_outputs(slots, executions, described));
  std::vector<uint8_t> expected;
  // The slice is the outer loop because each slice holds all three executions. The part for s = 1,
  // e = 1 begins at byte (1 * 3 + 1) * 64 = 256 of the slot.
  for (uint8_t s = 0; s < 2; ++s) {
    for (uint8_t e = 0; e < 3; ++e) {
      const std::vector<uint8_t> part = byte_ramp(64, static_cast<uint8_t>(e * 128 + s * 64));
      expected.insert(expected.end(), part.begin(), part.end());
    }
  }
  EXPECT_EQ(bytes_of(slots[0]), expected);
  // Without an "exec" axis the executions would land past their buffers: refused.
  const TensorLike flat(two_slices_of_rows(6), ElementKind::Float32);
  const TensorLike* flat_described[] = {&flat};
  EXPECT_EQ(
      merge_exec_outputs(slots, executions, flat_described).error().message(),
      "a tensor-unit command of 3 executions has no \"exec\" axis in its output [] | [] | [p=2] | [h=6] | [w=8](8)");
}

// An "exec" axis at position 256 is the one taken out of each execution's layout, not axis 0.
TEST(ExecRepetition, TakesOutTheExecAxisPastPosition255) {
  TaggedShape in_slice{std::vector<npu_ir_common::TaggedAxis>(255, {label_tag("u"), 1})};
  in_slice.inner.insert(in_slice.inner.begin(), {label_tag("a"), 2});
  // One axis of size 2 and 255 unit axes come first, which puts this one at position 256. In an
  // 8-bit position that would read as 0 and pick "a" instead. Both axes have size 2, so the
  // mistake would keep all sizes valid and show only in the order of the elements.
  in_slice.inner.push_back({label_tag("exec"), 2});
  const BufferShape repeated{{}, {}, {}, in_slice, TaggedShape{{{label_tag("w"), 4}}}, 4};
  std::vector<std::vector<IrBuffer>> executions;
  std::vector<float> expected(16);
  for (uint64_t e = 0; e < 2; ++e) {
    std::vector<float> values(8);
    std::iota(values.begin(), values.end(), static_cast<float>(100 * e));
    // The explicit copy is given away to the buffer, which leaves values readable for the
    // expectation on the next line.
    executions.push_back({IrBuffer::from_vec(std::vector<float>(values))});
    // i / 4 is the position on a and i % 4 the one on w; the execution index goes between them.
    // For e = 1 and i = 5 the target is (1 * 2 + 1) * 4 + 1 = 13, with the value 105.
    for (uint64_t i = 0; i < values.size(); ++i) expected[(i / 4 * 2 + e) * 4 + i % 4] = values[i];
  }
  TensorLike description(repeated, ElementKind::Float32);
  std::vector<IrBuffer> slots = {IrBuffer::allocate(64)};
  const TensorLike* described[] = {&description};
  const auto merged = merge_exec_outputs(slots, executions, described);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(testing::values_of<float>(slots[0]), expected);
}

// The partitioning axes step by their power-of-two padded sizes in the buffer: each execution's
// elements land where the views of the output keep them.
TEST(ExecRepetition, MergesWhereTheViewsKeepTheElements) {
  // A size of 2 is already a power of two and leaves no gap. A size of 3 is stepped as 4, so the
  // buffer has a hole after each run of b.
  for (const uint64_t inner : {2, 3}) {
    const TaggedShape partitioning{{{label_tag("a"), 2}, {label_tag("b"), inner}}};
    const TaggedShape tail{{{label_tag("w"), 4}}};
    const BufferShape one{{}, {}, partitioning, {}, tail, 4};
    const BufferShape repeated{{}, {}, partitioning, TaggedShape{{{label_tag("exec"), 2}}}, tail, 4};
    std::vector<std::vector<IrBuffer>> executions;
    std::vector<float> expected(2 * inner * 2 * 4);
    for (uint64_t e = 0; e < 2; ++e) {
      TensorLike execution(one, ElementKind::Float32);
      std::vector<float> values(2 * inner * 4);
      std::iota(values.begin(), values.end(), static_cast<float>(100 * e));
      // Writing through the tensor's view places the elements with the padded steps; a buffer
      // filled straight from the vector would ignore the holes when b is 3.
      ASSERT_TRUE(execution.write_array(testing::array<float>({2, inner, 4}, values).view()));
      executions.push_back({execution.buffer});
      // The expectation is in logical order and knows no padding: i / 4 counts a and b together.
      // With inner = 3, e = 1 and i = 9 the target is (2 * 2 + 1) * 4 + 1 = 21, with the value
      // 109.
      for (uint64_t i = 0; i < values.size(); ++i) expected[(i / 4 * 2 + e) * 4 + i % 4] = values[i];
    }
    TensorLike description(repeated, ElementKind::Float32);
    // The size comes from the description, because the element count leaves out the padding
    // between partitions.
    std::vector<IrBuffer> slots = {IrBuffer::allocate(description.size_in_bytes().value())};
    const TensorLike* described[] = {&description};
    ASSERT_TRUE(merge_exec_outputs(slots, executions, described));
    // The merged slot is read back through the view of the output, so only real elements are
    // compared and the bytes in the holes do not matter.
    description.buffer = slots[0];
    EXPECT_EQ(testing::elements_of(npu_ir_common::read_array<float>(description).value()), expected) << inner;
  }
}

// A pass between the fetch and the commit: its main result goes on to the SRAM commit.
TEST(TuExecRoutes, APassBetweenFetchAndCommitChangesEveryWord) {
  npu_config::Config config = sliced_config(1, 2);
  config.ve_max_access_width = 8;
  const npu_config::testing::ScopedConfigOverride configured(config);
  const auto axis = [](const char* label, uint64_t size) {
    return npu_ir_common::MultiShapeAxis::new_axis(
        npu_ir_common::OrigKind{}, npu_ir_common::AxisTag::label_stride(npu_ir_common::AxisTagLabel::owned(label), 1),
        0, size);
  };
  npu_ir::VePass pass;
  // The pass has to describe the stream the fetch delivers: two slices p, each with h = 2 rows of
  // w = 8 elements.
  pass.input_shape =
      npu_ir_common::MultiShape::from_class_axes({{npu_ir_common::AxisClass::Partitioning, {axis("p", 2)}},
                                                  {npu_ir_common::AxisClass::InSlice, {axis("h", 2), axis("w", 8)}}});
  pass.input_element_type = ElementKind::Float32;
  // The single node combines each word with the constant -1 by exclusive or. All 32 bits of that
  // constant are set, so each bit is inverted, and the result can be checked byte by byte without
  // regard to the float type.
  pass.nodes = {{npu_ir::StoredAluId{1},
                 npu_ir::ve_pass_op::Binary{vector_ops_common::AluBinaryOp::BitXorF, {0, 1}},
                 {{npu_ir::branch_operand::Const{vector_ops_common::PassOperand::i32(-1)}, std::nullopt,
                   npu_ir::id_set::ValidAlways{}}}}};
  npu_ir::CommandTuExec command = fetch_and_commit();
  command.pass_op = pass;
  Route route;
  ASSERT_EQ(route.run(command), "done");
  const std::vector<uint8_t> input = byte_ramp(128);
  // The third row of each slice is never committed and stays at the zeros of the new buffer; a
  // pass that also touched the slot would turn them into 0xFF.
  std::vector<uint8_t> expected(192, 0);
  for (size_t k = 0; k < 64; ++k) {
    // The operator ~ works on int, and the cast keeps the low 8 bits: 0x05 becomes 0xFA.
    expected[k] = static_cast<uint8_t>(~input[k]);
    expected[96 + k] = static_cast<uint8_t>(~input[64 + k]);
  }
  EXPECT_EQ(bytes_of(route.outputs[0]), expected);
}

TEST(TuExecRoutes, OneAndEightThreadsGiveTheSameBytes) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  const auto outcome = [](int threads, bool with_operation_unit) {
    npu_ir::CommandTuExec command = fetch_and_commit();
    // These settings make both halves of the operation unit fail, so the run with eight threads
    // shows whether the error returned depends on which half finishes first.
    if (with_operation_unit) {
      command.operation_unit.emplace();
      command.operation_unit->feed_buffer.element_type = ElementKind::RawInt8;
      command.operation_unit->tensor_register_file_sequencer.sequencer.element_type = ElementKind::RawInt8;
    }
    Route route;
    route.trf = IrBuffer::allocate(64);
    std::string message;
    // The arena caps the number of threads that may join the work, so a value of 1 forces the two
    // halves to run one after the other.
    tbb::task_arena(threads).execute([&] { message = route.run(command); });
    const std::vector<uint8_t> bytes = bytes_of(route.outputs[0]);
    // The message is joined with the output bytes, so a failing run is compared on what it left in
    // the slot as well. The range constructor keeps zero bytes, where a C string would stop at the
    // first.
    return message + ":" + std::string(bytes.begin(), bytes.end());
  };
  // The comparison below would also hold for two equal errors, so this line first makes sure that
  // the plain run succeeds.
  EXPECT_EQ(outcome(1, false).substr(0, 5), "done:");
  for (const bool failing : {false, true}) EXPECT_EQ(outcome(1, failing), outcome(8, failing)) << failing;
}

}  // namespace
}  // namespace npu_executor_common
