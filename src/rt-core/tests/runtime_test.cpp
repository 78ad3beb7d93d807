// Runtime creation, registration and shutdown.
#include "rt-core/runtime.h"

#include <fstream>

#include "rt-core/devices.h"
#include "rt-core/runner.h"
#include "runtime_support.h"

namespace rt_core::test {
namespace {

using namespace std::chrono_literals;

TEST_F(RuntimeTest, NamesRuntimesFromOneCounter) {
  in_task([&]() -> Task<void> {
    const Runtime first = runtime();
    RuntimeConfig named;
    named.name = "mine";
    const Runtime mine = runtime(named);
    EXPECT_EQ(mine.name(), "mine");
    // A creation that fails validation still takes its number.
    RuntimeConfig invalid;
    invalid.commit_batch_size = 25;
    EXPECT_EQ(text(Runtime::create(invalid).error()),
              "invalid runtime config: commit_batch_size must be less than or equal 24");
    const Runtime second = runtime();
    const auto number = [](const Runtime& r) { return std::stoull(r.name().substr(std::string("Runtime-").size())); };
    EXPECT_TRUE(first.name().starts_with("Runtime-"));
    EXPECT_EQ(number(second), number(first) + 2);
    EXPECT_TRUE(co_await first.close());
    EXPECT_TRUE(co_await second.close());
    EXPECT_TRUE(co_await mine.close());
  }());
}

TEST_F(RuntimeTest, LogsVersionsAndDeprecatedVariables) {
  EventCapture capture;
  ::setenv("NPU_DEVNAME", "", 1);
  in_task([&]() -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      const Runtime created = runtime();
      EXPECT_TRUE(co_await created.close());
    }
  }());
  ::unsetenv("NPU_DEVNAME");
  in_task([&]() -> Task<void> {
    const Runtime created = runtime();
    EXPECT_TRUE(co_await created.close());
  }());
  EXPECT_EQ(capture.lines_with("deprecated"),
            std::vector<std::string>(2,
                                     "WARN velmora_rt_core::consts::envs: NPU_DEVNAME will be deprecated. Use "
                                     "VELMORA_DEVICES instead."));
  const auto boot = capture.lines_with("bootstrapping");
  ASSERT_EQ(boot.size(), 3u);
  EXPECT_EQ(boot[0],
            "INFO velmora_rt_core::driver::event_driven::coord: VelmoraRT (v2025.2.0, rev: f6be11cbc, built at: "
            "2025-04-22T07:55:05Z) bootstrapping ...");
  EXPECT_EQ(capture.lines_with("npu-ir (").size(), 3u);
}

TEST_F(RuntimeTest, RefusesAMissingCompiler) {
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  in_task([&]() -> Task<void> {
    EXPECT_EQ(text(Runtime::create({}).error()), "velmora-compiler not found. Please install velmora-compiler");
    co_return;
  }());
  ::setenv("PATH", path.c_str(), 1);
}

TEST_F(RuntimeTest, RegistersFromFilesAndBytes) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / fmt::format("rt-core-{}.lir", ::getpid());
  {
    std::ofstream(file, std::ios::binary) << "add_one";
  }
  in_task([&]() -> Task<void> {
    RunnerConfig config;
    config.runtime = RuntimeConfig{};
    auto registering = register_models(config, sources(file));
    auto session = co_await std::move(registering);
    RT_CO_ASSERT(session);
    // The runtime created for the first registration serves the later ones.
    const std::string name = std::get<Runtime>(config.runtime).name();
    auto registering_again = register_models(config, sources(model("add_one")));
    auto again = co_await std::move(registering_again);
    RT_CO_ASSERT(again);
    EXPECT_EQ(again->runtime.name(), name);
    EXPECT_TRUE(session->id.text().starts_with("Sess-"));
    EXPECT_EQ(session->id.text().size(), 13u);
    EXPECT_NE(session->id, again->id);
    EXPECT_EQ(session->handles.models->at(0).inputs.at(0).byte_size, 4u);
    EXPECT_TRUE(co_await std::get<Runtime>(config.runtime).close());
  }());
  // A NUL byte ends the name for the system, which would read this very file.
  const std::filesystem::path cut = file.string() + std::string("\0.x", 3);
  const auto read = read_model_file(cut);
  ASSERT_FALSE(read);
  EXPECT_EQ(text(read.error()), "fail to open " + cut.string() + ": file name contained an unexpected NUL byte");
  std::filesystem::remove(file);
  EXPECT_EQ(load_model_record(nullptr, file).format, ModelFormat::Lir);
  EXPECT_EQ(load_model_record(nullptr, "m.onnx").format, ModelFormat::Onnx);
  EXPECT_EQ(load_model_record(nullptr, "m.edf").format, std::nullopt);
}

