// The IR loader: models of the fixture writer (tools/ir_fixtures) registered as they are or
// compiled through the compiler's stand-in, run through their sprints against the sums numpy
// computes in f32, and the refusals of models the runtime cannot run.
#include "base/testing/build_paths.h"
#include "rt-core/loader/ir_model_loader.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "base/debug.h"
#include "base/testing/temp_dir.h"
#include "hal2/testing/process_tree.h"
#include "npu-ir/testing/fixture_writer.h"
#include "rt-core/loader/compile_models.h"
#include "rt-core/runner.h"
#include "runtime_support.h"

namespace rt_core::test {
namespace {

std::vector<uint8_t> written_model(const std::string& kind) {
  return npu_ir::testing::written_model(base::testing::source_root(), kind);
}

// Registration and the compile entries take a shared pointer to const bytes, so one model can
// serve several lists; RefusalsAfterTheCompile relies on this when it compares pointers.
std::shared_ptr<const std::vector<uint8_t>> shared_model(const std::string& kind) {
  return std::make_shared<const std::vector<uint8_t>>(written_model(kind));
}

// The first `bytes` bytes of the writer's model.
std::shared_ptr<const std::vector<uint8_t>> cut_model(const std::string& kind, std::size_t bytes) {
  // The count must stay below the model's size, because resize would pad a shorter model with
  // zeros instead of cutting it.
  std::vector<uint8_t> model = written_model(kind);
  model.resize(bytes);
  return std::make_shared<const std::vector<uint8_t>>(std::move(model));
}

// Copies the bit patterns in the machine's own byte order, so the buffer does not depend on the
// vector afterwards. Six values give 24 bytes, the input size of the host-add model.
RtBuffer f32_buffer(const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return RtBuffer::from_vec(std::move(bytes));
}

// Copies the bytes out rather than casting the pointer, so the buffer needs no float alignment.
// The division rounds down: a tail shorter than four bytes would be left out of the result.
std::vector<float> floats_of(const RtBuffer& buffer) {
  std::vector<float> values(buffer.size() / sizeof(float));
  std::memcpy(values.data(), buffer.data(), values.size() * sizeof(float));
  return values;
}

// The writer's weights: numpy's arange(6) * 0.5 - 1 and arange(6) * 0.25 + 2 as f32.
float first_weight(int i) { return static_cast<float>(i * 0.5 - 1.0); }
float second_weight(int i) { return static_cast<float>(i * 0.25 + 2.0); }

// Every seed gives other values at each position, so an output that reached the wrong call shows
// up. Seed 5 gives 0.625, -0.875, -2.375 and so on down to -6.875. All are small multiples of
// 0.125, which f32 holds exactly.
std::vector<float> input_of(int seed) {
  std::vector<float> values;
  for (int i = 0; i < 6; ++i) values.push_back(static_cast<float>(seed) * 0.125f - static_cast<float>(i) * 1.5f);
  return values;
}

// Adds in the order (input + first) + second, rounding to f32 after each step. Any kind but
// "host-add" gets the second weights too, so a new kind needs its own case here. For seed 5 the
// first element is 0.625 - 1 = -0.375 for host-add and -0.375 + 2 = 1.625 for host-chain. The
// input must hold at least six values.
std::vector<float> expected_of(const std::string& kind, const std::vector<float>& input) {
  std::vector<float> sums;
  for (int i = 0; i < 6; ++i) {
    const float first = input[i] + first_weight(i);
    sums.push_back(kind == "host-add" ? first : first + second_weight(i));
  }
  return sums;
}

// Fixture whose helpers name the IR loader explicitly. register_one hands back the result
// unopened, so a test can go on with the session or read the error, and refusal builds on it to
// turn a whole registration into one comparable string.
class LoaderTest : public RuntimeTest {
 protected:
  // A runtime with the IR loader, whatever the default loader of the fixture.
  static Runtime ir_runtime() {
    // Throws on failure because the ASSERT macros of gtest need a function that returns void, and
    // this one returns the runtime.
    auto created = Runtime::create(RuntimeConfig{}, std::make_shared<IrModelLoader>());
    if (!created) throw std::runtime_error(text(created.error()));
    return std::move(*created);
  }
  // The runtime comes in by reference to a coroutine, so the caller has to keep it alive until the
  // task has been awaited. The source is taken by value and moved on.
  Task<base::Result<Session, RuntimeCoreError>> register_one(const Runtime& runtime, ModelSource source,
                                                             uint32_t workers) {
    RunnerConfig config;
    config.runtime = runtime;
    config.settings.worker_num = workers;
    auto registering = register_models(config, sources(std::move(source)));
    co_return co_await std::move(registering);
  }
  // The registration's error text, or "<registered>", with the compiler's stand-in set up by
  // `standin` (names after "VELMORA_BRIDGE_STANDIN_") once the runtime has checked its version.
  std::string refusal(ModelSource source, const std::vector<std::pair<std::string, std::string>>& standin) {
    // The closure is a temporary that lives until the end of this statement. Its captured
    // references stay valid in the coroutine because in_task returns only with the finished
    // string.
    return in_task([&]() -> Task<std::string> {
      const Runtime rt = ir_runtime();
      // The environment belongs to the whole process, so the variables are set just around one
      // registration. The pair {"REVISION", "abc"} becomes VELMORA_BRIDGE_STANDIN_REVISION=abc.
      for (const auto& [name, value] : standin) ::setenv(("VELMORA_BRIDGE_STANDIN_" + name).c_str(), value.c_str(), 1);
      auto registering = register_one(rt, std::move(source), 1);
      auto registered = co_await std::move(registering);
      for (const auto& [name, value] : standin) ::unsetenv(("VELMORA_BRIDGE_STANDIN_" + name).c_str());
      std::string outcome = registered ? "<registered>" : text(registered.error());
      (void)co_await rt.close();
      co_return outcome;
    }());
  }
};

TEST_F(LoaderTest, TheIrLoaderIsTheDefault) {
  // A null loader drops whatever default was set before, and default_model_loader() then has to
  // come up with the IR loader by itself. The dynamic_cast gives null for a loader of another
  // type.
  set_default_model_loader(nullptr);
  EXPECT_NE(dynamic_cast<const IrModelLoader*>(default_model_loader().get()), nullptr);
}

TEST_F(LoaderTest, ModelsDescribeTheirPlaceholders) {
  const std::vector<uint8_t> bytes = written_model("host-add");
  npu_ir::VelmoraIr ir = npu_ir::VelmoraIr::load(bytes).value();
  // std::get throws if the fixture is not at the EDF level, and value() has to succeed too, so a
  // broken fixture ends the test here.
  const rt_common::ModelIoMetadata io = io_metadata_of(std::get<npu_ir::ir_level::Edf>(ir).graph).value();
  ASSERT_EQ(io.input_descs().size(), 1u);
  ASSERT_EQ(io.output_descs().size(), 1u);
  const rt_common::TensorDesc& input = io.input_descs()[0];
  EXPECT_EQ(input.name, "input");
  EXPECT_EQ(input.dims, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(input.element_type.kind(), npu_ir_common::ElementKind::Float32);
  // Two by three elements of four bytes each: 2 * 3 * 4 = 24.
  EXPECT_EQ(input.byte_size(), 24u);
  EXPECT_EQ(io.output_descs()[0].get().name, "output");
  EXPECT_EQ(io.input_names.at("input").first, 0u);
  EXPECT_EQ(io.output_names.at("output").first, 0u);

  npu_ir::EdfGraph stray = std::get<npu_ir::ir_level::Edf>(ir).graph;
  // The graph has no tensor with index 9. The metadata must report the dangling output by its
  // index instead of describing the model without it; the change is made on a copy, so ir stays
  // whole.
  stray.outputs.push_back(npu_ir_common::TensorIndex{9});
  EXPECT_EQ(io_metadata_of(stray).error(), "no tensor exists for 9");
}

// Two sessions of different models, each with several calls in flight at once: every call
// gets the sums of its own input.
TEST_F(LoaderTest, ConcurrentSessionsGetTheirOwnOutputs) {
  in_task([&]() -> Task<void> {
    const Runtime rt = ir_runtime();
    const std::vector<std::string> kinds{"host-add", "host-chain"};
    std::vector<Runner> runners;
    for (const std::string& kind : kinds) {
      // Three workers serve the sixteen calls each session gets below, so calls overlap within a
      // session as well as between the two.
      auto registering = register_one(rt, shared_model(kind), 3);
      auto registered = co_await std::move(registering);
      // The ASSERT macros of gtest leave with a plain return, which a coroutine may not contain,
      // hence the coroutine form inside tasks.
      RT_CO_ASSERT(registered);
      runners.push_back(Runner::make(std::move(*registered), 0));
    }
    std::vector<base::async::JoinHandle<base::Result<Outputs, RuntimeCoreError>>> calls;
    // All calls are spawned before the first is joined. Even numbers go to host-add and odd ones
    // to host-chain, the same i % 2 that picks the expected sums below.
    for (int i = 0; i < 32; ++i) {
      std::vector<RtBuffer> given;
      given.push_back(f32_buffer(input_of(i)));
      calls.push_back(base::async::spawn(runners[i % 2].run(std::move(given)).task()));
    }
    for (int i = 0; i < 32; ++i) {
      auto joined = co_await calls[i].join();
      // Three layers are checked in turn: the task ended normally, the run succeeded, and it gave
      // exactly one output.
      RT_CO_ASSERT(joined && *joined && (*joined)->size() == 1);
      // Exact comparison works because the inputs, the weights and their sums are all
      // representable in f32.
      EXPECT_EQ(floats_of((**joined)[0]), expected_of(kinds[i % 2], input_of(i))) << "call " << i;
    }
    // Inputs by name, the output by name.
    std::vector<std::pair<std::string, RtBuffer>> named;
    named.emplace_back("input", f32_buffer(input_of(5)));
    auto by_name = runners[0].run(RunRequest::named(std::move(named), {"output"})).task();
    auto outputs = co_await std::move(by_name);
    RT_CO_ASSERT(outputs && outputs->size() == 1);
    EXPECT_EQ(floats_of((*outputs)[0]), expected_of("host-add", input_of(5)));
    // The runners close their sessions first, and the runtime they were registered with closes
    // last.
    for (const Runner& runner : runners) EXPECT_TRUE(co_await runner.close());
    EXPECT_TRUE(co_await rt.close());
  }());
}

// A host model's run on a plain thread finishes there, with as many outputs as the model has,
// in its first run and in those after it.
TEST_F(LoaderTest, AHostModelRunsOnTheCallingThread) {
  // Both live outside the task that fills them, because the runs below are made from plain threads
  // after that task has ended.
  std::optional<Runtime> rt;
  std::optional<Runner> runner;
  in_task([&]() -> Task<void> {
    rt = ir_runtime();
    auto registering = register_one(*rt, shared_model("host-chain"), 1);
    auto registered = co_await std::move(registering);
    RT_CO_ASSERT(registered);
    runner = Runner::make(std::move(*registered), 0);
  }());
  for (int i = 0; i < 3; ++i) {
    std::optional<base::Result<Outputs, RuntimeCoreError>> result;
    // A fresh thread for each run, outside any task. It is joined before result is read, so no
    // lock is needed.
    std::thread([&] {
      std::vector<RtBuffer> given;
      given.push_back(f32_buffer(input_of(i)));
      Started<base::Result<Outputs, RuntimeCoreError>> call = runner->run(std::move(given), RunsOn::CallingThread);
      // A call left to its task is not finished and has no value to take; result then stays empty
      // and the assertion after the join fails.
      if (call.finished()) result = std::move(call).value();
    }).join();
    ASSERT_TRUE(result && *result) << "run " << i;
    ASSERT_EQ((*result)->size(), 1U) << "run " << i;
    EXPECT_EQ(floats_of((**result)[0]), expected_of("host-chain", input_of(i))) << "run " << i;
  }
  EXPECT_TRUE(in_task(runner->close()));
  EXPECT_TRUE(in_task(rt->close()));
}

// The emulated card of this test process.
void open_emulated_card() { hal2::testing::ProcessTree::open(1, {"--await-timeout-ms", "800"}); }

// A model of an NPU node (the card's f32 add kernel over two inputs) is built for the core the
// environment names and runs there; requests of several workers at once keep to their inputs.
TEST_F(LoaderTest, AnNpuModelRunsOnTheNamedDevice) {
  // The card is opened and the core is named before the runtime is created, since the registration
  // builds the model for the core found in the environment. The variable is removed only after the
  // runtime has closed.
  open_emulated_card();
  ::setenv("VELMORA_DEVICES", "npu0pe0", 1);
  in_task([&]() -> Task<void> {
    const Runtime rt = ir_runtime();
    auto registering = register_one(rt, shared_model("npu-add"), 2);
    auto registered = co_await std::move(registering);
    RT_CO_ASSERT(registered);
    const Runner runner = Runner::make(std::move(*registered), 0);
    EXPECT_EQ(runner.io().input_descs().size(), 2u);
    std::vector<base::async::JoinHandle<base::Result<Outputs, RuntimeCoreError>>> calls;
    std::vector<std::pair<std::vector<float>, std::vector<float>>> given;
    for (int n = 0; n < 6; ++n) {
      std::vector<float> a(64), b(64);
      for (int i = 0; i < 64; ++i) {
        // Each call gets its own range: call 5 ends at (5 * 64 + 63) * 0.5 = 191.5, which with 63
        // - 3.25 = 59.75 sums to 251.25. These values are exact in f32, so the sums can be
        // compared for equality.
        a[i] = static_cast<float>(n * 64 + i) * 0.5f;
        b[i] = static_cast<float>(i) - 3.25f;
      }
      std::vector<RtBuffer> inputs;
      inputs.push_back(f32_buffer(a));
      inputs.push_back(f32_buffer(b));
      calls.push_back(base::async::spawn(runner.run(std::move(inputs)).task()));
      // The vectors are moved only now because f32_buffer had to copy them first. They are kept to
      // compute the expected sums once the call is joined.
      given.emplace_back(std::move(a), std::move(b));
    }
    for (std::size_t n = 0; n < calls.size(); ++n) {
      auto joined = co_await calls[n].join();
      RT_CO_ASSERT(joined && *joined && (*joined)->size() == 1);
      std::vector<float> sums;
      for (int i = 0; i < 64; ++i) sums.push_back(given[n].first[i] + given[n].second[i]);
      EXPECT_EQ(floats_of((**joined)[0]), sums) << "call " << n;
    }
    EXPECT_TRUE(co_await runner.close());
    EXPECT_TRUE(co_await rt.close());
  }());
  ::unsetenv("VELMORA_DEVICES");
}

// Calls abandoned while their model runs on the caller's task (an asyncio cancel, a Ctrl-C)
// leave the model and the session working, on the host and on the card.
TEST_F(LoaderTest, AbandonedCallsLeaveTheModelWorking) {
  open_emulated_card();
  ::setenv("VELMORA_DEVICES", "npu0pe0", 1);
  for (const std::string kind : {"host-add", "npu-add"}) {
    in_task([&]() -> Task<void> {
      const Runtime rt = ir_runtime();
      auto registering = register_one(rt, shared_model(kind), 2);
      auto registered = co_await std::move(registering);
      RT_CO_ASSERT(registered);
      const Runner runner = Runner::make(std::move(*registered), 0);
      // Sizes are read from the model, so one body serves both kinds: host-add has one input of 24
      // / 4 = 6 floats, while npu-add has two inputs.
      const std::size_t input_count = runner.io().input_descs().size();
      const std::size_t elements = *runner.io().input_descs().front().get().byte_size() / sizeof(float);
      // The same values for every input: x (host-add computes x + w, npu-add x + x).
      const auto values = [&](int seed) {
        std::vector<float> x;
        for (std::size_t i = 0; i < elements; ++i) x.push_back(static_cast<float>(seed) - static_cast<float>(i) * 1.5f);
        return x;
      };
      const auto inputs = [&](int seed) {
        std::vector<RtBuffer> given;
        for (std::size_t i = 0; i < input_count; ++i) given.push_back(f32_buffer(values(seed)));
        return given;
      };
      // The delay before the abort follows n % 3: none at 0, one sleep of 0 microseconds at 1, and
      // sleeps of 0 and then 50 microseconds at 2. The forty calls are therefore cut off at
      // different stages.
      for (int n = 0; n < 40; ++n) {
        auto call = base::async::spawn(runner.run(inputs(n)).task());
        // Abandoned before it starts, at its first await, or a little later.
        for (int wait = 0; wait < n % 3; ++wait) co_await base::async::sleep_for(std::chrono::microseconds(50 * wait));
        // The abort only requests the end; the join after it waits until the task is gone, so
        // abandoned tasks do not pile up. Its result is ignored, since a call may have finished
        // before the abort.
        call.abort();
        (void)co_await call.join();
      }
      // One ordinary call after all the abandoned ones. Right sums show that no worker slot stayed
      // taken for good and that no abandoned call's output was delivered here.
      auto running = runner.run(inputs(7)).task();
      auto result = co_await std::move(running);
      RT_CO_ASSERT(result && result->size() == 1);
      std::vector<float> expected;
      for (std::size_t i = 0; i < elements; ++i) {
        const float x = values(7)[i];
        // The input count tells the two models apart. Element 1 of seed 7 is 7 - 1.5 = 5.5, so
        // host-add gives 5.5 - 0.5 = 5 and npu-add gives 11.
        expected.push_back(input_count == 1 ? x + first_weight(static_cast<int>(i)) : x + x);
      }
      EXPECT_EQ(floats_of((*result)[0]), expected) << kind;
      EXPECT_TRUE(co_await runner.close());
      EXPECT_TRUE(co_await rt.close());
    }());
  }
  ::unsetenv("VELMORA_DEVICES");
}

// A model given as ".onnx" is compiled; the stand-in passes its bytes through, so an EDF
// comes back and runs.
TEST_F(LoaderTest, AModelThatIsNoEdfIsCompiledFirst) {
  // Declared first, so the directory outlives the runtime and is still there when the record's
  // size is read at the end.
  const base::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "model.onnx";
  const std::vector<uint8_t> bytes = written_model("host-add");
  // The stream is a temporary destroyed at the end of this statement, which flushes and closes the
  // file before the registration opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const std::string record = (dir.path() / "request.bin").string();
  ::setenv("VELMORA_BRIDGE_STANDIN_RECORD", record.c_str(), 1);
  in_task([&]() -> Task<void> {
    const Runtime rt = ir_runtime();
    auto registering = register_one(rt, path, 1);
    auto registered = co_await std::move(registering);
    RT_CO_ASSERT(registered);
    const Runner runner = Runner::make(std::move(*registered), 0);
    std::vector<RtBuffer> given;
    given.push_back(f32_buffer(input_of(3)));
    auto run = runner.run(std::move(given)).task();
    auto outputs = co_await std::move(run);
    RT_CO_ASSERT(outputs);
    EXPECT_EQ(floats_of(outputs->at(0)), expected_of("host-add", input_of(3)));
    // Three bytes against the 24 the model takes. The refusal concerns this call alone, and the
    // session still closes normally afterwards.
    auto short_input = runner.run(inputs({1, 2, 3})).task();
    EXPECT_EQ(text((co_await std::move(short_input)).error()), "bad input tensor size");
    EXPECT_TRUE(co_await runner.close());
    EXPECT_TRUE(co_await rt.close());
  }());
  ::unsetenv("VELMORA_BRIDGE_STANDIN_RECORD");
  // Strictly greater, because the request holds more than the model's bytes. file_size throws if
  // no record was written, so a model that skipped the compiler fails the test as well.
  EXPECT_GT(std::filesystem::file_size(record), bytes.size()) << "the compile request carries the model";
}

TEST_F(LoaderTest, ModelsTheRuntimeCannotRunAreRefused) {
  // Starts capturing before the first case, so that the count at the end covers every registration
  // below.
  const EventCapture events;
  struct Case {
    const char* name;
    ModelSource source;
    std::vector<std::pair<std::string, std::string>> standin;
    std::string expected;
  };
  // The prefix of each text tells the stage: "Compilation error" comes from the compile step,
  // while the model cut short is already taken for an IR and fails with "Fatal error" without one.
  Case cases[] = {
      {"a dataflow graph comes back from the compiler",
       shared_model("dfg-repeat"),
       {},
       "runtime error: Compilation error: the compiler gave a dfg model; only EDF models run"},
      {"bytes that are no IR, which the compiler passes through",
       testing::host_model_bytes("not a model"),
       {},
       "runtime error: Compilation error: failed to deserialize VelmoraIR: io error: unexpected end of file"},
      {"bytes that are no IR from a compiler of another build",
       testing::host_model_bytes("not a model"),
       {{"REVISION", "abc"}},
       "runtime error: Compilation error: Incompatible Compiler: 0.11.0-dev#c5be5877b required, but "
       "0.11.0-dev#abc found."},
      {"an IR file cut short, which is never compiled",
       cut_model("host-add", 100),
       {},
       "runtime error: Fatal error: io error: unexpected end of file"},
      {"the compiler fails",
       testing::host_model_bytes("not a model"),
       {{"COMPILE_ERROR", "8"}},
       "runtime error: Compilation error: Out of SRAM"},
      {"the compiler answers nothing",
       testing::host_model_bytes("not a model"),
       {{"NO_FRAME", "1"}},
       "runtime error: Compilation error: failed to fill whole buffer"},
  };
  // The reference is not const because each source is moved into its registration; a case can run
  // only once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(std::move(c.source), c.standin), c.expected);
  }
  // The count is over all cases together, so adding or removing a case may change it.
  EXPECT_EQ(events.lines_with("failed to deserialize VelmoraIR").size(), 2u);
}

TEST(CompileModels, RefusalsAfterTheCompile) {
  const char* given_path = std::getenv("PATH");
  // Copied into a string before PATH is replaced, since setenv may invalidate the pointer getenv
  // returned. The copy also restores PATH at the end.
  const std::string path = given_path ? given_path : "/usr/bin:/bin";
  ::setenv("PATH", fmt::format("{}:{}", VL_COMPILER_BRIDGE_DIR, path).c_str(), 1);
  const auto model = shared_model("host-add");
  // The second list repeats the same model, so the number of entries is all that differs from the
  // first.
  const std::vector<std::shared_ptr<const std::vector<uint8_t>>> one{model}, two{model, model};
  const compiler::CompileConfig edf = compiler::default_compile_config();
  compiler::CompileConfig dfg = compiler::default_compile_config();
  dfg.set_target_ir(compiler::TargetIr::Dfg);
  compiler::CompileConfig lir = compiler::default_compile_config();
  lir.set_target_ir(compiler::TargetIr::Lir);
  // The configurations and lists are held by reference, so they must be named locals that outlive
  // the array.
  struct Case {
    const char* name;
    const compiler::CompileConfig& config;
    const std::vector<std::shared_ptr<const std::vector<uint8_t>>>& models;
    std::string expected;
  };
  const Case cases[] = {
      {"one EDF model", edf, one, "edf"},
      {"target lir", lir, one, "edf"},
      {"target dfg", dfg, one, "Not supported target ir: dfg"},
      {"two models", edf, two, "edf doesn't support multiple models in a single request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto artifact = compile_models(c.config, c.models);
    // Success and failure are folded into one string to compare with a single expected value. The
    // 2 is the position of the EDF level in the variant, so reordering its alternatives would
    // break this check.
    EXPECT_EQ(artifact ? std::string(artifact->ir.index() == 2 ? "edf" : "other") : fmt::format("{}", artifact.error()),
              c.expected);
    if (artifact) {
      // Compares the shared pointers, not the contents: an equal copy of the bytes would fail.
      EXPECT_EQ(artifact->models.at(0).content, model) << "the entry shares the model's bytes";
    }
  }
  // An empty graph is enough, since the refusal depends on the level alone.
  EXPECT_EQ(runtime_ir_from_level(npu_ir::VelmoraIr(npu_ir::ir_level::LoweredDfg{})).error(),
            "ldfg must be handled before here");
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace rt_core::test
