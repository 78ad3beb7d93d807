// Sprints from EDF graphs: models of the fixture writer (tools/ir_fixtures) built, compiled
// into a sequential sprint and run, against the element-wise sums numpy computes in f32 (host
// nodes) or the card's test kernel computes (NPU nodes, on the emulated card); and the
// refusals of the mapping and of the load of an NPU node.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/build_paths.h"
#include "base/testing/read_json_text.h"
#include "base/testing/temp_dir.h"
#include "npu-ir/loader/velmora_ir.h"
#include "npu-ir/operators/operator.h"
#include "npu-ir/testing/fixture_writer.h"
#include "sprinter/edf/from_edf_graph.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/sequential_sprint.h"
#include "sprinter/sprint/sprinter_run.h"
#include "sprinter/supertask/host_supertask.h"
#include "sprinter/supertask/npu_supertask.h"
#include "sprinter/tests/program_support.h"
#include "sprinter/tests/span_capture.h"

namespace sprinter {
namespace {

using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

// The EDF graph of a model the fixture writer makes.
npu_ir::EdfGraph written_model(const std::string& kind) {
  // A model that fails to load, or one that is not at the EDF level, ends the test here: value()
  // and std::get are used unchecked because the models are the tests' own.
  npu_ir::VelmoraIr ir =
      npu_ir::VelmoraIr::load(npu_ir::testing::written_model(base::testing::source_root(), kind)).value();
  return std::move(std::get<npu_ir::ir_level::Edf>(ir).graph);
}

// The floats are copied as raw bytes into a vector that the buffer then takes over, so the
// caller's values may go away while the buffer lives.
Buffer f32_buffer(const std::vector<float>& values) {
  std::vector<std::byte> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return *Buffer::from_vec(BufferElementType::F32, std::move(bytes));
}

// Copies the bytes out instead of casting the pointer, which keeps clear of alignment and aliasing
// rules. Bytes beyond the last whole float are dropped.
std::vector<float> floats_of(const Buffer& buffer) {
  const std::vector<uint8_t> bytes = test::bytes_of(buffer);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Runs the asynchronous build to its end and gives its result, with neither tag nor alias. The
// graph is taken by value and moved on, so a caller that needs it again passes a copy.
base::Result<SprintBuilder, EdfBuildError> build(npu_ir::EdfGraph graph, DeviceRef device = DeviceRef(HostRef{}),
                                                 uint8_t max_multiplicity = 1) {
  return test::run(from_edf_graph(std::move(graph), std::nullopt, std::nullopt, std::move(device), max_multiplicity));
}

// Folds success and refusal into one string, so a build that wrongly succeeds shows up as `<ok>`
// in the comparison.
std::string outcome_text(const base::Result<SprintBuilder, EdfBuildError>& built) {
  return built ? std::string("<ok>") : fmt::format("{}", built.error());
}

// Takes a graph the whole way: build with a multiplicity of 2, compile into a sequential sprint,
// run with one input, read the first output. Build errors end the test through value().
std::vector<float> run_model(npu_ir::EdfGraph graph, const std::vector<float>& input) {
  SprintBuilder builder = build(std::move(graph), DeviceRef(HostRef{}), 2).value();
  const std::shared_ptr<DataflowSprint> sprint = DataflowSprint::build_sequential(std::move(builder)).value();
  const SprintOutcome outcome = test::run(Sprinter::run(*sprint, {f32_buffer(input)}));
  // The message is formatted only if the expectation fails, so error() is not called on a success.
  EXPECT_TRUE(outcome) << fmt::format("{}", outcome.error());
  // A failed run gives an empty vector, which then differs from the expected sums instead of
  // reading an output that does not exist.
  return outcome ? floats_of(outcome->at(0)) : std::vector<float>{};
}

// The writer's weights: numpy's arange(6) * 0.5 - 1 and arange(6) * 0.25 + 2 as f32.
float first_weight(int i) { return static_cast<float>(i * 0.5 - 1.0); }
// The weights are multiples of 0.25 and exact as floats, for example 3 * 0.25 + 2 = 2.75, so
// rounding can come only from the additions under test.
float second_weight(int i) { return static_cast<float>(i * 0.25 + 2.0); }

// Six values to match the six weights. 0.1f and 1e-3f have no exact binary form, so the tests
// depend on the same f32 rounding in the model and in the expected sum, which are compared for
// equality.
const std::vector<float> kInput{0.1f, -2.5f, 3.25f, 1e-3f, 7.0f, -0.0f};

TEST(EdfSprint, AHostAddModelRunsAndEqualsTheSum) {
  std::vector<float> expected;
  for (int i = 0; i < 6; ++i) expected.push_back(kInput[i] + first_weight(i));
  EXPECT_EQ(run_model(written_model("host-add"), kInput), expected);
}

TEST(EdfSprint, AHostNodeRunsAtOnceOnlyOnHostInputs) {
  const npu_ir::EdfGraph graph = written_model("host-add");
  // The unit is made straight from the node's graph, without builder or sprint, so the test can
  // hold the arguments itself and look at them after each run.
  const HostSupertask unit(
      std::make_shared<const npu_ir::LirGraph>(std::get<npu_ir::edf_node::Cpu>(graph.nodes.at(0)).graph));
  const Buffer output = *Buffer::allocate(BufferElementType::F32, kInput.size(), Device(CpuDevice{}));
  // A storage whose data lies in a device cache, not in host memory; it stands for an input that
  // still has to be copied.
  const Buffer unbound(Storage::create(*Cache::allocate(BufferElementType::F32, 6, NpuDevice{0, 0, 0})));
  RunArgs args;
  // The arguments hold locks, a read lock for the input and a write lock for the output, and these
  // stay held until the run or the test gives them up.
  args.inputs.push_back(*unbound.try_read());
  args.outputs.push_back(*output.slice(0, kInput.size()).try_write());
  EXPECT_FALSE(unit.run(args).finished()) << "an input on a device waits for its copy";
  // Since the unfinished run left the input in place, the caller can swap in another one and run
  // the same arguments again, as happens next.
  EXPECT_EQ(args.inputs.at(0).buffer().storage(), unbound.storage()) << "the arguments are untouched";

  const Buffer input = f32_buffer(kInput);
  // Replacing the argument also lets go of the read lock on the device buffer.
  args.inputs.at(0) = *input.try_read();
  StartedRun done = unit.run(args);
  ASSERT_TRUE(done.finished());
  // Finished is not yet successful: the value tells whether the run went well, and reading it uses
  // up the started run.
  ASSERT_TRUE(std::move(done).value());
  const Buffer& left = args.inputs.at(0).buffer();
  EXPECT_EQ(left.storage(), input.storage());
  EXPECT_EQ(left.size_in_bytes(), 0u) << "the input's lock was taken out of the argument, which is left empty";
  // A write lock can be had only when no reader is left, so this shows that neither the unit nor
  // the emptied argument still holds the input.
  EXPECT_TRUE(input.try_write()) << "the run let go of the input's lock";
  std::vector<float> expected;
  for (int i = 0; i < 6; ++i) expected.push_back(kInput[i] + first_weight(i));
  // The arguments still hold the write lock on the output, so they are dropped before the output
  // is read.
  args = RunArgs{};
  EXPECT_EQ(floats_of(output.slice(0, kInput.size())), expected);
}

TEST(EdfSprint, AChainOfHostNodesRunsInOneRegister) {
  std::vector<float> expected;
  // The brackets keep the order of the two nodes. Float addition is not associative, so adding the
  // weights to each other first could round differently.
  for (int i = 0; i < 6; ++i) expected.push_back((kInput[i] + first_weight(i)) + second_weight(i));
  npu_ir::EdfGraph graph = written_model("host-chain");
  // Builds from a copy, because the same graph is run again at the end.
  SprintBuilder builder = build(graph).value();
  // The supertasks of the nodes start at index 2, in the order of the nodes, and are named by the
  // node's number and not by this index.
  EXPECT_EQ(builder.supertasks().at(2).name, "cpu0");
  EXPECT_EQ(builder.supertasks().at(3).name, "cpu1");
  EXPECT_EQ(builder.tensors().at(2).name, "middle@C") << "the tensor between the nodes is a named host pool";
  EXPECT_EQ(SequentialSprint::build(std::move(builder)).value()->num_registers(), 1u);
  EXPECT_EQ(run_model(std::move(graph), kInput), expected);
}

// A graph of one host node reading tensor 0 into tensor 1 (both graph tensors of `records`),
// with the given graph inputs and outputs; its one operator passes its first input to its first
// output.
npu_ir::EdfGraph host_node_graph(std::vector<std::pair<uint64_t, TensorLike>> records, std::vector<TensorIndex> inputs,
                                 std::vector<TensorIndex> outputs, std::vector<TensorIndex> node_inputs,
                                 std::vector<TensorIndex> node_outputs) {
  npu_ir::EdfGraph graph;
  // The records belong to this call, so their tensors, data included, are moved into the graph.
  for (auto& [index, record] : records) graph.placeholders.insert(TensorIndex{index}, std::move(record));
  npu_ir::LirGraph lir;
  // Doubled braces stand for single ones in the format string. For input 0 and output 1 the text
  // is {"Primitive": {"inputs": [0], "output": 1, "inner": "Noop"}}. Both lists need at least one
  // entry, and the text must be made before they are moved into the graph below.
  const std::string noop = fmt::format(R"({{"Primitive": {{"inputs": [{}], "output": {}, "inner": "Noop"}}}})",
                                       node_inputs.at(0).value, node_outputs.at(0).value);
  lir.external_operators.operators.insert_or_assign(
      npu_ir::OperatorIndex{0},
      npu_ir::Operator{"noop", base::testing::read_json_text<npu_ir::OperatorOption>(noop).value()});
  lir.inputs = std::move(node_inputs);
  lir.outputs = std::move(node_outputs);
  graph.nodes.push_back(npu_ir::edf_node::Cpu{std::move(lir)});
  graph.inputs = std::move(inputs);
  graph.outputs = std::move(outputs);
  return graph;
}

npu_ir::EdfGraph without_operators(npu_ir::EdfGraph graph) {
  // Empties the operators of the copy it was given; the inputs and outputs stay, so the missing
  // operator is the only thing wrong with the node.
  std::get<npu_ir::edf_node::Cpu>(graph.nodes.at(0)).graph.external_operators = {};
  return graph;
}

TEST(EdfSprint, TheMappingRefusesWhatItCannotBuild) {
  const auto f32 = [](uint64_t n) {
    return TensorLike(npu_ir_common::UnlabeledShape{{n}}, npu_ir_common::ElementKind::Float32);
  };
  const auto with_bytes = [&](size_t bytes) {
    // The shape is rounded down to whole floats while the buffer keeps every byte: with_bytes(10)
    // has 2 elements but 10 bytes, which is what the first case needs.
    TensorLike tensor = f32(bytes / 4);
    tensor.buffer = npu_ir_common::IrBuffer::from_vec(std::vector<uint8_t>(bytes, 0));
    return tensor;
  };
  // Same shape as the other tensors and only the element type changed, so the refusal can come
  // from the type alone.
  TensorLike int4 = f32(4);
  int4.element_type = npu_ir_common::ElementKind::RawInt4;
  const TensorIndex t0{0}, t1{1}, t2{2};
  // The graphs are stored ready made, and the expected text is the whole message. In the case
  // without inputs tensor 0 carries data, so the node still has something to read and only the
  // empty list is at fault.
  struct Case {
    const char* name;
    npu_ir::EdfGraph graph;
    std::string expected;
  };
  npu_ir::EdfGraph copy_node = host_node_graph({{0, f32(4)}, {1, f32(4)}}, {t0}, {t1}, {t0}, {t1});
  // The host node before it is valid, so the build fails because of the copy node.
  copy_node.nodes.push_back(npu_ir::edf_node::Copy{});
  Case cases[] = {
      {"constant of 10 bytes",
       host_node_graph({{0, f32(4)}, {1, f32(4)}, {2, with_bytes(10)}}, {t0}, {t1}, {t0, t2}, {t1}),
       "`npu_ir::Buffer` size is not a multiple of 4"},
      {"4-bit input", host_node_graph({{0, int4}, {1, f32(4)}}, {t0}, {t1}, {t0}, {t1}), "Unsupported tensor type"},
      {"no inputs", host_node_graph({{0, with_bytes(16)}, {1, f32(4)}}, {}, {t1}, {t0}, {t1}),
       "Sprint inputs cannot be empty if explicitly given"},
      {"copy node", std::move(copy_node), "Unsupported IR: Copy node"},
      {"output nothing reads", host_node_graph({{0, f32(4)}, {1, f32(4)}, {2, f32(4)}}, {t0}, {t1}, {t0}, {t2}),
       "Unsupported IR: output TensorIndex(2) of host node 0 is neither a graph output nor read by a node"},
      {"missing tensor", host_node_graph({{0, f32(4)}, {1, f32(4)}}, {t0}, {t1}, {t0, TensorIndex{9}}, {t1}),
       "no tensor exists for 9"},
      {"no operator", without_operators(host_node_graph({{0, f32(4)}, {1, f32(4)}}, {t0}, {t1}, {t0}, {t1})),
       "Unsupported IR: host node 0 has no operator"},
  };
  // The loop variable is not const, so that each graph can be moved into its one build.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_text(build(std::move(c.graph))), c.expected);
  }
  // A graph tensor with data that a host node reads is a constant over that data, not an
  // empty pool.
  const SprintBuilder builder =
      build(host_node_graph({{0, f32(4)}, {1, f32(4)}, {2, with_bytes(16)}}, {t0}, {t1}, {t0, t2}, {t1})).value();
  // get_if gives null for any other kind of start value, so the check below must come before the
  // buffer is read.
  const auto* constant = std::get_if<tensor_init::Set>(&builder.tensors().at(2).init);
  ASSERT_NE(constant, nullptr);
  EXPECT_EQ(constant->buffer.size_in_bytes(), 16u);
}

// The writer's npu-add model: one NPU node adding inputs t0 and t1 (64 floats each, every
// tensor alone in its block) into output t2 with the card's test kernel.
constexpr uint64_t kNpuCount = 64;

// The model is written and loaded on the first call only and then shared. It is const, so a test
// that changes the graph works on its own copy.
const npu_ir::EdfGraph& npu_add_model() {
  static const npu_ir::EdfGraph graph = written_model("npu-add");
  return graph;
}

TEST(EdfSprint, AnNpuAddModelRunsOnTheEmulatedCard) {
  const NpuCore npu = test::core(test::kSingle);
  SprintBuilder builder = build(npu_add_model(), DeviceRef(npu), 2).value();
  ASSERT_EQ(builder.supertasks().size(), 3u);
  const SupertaskNode& task = builder.supertasks().at(2);
  EXPECT_EQ(task.name, "npu0");
  // The numbers are indices into the builder's tensors: inputs 0 and 1, output 2.
  EXPECT_EQ(task.inputs, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(task.outputs, (std::vector<uint32_t>{2}));
  EXPECT_EQ(builder.tensors().at(0).name, "t0@N") << "the input is read in place: its host pool serves the NPU";
  // The node holds its work behind a general run interface; the cast reaches the NPU unit, whose
  // programs and plans the test looks at.
  const auto* unit = dynamic_cast<const NpuSupertask*>(task.run.get());
  ASSERT_NE(unit, nullptr);
  // The builder is moved away below while `unit` is a plain pointer, so this shared pointer keeps
  // the unit alive until the end of the test.
  const std::shared_ptr<const sprinter::Run> keep = task.run;
  ASSERT_EQ(unit->unit().programs().size(), 1u);
  EXPECT_EQ(unit->unit().programs()[0].run_core, npu);

  const std::shared_ptr<DataflowSprint> sprint = DataflowSprint::build_sequential(std::move(builder)).value();
  // Capturing starts after the build, so the counts at the end cover the three runs alone: each
  // reuses cached plans and none prepares new ones.
  test::EventCapture events;
  // Holding the first plans keeps their memory in use, so plans made later could not turn up at
  // the same address and pass as the same.
  std::shared_ptr<const Plans> planned;
  for (int i = 0; i < 3; ++i) {
    // Both inputs change with the run, so an output left over from an earlier run would not match.
    const std::vector<float> a = test::ramp(kNpuCount, 1.5F * static_cast<float>(i), 0.25F);
    const std::vector<float> b = test::ramp(kNpuCount, -3.0F, 1.0F + static_cast<float>(i));
    const SprintOutcome outcome = test::run(Sprinter::run(*sprint, {f32_buffer(a), f32_buffer(b)}));
    ASSERT_TRUE(outcome) << fmt::format("{}", outcome.error());
    std::vector<float> expected(kNpuCount);
    for (uint64_t k = 0; k < kNpuCount; ++k) expected[k] = a[k] + b[k];
    EXPECT_EQ(floats_of(outcome->at(0)), expected) << "run " << i;
    if (i == 0) planned = unit->unit().cached_plans();
    EXPECT_EQ(unit->unit().cached_plans(), planned) << "planned once, run " << i;
  }
  EXPECT_EQ(events.count("Cached plans is reusable!"), 3u);
  EXPECT_EQ(events.count("Will prepare new plans..."), 0u);
}

TEST(EdfSprint, AConstantTheProgramReadsInPlaceIsSetOnTheNpuSide) {
  const NpuCore npu = test::core(test::kSingle);
  npu_ir::EdfGraph graph = npu_add_model();
  const std::vector<float> weight = test::ramp(kNpuCount, 0.5F, -0.125F);
  // Tensor 1 gets data of its own. It must also leave the graph inputs, which the next line sees
  // to, so that the sprint takes one buffer when it runs.
  graph.placeholders.get_mut(TensorIndex{1}).value()->buffer = npu_ir_common::IrBuffer::from_vec(test::floats(weight));
  graph.inputs = {TensorIndex{0}};
  SprintBuilder builder = build(std::move(graph), DeviceRef(npu)).value();
  // Found through the second input of the node's supertask, so this is the tensor the program
  // really reads. The reference points into the builder and must not be used after the move below.
  const TensorNode& in_place = builder.tensors().at(builder.supertasks().at(2).inputs.at(1));
  EXPECT_EQ(in_place.name, "t1@N");
  EXPECT_TRUE(std::holds_alternative<tensor_init::Set>(in_place.init));
  const std::shared_ptr<DataflowSprint> sprint = DataflowSprint::build_sequential(std::move(builder)).value();
  const std::vector<float> a = test::ramp(kNpuCount, -1.0F, 0.75F);
  const SprintOutcome outcome = test::run(Sprinter::run(*sprint, {f32_buffer(a)}));
  ASSERT_TRUE(outcome) << fmt::format("{}", outcome.error());
  std::vector<float> expected(kNpuCount);
  for (uint64_t k = 0; k < kNpuCount; ++k) expected[k] = a[k] + weight[k];
  EXPECT_EQ(floats_of(outcome->at(0)), expected);
}

// The npu-add model with its node changed.
npu_ir::EdfGraph npu_add_with(const std::function<void(npu_ir::edf_node::Npu&)>& change) {
  // Copies the shared model before the change, so cases built from it do not affect each other or
  // other tests.
  npu_ir::EdfGraph graph = npu_add_model();
  change(std::get<npu_ir::edf_node::Npu>(graph.nodes.at(0)));
  return graph;
}

TEST(EdfSprint, NpuNodesTheLoadRefusesFailTheBuildAndLeaveTheCoreAsItWas) {
  namespace node = npu_ir::edf_node;
  const NpuCore npu = test::core(test::kSingle);
  // A second node that fails after the first has loaded: the first program goes with the build.
  npu_ir::EdfGraph second_fails = npu_add_model();
  second_fails.nodes.push_back(second_fails.nodes[0]);
  // The input is 0x100 bytes long, 64 floats of 4 bytes. Moved by 0x40 it would end at 0x140, past
  // the end of a block of 0x100 bytes. The first node keeps its offset and can load.
  std::get<node::Npu>(second_fails.nodes[1]).task_data.inputs[0].offset = 0x40;
  const struct {
    const char* name;
    npu_ir::EdfGraph graph;
    DeviceRef device;
    std::string expected;
  } cases[] = {
      {"the host as the device", npu_add_model(), DeviceRef(HostRef{}), "`cpu` is not an NPU device"},
      {"an input in a block the task lacks", npu_add_with([](node::Npu& n) { n.task_data.inputs[1].block_index = 7; }),
       DeviceRef(npu), "index out of bounds: the len is 3 but the index is 7"},
      {"the output in an input's block", npu_add_with([](node::Npu& n) { n.task_data.outputs[0].block_index = 0; }),
       DeviceRef(npu), "No I/O block can be currently used both for inputs and outputs due to the complexity."},
      {"an input past its block's end", npu_add_with([](node::Npu& n) { n.task_data.inputs[0].offset = 0x40; }),
       DeviceRef(npu), "Input i0 refers to the extent 0x40+100 of I/O block b0 which is only 0x100 bytes long"},
      {"the second of two nodes", std::move(second_fails), DeviceRef(npu),
       "Input i0 refers to the extent 0x40+100 of I/O block b0 which is only 0x100 bytes long"},
  };
  // Measured once before all cases, so a span that one case kept would show there and in the cases
  // after it.
  const uint64_t available = npu->allocator().available();
  for (const auto& c : cases) {
    // The graph is copied for the build because the cases are const.
    EXPECT_EQ(outcome_text(build(c.graph, c.device)), c.expected) << c.name;
    EXPECT_EQ(npu->allocator().available(), available) << c.name << ": every span given back";
  }
}

TEST(EdfSprint, TheBuildAndARefusedLoadRunInsideTheirSpans) {
  // The load refuses the host inside its span; the tag and the alias show as optional values.
  const test::SpanCapture capture;
  // Calls from_edf_graph directly, since the helper `build` passes no tag.
  const auto built = test::run(from_edf_graph(npu_add_model(), "tag", std::nullopt, DeviceRef(HostRef{}), 2));
  EXPECT_EQ(outcome_text(built), "`cpu` is not an NPU device");
  // The refusal leaves the build early, yet both spans must have been closed on the way out.
  EXPECT_EQ(capture.open(), 0u);
  EXPECT_EQ(
      capture.tree(),
      "from_edf_graph ir_tag=Some(\"tag\") alias=None max_multiplicity=2 name=SprintBuilder::from_edf_graph "
      "cat=Sprinter\n"
      "  load_to_device ir_tag=Some(\"tag\") alias=None name=NpuProgram::load_to_device cat=Sprinter device=cpu\n");
}

TEST(EdfSprint, AFailingKernelFailsTheSprintRun) {
  const NpuCore npu = test::core(test::kSingle);
  // Only the kernel's binary is replaced. The load does not notice, so the build succeeds and the
  // failure appears when the sprint runs.
  npu_ir::EdfGraph graph =
      npu_add_with([](npu_ir::edf_node::Npu& n) { n.binaries[0].binary = test::kernel({{test::Op::Fail, {27}}}); });
  const std::shared_ptr<DataflowSprint> sprint =
      DataflowSprint::build_sequential(build(std::move(graph), DeviceRef(npu)).value()).value();
  const std::vector<float> a = test::ramp(kNpuCount, 0.0F, 1.0F);
  // The second run shows that the sprint can still be run after a failure and reports the same
  // error again.
  for (int i = 0; i < 2; ++i) {
    const SprintOutcome outcome = test::run(Sprinter::run(*sprint, {f32_buffer(a), f32_buffer(a)}));
    ASSERT_FALSE(outcome);
    // Compares only the end of the message, the supertask's name and the kernel's status; the text
    // before it is left open.
    EXPECT_THAT(fmt::format("{}", outcome.error()),
                ::testing::EndsWith("(also known as \"npu0\"): Write to DRAM failed"))
        << "the supertask named, with the status the kernel failed with, run " << i;
  }
}

}  // namespace
}  // namespace sprinter
