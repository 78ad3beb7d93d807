// Runtime: what a user's process holds of one runtime: its validated configuration, the
// request channel to its driver task and the driver's shutdown signal. Registration turns
// model sources into sessions that the driver serves.
//
//   auto runtime = Runtime::create(RuntimeConfig{});          // inside a task runtime
//   RunnerConfig settings;  settings.runtime = *runtime;
//   auto session = co_await register_models(settings, {ModelSource{path}});
//   Runner runner = Runner::make(std::move(*session), 0);
//   auto outputs = co_await runner.run(std::move(inputs));
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/channel.h"
#include "base/async/detail/asio_fwd.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/result.h"
#include "rt-common/runtime_config.h"
#include "rt-core/session.h"

namespace rt_core {

using base::async::Task;

using rt_common::RuntimeConfig;

// Every close path waits this long for the driver's confirmation.
inline constexpr std::chrono::seconds kCloseTimeout{3};

class Runtime {
 public:
  // Names the runtime ("Runtime-<n>" from a process-wide counter when it has no name),
  // validates the configuration, warns about deprecated environment variables, finds the
  // devices, logs the version lines and starts the driver task: on the task runtime of the
  // calling thread, or on the shared one with use_dedicated_thread.
  static base::Result<Runtime, RuntimeCoreError> create(RuntimeConfig config,
                                                        std::shared_ptr<const ModelLoader> loader = nullptr);

  const RuntimeConfig& config() const { return *config_; }
  const std::string& name() const { return config_->name; }
  std::shared_ptr<const base::async::Notify> shutdown_signal() const { return shutdown_; }

  // Asks the driver to stop and waits up to three seconds for it; true when it confirmed.
  // Never fails; a WARN "fail to wait for shutdown" when the time ran out.
  Task<bool> close() const;

  // The driver's side of one registration: the handles of the new session and the sender of
  // its input channel. RuntimeTerminated when the driver is gone.
  Task<base::Result<std::pair<SessionHandles, base::async::Sender<SessionRequest>>, RuntimeCoreError>> register_session(
      SessionDescription description) const;

 private:
  Runtime(std::shared_ptr<const RuntimeConfig> config, base::async::Sender<DriverRequest> requests,
          std::shared_ptr<const base::async::Notify> shutdown)
      : config_(std::move(config)), requests_(std::move(requests)), shutdown_(std::move(shutdown)) {}

  std::shared_ptr<const RuntimeConfig> config_;
  base::async::Sender<DriverRequest> requests_;
  std::shared_ptr<const base::async::Notify> shutdown_;
};

// A model given as a file or as bytes.
using ModelSource = std::variant<std::filesystem::path, std::shared_ptr<const std::vector<uint8_t>>>;

struct RunnerConfig {
  SessionSettings settings;
  // The runtime to register with: a runtime, the configuration of one to create (which then
  // takes its place), or nothing (a runtime of the default configuration).
  std::variant<std::monostate, Runtime, RuntimeConfig> runtime;

  // Replaces the compiler configuration.
  RunnerConfig with_option(YAML::Node compiler_config) &&;
  RunnerConfig with_compiler_options(compiler::CompileOptions options) &&;
  // With ENABLE_DOT_GRAPH set, `name` + ".dot" or a random name in the current directory;
  // "No current directory" when that cannot be found.
  base::Result<RunnerConfig, std::string> with_dot_graph(std::optional<std::string> name) &&;
};

// A registered session, before it becomes a runner or a submitter and receiver.
struct Session {
  Runtime runtime;
  base::async::Sender<SessionRequest> input;
  OutputSender output;
  base::async::Receiver<OutputEvent> output_receiver;
  SessionHandles handles;
  SessionId id;
};

// The model file read whole, with the format its extension gives, as a registration reads
// it: IoError with the path when it cannot be read. Blocks the calling thread.
base::Result<ModelRecord, RuntimeCoreError> read_model_file(const std::filesystem::path& path);

// Registers the models, in order, as one session. Creates the runtime of `config` when it
// holds none (and keeps it there, also when a later step fails). Files are read on the
// blocking pool: "fail to open {path}: {error}". Queue sizes and the worker count must be at
// least 1.
Task<base::Result<Session, RuntimeCoreError>> register_models(RunnerConfig& config, std::vector<ModelSource> sources);

// True when `notify` is raised within `timeout` (also when it was raised before the call).
Task<bool> wait_notified(std::chrono::nanoseconds timeout, const base::async::Notify& notify);
// wait_notified, with a WARN "fail to wait for shutdown" when the time runs out.
Task<bool> wait_for_shutdown(std::chrono::nanoseconds timeout, const base::async::Notify& notify);
// Waits for room and sends; the command back when the driver is gone.
Task<base::Result<void, uint8_t>> send_command(const base::async::Sender<uint8_t>& commands, uint8_t command);

}  // namespace rt_core
