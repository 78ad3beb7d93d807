// The fixture of the runtime-core tests: the compiler's stand-in on PATH, the host models as
// the default loader, a task runtime to run the calls on, and a capture of log events.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/event.h"
#include "rt-core/runtime.h"
#include "rt-core/testing/host_models.h"

// ASSERT_TRUE for coroutines: records the failure and ends the coroutine.
#define RT_CO_ASSERT(condition)                \
  if (!(condition)) {                          \
    ADD_FAILURE() << "Failed: " << #condition; \
    co_return;                                 \
  }

namespace rt_core::test {

class EventCapture : public base::log::Subscriber {
 public:
  EventCapture() : level_(base::log::max_level()) {
    base::log::set_max_level(base::log::LevelFilter::Debug);
    previous_ = base::log::set_subscriber(std::shared_ptr<Subscriber>(this, [](Subscriber*) {}));
  }
  ~EventCapture() override {
    base::log::set_subscriber(previous_);
    base::log::set_max_level(level_);
  }
  void on_event(const base::log::Event& event) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {}: {}", base::log::level_name(event.level), event.target, event.message));
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}
  // The captured lines "LEVEL target: message" that contain `part`.
  std::vector<std::string> lines_with(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::shared_ptr<Subscriber> previous_;
  base::log::LevelFilter level_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* path = std::getenv("PATH");
    ::setenv("PATH", fmt::format("{}:{}", VL_COMPILER_BRIDGE_DIR, path ? path : "/usr/bin:/bin").c_str(), 1);
  }
  void SetUp() override { set_default_model_loader(loader_); }
  void TearDown() override {
    loader_->gate().open();
    set_default_model_loader(nullptr);
  }

  template <class T>
  T in_task(Task<T> task) {
    return base::async::block_on(tasks_, std::move(task));
  }

  static std::string text(const auto& error) { return fmt::format("{}", error); }
  static RtBuffer bytes(std::vector<uint8_t> values) { return RtBuffer::from_vec(std::move(values)); }
  static std::vector<uint8_t> values(const RtBuffer& buffer) { return {buffer.data(), buffer.data() + buffer.size()}; }
  static ModelSource model(std::string_view name) { return testing::host_model_bytes(name); }
  // Lists built outside the awaiting expressions: see "Note: awaited temporaries" in base/async/task.h.
  template <class... S>
  static std::vector<ModelSource> sources(S... given) {
    std::vector<ModelSource> list;
    (list.push_back(ModelSource(std::move(given))), ...);
    return list;
  }
  static std::vector<RtBuffer> inputs(std::vector<uint8_t> values) {
    std::vector<RtBuffer> list;
    list.push_back(bytes(std::move(values)));
    return list;
  }

  // A runtime whose driver runs on the test's task runtime; called inside a task. (A plain
  // function: see "Note: awaited temporaries" in base/async/task.h.)
  static Runtime runtime(RuntimeConfig config = {}) {
    auto created = Runtime::create(std::move(config));
    if (!created) throw std::runtime_error(text(created.error()));
    return std::move(*created);
  }
  Task<Session> session(const Runtime& runtime, std::string_view name, uint32_t workers = 1) {
    RunnerConfig config;
    config.runtime = runtime;
    config.settings.worker_num = workers;
    auto registering = register_models(config, sources(model(name)));
    auto registered = co_await std::move(registering);
    if (!registered) throw std::runtime_error(text(registered.error()));
    co_return std::move(*registered);
  }

  std::shared_ptr<testing::HostModelLoader> loader_ = std::make_shared<testing::HostModelLoader>();
  base::async::Runtime tasks_{2};
};

}  // namespace rt_core::test
