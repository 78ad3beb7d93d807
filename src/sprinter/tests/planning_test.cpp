// Planning runs of programs built by hand (nothing is loaded or run): where the I/O blocks of the
// invocations live, the copies, waits and peer transfers, profile regions, the launch messages
// of parts loaded in turn into the instruction buffers, and the invariants planning guards.
#include <gtest/gtest.h>

#include <functional>

#include "base/debug.h"
#include "base/testing/panic_message.h"
#include "emulated_cores.h"
#include "sprinter/internal/launch_messages.h"
#include "sprinter/program/plans.h"
#include "sprinter/program/run_program.h"

namespace sprinter {
namespace {

using test::core;
using test::kSingle;

// The flag marks a block that belongs to a single slice. Only for such a block can an NPU argument
// take the place of the block itself; a block built with false holds slices at offsets and is
// filled or read by copies.
constexpr IoBlockSize alone(uint64_t size) { return {size, true}; }
// Without a copy offset the slice starts at its block's beginning, and an argument on the NPU can
// replace the block. From the host, the bytes are still copied to the start of the block.
IoSlice eliminated(uint64_t block, uint64_t size) { return {std::nullopt, block, size}; }
// The parameters are ordered block, offset, size, while the aggregate takes the offset first. All
// three are plain integers, so swapped values would compile unnoticed.
IoSlice copied(uint64_t block, uint64_t offset, uint64_t size) { return {offset, block, size}; }

// A program as a load leaves it, with `parts` parts of `records` kept backtraces each.
SharedProgram program(const NpuCore& core, std::vector<IoBlockSize> blocks, std::vector<IoSlice> inputs,
                      std::vector<IoSlice> outputs, size_t parts = 1, size_t records = 0, std::string alias = "Task") {
  auto made = std::make_shared<Program>();
  made->prep_core = core;
  made->io_block_sizes = std::move(blocks);
  made->inputs = std::move(inputs);
  made->outputs = std::move(outputs);
  for (size_t part = 0; part < parts; ++part) {
    // Gives each part its own address, 0x1000 apart, and the same size of 256 bytes. Part 2
    // therefore lies at 0x12000, the address that its load_inst names in the last test. The 0x8000
    // returns there as the place of the second instruction buffer.
    made->double_buffering_loaded_states.push_back({0x10000 + 0x1000 * part, 256, 0x8000});
    // The backtraces are default-made, as these tests depend only on their number: 17 of them give
    // a launch a profile count of 34.
    made->backtraces.push_back(std::make_shared<const std::vector<Backtrace>>(records));
  }
  made->ir_tag = std::make_shared<const std::string>("tag");
  made->alias = std::make_shared<const std::string>(std::move(alias));
  return made;
}

std::vector<ProgramArg> inputs(std::initializer_list<uint64_t> indices) {
  std::vector<ProgramArg> args;
  for (const uint64_t index : indices) args.push_back(program_arg::Input{index});
  return args;
}

// Makes one host device for each size, so the devices and the sizes always match in number, which
// planning checks against the program.
std::vector<PlanParamRef> on_host(std::initializer_list<uint64_t> sizes) {
  return param_refs(std::vector<Device>(sizes.size(), Device::host()), sizes);
}

// Offsets and sizes print in hexadecimal without a prefix, so "100+40" is 64 bytes at offset 256.
// The last line uses std::get, which throws if the variant holds anything other than an output by
// then.
std::string block_text(const IoBlockAddr& block) {
  if (const auto* dram = std::get_if<io_block_addr::Dram>(&block)) {
    return fmt::format("{:x}+{:x}", dram->span.offset, dram->span.size);
  }
  if (const auto* input = std::get_if<io_block_addr::Input>(&block)) return fmt::format("I{}", input->index.index);
  return fmt::format("O{}", std::get<io_block_addr::Output>(block).index.index);
}

// One line per plan: "in npu:2:0 [0<-I0+64]", "launch npu:2:0 Task:0 waits [0] discards [] blocks [0+100
// 100+100] profile [] x0", "out npu:2:0 100+100 [0+100] -> O0", "peer npu:0 100+100 -> npu:1 0+100",
// "cluster 200".
std::string summary(const Plans& plans) {
  // Lines are grouped by kind of plan, not by the order in which things run. A plan without steps
  // still prints its empty brackets, so the expected texts also show where nothing is copied.
  std::string text;
  for (const auto& plan : plans.input_plans) {
    std::vector<std::string> steps;
    for (const InputStep& step : plan->steps)
      steps.push_back(fmt::format("{:x}<-I{}+{:x}", step.offset, step.input, step.size));
    text += fmt::format("in {} [{}]\n", plan->core->device(), fmt::join(steps, " "));
  }
  for (const auto& plan : plans.launch_plans) {
    // Prints one line for each launch, and a program loaded in several parts has one launch per
    // part.
    for (const Launch& launch : plan->launches) {
      std::vector<std::string> blocks;
      for (const IoBlockAddr& block : *launch.io_blocks) blocks.push_back(block_text(block));
      std::vector<std::string> regions;
      if (launch.profile) {
        for (const Subspan& region : launch.profile->spans)
          regions.push_back(fmt::format("{:x}+{:x}", region.offset, region.size));
      }
      text += fmt::format("launch {} {}:{} waits [{:x}] discards [{:x}] blocks [{}] profile [{}] x{}\n",
                          plan->run_core->device(), *launch.alias, launch.part_idx, fmt::join(launch.waits, " "),
                          fmt::join(launch.discard_waits, " "), fmt::join(blocks, " "), fmt::join(regions, " "),
                          launch.profile_count);
    }
  }
  for (const auto& plan : plans.output_plans) {
    text += fmt::format("out {} {:x}+{:x} [{:x}+{:x}] -> O{}\n", plan->core->device(), plan->notified.offset,
                        plan->notified.size, plan->src.offset, plan->src.size, plan->dest);
  }
  for (const auto& plan : plans.output_peer_plans) {
    text += fmt::format("peer {} {:x}+{:x} -> {} {:x}+{:x}\n", plan->src.first->device(), plan->src.second.offset,
                        plan->src.second.size, plan->dest.first->device(), plan->dest.second.offset,
                        plan->dest.second.size);
  }
  for (const ClusterSpan& cluster : plans.cluster_spans) text += fmt::format("cluster {:x}\n", cluster.size);
  return text;
}

TEST(Planning, AProgramsBlocksAndCopies) {
  const NpuCore npu = core(kSingle);
  RunProgram unit(2);
  // Block 0: input 0 alone; block 1: input 1 at an offset; block 2: the output.
  ASSERT_TRUE(unit.add_program(DeviceRef(npu),
                               program(npu, {alone(256), {512, false}, alone(256)},
                                       {eliminated(0, 100), copied(1, 256, 64)}, {eliminated(2, 256)}),
                               inputs({0, 1})));
  unit.add_output(0);
  // The blocks lie one after another: 0x100 bytes at 0, 0x200 at 0x100 and 0x100 at 0x300. Input 1
  // goes to offset 256 of its block, so to 0x100 + 0x100 = 0x200, and its 64 bytes print as 40.
  // Without backtraces the profile region at 0x400 is empty, and the cluster ends there.
  EXPECT_EQ(summary(Plans::from_args(unit, on_host({100, 64}), on_host({256}), std::nullopt)),
            "in npu:2:0 [0<-I0+64 200<-I1+40]\n"
            "launch npu:2:0 Task:0 waits [0 200] discards [] blocks [0+100 100+200 300+100] profile [400+0] x0\n"
            "out npu:2:0 300+100 [0+100] -> O0\n"
            "cluster 400\n");

  const std::vector<PlanParamRef> npu_input =
      param_refs({Device(kSingle), Device::host()}, std::vector<uint64_t>{100, 64});
  // Input 0 and the output now live on the NPU, so their blocks drop out of the cluster. Block 1
  // moves to offset 0, which puts input 1 at 0x100, and the cluster shrinks from 0x400 to 0x200
  // bytes. No output copy is planned, and only input 1 is waited for.
  EXPECT_EQ(summary(Plans::from_args(unit, npu_input, param_refs({Device(kSingle)}, std::vector<uint64_t>{256}),
                                     std::nullopt)),
            "in npu:2:0 [100<-I0+40]\n"
            "launch npu:2:0 Task:0 waits [100] discards [] blocks [I0 0+200 O0] profile [200+0] x0\n"
            "cluster 200\n")
      << "NPU arguments stand in for their blocks";
  EXPECT_EQ(summary(Plans::from_args(RunProgram(0), {}, {}, std::nullopt)), "") << "a unit without programs";
}

TEST(Planning, InvocationsOfOneCluster) {
  const NpuCore npu = core(kSingle);
  // Builds a new program at each call, so the invocations share no Program object. Each has one
  // block to read and one to write.
  const auto pass = [&] { return program(npu, {alone(256), alone(256)}, {eliminated(0, 256)}, {eliminated(1, 256)}); };
  RunProgram unit(1);
  ASSERT_TRUE(unit.add_program(DeviceRef(npu), pass(), inputs({0})));
  ASSERT_TRUE(unit.add_program(DeviceRef(npu), pass(), {program_arg::PrevOutput{0}}));
  ASSERT_TRUE(unit.add_program(DeviceRef(npu), pass(), {program_arg::PrevOutput{0}}));
  const auto reader = program(npu, {alone(256), alone(256), alone(256)}, {eliminated(0, 256), eliminated(1, 256)},
                              {eliminated(2, 256)});
  // Reads the result of the third program and, once more, the unit's input. That input still lies
  // at offset 0 from the first copy, so no second copy is planned and no further wait is needed.
  // Its output gets a block of its own at 0x300, apart from the two temporaries.
  ASSERT_TRUE(unit.add_program(DeviceRef(npu), reader, {program_arg::PrevOutput{0}, program_arg::Input{0}}));
  unit.add_output(0);
  // The intermediate results alternate between the cluster's two temporaries (at 0x100 and
  // 0x200), so that no invocation writes where it reads; the input is copied once, where its
  // first reader reads it.
  EXPECT_EQ(summary(Plans::from_args(unit, on_host({256}), on_host({256}), std::nullopt)),
            "in npu:2:0 [0<-I0+100]\n"
            "in npu:2:0 []\n"
            "in npu:2:0 []\n"
            "in npu:2:0 []\n"
            "launch npu:2:0 Task:0 waits [0] discards [100] blocks [0+100 100+100] profile [400+0] x0\n"
            "launch npu:2:0 Task:0 waits [] discards [200] blocks [100+100 200+100] profile [400+0] x0\n"
            "launch npu:2:0 Task:0 waits [] discards [100] blocks [200+100 100+100] profile [400+0] x0\n"
            "launch npu:2:0 Task:0 waits [] discards [] blocks [100+100 0+100 300+100] profile [400+0] x0\n"
            "out npu:2:0 300+100 [0+100] -> O0\n"
            "cluster 400\n");
}

TEST(Planning, TwoResultsPassedOnInPlaceShareOneTemporary) {
  const NpuCore npu = core(kSingle);
  RunProgram unit(3);
  // Produces two results that the next program both reads, so neither may be overwritten before
  // then. The cluster gives them a single temporary of 0x200 bytes, with the second result at its
  // offset 0x100.
  ASSERT_TRUE(
      unit.add_program(DeviceRef(npu),
                       program(npu, {alone(256), alone(256), alone(256), alone(256)},
                               {eliminated(0, 256), eliminated(1, 256)}, {eliminated(2, 256), eliminated(3, 256)}),
                       inputs({0, 1})));
  const auto reader = [&] {
    return program(npu, {alone(256), alone(256), alone(256)}, {eliminated(0, 256), eliminated(1, 256)},
                   {eliminated(2, 256)});
  };
  ASSERT_TRUE(unit.add_program(DeviceRef(npu), reader(), {program_arg::PrevOutput{0}, program_arg::PrevOutput{1}}));
  // Mixes the result of the second program with an input that no earlier program reads. Inputs 0
  // and 1 fill 0x200 bytes and the two temporaries 0x200 each, so input 2 lands at 0x600 and the
  // output at 0x700. The first launch already waits for all three inputs.
  ASSERT_TRUE(unit.add_program(DeviceRef(npu), reader(), {program_arg::PrevOutput{0}, program_arg::Input{2}}));
  unit.add_output(0);
  // The second program reads both results of the first, which lie one after the other in the
  // cluster temporary of 0x200 bytes at 0x200: the second result's block is a window of the
  // first's.
  EXPECT_EQ(summary(Plans::from_args(unit, on_host({256, 256, 256}), on_host({256}), std::nullopt)),
            "in npu:2:0 [0<-I0+100 100<-I1+100]\n"
            "in npu:2:0 []\n"
            "in npu:2:0 [600<-I2+100]\n"
            "launch npu:2:0 Task:0 waits [0 100 600] discards [200 300] blocks [0+100 100+100 200+200 300+100] "
            "profile [800+0] x0\n"
            "launch npu:2:0 Task:0 waits [] discards [400] blocks [200+100 300+100 400+200] profile [800+0] x0\n"
            "launch npu:2:0 Task:0 waits [] discards [] blocks [400+100 600+100 700+100] profile [800+0] x0\n"
            "out npu:2:0 700+100 [0+100] -> O0\n"
            "cluster 800\n");
}

TEST(Planning, AResultPassedToAPeerCluster) {
  const auto [first, second] = test::peer_cores();
  // Takes the core as an argument because each program is prepared for the core it runs on. The 17
  // kept backtraces make the profile regions non-empty, unlike in the tests above.
  const auto pass = [](const NpuCore& on) {
    return program(on, {alone(256), alone(256)}, {eliminated(0, 256)}, {eliminated(1, 256)}, 1, 17);
  };
  RunProgram unit(1);
  ASSERT_TRUE(unit.add_program(DeviceRef(first), pass(first), inputs({0})));
  // The previous result lies on the other core, so it is sent by a peer transfer into the block at
  // offset 0 and waited for there, just like an input from the host. Between programs of one
  // cluster no such wait appears. Each core has its own cluster: 0x200 bytes of blocks and two
  // regions of 0x200 make 0x600.
  ASSERT_TRUE(unit.add_program(DeviceRef(second), pass(second), {program_arg::PrevOutput{0}}));
  unit.add_output(0);
  // 17 backtraces: 34 profile words, a region of 0x200 bytes on each of the two devices of a core.
  EXPECT_EQ(summary(Plans::from_args(unit, on_host({256}), on_host({256}), std::nullopt)),
            "in npu:0 [0<-I0+100]\n"
            "in npu:1 []\n"
            "launch npu:0 Task:0 waits [0] discards [] blocks [0+100 100+100] profile [200+200 400+200] x34\n"
            "launch npu:1 Task:0 waits [0] discards [] blocks [0+100 100+100] profile [200+200 400+200] x34\n"
            "out npu:1 100+100 [0+100] -> O0\n"
            "peer npu:0 100+100 -> npu:1 0+100\n"
            "cluster 600\n"
            "cluster 600\n");
}

TEST(Planning, BrokenInvariantsStop) {
  const NpuCore npu = core(kSingle);
  // Connects a program one to one with its unit: argument i is input i, and each output of the
  // program becomes an output of the unit. It throws on failure, since a fatal gtest assertion
  // cannot be used in a lambda that returns a value.
  const auto unit_of = [&](SharedProgram made, uint64_t inputs_count) {
    auto unit = std::make_shared<RunProgram>(inputs_count);
    std::vector<ProgramArg> args;
    for (uint64_t i = 0; i < made->inputs.size(); ++i) args.push_back(program_arg::Input{i});
    if (!unit->add_program(DeviceRef(npu), made, std::move(args))) throw std::runtime_error("not added");
    for (uint64_t i = 0; i < made->outputs.size(); ++i) unit->add_output(i);
    return unit;
  };
  // The slice starts at offset 256 of a shared block of 512 bytes. An NPU buffer would have to
  // stand in for the whole block, which it cannot do here, so planning stops. The first test plans
  // such a slice from the host, where the bytes are simply copied in.
  const auto copied_input = unit_of(program(npu, {{512, false}}, {copied(0, 256, 4)}, {}), 1);
  const auto single = unit_of(program(npu, {alone(256), alone(256)}, {eliminated(0, 4)}, {eliminated(1, 4)}), 1);
  // Both slices fit in the block, at 0 and 256 with 4 bytes each, so what stops the planning is
  // having two host outputs in one block and not their position.
  const auto two_outputs = unit_of(program(npu, {{512, false}}, {}, {copied(0, 0, 4), copied(0, 256, 4)}), 0);
  const struct {
    const char* what;
    std::function<void()> plan;
    std::string stop;
  } cases[] = {
      {"an NPU input read at a copy offset",
       [&] { Plans::from_args(*copied_input, param_refs({Device(kSingle)}, std::vector<uint64_t>{4}), {}, {}); },
       "NPU buffer can only be used for a uniquely assigned I/O block; program 0 input I0"},
      {"an NPU output on another core",
       [&] {
         // The input is an ordinary host argument of the right size, so the device of the output
         // is the only thing wrong. An NPU output is accepted only on the core that runs the
         // program.
         Plans::from_args(*single, on_host({4}), param_refs({Device(test::kOtherSingle)}, std::vector<uint64_t>{4}),
                          {});
       },
       "assertion `left == right` failed: Misplaced RunProgram output 0 (CPU or npu:2:0 required)\n"
       "  left: Device::npu(2, 3)\n"
       " right: Device::npu(2, 0)"},
      {"two host outputs from one block", [&] { Plans::from_args(*two_outputs, {}, on_host({4, 4}), {}); },
       "assertion failed: self.send_size <= size"},
      {"layouts of another count", [&] { Plans::from_args(*single, {}, on_host({4}), {}); },
       "assertion `left == right` failed\n  left: 0\n right: 1"},
  };
  // Compares the full text of the panic, so rewording an assertion in the planning code also means
  // changing it here. The plans run inside this loop, while the units that the lambdas capture by
  // reference are still alive.
  for (const auto& c : cases) EXPECT_EQ(base::testing::panic_message(c.plan), c.stop) << c.what;
}

TEST(Planning, PartsLoadInTurnIntoTheInstructionBuffers) {
  const NpuCore npu = core(kSingle);
  RunProgram unit(1);
  // Three parts are the fewest that use an instruction buffer twice: part 0 loads at 0x0, part 1
  // at 0x8000 and part 2 at 0x0 again.
  ASSERT_TRUE(unit.add_program(
      DeviceRef(npu), program(npu, {alone(256), alone(256)}, {eliminated(0, 8)}, {eliminated(1, 8)}, 3, 0, "attn"),
      inputs({0})));
  unit.add_output(0);
  const Plans plans = Plans::from_args(unit, on_host({8}), on_host({8}), std::nullopt);
  // Serves as the cluster's memory on the device. Planning needs only 0x200 bytes for the two
  // blocks, so 0x1000 leaves room to spare. Only the temporary is passed to the run parameters,
  // because both arguments are on the host and the launch never refers to them directly.
  const Buffer temporary = *Buffer::allocate(BufferElementType::U8, 0x1000, Device(kSingle));
  const RunParams params = RunParams::from({}, {}, {temporary});
  const Span span = params.temporary(kSingle);
  const std::vector<internal::PerCoreProgram> messages =
      internal::per_core_programs(*plans.launch_plans.at(0), &span, &params, 0);
  ASSERT_EQ(messages.size(), 1u);
  const uint64_t base = temporary.address();
  // Only the first load happens alone. After that, each part runs from one buffer while the next
  // part loads into the other, and the enclosing seq ends that step before the new part starts. So
  // part 2 can overwrite 0x0, as part 0 has finished by then. The input block is at base, the
  // output at base + 0x100 and the empty profile region at base + 0x200.
  EXPECT_EQ(messages[0].message.stmt.text(),
            fmt::format("seq(5) [\n"
                        "  await(slice([{0:#x}]))\n"
                        "  , await(0x4000000000)\n"
                        "  , let 0 = slice([0x0, 0x0, 0x0, {0:#x}, {1:#x}]) in\n"
                        "    seq(4) [\n"
                        "      load_inst(0x10000, 0x0, 0x100)\n"
                        "      , par(2) [\n"
                        "        launch(0x0, 0x1, {2:#x}, 0x0, var(0))\n"
                        "        | load_inst(0x11000, 0x8000, 0x100)\n"
                        "      ]\n"
                        "      , par(2) [\n"
                        "        launch(0x8000, 0x1, {2:#x}, 0x0, var(0))\n"
                        "        | load_inst(0x12000, 0x0, 0x100)\n"
                        "      ]\n"
                        "      , launch(0x0, 0x1, {2:#x}, 0x0, var(0))\n"
                        "    ]\n"
                        "  , notify_to({3:?}, 0x4000000000)\n"
                        "  , await(slice([]))\n"
                        "]\n",
                        base, base + 0x100, base + 0x200, base::dbg(npu->device_id())));
  // With several parts, the alias of a launch carries the part's index. A program of a single part
  // keeps its bare alias, as the summaries above show: the ":0" there is added by the printing.
  EXPECT_EQ(*plans.launch_plans[0]->launches[2].alias, "attn:2");
}

}  // namespace
}  // namespace sprinter
