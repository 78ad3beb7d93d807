// Building run programs: clusters of identical run cores, peering between consecutive clusters,
// the bindings of arguments and outputs with the placements they give their slots, and the
// descriptions that break the rules.
#include <gtest/gtest.h>

#include <functional>

#include "base/debug.h"
#include "base/testing/panic_message.h"
#include "emulated_cores.h"
#include "sprinter/program/run_program.h"

namespace sprinter {
namespace {

using test::core;
using test::kOtherSingle;
using test::kSingle;

// One input and one output, each alone in a block of 256 bytes; `offset` places the input at a
// copy offset instead.
SharedProgram program(const NpuCore& prep, bool input_at_offset = false) {
  // Each call makes a new program, so programs of one unit do not share a description even when
  // they run on the same core.
  auto made = std::make_shared<Program>();
  made->prep_core = prep;
  // Block 0 holds the input and block 1 the output. The flag of block 0 and the copy offset below
  // come from the same parameter, so they cannot contradict each other.
  made->io_block_sizes = {{256, !input_at_offset}, {256, true}};
  // An offset of 0 still counts as a copy offset; what matters is whether the optional is set, not
  // its value.
  made->inputs = {IoSlice{input_at_offset ? std::optional<uint64_t>(0) : std::nullopt, 0, 256}};
  made->outputs = {IoSlice{std::nullopt, 1, 256}};
  made->double_buffering_loaded_states = {{0x10000, 256, 0x8000}};
  made->backtraces = {std::make_shared<const std::vector<Backtrace>>()};
  made->ir_tag = std::make_shared<const std::string>("");
  made->alias = std::make_shared<const std::string>("Task");
  return made;
}

// Cuts the program list out of the unit's debug text, so that the expectations cover only inputs,
// outputs and clusters.
std::string placements(const RunProgram& unit) {
  std::string text = fmt::format("{:?}", base::dbg(unit));
  // The first opening mark and the last closing one are taken, so text of the same form inside a
  // program's own description cannot end the cut early. For "inputs: X, programs: [P], outputs: O"
  // the result is "inputs: X, outputs: O"; the + 1 skips the closing bracket and keeps the comma.
  const size_t programs = text.find(", programs: [");
  const size_t outputs = text.rfind("], outputs: ");
  return text.substr(0, programs) + text.substr(outputs + 1);
}

TEST(RunProgramBuild, ClustersAndPlacements) {
  const auto [first, second] = test::peer_cores();
  const NpuCore single = core(kSingle);
  RunProgram unit(2);
  ASSERT_TRUE(unit.add_program(DeviceRef(first), program(first), {program_arg::Input{0}}));
  // PrevOutput{0} binds the argument to output 0 of the program added just before, so it uses none
  // of the unit's inputs.
  ASSERT_TRUE(unit.add_program(DeviceRef(first), program(first), {program_arg::PrevOutput{0}}))
      << "the same core joins the cluster";
  ASSERT_TRUE(unit.add_program(DeviceRef(second), program(second), {program_arg::Input{0}}))
      << "a peered core opens the next";
  ASSERT_TRUE(unit.add_program(DeviceRef(second), program(second, true), {program_arg::Input{1}}));
  unit.add_output(0);
  // The numbers are the positions of the programs in the order they were added: 0 and 1 ran on the
  // first core, 2 and 3 on the second.
  EXPECT_EQ(unit.clusters(), (std::vector<std::vector<uint64_t>>{{0, 1}, {2, 3}}));
  // I0 is read by program 0 in one cluster and program 2 in the other, and I1 by program 3 at a
  // copy offset, so both list only the host. O0 is written by the last cluster alone and may also
  // lie on its core. 0x100 is the slot size of 256 bytes.
  EXPECT_EQ(placements(unit),
            "RunProgram { inputs: I0=0x100@cpu I1=0x100@cpu, outputs: O0=$0=0x100@cpu|~npu:1, "
            "clusters: [[0, 1], [2, 3]] }")
      << "an input read by two clusters, or at a copy offset, goes through the host";
  EXPECT_FALSE(unit.accepts_device(unit.inputs()[0].cluster, DeviceRef(first)));
  EXPECT_TRUE(unit.accepts_device(unit.outputs()[0].cluster, DeviceRef(second)));
  EXPECT_FALSE(unit.accepts_device(unit.outputs()[0].cluster, DeviceRef(single)));
  EXPECT_TRUE(unit.accepts_device(unit.outputs()[0].cluster, DeviceRef(HostRef{})));

  RunProgram fresh(1);
  // No program has read this input yet, so it has neither a size nor a restriction on its device.
  EXPECT_EQ(placements(fresh), "RunProgram { inputs: I0=_@*, outputs: , clusters: [] }");
  EXPECT_TRUE(fresh.accepts_device(fresh.inputs()[0].cluster, DeviceRef(single))) << "any device";
}

TEST(RunProgramBuild, DescriptionsThatBreakTheRules) {
  const NpuCore single = core(kSingle);
  const NpuCore other = core(kOtherSingle);
  const auto [unified, unified_other] = test::unified_cores();
  // Gives a unit with two inputs of which only I0 is bound, so a case can bind I1 in a second
  // program without breaking another rule. A refusal throws, which keeps a case from going on with
  // an empty unit.
  const auto unit_with = [](const NpuCore& run_core, SharedProgram made) {
    auto unit = std::make_shared<RunProgram>(2);
    if (!unit->add_program(DeviceRef(run_core), std::move(made), {program_arg::Input{0}})) throw std::runtime_error("");
    return unit;
  };
  // Each case must stop with a panic of exactly this text. A device that cannot run the program is
  // reported as a returned error instead, and is checked after the loop.
  const struct {
    const char* what;
    std::function<void()> build;
    std::string stop;
  } cases[] = {
      {"cores neither unified nor peered",
       [&] {
         (void)unit_with(single, program(single))
             ->add_program(DeviceRef(other), program(other), {program_arg::Input{0}});
       },
       "The last run core npu:2:0 should be peered with the run core npu:2:3"},
      {"memory-unified cores that are not identical",
       [&] {
         (void)unit_with(unified, program(unified))
             ->add_program(DeviceRef(unified_other), program(unified), {program_arg::PrevOutput{0}});
       },
       "All run cores in the cluster 0 should be memory-unified with... eh, no, identical to each other"},
      {"a result of a peer that comes from the core it returns to",
       [&] {
         // Program 0 on the first core feeds program 1 on the second, which feeds program 2 back
         // on the first. Program 0 could not start before the input of program 2 is there, and
         // that input needs program 0 to have run, so neither would ever start.
         const auto [first, second] = test::peer_cores();
         RunProgram unit(1);
         (void)unit.add_program(DeviceRef(first), program(first), {program_arg::Input{0}});
         (void)unit.add_program(DeviceRef(second), program(second), {program_arg::PrevOutput{0}});
         (void)unit.add_program(DeviceRef(first), program(first), {program_arg::PrevOutput{0}});
       },
       "The run core npu:0 cannot read the outputs of the run core npu:1: they wait for the launches of cluster 0, "
       "and the launches of a core wait for all their inputs before the first of them starts"},
      {"a result of a peer whose launches wait for another result of the core it returns to",
       [&] {
         // Program 2 reads only a unit input, yet it shares its core with program 1, which waits
         // for program 0. Its launch waits along with that one, so handing its result back to the
         // first core closes the same circle.
         const auto [first, second] = test::peer_cores();
         RunProgram unit(1);
         (void)unit.add_program(DeviceRef(first), program(first), {program_arg::Input{0}});
         (void)unit.add_program(DeviceRef(second), program(second), {program_arg::PrevOutput{0}});
         (void)unit.add_program(DeviceRef(second), program(second), {program_arg::Input{0}});
         (void)unit.add_program(DeviceRef(first), program(first), {program_arg::PrevOutput{0}});
       },
       "The run core npu:0 cannot read the outputs of the run core npu:1: they wait for the launches of cluster 0, "
       "and the launches of a core wait for all their inputs before the first of them starts"},
      {"an argument twice",
       [&] {
         // Two inputs with two arguments pass the count check, so the repeated I0 is the only rule
         // broken.
         auto made = std::make_shared<Program>(*program(single));
         made->inputs.push_back(made->inputs[0]);
         (void)RunProgram(1).add_program(DeviceRef(single), made, {program_arg::Input{0}, program_arg::Input{0}});
       },
       "argument I0 was duplicated"},
      {"an output of no previous program",
       [&] { (void)RunProgram(1).add_program(DeviceRef(single), program(single), {program_arg::PrevOutput{0}}); },
       "last output index out of bounds"},
      {"an input the unit does not have",
       [&] { (void)RunProgram(1).add_program(DeviceRef(single), program(single), {program_arg::Input{1}}); },
       "input index out of bounds"},
      {"an argument count other than the program's inputs",
       [&] { (void)RunProgram(1).add_program(DeviceRef(single), program(single), {}); },
       "assertion `left == right` failed\n  left: 0\n right: 1"},
      {"a program after the outputs",
       [&] {
         // I1 is still free here, so the program would be accepted if the output had not been
         // added first.
         auto unit = unit_with(single, program(single));
         unit->add_output(0);
         (void)unit->add_program(DeviceRef(single), program(single), {program_arg::Input{1}});
       },
       "assertion failed: self.outputs.is_empty()"},
      {"an output twice",
       [&] {
         auto unit = unit_with(single, program(single));
         unit->add_output(0);
         unit->add_output(0);
       },
       "Output O0 was duplicated"},
      {"an output before any program", [&] { RunProgram(0).add_output(0); }, "no program has been added"},
      {"an output the program does not have", [&] { unit_with(single, program(single))->add_output(1); },
       "output index out of bounds"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::testing::panic_message(c.build), c.stop) << c.what;

  // One unit takes all three attempts, so the final text also shows what the two refusals left
  // behind.
  RunProgram unit(1);
  EXPECT_EQ(fmt::format("{}", unit.add_program(DeviceRef(HostRef{}), program(single), {program_arg::Input{0}}).error()),
            "`cpu` is not an NPU device");
  EXPECT_EQ(fmt::format("{}", unit.add_program(DeviceRef(other), program(single), {program_arg::Input{0}}).error()),
            "A program prepared in `npu:2:0` cannot directly run `npu:2:3` (should have been memory-unified)");
  // The program was prepared on the other core of the unified pair; the placement of I0 names the
  // core that runs it, not the one it was prepared on.
  EXPECT_TRUE(unit.add_program(DeviceRef(unified_other), program(unified), {program_arg::Input{0}}))
      << "a core memory-unified with the program's runs it";
  EXPECT_EQ(placements(unit), "RunProgram { inputs: I0=0x100@cpu|~npu:2:7, outputs: , clusters: [[0]] }")
      << "the refused programs changed nothing";

  // A core of an earlier cluster may come back when what it reads does not come from it.
  const auto [first, second] = test::peer_cores();
  // The order of cores is the same as in the refused cases, but program 1 reads I1 instead of a
  // result of the first core. Nothing waits in a circle, and program 2 joins cluster 0 although
  // cluster 1 was opened in between.
  RunProgram back(2);
  ASSERT_TRUE(back.add_program(DeviceRef(first), program(first), {program_arg::Input{0}}));
  ASSERT_TRUE(back.add_program(DeviceRef(second), program(second), {program_arg::Input{1}}));
  EXPECT_TRUE(back.add_program(DeviceRef(first), program(first), {program_arg::PrevOutput{0}}));
  EXPECT_EQ(back.clusters(), (std::vector<std::vector<uint64_t>>{{0, 2}, {1}}));
}

}  // namespace
}  // namespace sprinter
