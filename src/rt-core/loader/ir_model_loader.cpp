#include "rt-core/loader/ir_model_loader.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/arith.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/debug.h"
#include "compiler/compile_config.h"
#include "npu-ir-common/buffer/buffer_memory.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir/graph/edf_graph.h"
#include "npu-ir/loader/envelope.h"
#include "npu-ir/loader/velmora_ir.h"
#include "rt-core/loader/compile_models.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/buffer/foreign_buffer.h"
#include "sprinter/buffer/tensor_pool.h"
#include "sprinter/device/env_devices.h"
#include "sprinter/edf/from_edf_graph.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/sprinter_run.h"

namespace rt_core {

namespace {

using rt_common::ModelIoMetadata;
using rt_common::TensorDesc;
namespace re = rt_common::runtime_error;

RuntimeCoreError compile_error(std::string text) {
  return rt_common::into_runtime_core_error(re::CompilerError{std::move(text)});
}

base::Unexpected<RuntimeError> run_error(std::string text) {
  return base::unexpected(RuntimeError(re::FatalError{base::Report(std::move(text))}));
}

// One input of the sprint: the element type of its buffer and the bytes it takes.
struct SprintInputSlot {
  sprinter::BufferElementType ty;
  uint64_t bytes = 0;
};

// The owner of a sprint input's memory: the request's buffer, let go when the storage over it
// ends.
class HeldInput final : public sprinter::Proxy {
 public:
  explicit HeldInput(RtBuffer input) : input_(std::move(input)) {}

  void release(sprinter::Cache cache) override {
    cache.forget();
    input_ = RtBuffer();
  }
  // "request input 0x7f0000001000+0xc"
  std::string describe() const override {
    return fmt::format("request input {}+{:#x}", static_cast<const void*>(input_.data()), input_.size());
  }

 private:
  RtBuffer input_;
};

class SprintModel final : public AwaitingModel {
 public:
  SprintModel(ModelIoMetadata io, std::vector<SprintInputSlot> inputs, std::shared_ptr<sprinter::DataflowSprint> sprint,
              bool on_host)
      : io_(std::move(io)), inputs_(std::move(inputs)), sprint_(std::move(sprint)), on_host_(on_host) {}

  const ModelIoMetadata& io() const override { return io_; }

  base::async::Task<base::Result<Outputs, RuntimeError>> run_async(std::vector<RtBuffer> inputs) const override {
    std::vector<sprinter::Buffer> buffers = VL_CO_TRY(sprint_inputs(inputs));
    auto running = sprinter::Sprinter::run(*sprint_, std::move(buffers)).task();
    // The inputs' list, its buffers moved into the sprint's, takes the outputs.
    co_return answer(co_await std::move(running), std::move(inputs));
  }

  bool runs_now() const override { return sprint_->runs_now(); }

  // The sprint runs on the calling thread; one that is left to its task (all its permits
  // taken) is awaited here.
  base::Result<Outputs, RuntimeError> run(std::vector<RtBuffer> inputs) const override {
    base::Result<std::vector<sprinter::Buffer>, RuntimeError> buffers = sprint_inputs(inputs);
    if (!buffers) return base::unexpected(std::move(buffers).error());
    // The inputs' list, its buffers moved into the sprint's, takes the outputs.
    return answer(base::async::block_on(
                      base::async::shared_runtime(),
                      sprinter::Sprinter::run(*sprint_, std::move(*buffers), base::async::RunsOn::CallingThread)),
                  std::move(inputs));
  }

 private:
  // The request's input as a read-only host buffer over the same bytes, never copied: the
  // storage's owner holds the input until the sprint lets it go. An empty input is an empty IR
  // buffer's window; the element size when the bytes are no whole number of elements.
  static base::Result<sprinter::Buffer, uint64_t> held_input(RtBuffer input, sprinter::BufferElementType ty) {
    if (input.empty()) return sprinter::Buffer::from_ir_buffer({}, ty);
    const uint64_t size = sprinter::element_size(ty);
    if (input.size() % size != 0) return base::unexpected(size);
    const auto address = reinterpret_cast<uint64_t>(input.data());
    const uint64_t len = input.size() / size;
    return sprinter::foreign_host_buffer(address, len, ty, false, std::make_shared<HeldInput>(std::move(input)));
  }

  // An input on its way to an NPU lies 4096-byte aligned, as transfers to the card want: one
  // that does not (memory its caller lent) is copied once. A host model reads any input in place.
  RtBuffer placed_input(RtBuffer input) const {
    if (on_host_ || reinterpret_cast<uintptr_t>(input.data()) % RtBuffer::kAlignment == 0) return input;
    return RtBuffer::copy_aligned(input.bytes());
  }

