/*
 * Starts a runtime and registers models on it as sessions. Creating a runtime checks its
 * configuration, finds the devices and spawns a driver task; afterwards the handle and the driver
 * share a request channel and a shutdown notification, and talk through nothing else here.
 * Registering obtains a runtime, reads the model sources into records, sends them to the driver
 * with the receiving end of the session's input channel, and waits for a one-shot answer. The
 * resulting Session carries the channel ends and handles that the caller needs. The default loader
 * and the runtime counter are process-wide.
 */
#include "rt-core/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>

#include "base/async/task.h"
#include "base/event.h"
#include "base/text_file.h"
#include "base/utf8.h"
#include "rt-common/envs.h"
#include "rt-common/versions.h"
#include "rt-core/devices.h"
#include "rt-core/internal/driver.h"
#include "rt-core/loader/ir_model_loader.h"

namespace rt_core {

using base::async::Notify;
using base::async::Sender;

// --- models ------------------------------------------------------------------------------------

namespace {

// Guards g_loader, so that threads asking at the same time build the fallback loader once.
std::mutex g_loader_mutex;
std::shared_ptr<const ModelLoader> g_loader;

}  // namespace

// Hands out shared ownership, so a caller's loader stays alive after another one takes its place.
std::shared_ptr<const ModelLoader> default_model_loader() {
  std::lock_guard lock(g_loader_mutex);
  if (!g_loader) g_loader = std::make_shared<IrModelLoader>();
  return g_loader;
}

// A null loader clears the slot, and the next default_model_loader call then builds a new
// IrModelLoader.
void set_default_model_loader(std::shared_ptr<const ModelLoader> loader) {
  std::lock_guard lock(g_loader_mutex);
  g_loader = std::move(loader);
}

// Holds the calling thread until run_async has finished on the shared runtime.
base::Result<Outputs, RuntimeError> AwaitingModel::run(std::vector<RtBuffer> inputs) const {
  // Requests of the driver run on blocking-pool threads, which may wait for a task runtime.
  return base::async::block_on(base::async::shared_runtime(), run_async(std::move(inputs)));
}

// The format comes from the extension alone, compared case by case: "net.onnx" gives Onnx, while
// "net.ONNX" or bytes without a path leave it unset. The contents are not looked at.
ModelRecord load_model_record(std::shared_ptr<const std::vector<uint8_t>> bytes,
                              std::optional<std::filesystem::path> path) {
  std::optional<ModelFormat> format;
  if (path) {
    const std::string extension = path->extension().string();
    if (extension == ".onnx") format = ModelFormat::Onnx;
    if (extension == ".dfg") format = ModelFormat::Dfg;
    if (extension == ".lir") format = ModelFormat::Lir;
  }
  return ModelRecord{std::move(path), std::move(bytes), format};
}

// --- session identifiers -----------------------------------------------------------------------

SessionId SessionId::make() {
  // One generator per thread needs no lock; it is seeded once, on the thread's first call.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  SessionId id;
  // Replaces bits 12 to 15 and keeps the rest random: low bits 0xabcd become 0x4bcd.
  id.high_ = (generator() & ~uint64_t{0xf000}) | 0x4000;                     // version 4
  // Replaces the top two bits with binary 10, so a leading hex digit f becomes b.
  id.low_ = (generator() & ~(uint64_t{0xc} << 60)) | (uint64_t{0x8} << 60);  // RFC 4122 variant
  return id;
}

// Most significant byte first, whatever the machine's byte order: i = 0 shifts by 56, i = 7 by 0.
std::array<uint8_t, 16> SessionId::bytes() const {
  std::array<uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(high_ >> (56 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(low_ >> (56 - 8 * i));
  }
  return out;
}

// Shows the upper 32 bits of the identifier, padded with zeros to eight digits. Different sessions
// can share this text, so it suits logs but not lookups.
std::string SessionId::text() const { return fmt::format("Sess-{:08x}", high_ >> 32); }

// --- waits -------------------------------------------------------------------------------------

Task<bool> wait_notified(std::chrono::nanoseconds timeout, const Notify& notify) {
  // Generation 0: a notification raised before the wait counts.
  co_return co_await notify.wait_for(timeout, 0);
}

// A timeout is reported as false and logged; it neither fails nor stops what is being waited for.
Task<bool> wait_for_shutdown(std::chrono::nanoseconds timeout, const Notify& notify) {
  const bool in_time = co_await wait_notified(timeout, notify);
  if (!in_time) {
    VL_WARN("velmora_rt_core::driver", "fail to wait for shutdown");
  }
  co_return in_time;
}

// Success means the command is in the channel, not that it was carried out. On failure the unsent
// command is the error.
Task<base::Result<void, uint8_t>> send_command(const Sender<uint8_t>& commands, uint8_t command) {
  auto sent = co_await commands.send(command);
  if (!sent) co_return base::unexpected(sent.error().value);
  co_return base::Result<void, uint8_t>();
}

// --- the runtime -------------------------------------------------------------------------------

namespace {

// Numbers only the runtimes created without a name, from "Runtime-0" on.
std::atomic<uint64_t> g_runtime_counter{0};

void log_versions() {
  VL_INFO("velmora_rt_core::driver::event_driven::coord", "VelmoraRT ({}) bootstrapping ...",
          rt_common::runtime_version_info());
  VL_INFO("velmora_rt_core::driver::event_driven::coord", "npu-ir ({})", rt_common::ir_version_info());
  VL_INFO("velmora_rt_core::driver::event_driven::coord", "velmora-compiler ({})",
          rt_common::compiler_library_version_info());
  VL_INFO("telemetry", "Version")
      .field("cat", "keyvalue")
      .field("velmora_compiler", fmt::format("{}", rt_common::compiler_library_version_info()));
}

}  // namespace

// Everything that can be refused comes before the spawn, so a bad configuration or a failed device
// discovery leaves no driver task behind.
base::Result<Runtime, RuntimeCoreError> Runtime::create(RuntimeConfig config,
                                                        std::shared_ptr<const ModelLoader> loader) {
  if (config.name.empty()) config.name = fmt::format("Runtime-{}", g_runtime_counter.fetch_add(1));
  if (auto valid = rt_common::validate(config); !valid) return base::unexpected(std::move(valid.error()));
  rt_common::warn_deprecated_envs();
  auto shared = std::make_shared<const RuntimeConfig>(std::move(config));
  // Must follow the validation and the move into `shared`, which now holds the channel size.
  auto [requests, inbox] = base::async::channel<DriverRequest>(shared->request_channel_size);
  auto devices = discover_event_driven_devices(*shared);
  if (!devices) return base::unexpected(rt_common::into_runtime_core_error(std::move(devices.error())));
  log_versions();
  (void)npu_nalborn_version();
  auto shutdown = std::make_shared<const Notify>();
  // The default loader is looked up once, here; setting another default later does not change a
  // runtime that already exists.
  internal::DriverContext context{shared, loader ? std::move(loader) : default_model_loader(), std::move(*devices),
                                  shutdown};
  // Without a dedicated thread the driver runs on the caller's task runtime, so create must then
  // be called where one is running.
  base::async::Runtime& tasks =
      shared->use_dedicated_thread ? base::async::shared_runtime() : base::async::Runtime::current();
  base::async::spawn(tasks, internal::drive(std::move(inbox), std::move(context)));
  return Runtime(std::move(shared), std::move(requests), std::move(shutdown));
}

Task<bool> Runtime::close() const {
  // Copies in this frame keep the channel and the notification alive across the awaits, even if
  // the Runtime object goes meanwhile.
  const Sender<DriverRequest> sender = requests_;
  const std::shared_ptr<const Notify> shutdown = shutdown_;
  // A driver that is gone cannot be asked; the wait alone decides. (Operations are named
  // before their await throughout: see "Note: awaited temporaries" in base/async/task.h.)
  auto sending = sender.send(DriverRequest(driver_request::Shutdown{}));
  (void)co_await std::move(sending);
  // A shutdown notified before this point counts, so closing again after the driver has stopped
  // does not wait out the timeout.
  co_return co_await wait_for_shutdown(kCloseTimeout, *shutdown);
}

Task<base::Result<std::pair<SessionHandles, Sender<SessionRequest>>, RuntimeCoreError>> Runtime::register_session(
    SessionDescription description) const {
  // The load of a registration whose caller stops waiting (this frame ends before the answer)
  // stops at its next question.
  struct Abandon {
    // Shared with the settings' closure, which may outlive this frame. The destructor raises the
    // flag on an ordinary return too, so it tells of an abandoned call only while the answer is
    // outstanding.
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    ~Abandon() { gone->store(true); }
  } const abandon;
  description.settings.abandoned = [gone = abandon.gone] { return gone->load(); };
  auto [reply, answer] = base::async::oneshot<RegisterReply>();
  // The queue size is read before `description` is moved into the request below. The receiver goes
  // to the driver; the sender stays here and reaches the caller only on success.
  auto [input, input_receiver] = base::async::channel<SessionRequest>(description.settings.input_queue_size);
  const Sender<DriverRequest> sender = requests_;
  auto sending = sender.send(
      DriverRequest(driver_request::Register{std::move(description), std::move(input_receiver), std::move(reply)}));
  auto sent = co_await std::move(sending);
  if (!sent) co_return base::unexpected(RuntimeCoreError(rt_common::core_error::RuntimeTerminated{}));
  auto answered = co_await answer.recv();
  // The request was queued, but the driver dropped the reply sender without answering.
  if (!answered) co_return base::unexpected(RuntimeCoreError(rt_common::core_error::RuntimeTerminated{}));
  SessionHandles handles = VL_CO_TRY(std::move(answered->result));
  co_return std::pair<SessionHandles, Sender<SessionRequest>>(std::move(handles), std::move(input));
}

// --- registration ------------------------------------------------------------------------------

RunnerConfig RunnerConfig::with_option(YAML::Node compiler_config) && {
  settings.compiler_config = std::move(compiler_config);
  return std::move(*this);
}

RunnerConfig RunnerConfig::with_compiler_options(compiler::CompileOptions options) && {
  settings.compiler_options = std::move(options);
  return std::move(*this);
}

// An error from the path lookup is passed on; a lookup that yields no path leaves the settings as
// they were.
base::Result<RunnerConfig, std::string> RunnerConfig::with_dot_graph(std::optional<std::string> name) && {
  auto path = rt_common::dot_graph_path(name);
  if (!path) return base::unexpected(std::move(path.error()));
  if (*path) settings.dot_graph_path = std::move(**path);
  return std::move(*this);
}

namespace {

// Stores a runtime it creates back into `config`, so that registering again with the same config
// reuses it.
base::Result<Runtime, RuntimeCoreError> obtain_runtime(RunnerConfig& config) {
  if (const Runtime* runtime = std::get_if<Runtime>(&config.runtime)) return *runtime;
  RuntimeConfig runtime_config;
  // Copied, not moved: if the creation fails, `config` still holds its settings for another
  // attempt.
  if (RuntimeConfig* given = std::get_if<RuntimeConfig>(&config.runtime)) runtime_config = *given;
  auto created = Runtime::create(std::move(runtime_config));
  if (created) config.runtime = *created;
  return created;
}

// For error messages only; the file itself is opened by its unchanged path.
std::string display_name(const std::filesystem::path& path) {
  const std::string text = path.string();
  return base::is_valid_utf8(text) ? text : "N/A";
}

// Closes a file descriptor when it goes.
struct FileDescriptor {
  int fd;
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  // A copy would close the same descriptor twice, perhaps after the number had been given to
  // another file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { ::close(fd); }
};

// The whole file, read on the calling (blocking-pool) thread into one allocation of the size
// the file has, a few large reads; a file that grows meanwhile is read to its end. A path that
// cannot be read fails with the system's error, a directory with "Is a directory".
base::Result<std::vector<uint8_t>, base::IoError> read_file(const std::filesystem::path& path) {
  // The system calls below stop at the first NUL and would otherwise act on a shorter, different
  // path.
  VL_TRY(base::check_no_nul(path.native()));
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return base::unexpected(base::IoError::last_os_error());
  // Opening or reading a FIFO, a socket or a character device (a terminal, /dev/zero) may wait
  // for a writer or never end, which would hold a blocking-pool thread and the registration.
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || S_ISCHR(status.st_mode)) {
    return base::unexpected(base::IoError(base::IoErrorKind::InvalidInput, "not a regular file"));
  }
  // Without waiting, so that a FIFO put in the path's place after the check cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::unexpected(base::IoError::last_os_error());
  // Owns the descriptor from here, so that each return below closes it.
  const FileDescriptor file(fd);
  // Asks the opened file for its size, since the path may name another file by now.
  if (::fstat(fd, &status) != 0) return base::unexpected(base::IoError::last_os_error());
  // One byte more than the size, so that the end shows without another allocation.
  std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size) + 1);
  size_t filled = 0;
  for (;;) {
    // A full buffer must grow before the next read, because a read of zero bytes returns 0 and
    // would pass for the end. A 10-byte file gets 11 bytes: one read can fill 10, and the next
    // finds the end. If it has grown to 11 or more, the buffer doubles to 22.
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t read = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    // A signal interrupted the read before any data came; `filled` is unchanged and the same read
    // is repeated.
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return base::unexpected(base::IoError::last_os_error());
    if (read == 0) break;
    filled += static_cast<size_t>(read);
  }
  // Cuts off the spare byte and whatever the doubling added.
  bytes.resize(filled);
  return bytes;
}

}  // namespace

