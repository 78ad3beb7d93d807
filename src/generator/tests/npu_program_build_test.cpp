// The NPU backend's program of a segment on the emulated card: a chain of compute supertasks
// becomes one RunProgram whose programs share a load per IR tag and device, pass their outputs
// on, sum their cycle estimates and compute; pipelines whose graphs do not fit are refused.
#include "generator/backend/npu_program_build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "base/testing/panic_message.h"
#include "generator/backend/forward_pass.h"
#include "generator/backend/npu_segment.h"
#include "generator/backend/velmora_rt.h"
#include "generator/tests/backend_fixtures.h"
#include "generator/tests/event_recorder.h"
#include "hal2/testing/process_tree.h"

namespace generator {
namespace {

using base::testing::panic_message;

constexpr std::uint64_t kCount = 64;
// 64 floats of 4 bytes, so 256 bytes for every tensor, placement and I/O block in these tests.
constexpr std::uint64_t kBytes = kCount * 4;

// The emulated card's f32 add kernel, out (I/O block 1) = in (block 0) + in, then a notification
// of the output block (platform/npu-emulator/test_kernels.h: codes 2 and 7; block b is
// address-table entry 3 + b).
npu_ir_common::IrBuffer doubling_kernel() {
  std::vector<std::uint8_t> bytes = {'V', 'L', 'E', 'M', 'U', 'K', 'R', 'N'};
  // Appends the low width bytes of value, lowest byte first: put(2, 4) adds 02 00 00 00.
  const auto put = [&](std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  // The shift binds tighter than the bitwise or, so these are bit 63 plus entry 3 for block 0 and
  // bit 63 plus entry 4 for block 1.
  const std::uint64_t in = 1ull << 63 | 3, out = 1ull << 63 | 4;
  put(2, 4);
  // The destination comes first, then the same source twice, then the element count; naming the
  // input as both operands is what doubles it.
  put(2, 4), put(out, 8), put(in, 8), put(in, 8), put(kCount, 8);
  put(7, 4), put(out, 8);
  return npu_ir_common::IrBuffer::from_vec(std::move(bytes));
}

// One NPU node doubling graph input 0 into graph output 1, its binary estimating `cycles`.
npu_ir::EdfGraph doubling_graph(std::optional<std::uint64_t> cycles) {
  npu_ir::edf_node::Npu node;
  // The estimate travels in the backtrace whose target is Task. Preparation needs that backtrace
  // and its cycle count, as the refusal cases at the end show.
  node.binaries.push_back(npu_ir::NpuBinary{
      doubling_kernel(),
      std::nullopt,
      0,
      {npu_ir::Backtrace{
          {}, {}, npu_ir::backtrace_target::Task{}, std::nullopt, "", 0, cycles, npu_ir::ProfileLevel::Error}}});
  // Tensor 0 lies in I/O block 0 and tensor 1 in block 1, which must agree with the two entries
  // the kernel was written for; exchanged, it would read the output block and write the input.
  node.task_data.inputs = {npu_ir::TensorPlacement{{0}, 0, 0, kBytes}};
  node.task_data.outputs = {npu_ir::TensorPlacement{{1}, 1, 0, kBytes}};
  node.task_data.io_blocks = {npu_ir::MemoryBlock{kBytes, npu_ir::MemoryKind::NpuDram, {}},
                              npu_ir::MemoryBlock{kBytes, npu_ir::MemoryKind::NpuDram, {}}};
  npu_ir::EdfGraph graph;
  graph.nodes.emplace_back(std::move(node));
  // The indices here must match those of the node's placements: an input placement whose index the
  // graph does not list is refused.
  graph.inputs = {{0}};
  graph.outputs = {{1}};
  return graph;
}

// The prefill pipeline "chain-kv0-b1-attn8" of x -> s0 -> t1 -> s1 -> ... -> y on the card, every
// tensor kCount floats.
Pipeline chain_pipeline(std::size_t supertasks) {
  Pipeline pipeline;
  pipeline.name = "chain-kv0-b1-attn8";
  // Slices and supertasks refer to the card by this key, so the string has to be the same in all
  // of them.
  pipeline.devices.emplace("d0", test::kCard);
  // Each slice covers the whole tensor, from 0 to kCount, on the one device.
  const auto slice = [](const std::string& name) {
    return llm_common::TensorSliceMetadata{{{0, kCount}}, name, DType::F32, "d0"};
  };
  pipeline.metadata.tensors.inputs.insert_or_assign("x", llm_common::TensorMetadata{{0}, {kCount}, DType::F32});
  pipeline.metadata.tensors.outputs.insert_or_assign("y", llm_common::TensorMetadata{{0}, {kCount}, DType::F32});
  pipeline.metadata.tensor_slices.inputs.insert_or_assign(llm_common::TensorId{"x"}, slice("x"));
  pipeline.metadata.tensor_slices.outputs.insert_or_assign(llm_common::TensorId{"y"}, slice("y"));
  // The tensor names in chain order, always one more than there are supertasks: 3 supertasks give
  // x, t1, t2, y, and 1 gives just x, y.
  std::vector<std::string> links{"x"};
  for (std::size_t i = 1; i < supertasks; ++i) links.push_back(fmt::format("t{}", i));
  links.push_back("y");
  for (const std::string& link : links) pipeline.tensors.insert_or_assign(link, TensorInfo{{kCount}, DType::F32, {}});
  pipeline.supertasks.insert_or_assign("in", SuperTask{InputSuperTask{}, {}, {"x"}});
  for (std::size_t i = 0; i < supertasks; ++i) {
    // Supertask i reads link i and writes link i + 1, which is what ties neighbours together. No
    // blob is attached, because the test's reader supplies the graphs.
    pipeline.supertasks.insert_or_assign(
        fmt::format("s{}", i),
        SuperTask{CompSuperTask{CompSuperTaskKind::EDF, nullptr, "d0"}, {links[i]}, {links[i + 1]}});
  }
  pipeline.supertasks.insert_or_assign("out", SuperTask{OutputSuperTask{}, {"y"}, {}});
  return pipeline;
}

// Graph k for supertask s<k>: the reads of a preparation come in supertask order.
using Graphs = std::function<LoadedEdf(std::size_t)>;

// Ignores which supertask it is asked for and goes by the number of reads so far. With 3
// supertasks, reads 0 to 5 yield graphs 0, 1, 2, 0, 1, 2, so a second pass over the pipeline sees
// the same graphs as the first. The counter is shared so that a test can still look at it after
// the reader has been moved into the backend.
EdfReader reader(Graphs graphs, std::shared_ptr<int> reads, std::size_t supertasks) {
  return [graphs = std::move(graphs), reads = std::move(reads),
          supertasks](const CompSuperTask&) -> base::Result<LoadedEdf, GeneratorError> {
    return graphs(static_cast<std::size_t>((*reads)++) % supertasks);
  };
}

// Keeps everything a Backend is created from in one object. build hands out pointers to hf and
// config, so they are members and not temporaries.
struct NpuBackend {
  std::vector<Pipeline> pipelines;
  HfConfig hf = test::hf_config(1);
  // An encoder: no KV cache to describe.
  llm_common::GeneratorConfig config = test::generator_config(test::kBert);
  // Must stay declared above form: members are initialized in declaration order, and the
  // constructor passes this counter into the reader that form takes.
  std::shared_ptr<int> reads = std::make_shared<int>(0);
  VelmoraRtBackend form;

  NpuBackend(std::size_t supertasks, Graphs graphs) : form(reader(std::move(graphs), reads, supertasks)) {
    // The emulated card has to be open before build prepares anything on it.
    hal2::testing::ProcessTree::open(2);
    pipelines.push_back(chain_pipeline(supertasks));
  }
  base::Result<Backend, GeneratorError> build() {
    // One runtime serves every NpuBackend of the process, as a static in a member function is
    // shared by all objects.
    static base::async::Runtime runtime(2);
    return base::async::block_on(runtime, Backend::create(form, ModelPipelines{pipelines, &hf, &config}, std::nullopt,
                                                          2, form.dram_stack_reader()));
  }
};

// Runs the first segment once on the inputs 0.5 * i - 3, which go from -3 to 28.5, and returns
// what it wrote to y. These values and small powers of two times them are exact in a float, so the
// caller may compare with plain equality.
std::vector<float> doubled_run(const Backend& backend, const sprinter::Device& device) {
  const sprinter::Buffer x = *sprinter::Buffer::allocate(DType::F32, kCount, sprinter::Device::host());
  const sprinter::Buffer y = *sprinter::Buffer::allocate(DType::F32, kCount, sprinter::Device::host());
  {
    // The surrounding block ends the write access to x before the run has to read it.
    const auto view = *x.try_write_host();
    for (std::uint64_t i = 0; i < kCount; ++i) {
      const float value = 0.5F * static_cast<float>(i) - 3.0F;
      std::memcpy(view.mutable_bytes().data() + 4 * i, &value, 4);
    }
  }
  static base::async::Runtime runtime(2);
  (void)base::async::block_on(runtime, run_segment(backend.prepared, 0, 0, device, {x}, {y}, std::nullopt));
  std::vector<float> values(kCount);
  std::memcpy(values.data(), y.try_read_host()->bytes().data(), kBytes);
  return values;
}

TEST(NpuProgramBuild, AChainSharesItsTaggedLoadPassesOutputsOnAndComputes) {
  // Graphs 0 and 2 carry the tag "double" and graph 1 carries "twice", while the estimates are
  // 100, 250 and 400 cycles.
  NpuBackend npu(3,
                 [](std::size_t k) { return LoadedEdf{doubling_graph(100 + 150 * k), k == 1 ? "twice" : "double"}; });
  auto backend = npu.build();
  ASSERT_TRUE(backend) << backend.error().display();
  ASSERT_EQ(backend->prepared->segments.size(), 1u);
  const auto& [key, segment] = *backend->prepared->segments.begin();
  const auto* npu_segment = dynamic_cast<const NpuSegment*>(segment->runnable.get());
  ASSERT_NE(npu_segment, nullptr);
  // The third program counts with its own 400 cycles although it shares its load with the first:
  // estimates are summed per supertask, not per load.
  EXPECT_EQ(npu_segment->estimated_cycle(), 100u + 250u + 400u);
  const auto& programs = npu_segment->program().programs();
  ASSERT_EQ(programs.size(), 3u);
  EXPECT_EQ(programs[0].program, programs[2].program) << "one load per IR tag and device";
  // The phase label of chain-kv0-b1-attn8 and the ordinal of the program's IR tag.
  EXPECT_EQ(*programs[0].program->alias, "Prefill [1, 8] 0");
  EXPECT_EQ(*programs[1].program->alias, "Prefill [1, 8] 1");
  // The first program reads the segment's input 0; the later one below takes output 0 of the
  // program before it, so t1 needs no buffer among the segment's inputs.
  EXPECT_EQ(programs[0].args, (std::vector<sprinter::ProgramArg>{sprinter::program_arg::Input{0}}));
  EXPECT_EQ(programs[1].args, (std::vector<sprinter::ProgramArg>{sprinter::program_arg::PrevOutput{0}}));
  EXPECT_EQ(*npu.reads, 6) << "each supertask read for its DRAM stack, then for its program";

  const std::vector<float> y = doubled_run(*backend, key.device);
  // Three doublings multiply each input by 8.
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(y[i], 8.0F * (0.5F * static_cast<float>(i) - 3.0F)) << i;
}

// Whether a temporary buffer could be written by another while the program that was handed it
// runs: asked when the program layer reports the run done, before the run lets go of its locks.
class TempWatch final : public test::EventRecorder {
 public:
  explicit TempWatch(sprinter::Buffer temp) : temp_(std::move(temp)) {}
  void on_event(const base::log::Event& event) override {
    // The guard from try_write is a temporary that is gone at the end of the statement, so the
    // probe itself does not keep the buffer locked.
    if (event.message == "Finished running all programs.") writable_during_run.push_back(temp_.try_write().has_value());
    // Still passed on, so the recorder goes on collecting events as usual.
    EventRecorder::on_event(event);
  }
  std::vector<bool> writable_during_run;

 private:
  sprinter::Buffer temp_;
};

TEST(NpuSegment, ARunHoldsItsTemporaryBuffersForWriting) {
  NpuBackend npu(1, [](std::size_t) { return LoadedEdf{doubling_graph(1), std::nullopt}; });
  auto backend = npu.build();
  ASSERT_TRUE(backend) << backend.error().display();
  const auto& [key, segment] = *backend->prepared->segments.begin();
  const auto& programs = dynamic_cast<const NpuSegment&>(*segment->runnable).program().programs();
  // Allocated on the device of the program's own core and passed to run directly, so the test
  // holds the very buffer whose locking it wants to observe.
  const sprinter::Buffer temp = *sprinter::Buffer::allocate(DType::U8, 4096, programs[0].run_core->device());
  const sprinter::Buffer x = *sprinter::Buffer::allocate(DType::F32, kCount, sprinter::Device::host());
  const sprinter::Buffer y = *sprinter::Buffer::allocate(DType::F32, kCount, sprinter::Device::host());
  const std::vector<sprinter::Buffer> inputs{x}, outputs{y}, temps{temp};
  // The watch gets a second handle to the same buffer; a separate allocation would be writable at
  // any time and prove nothing.
  const auto watch = std::make_shared<TempWatch>(temp);
  const auto previous = base::log::set_subscriber(watch);
  // The watched event is matched by its message and has to get past the level filter to reach the
  // subscriber, so the level is raised for the run and set to Info afterwards.
  base::log::set_max_level(base::log::LevelFilter::Debug);
  static base::async::Runtime runtime(2);
  base::async::block_on(runtime, segment->runnable->run(inputs, outputs, temps, segment->tensors, std::nullopt));
  base::log::set_max_level(base::log::LevelFilter::Info);
  // Puts the earlier subscriber back, so later tests do not log into this watch.
  base::log::set_subscriber(previous);
  // A vector with exactly one false also shows that the message was seen once; had it never come,
  // the vector would be empty and the check would fail.
  EXPECT_EQ(watch->writable_during_run, std::vector<bool>{false});
  EXPECT_TRUE(temp.try_write()) << "the run lets go of it when done";
}

TEST(NpuProgramBuild, UntaggedGraphsLoadPerSupertask) {
  NpuBackend npu(2, [](std::size_t) { return LoadedEdf{doubling_graph(1), std::nullopt}; });
  auto backend = npu.build();
  ASSERT_TRUE(backend) << backend.error().display();
  const auto& segment = *backend->prepared->segments.begin()->second;
  const auto& programs = dynamic_cast<const NpuSegment&>(*segment.runnable).program().programs();
  ASSERT_EQ(programs.size(), 2u);
  // The two graphs are built alike, yet are loaded separately: sharing goes by the tag and not by
  // the content. Both get the same alias, so an alias does not identify a load.
  EXPECT_NE(programs[0].program, programs[1].program);
  EXPECT_EQ(*programs[0].program->alias, "Prefill [1, 8] 0") << "a graph without a tag takes ordinal 0";
  EXPECT_EQ(*programs[1].program->alias, "Prefill [1, 8] 0");
}

// A graph changed by `edit`, for the only supertask of the pipeline.
std::string refusal(const std::function<void(npu_ir::EdfGraph&)>& edit) {
  // Capturing edit by reference works because the backend, and the reader inside it, are gone
  // before this function returns.
  NpuBackend npu(1, [&](std::size_t) {
    npu_ir::EdfGraph graph = doubling_graph(5);
    edit(graph);
    return LoadedEdf{std::move(graph), std::nullopt};
  });
  std::string text;
  // A build can end in three ways, and all are folded into one string: "built" on success, the
  // display text of a returned error, or the text of a panic. In the last case text stays empty,
  // as the assignment is never reached.
  const std::string panic = panic_message([&] {
    auto backend = npu.build();
    text = backend ? "built" : backend.error().display();
  });
  return panic == "<no panic>" ? text : panic;
}

// Fits graphs whose first node is still the NPU one; std::get throws if an edit has already put
// another kind there.
npu_ir::edf_node::Npu& npu(npu_ir::EdfGraph& graph) { return std::get<npu_ir::edf_node::Npu>(graph.nodes.front()); }

TEST(NpuProgramBuild, GraphsThatDoNotFitTheSupertaskAreRefused) {
  using npu_ir::EdfGraph;
  // The single supertask takes x and gives y, one tensor each way, so an added graph input or
  // output makes 2 against 1. A node without binaries already fails in the sizing of temporary
  // DRAM, which is why its message speaks of that and not of a backtrace.
  const std::pair<std::function<void(EdfGraph&)>, std::string> cases[] = {
      {[](EdfGraph& g) { g.inputs.push_back({5}); },
       "invalid pipeline: Bad IR graph: Graph has 2 input(s) but only 1 TensorRef(s) are given"},
      {[](EdfGraph& g) { g.outputs.push_back({5}); },
       "invalid pipeline: Bad IR graph: Graph has 2 output(s) but only 1 TensorRef(s) are given"},
      {[](EdfGraph& g) { g.nodes.push_back(g.nodes.front()); },
       "Supertask graph contains multiple tasks or a non-NPU task"},
      // The graph's form is checked while the DRAM stacks are read, before any program of the
      // segment: it comes before the graph's own input count.
      {[](EdfGraph& g) { g.inputs.push_back({5}), g.nodes.push_back(g.nodes.front()); },
       "Supertask graph contains multiple tasks or a non-NPU task"},
      {[](EdfGraph& g) { g.inputs.push_back({5}), g.nodes.front() = npu_ir::edf_node::Cpu{}; },
       "Supertask graph contains multiple tasks or a non-NPU task"},
      {[](EdfGraph& g) { g.inputs.push_back({5}), g.nodes.clear(); },
       "Supertask graph contains multiple tasks or a non-NPU task"},
      {[](EdfGraph& g) { npu(g).task_data.inputs[0].tensor_index = {7}; },
       "NPU task input TensorIndex(7) is not a graph input"},
      {[](EdfGraph& g) { npu(g).binaries[0].backtraces.clear(); }, "BacktraceTarget::Task must exist"},
      {[](EdfGraph& g) { npu(g).binaries[0].backtraces[0].cycle_estimation = {}; }, "Cycle estimation must exist"},
      {[](EdfGraph& g) { npu(g).binaries.clear(); },
       "runtime error: fail to calculate required temporal DRAM buffer size: Failed to calculate dram size: called "
       "`Option::unwrap()` on a `None` value"},
  };
  for (const auto& [edit, expected] : cases) EXPECT_EQ(refusal(edit), expected);
}

}  // namespace
}  // namespace generator
