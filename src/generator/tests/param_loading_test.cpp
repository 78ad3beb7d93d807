/*
 * Loads parameters from small safetensors files written to temporary directories and checks the
 * resulting buffers, log lines, errors and panic texts. A ParamCase stands for one stored tensor
 * used by one or more pipelines: its constructor prepares a placed tensor and a builder per
 * device, load() hands all uses to load_parameters under a single source and blocks until it is
 * done, and buffer() then reads what the builders received. Tests that place tensors on an NPU
 * call unified_cores() first, since the emulated cores are opened once for the process and shared.
 */
#include "generator/backend/param_loading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/testing/panic_message.h"
#include "generator/tests/backend_fixtures.h"
#include "generator/tests/event_recorder.h"
#include "hal2/testing/process_tree.h"
#include "sprinter/npu/core_table.h"

namespace generator {
namespace {

using base::testing::panic_message;

// PEs 6 and 7 of the test process's emulated chip, opened together: they share their memory.
const std::vector<sprinter::NpuCore>& unified_cores() {
  // The initializer runs on the first call only; should it throw, C++ leaves the static unset and
  // the next call tries again. The process tree is opened before the cores.
  static const std::vector<sprinter::NpuCore> cores = [] {
    hal2::testing::ProcessTree::open(1);
    const sprinter::CoreGroup groups[] = {{{sprinter::NpuDevice{0, 6, 6}, sprinter::NpuDevice{0, 7, 7}}, {}}};
    auto opened = sprinter::init_cores(groups);
    if (!opened) throw std::runtime_error(fmt::format("{}", opened.error()));
    return *opened;
  }();
  return cores;
}

base::async::Runtime& load_runtime() {
  static base::async::Runtime shared(2);
  return shared;
}

// The uses of one stored parameter by pipelines 0, 1, ... on the given devices.
struct ParamCase {
  // Each placed tensor keeps the addresses of shape and value, so a ParamCase has to stay where it
  // was built; tests edit it in place.
  std::vector<std::uint64_t> shape;
  DType dtype = DType::F32;
  std::optional<ParamValue> value;
  std::vector<std::string> names;
  std::vector<PlacedTensor> placed;
  SprinterBuilders builders;