  base::Result<std::vector<sprinter::Buffer>, RuntimeError> sprint_inputs(std::vector<RtBuffer>& inputs) const {
    if (inputs.size() != inputs_.size()) {
      return run_error(fmt::format("the model takes {} inputs, {} were given", inputs_.size(), inputs.size()));
    }
    std::vector<sprinter::Buffer> buffers;
    buffers.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].size() != inputs_[i].bytes) {
        return run_error(
            fmt::format("input {} holds {} bytes, the model takes {}", i, inputs[i].size(), inputs_[i].bytes));
      }
      auto buffer = held_input(placed_input(std::move(inputs[i])), inputs_[i].ty);
      if (!buffer) {
        return run_error(fmt::format("input {}: its {} bytes are no whole number of {}-byte elements", i,
                                     inputs_[i].bytes, buffer.error()));
      }
      buffers.push_back(std::move(*buffer));
    }
    return buffers;
  }

  // The sprint's outputs as the request's, or its failure; `list`: a list whose memory the
  // outputs may take, its buffers let go.
  static base::Result<Outputs, RuntimeError> answer(sprinter::SprintOutcome outcome, Outputs list) {
    if (!outcome) return run_error(fmt::format("{}", outcome.error()));
    return host_outputs(std::move(*outcome), std::move(list));
  }

  // A buffer the run made for its output alone: writable, in host memory, and held by nothing
  // else (not a constant or an input passed through, not shared by two outputs).
  static bool run_owns(const sprinter::Buffer& buffer) {
    const std::shared_ptr<sprinter::Storage>& storage = buffer.storage();
    return storage->writable() && storage.use_count() == 1 && storage->lock().aliases.load() == 1 &&
           storage->device_ref().host() != nullptr;
  }

  // Each output's memory handed over where the run owns it, never copied: the request's buffer
  // holds the storage. Any other output is copied.
  static base::Result<Outputs, RuntimeError> host_outputs(std::vector<sprinter::Buffer> buffers, Outputs list) {
    Outputs outputs = std::move(list);
    outputs.clear();
    outputs.reserve(buffers.size());
    for (sprinter::Buffer& buffer : buffers) {
      auto view = buffer.try_read_host();
      if (!view) return run_error(fmt::format("output {}: {}", outputs.size(), view.error()));
      const std::span<const std::byte> bytes = view->bytes();
      auto* const data = reinterpret_cast<uint8_t*>(const_cast<std::byte*>(bytes.data()));
      if (!bytes.empty() && run_owns(buffer)) {
        outputs.push_back(RtBuffer::holding({data, bytes.size()}, buffer.storage()));
      } else {
        outputs.push_back(RtBuffer::copy_aligned({data, bytes.size()}));
      }
    }
    return outputs;
  }

 private:
  ModelIoMetadata io_;
  std::vector<SprintInputSlot> inputs_;
  std::shared_ptr<sprinter::DataflowSprint> sprint_;
  bool on_host_;
};

// The element strides of a strided layout that is not row-major (rows padded, axes in another
// order, say), so that the host buffer is read and written as the model lays it out, whether
// or not the layout leaves gaps; none for row-major order or another kind of shape.
std::vector<int64_t> layout_strides(const npu_ir_common::Shape& shape) {
  const base::Result<const npu_ir_common::StridedShape*, base::Report> strided = shape.as_strided_shape();
  if (!strided) return {};
  std::vector<int64_t> strides;
  uint64_t row_major = 1;
  bool differs = false;
  for (size_t axis = (*strided)->axes.size(); axis-- > 0;) {
    const npu_ir_common::StridedAxis& at = (*strided)->axes[axis];
    if (at.size > 1 && (at.stride < 0 || static_cast<uint64_t>(at.stride) != row_major)) differs = true;
    strides.insert(strides.begin(), at.stride);
    row_major = base::wrapping_mul(row_major, at.size);
  }
  return differs ? strides : std::vector<int64_t>{};
}

// A strided layout whose first element does not lie where a host buffer description puts it
// (the buffer's first element, past the reach of the axes that run backwards): the description
// has no offset, so the array would go in, and come out, that many elements off. Nothing for a
// layout a description holds.
std::optional<std::string> unplaced_layout(const npu_ir_common::TensorLike& tensor, uint64_t index) {
  const base::Result<const npu_ir_common::StridedShape*, base::Report> strided = tensor.shape.as_strided_shape();
  if (!strided) return std::nullopt;
  int64_t origin = 0;
  for (const npu_ir_common::StridedAxis& axis : (*strided)->axes) {
    if (axis.size < 2 || axis.stride >= 0) continue;
    const std::optional<uint64_t> reach = base::checked_mul(axis.size - 1, 0 - static_cast<uint64_t>(axis.stride));
    if (!reach || *reach > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - origin)) return std::nullopt;
    origin += static_cast<int64_t>(*reach);
  }
  if ((*strided)->offset == origin) return std::nullopt;
  return fmt::format("placeholder tensor {} lies at element {} of its buffer, where a model's input or output must lie at "
                     "element {}",
                     index, (*strided)->offset, origin);
}