TEST_F(RuntimeTest, RegistrationFailures) {
  in_task([&]() -> Task<void> {
    const Runtime shared = runtime();
    struct Case {
      std::vector<ModelSource> sources;
      uint32_t queue_size;
      std::string error;
    };
    const std::filesystem::path non_utf8 = std::string("/nonexistent/\xff.lir");
    const Case cases[] = {
        // The driver outlives a loader that stops; the cases after this one show it.
        {{model("broken")}, 16, "runtime error: Fatal error: the host model cannot be loaded"},
        // Nor does it end when a registration runs out of memory.
        {{model("no_memory")}, 16, "runtime error: Fatal error: std::bad_alloc"},
        {{std::filesystem::path("/nonexistent/m.lir")},
         16,
         "fail to open /nonexistent/m.lir: No such file or directory (os error 2)"},
        {{non_utf8}, 16, "fail to open N/A: No such file or directory (os error 2)"},
        {{}, 16, "model number must be greater than 0"},
        {{model("add_one")}, 0, "invalid runtime config: input_queue_size must be at least 1"},
        {{model("nonsense")}, 16, "runtime error: Compilation error: unknown model nonsense"},
        {{model("add_one"), model("huge")},
         16,
         "runtime error: Fatal error: input 0 of the model is too large to allocate"},
        {{model("wide")}, 16, "runtime error: Fatal error: tensor index 4294967296 of input 0 does not fit in 32 bits"},
    };
    for (const Case& c : cases) {
      RunnerConfig config;
      config.runtime = shared;
      config.settings.input_queue_size = c.queue_size;
      auto registering = register_models(config, c.sources);
      auto registered = co_await std::move(registering);
      EXPECT_EQ(registered ? "<registered>" : text(registered.error()), c.error);
    }
    EXPECT_TRUE(co_await shared.close());
    RunnerConfig late;
    late.runtime = shared;
    auto registering = register_models(late, sources(model("add_one")));
    auto registered = co_await std::move(registering);
    EXPECT_EQ(registered ? "<registered>" : text(registered.error()), "runtime has been already terminated");
  }());
}

TEST_F(RuntimeTest, ShutdownWaitsAtMostThreeSeconds) {
  EventCapture capture;
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    Runner runner = Runner::make(co_await session(rt, "gate"), 0);
    auto call = base::async::spawn(runner.run(inputs({1, 2, 3, 4})).task());
    co_await base::async::spawn_blocking([&] { loader_->gate().await_waiting(1); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await rt.close());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    // The request in the model finishes; then the driver stops.
    loader_->gate().open();
    auto outputs = co_await call.join();
    RT_CO_ASSERT(outputs && *outputs);
    EXPECT_EQ(values((**outputs)[0]), (std::vector<uint8_t>{2, 3, 4, 5}));
    const auto shutdown = rt.shutdown_signal();
    EXPECT_TRUE(co_await wait_notified(kCloseTimeout, *shutdown));
    // Closing a runtime whose driver has stopped: nothing to send, the wait alone decides.
    EXPECT_TRUE(co_await rt.close());
  }());
  EXPECT_EQ(capture.lines_with("fail to wait for shutdown"),
            std::vector<std::string>{"WARN velmora_rt_core::driver: fail to wait for shutdown"});
}

TEST(Devices, TableOfTheConfiguredDevices) {
  RuntimeConfig config;
  EXPECT_TRUE(discover_event_driven_devices(config)->empty());
  config.devices = {{rt_common::DeviceId{0, rt_common::core_selection::Fusion{0, 1}}}};
  const DeviceTable table = *discover_event_driven_devices(config);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->first, "npu:0:0-1");
}

}  // namespace
}  // namespace rt_core::test