  ParamCase(std::vector<std::uint64_t> s, ParamValue v, std::initializer_list<Device> devices)
      : shape(std::move(s)), value(std::move(v)) {
    // Starting at 1 gives a rank-zero shape one element; {2, 3} gives 1 * 2 * 3 = 6.
    std::uint64_t numel = 1;
    for (const std::uint64_t extent : shape) numel *= extent;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      names.push_back(fmt::format("w{}", i));
      placed.push_back(PlacedTensor{&shape, numel, &value, dtype, devices.begin()[i]});
      builders.emplace(i, SprinterBuilder{});
    }
  }
  base::Result<void, BadPipelineError> load() {
    ParamSources sources;
    std::vector<ParamUse> uses;
    // The addresses are taken only now, when names and placed have stopped growing: a push_back on
    // either could move its elements.
    for (std::size_t i = 0; i < placed.size(); ++i) uses.push_back({i, &names[i], &placed[i]});
    sources.insert(ParamSource{value->param_file.path, value->name, value->placements}, std::move(uses));
    return base::async::block_on(load_runtime(), load_parameters(sources, builders));
  }
  const sprinter::Buffer& buffer(std::size_t use) const { return builders.at(use).params.at(names[use]).buffer; }
};

llm_common::Placements whole(const std::vector<std::uint64_t>& shape) {
  llm_common::Placements placements;
  for (const std::uint64_t extent : shape) placements.emplace_back(0, extent);
  return placements;
}

TEST(ParamLoading, OneCopyPerSeparateMemoryAndOneLoadedMessage) {
  (void)unified_cores();
  const base::testing::TempDir dir;
  const std::vector<float> values{1, 2, 3, 4, 5, 6};
  const std::string path = test::write_safetensors(dir, "model.w.safetensors", {{"w", "F32", {2, 3}, test::bytes_of(values)}});
  ParamCase param({2, 3}, ParamValue{ParamFile{path}, "w", "w", whole({2, 3})},
                  {Device::npu(0, 6, 6), Device::npu(0, 6, 6), Device::cpu(), Device::npu(0, 7, 7)});
  base::log::set_max_level(base::log::LevelFilter::Trace);
  const test::RecordedEvents events;
  const auto loaded = param.load();
  // Restored before the ASSERT, which returns from the test on failure and would otherwise leave
  // Trace on for the tests that follow.
  base::log::set_max_level(base::log::LevelFilter::Info);
  ASSERT_TRUE(loaded) << loaded.error().display();

  EXPECT_EQ(param.buffer(0).storage(), param.buffer(1).storage()) << "two pipelines on one core share the buffer";
  EXPECT_TRUE(param.buffer(0).device().is_npu());
  EXPECT_FALSE(param.buffer(2).device().is_npu()) << "the host use takes the host buffer";
  EXPECT_NE(param.buffer(3).storage(), param.buffer(0).storage());
  // Two storages but one lock: that identity is how the test tells shared memory from a separate
  // one.
  EXPECT_EQ(&param.buffer(3).storage()->lock(), &param.buffer(0).storage()->lock()) << "the unified core shares the memory";
  EXPECT_EQ(param.buffer(3).device(), sprinter::Device(sprinter::NpuDevice{0, 7, 7}));
  EXPECT_EQ(param.buffer(0).len(), 6u);

  std::vector<std::string> loaded_lines;
  for (const std::string& line : events.lines()) {
    if (line.find("Loaded ") != std::string::npos) loaded_lines.push_back(line);
    // rfind from position 0 can match only at the start, so a line that merely contains ERROR
    // further on passes.
    EXPECT_NE(line.rfind("ERROR", 0), 0u) << "the file view goes back to its file quietly: " << line;
  }
  EXPECT_EQ(loaded_lines,
            std::vector<std::string>{"TRACE velmora_generator::backend::velmora_rt: Loaded w.safetensors::w::[(0, 2),(0, 3)] to npu:0:6 ..."});
  const auto host = param.buffer(2).try_read_host();
  ASSERT_TRUE(host);
  // 24 bytes are the six floats of four bytes each.
  EXPECT_EQ(std::memcmp(host->bytes().data(), values.data(), 24), 0);
}

// The "Loaded" message names the parameter by its whole path, cut only when the path holds
// more than one ".".
TEST(ParamLoading, SourceTextKeepsThePathUpToItsLastTwoDottedPieces) {
  // Splitting at the dots, /a.b/c/m.safetensors gives /a, b/c/m and safetensors, and the last two
  // are joined again; directories are not treated apart. In /x/a..b the middle piece is empty,
  // which leaves .b.
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {"/tmp/run/scores.safetensors", "/tmp/run/scores.safetensors::w::[(0, 2)]"},
      {"/tmp/run/model.w.safetensors", "w.safetensors::w::[(0, 2)]"},
      {"/a.b/c/m.safetensors", "b/c/m.safetensors::w::[(0, 2)]"},
      {"rel/weights", "rel/weights::w::[(0, 2)]"},
      {"/x/a..b", ".b::w::[(0, 2)]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(param_source_text(ParamSource{c.path, "w", {{0, 2}}}), c.text) << c.path;
  }
  EXPECT_EQ(panic_message([] { (void)param_source_text(ParamSource{"/tmp/\xff.safetensors", "w", {}}); }),
            "invalid unicode encoding");
}

TEST(ParamLoading, AFileNameThatIsNoUnicodeCannotBeDisplayed) {
  (void)unified_cores();
  const base::testing::TempDir dir;
  const std::string path =
      test::write_safetensors(dir, "m\xff.w.safetensors", {{"w", "F32", {2}, std::string(8, '\0')}});
  ParamCase param({2}, ParamValue{ParamFile{path}, "w", "w", whole({2})}, {Device::npu(0, 6, 6)});
  // The Loaded message is a TRACE line, and its source text is what brings the file name to be
  // displayed.
  base::log::set_max_level(base::log::LevelFilter::Trace);
  const std::string message = panic_message([&] { (void)param.load(); });
  base::log::set_max_level(base::log::LevelFilter::Info);
  EXPECT_EQ(message, "invalid unicode encoding") << "even in the part of the name the display leaves out";
}

TEST(ParamLoading, FailuresNameWhatIsWrong) {
  const base::testing::TempDir dir;
  const std::string f8 = test::write_safetensors(dir, "f8.safetensors", {{"w", "F8_E4M3", {2}, "ab"}});
  // Stored as 4096 by 2 and asked for as 2 by 4096: both are 8192 floats, or 32768 bytes, so only
  // comparing the extents can tell them apart.
  const std::string tall = test::write_safetensors(dir, "tall.safetensors", {{"w", "F32", {4096, 2}, std::string(32768, '\0')}});
  const std::string wide = test::write_safetensors(dir, "wide.safetensors", {{"w", "F32", {4096}, std::string(16384, '\0')}});
  const struct {
    const char* what;
    std::string path;
    std::vector<std::uint64_t> shape;
    llm_common::Placements placements;
    std::string error;
  } cases[] = {
      {"an 8-bit float", f8, {2}, whole({2}), "Backing file error: Data type mismatch between pipelines and parameters"},
      {"a transposed shape", tall, {2, 4096}, whole({2, 4096}),
       "Backing file error: Shape mismatch between pipelines and parameters"},
      {"a missing name", wide, {4096}, whole({4096}), "Backing file error: No tensor of the name v found in parameters"},
  };
  for (const auto& c : cases) {
    // The pointer comparison picks out the third case, which asks for v in a file that holds only
    // w.
    ParamCase param(c.shape, ParamValue{ParamFile{c.path}, c.what == cases[2].what ? "v" : "w", "w", c.placements},
                    {Device::cpu()});
    if (c.path == f8) param.placed[0].dtype = DType::F32;
    const auto loaded = param.load();
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().display(), c.error) << c.what;
  }
  ParamCase partial({4096}, ParamValue{ParamFile{wide}, "w", "w", {{0, 2048}}}, {Device::cpu()});
  EXPECT_EQ(panic_message([&] { (void)partial.load(); }),
            "not yet implemented: partial placements are not yet supported");
  // The file is the same safetensors file; the declared format alone causes the stop.
  ParamCase torch({4096}, ParamValue{ParamFile{wide, llm_common::ParamFileFormat::Torchsave}, "w", "w", whole({4096})},
                  {Device::cpu()});
  EXPECT_EQ(panic_message([&] { (void)torch.load(); }), "not yet implemented: torch.save not yet supported");
}

TEST(ParamLoading, ARankZeroTensorAndNoParametersAtAll) {
  const base::testing::TempDir dir;
  const std::string path = test::write_safetensors(dir, "scalar.safetensors", {{"s", "I32", {}, test::bytes_of(std::vector<std::int32_t>{7})}});
  ParamCase scalar({}, ParamValue{ParamFile{path}, "s", "s", {}}, {Device::cpu()});
  // The constructor has already filled in F32, so the stored I32 type is set on the placed tensor
  // itself.
  scalar.placed[0].dtype = DType::I32;
  ASSERT_TRUE(scalar.load());
  EXPECT_EQ(scalar.buffer(0).len(), 1u);

  // Recording begins after the scalar load, so the exact comparison sees just the lines of the
  // empty one.
  const test::RecordedEvents events;
  SprinterBuilders builders;
  ASSERT_TRUE(base::async::block_on(load_runtime(), load_parameters({}, builders)));
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{
                "INFO velmora_generator::backend::velmora_rt: Loading 0 parameters from storages has started ...",
                "INFO velmora_generator::backend::velmora_rt: 0 parameters (0 B) has been successfully loaded (0 secs)."}));
}

}  // namespace
}  // namespace generator