base::Result<TensorDesc, std::string> describe(const npu_ir_common::TensorLike& tensor) {
  TensorDesc desc{tensor.name.empty() ? std::nullopt : std::optional<std::string>(tensor.name), tensor.shape.to_sizes(),
                  tensor.element_type};
  const base::Result<uint64_t, base::Report> bytes = tensor.size_in_bytes();
  if (!bytes) return base::unexpected(bytes.error().message());
  if (desc.byte_size() != *bytes) desc.size = *bytes;
  desc.strides = layout_strides(tensor.shape);
  return desc;
}

// The registered bytes as a read-only IR buffer, never copied: the model's buffers are windows
// on them, which keep them alive.
npu_ir_common::IrBuffer registered_bytes(const std::shared_ptr<const std::vector<uint8_t>>& bytes) {
  if (bytes->empty()) return {};
  auto* data = reinterpret_cast<std::byte*>(const_cast<uint8_t*>(bytes->data()));
  return npu_ir_common::IrBuffer::lent([held = bytes](std::byte*, uint64_t) noexcept {}, data, bytes->size(), true);
}

// The EDF graph of the registered bytes: read as it is, or compiled first. Bytes that begin
// as a serialised IR are read as one, and when they do not read, the reader's error is the
// registration's (a damaged file is no matter for the compiler); ONNX models, IR of the
// levels before EDF and bytes of any other format are compiled.
base::Result<npu_ir::EdfGraph, RuntimeCoreError> edf_graph_of(const ModelRecord& record,
                                                              const SessionSettings& settings,
                                                              compiler::BridgeSettings bridge) {
  if (record.format != ModelFormat::Onnx && npu_ir::begins_as_envelope(*record.bytes)) {
    base::Result<npu_ir::VelmoraIr, base::Report> ir = npu_ir::VelmoraIr::load(registered_bytes(record.bytes));
    if (!ir) {
      return base::unexpected(rt_common::into_runtime_core_error(re::FatalError{std::move(ir).error()}));
    }
    if (auto* edf = std::get_if<npu_ir::ir_level::Edf>(&*ir)) return std::move(edf->graph);
  }
  compiler::CompileConfig config = compiler::default_compile_config();
  if (settings.compiler_options) config.options = *settings.compiler_options;
  if (settings.compiler_config) config.compiler_config = *settings.compiler_config;
  bridge.abandoned = settings.abandoned;
  base::Result<CompiledArtifact, compiler::CompilerBridgeError> artifact =
      compile_models(config, std::span(&record.bytes, 1), bridge);
  if (!artifact) return base::unexpected(compile_error(fmt::format("{}", artifact.error())));
  if (auto* edf = std::get_if<npu_ir::ir_level::Edf>(&artifact->ir)) return std::move(edf->graph);
  constexpr std::string_view kNames[] = {"dfg", "lir", "edf"};
  return base::unexpected(
      compile_error(fmt::format("the compiler gave a {} model; only EDF models run", kNames[artifact->ir.index()])));
}

// The sprinter's device of a runtime device: a whole chip, one core or a fused range.
sprinter::NpuDevice npu_device_of(const rt_common::DeviceId& device) {
  namespace selection = rt_common::core_selection;
  if (const auto* single = std::get_if<selection::Single>(&device.cores)) {
    return sprinter::NpuDevice::single(device.npu, single->core);
  }
  if (const auto* fusion = std::get_if<selection::Fusion>(&device.cores)) {
    return sprinter::NpuDevice{device.npu, fusion->first, fusion->last};
  }
  return sprinter::NpuDevice::whole_chip(device.npu);
}

// The NPU devices a model may be built for: the runtime's, or the environment's when the
// runtime names none.
base::Result<std::vector<sprinter::NpuDevice>, sprinter::NpuError> candidate_devices(
    const std::optional<std::vector<rt_common::DeviceId>>& runtime_devices) {
  if (!runtime_devices || runtime_devices->empty()) return sprinter::devices_from_env();
  std::vector<sprinter::NpuDevice> devices;
  for (const rt_common::DeviceId& device : *runtime_devices) devices.push_back(npu_device_of(device));
  return devices;
}

