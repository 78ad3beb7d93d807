// A prepared pipeline segment as the forward pass runs it: the tensors that carry their own data
// (loaded parameters, and the KV-cache tensors, shared by every segment of a device group and
// allocated once the block count is known), the bindings of the segment's other inputs and of
// its outputs to the pipeline's named tensors, and the segment behind the `Runnable` interface:
// the NPU program, or the mock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/async/detail/asio_fwd.h"
#include "base/once_cell.h"
#include "generator/dtype.h"
#include "generator/generator_error.h"
#include "generator/tensor/shaped_tensor.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/buffer/tensor_layout.h"
#include "sprinter/program/plans.h"

namespace generator {

using sprinter::ForwardTracingMeta;

// The cell of one KV-cache tensor: empty until the backend allocates it.
using KvCell = base::OnceCell<UntypedShapedTensor>;

// One KV-cache tensor of a device group: axis 0 of `shape` counts blocks and becomes the block
// count when the tensor is allocated.
struct KvCacheSpec {
  std::vector<std::uint64_t> shape;
  std::shared_ptr<KvCell> cell = std::make_shared<KvCell>();
  sprinter::Device device;
  DType dtype = DType::F32;
};

// A segment input that carries its own data: a loaded parameter, or a KV-cache tensor.
struct OwnDataBinding {
  std::optional<UntypedShapedTensor> param;
  std::shared_ptr<const KvCacheSpec> kv_cache;

  // A clone of the parameter's buffer or of the allocated KV-cache tensor's; a Panic for a
  // KV-cache cell still empty.
  sprinter::Buffer buffer() const;
};

// A segment input without data of its own, or an output, tied to the pipeline input or output
// it stands for: `origin_idx` is that name's position in input_names or output_names.
struct TensorBinding {
  std::string tensor_id;
  sprinter::TensorLayout layout;
  std::string origin;
  std::uint64_t origin_idx = 0;
  DType dtype = DType::F32;
};

struct SegmentTensors {
  // In ascending tensor-id order: after the inputs of `inputs`.
  std::vector<OwnDataBinding> params;
  std::vector<TensorBinding> inputs;
  std::vector<TensorBinding> outputs;
};

using TempBytes = std::vector<std::pair<sprinter::Device, std::uint64_t>>;

class Runnable {
 public:
  virtual ~Runnable() = default;
  // The temporary NPU DRAM one run needs, per device.
  virtual base::Result<TempBytes, GeneratorError> calculate_temp_bytes(std::vector<sprinter::DeviceRef> inputs,
                                                                      std::vector<sprinter::DeviceRef> outputs) = 0;
  // One run over the buffers, which stay the caller's. Failures are fatal stops.
  virtual base::async::Task<void> run(std::span<const sprinter::Buffer> inputs,
                                      std::span<const sprinter::Buffer> outputs,
                                      std::span<const sprinter::Buffer> temps, const SegmentTensors& segment,
                                      std::optional<ForwardTracingMeta> meta) = 0;
  virtual std::optional<std::uint64_t> estimated_cycle() const = 0;
  // The multi-line debug form that the preparation's TRACE message shows.
  virtual std::string debug_text() const = 0;
};

struct PreparedSegment {
  SegmentTensors tensors;
  std::shared_ptr<Runnable> runnable;
};

// One buffer per binding, in order: the buffers a run reads besides its inputs.
std::vector<sprinter::Buffer> tensor_binding_buffers(std::span<const OwnDataBinding> bindings);

// "Some(ForwardTracingMeta { is_prefill: true, sample_ids: [SampleId(1), SampleId(2)],
// batch_size: 2, sparse_select_ratio: Some(Greedy(0.5)) })", or "None".
std::string debug_text(const std::optional<ForwardTracingMeta>& meta);

}  // namespace generator