// Blocks on file access; read_source therefore calls it on the blocking pool.
base::Result<ModelRecord, RuntimeCoreError> read_model_file(const std::filesystem::path& path) {
  auto read = read_file(path);
  if (!read)
    return base::unexpected(RuntimeCoreError(rt_common::core_error::IoError{display_name(path), read.error()}));
  return load_model_record(std::make_shared<const std::vector<uint8_t>>(std::move(*read)), path);
}

namespace {

Task<base::Result<ModelRecord, RuntimeCoreError>> read_source(ModelSource source) {
  if (auto* bytes = std::get_if<std::shared_ptr<const std::vector<uint8_t>>>(&source)) {
    co_return load_model_record(std::move(*bytes), std::nullopt);
  }
  // The closure owns a copy of the path, so the blocking job does not depend on this task's frame.
  auto reading =
      base::async::spawn_blocking([path = std::get<std::filesystem::path>(source)]() { return read_model_file(path); });
  co_return co_await std::move(reading);
}

// Reports the first zero it meets, in the order below. Both queue sizes later become channel
// capacities.
base::Result<void, RuntimeCoreError> check_settings(const SessionSettings& settings) {
  const auto refuse = [](std::string_view what) {
    return base::unexpected(
        RuntimeCoreError(rt_common::core_error::InvalidRuntimeConfig{fmt::format("{} must be at least 1", what)}));
  };
  if (settings.input_queue_size == 0) return refuse("input_queue_size");
  if (settings.output_queue_size == 0) return refuse("output_queue_size");
  if (settings.worker_num == 0) return refuse("worker_num");
  return {};
}

}  // namespace