// The host for a graph of host nodes; the core of the first candidate device otherwise.
base::Result<sprinter::DeviceRef, RuntimeCoreError> device_for(
    const npu_ir::EdfGraph& graph, const std::optional<std::vector<rt_common::DeviceId>>& runtime_devices) {
  const auto not_found = [](std::string cause) {
    return base::unexpected(rt_common::into_runtime_core_error(re::FailToFindDevice{std::move(cause)}));
  };
  const bool has_npu_nodes = std::any_of(graph.nodes.begin(), graph.nodes.end(), [](const npu_ir::EdfNode& node) {
    return std::holds_alternative<npu_ir::edf_node::Npu>(node);
  });
  if (!has_npu_nodes) return sprinter::DeviceRef(sprinter::HostRef{});
  base::Result<std::vector<sprinter::NpuDevice>, sprinter::NpuError> devices = candidate_devices(runtime_devices);
  if (!devices) return not_found(fmt::format("{}", devices.error()));
  if (devices->empty()) return not_found("no NPU device is named");
  base::Result<sprinter::DeviceRef, sprinter::NpuError> core =
      sprinter::DeviceRef::resolve(sprinter::Device(devices->front()));
  if (!core) return not_found(fmt::format("{}", core.error()));
  return std::move(*core);
}

}  // namespace

base::Result<rt_common::ModelIoMetadata, std::string> io_metadata_of(const npu_ir::EdfGraph& graph) {
  ModelIoMetadata io;
  const auto add = [&](const std::vector<npu_ir_common::TensorIndex>& indices, std::vector<uint64_t>& list,
                       rt_common::NameMap& names) -> base::Result<void, std::string> {
    for (const npu_ir_common::TensorIndex index : indices) {
      base::Result<const npu_ir_common::TensorLike*, base::Report> tensor = graph.placeholders.get(index);
      if (!tensor) return base::unexpected(tensor.error().message());
      TensorDesc desc = VL_TRY(describe(**tensor));
      if (desc.name) names.emplace(*desc.name, std::pair<uint64_t, uint64_t>{list.size(), index.value});
      list.push_back(index.value);
      io.tensors.emplace(index.value, std::move(desc));
    }
    return {};
  };
  VL_TRY(add(graph.inputs, io.inputs, io.input_names));
  VL_TRY(add(graph.outputs, io.outputs, io.output_names));
  return io;
}

base::Result<std::shared_ptr<const Model>, RuntimeCoreError> IrModelLoader::load(
    const ModelRecord& record, const SessionSettings& settings) const {
  npu_ir::EdfGraph graph = VL_TRY(edf_graph_of(record, settings, bridge_));
  base::Result<ModelIoMetadata, std::string> io = io_metadata_of(graph);
  if (!io) return base::unexpected(compile_error(std::move(io).error()));
  std::vector<SprintInputSlot> slots;
  for (const uint64_t index : io->inputs) {
    const TensorDesc& desc = io->tensors.at(index);
    const std::optional<sprinter::BufferElementType> ty = sprinter::buffer_element_type(desc.element_type.kind());
    const std::optional<uint64_t> bytes = desc.byte_size();
    if (!ty || !bytes) {
      return base::unexpected(compile_error(fmt::format("input {} has no host buffer form", slots.size())));
    }
    slots.push_back({*ty, *bytes});
  }
  // Checked once the build has judged the layouts' reach, whose errors come first.
  std::optional<std::string> unplaced;
  for (const std::vector<npu_ir_common::TensorIndex>* indices : {&graph.inputs, &graph.outputs}) {
    for (const npu_ir_common::TensorIndex index : *indices) {
      if (!unplaced) unplaced = unplaced_layout(*graph.placeholders.get(index).value(), index.value);
    }
  }
  sprinter::DeviceRef device = VL_TRY(device_for(graph, settings.devices));
  const bool on_host = device.host() != nullptr;
  const auto multiplicity = static_cast<uint8_t>(std::clamp<uint32_t>(settings.worker_num, 1, 255));
  // Loading runs on a blocking-pool thread, which may wait for the build's program loads.
  base::Result<sprinter::SprintBuilder, sprinter::EdfBuildError> builder = base::async::block_on(
      base::async::shared_runtime(),
      sprinter::from_edf_graph(std::move(graph), std::nullopt, std::nullopt, std::move(device), multiplicity));
  if (!builder) return base::unexpected(compile_error(fmt::format("{}", builder.error())));
  if (unplaced) return base::unexpected(compile_error(std::move(*unplaced)));
  base::Result<std::shared_ptr<sprinter::DataflowSprint>, sprinter::SprintBuildError> sprint =
      sprinter::DataflowSprint::build_sequential(std::move(*builder));
  if (!sprint) return base::unexpected(compile_error(fmt::format("{}", sprint.error())));
  return std::make_shared<const SprintModel>(std::move(*io), std::move(slots), std::move(*sprint), on_host);
}

}  // namespace rt_core
