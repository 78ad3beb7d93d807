// What the driver runs for a session: a model prepared from the registered bytes, which runs
// one request at a time (input buffers in, output buffers or an error out), and the loader
// that prepares it. The loader is where reading the IR, compiling through the compiler and
// building the model's sprint belong; the driver itself knows nothing of them.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/detail/asio_fwd.h"
#include "base/reflect.h"
#include "base/result.h"
#include "compiler/bridge_proto.h"
#include "rt-common/device_id.h"
#include "rt-common/errors.h"
#include "rt-common/model_io_metadata.h"
#include "rt-common/rt_buffer.h"

namespace rt_core {

using rt_common::RtBuffer;
using rt_common::RuntimeCoreError;
using rt_common::RuntimeError;

using Outputs = std::vector<RtBuffer>;

class Model {
 public:
  virtual ~Model() = default;
  virtual const rt_common::ModelIoMetadata& io() const = 0;
  // One request: the inputs in the model's input order, sized as its descriptors say; the
  // outputs in its output order. Called on threads that may block (the driver's blocking-pool
  // threads, a blocking caller's own), by several at once when the session has more than one
  // worker.
  virtual base::Result<Outputs, RuntimeError> run(std::vector<RtBuffer> inputs) const = 0;
};

// A model whose requests await (device completions, the sprint's own tasks) instead of
// blocking their thread: a runner runs them on its caller's task, without a hop through the
// driver. A model computed on the host also serves a request with run on the calling thread
// without any task (runs_now); a caller that must not wait for a task runtime asks that first.
class AwaitingModel : public Model {
 public:
  virtual base::async::Task<base::Result<Outputs, RuntimeError>> run_async(std::vector<RtBuffer> inputs) const = 0;
  // Whether run computes on the calling thread, without waiting for a task runtime.
  virtual bool runs_now() const { return false; }
  // By default the request waits for `run_async` on the shared task runtime.
  base::Result<Outputs, RuntimeError> run(std::vector<RtBuffer> inputs) const override;
};

// The format of a model as its file name tells it: ".onnx", ".dfg", ".lir"; anything else is
// for the loader to find out.
enum class ModelFormat : uint8_t { Onnx, Dfg, Lir };
VL_ENUM(ModelFormat, Onnx, Dfg, Lir)

struct ModelRecord {
  std::optional<std::filesystem::path> path;
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  std::optional<ModelFormat> format;
};

// The model's bytes, with the format its path's extension gives. Never fails.
ModelRecord load_model_record(std::shared_ptr<const std::vector<uint8_t>> bytes,
                              std::optional<std::filesystem::path> path);

// The settings of a registration that reach the loader.
struct SessionSettings {
  std::optional<uint32_t> batch_size;
  std::optional<compiler::CompileOptions> compiler_options;
  std::optional<std::string> dot_graph_path;
  std::optional<std::string> compile_log_path;
  std::optional<YAML::Node> compiler_config;
  uint32_t input_queue_size = 16;
  uint32_t output_queue_size = 16;
  uint32_t worker_num = 1;
  // Whether the registration's caller has stopped waiting for it; a load asks it while it
  // waits for the compiler and stops then. Never, when empty.
  std::function<bool()> abandoned;
  // The devices of the runtime the model is registered with; none (or an empty list): the
  // devices the environment names.
  std::optional<std::vector<rt_common::DeviceId>> devices;
};

class ModelLoader {
 public:
  virtual ~ModelLoader() = default;
  // Prepares one registered model; called on a blocking-pool thread.
  virtual base::Result<std::shared_ptr<const Model>, RuntimeCoreError> load(const ModelRecord& record,
                                                                            const SessionSettings& settings) const = 0;
};

// The loader of runtimes created without one: the IR loader (rt-core/loader) unless another
// was installed; installing null brings the IR loader back.
std::shared_ptr<const ModelLoader> default_model_loader();
void set_default_model_loader(std::shared_ptr<const ModelLoader> loader);

}  // namespace rt_core