// Keeps a reference to `config` across its awaits, so the caller must keep it alive until the task
// ends. The runtime is obtained first: one created here stays in `config` even when a later step
// fails.
Task<base::Result<Session, RuntimeCoreError>> register_models(RunnerConfig& config, std::vector<ModelSource> sources) {
  Runtime runtime = VL_CO_TRY(obtain_runtime(config));
  VL_CO_TRY(check_settings(config.settings));
  std::vector<ModelRecord> records;
  // One source after another, so the records keep the order of `sources`; the first that cannot be
  // read ends the registration before the driver hears of it.
  for (ModelSource& source : sources) {
    auto reading = read_source(std::move(source));
    auto record = co_await std::move(reading);
    records.push_back(VL_CO_TRY(std::move(record)));
  }
  auto [output, output_receiver] = base::async::channel<OutputEvent>(config.settings.output_queue_size);
  const SessionId id = SessionId::make();
  // Opened after the files are read, so it times the driver's part and not the reading.
  base::log::Span span(base::log::Level::Info, "telemetry_uncategorized", "register");
  // A sender's debug text shows nothing of its channel's state.
  span.field("sess_id", id.text())
      .field("output_tx", base::log::StaticText{"Sender { .. }"})
      .field("name", "Register")
      .field("cat", "Runtime")
      .field("queue_size", config.settings.output_queue_size)
      .field("worker_num", config.settings.worker_num);
  // The loader builds the models for the runtime's devices.
  SessionSettings settings = config.settings;
  // Set on the copy, leaving the caller's settings untouched for its next registration.
  settings.devices = runtime.config().devices;
  // `output` is copied into the description, because the Session returned below needs a sender of
  // its own.
  auto registering = runtime.register_session(SessionDescription{id, std::move(settings), std::move(records), output});
  auto registered = co_await std::move(registering);
  if (!registered) co_return base::unexpected(std::move(registered.error()));
  co_return Session{std::move(runtime),         std::move(registered->second), std::move(output),
                    std::move(output_receiver), std::move(registered->first),  id};
}

}  // namespace rt_core
