// One compiled pipeline as the engine holds it, read from the LLM package's pipeline object:
// its devices by key, topology constraints, tensors (with where a parameter's data lie),
// supertasks (with the compiled blob of each compute supertask) and tensor metadata. Nothing
// changes after reading except the resolved devices, filled once on first use.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/ordered_map.h"
#include "base/reflect.h"
#include "base/result.h"
#include "generator/backend_error.h"
#include "generator/device.h"
#include "generator/dtype.h"
#include "generator/pipeline/pipeline_desc.h"
#include "llm-common/pipeline.h"
#include "llm-common/tensor_metadata.h"

namespace base {
template <class T>
class OnceCell;
}  // namespace base

namespace generator {

// Keyed by text with a fixed, unseeded hash.
template <class V>
using TextMap = boost::unordered_flat_map<std::string, V>;

// The compiled graph a compute supertask carries: the package's own object, held alive with
// the supertask and released where it may be (with the interpreter lock for a Python object).
class CompiledBlob {
 public:
  virtual ~CompiledBlob() = default;
};

VL_ENUM_CLASS(CompSuperTaskKind, uint8_t, FX, DFG, EDF)

struct CompSuperTask {
  CompSuperTaskKind kind = CompSuperTaskKind::FX;
  std::shared_ptr<const CompiledBlob> data;
  // A key of the pipeline's `devices`.
  std::string device;
};

VL_ENUM_CLASS(ReduceOp, uint8_t, Sum, Min, Max)

namespace comm_op {
struct Send {};
struct Recv {};
struct Reduce {
  ReduceOp op = ReduceOp::Sum;
  std::string dst;
};
struct AllReduce {
  ReduceOp op = ReduceOp::Sum;
};
struct Gather {
  std::uint64_t dim = 0;
  std::string dst;
};
struct AllGather {
  std::uint64_t dim = 0;
};
struct ReduceScatter {
  ReduceOp op = ReduceOp::Sum;
  std::uint64_t dim = 0;
};
struct AllToAll {
  std::uint64_t src_dim = 0;
  std::uint64_t dst_dim = 0;
};
struct BroadCast {
  std::string src;
};
}  // namespace comm_op

using CommOp = std::variant<comm_op::Send, comm_op::Recv, comm_op::Reduce, comm_op::AllReduce, comm_op::Gather,
                            comm_op::AllGather, comm_op::ReduceScatter, comm_op::AllToAll, comm_op::BroadCast>;

// The variant's name: "Send", "Recv", "Reduce", ..., "BroadCast".
std::string_view comm_op_name(const CommOp& op);

struct CommSuperTask {
  std::string group;
  std::string device;
  std::uint64_t device_idx = 0;
  CommOp op;
};

struct InputSuperTask {};
struct OutputSuperTask {};

using SuperTaskKind = std::variant<InputSuperTask, OutputSuperTask, CompSuperTask, CommSuperTask>;

struct SuperTask {
  SuperTaskKind kind;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;

  const CompSuperTask* comp() const { return std::get_if<CompSuperTask>(&kind); }
  const CommSuperTask* comm() const { return std::get_if<CommSuperTask>(&kind); }
};

struct ParamFile {
  std::filesystem::path path;
  llm_common::ParamFileFormat format = llm_common::ParamFileFormat::Safetensors;
};

struct ParamValue {
  ParamFile param_file;
  std::string name;
  std::string name_in_graph;
  llm_common::Placements placements;
};

struct TensorInfo {
  std::vector<std::uint64_t> shape;
  DType dtype = DType::F32;
  std::optional<ParamValue> value;
};

// Device keys laid out in an n-dimensional grid: one extent per axis, the keys row-major.
struct TopologyConstraint {
  std::vector<std::size_t> shape;
  std::vector<std::string> devices;
};

using ResolvedDevices = base::Result<TextMap<Device>, ResolveError>;
using SortedDevices = base::OrderedMap<std::string, Device>;

struct Pipeline {
  std::string name;
  // Iterated in byte order of the keys.
  std::map<std::string, Device> devices;
  std::vector<TopologyConstraint> device_constraints;
  TextMap<TensorInfo> tensors;
  TextMap<SuperTask> supertasks;
  llm_common::Metadata metadata;

  Pipeline();
  Pipeline(Pipeline&&) noexcept;
  Pipeline& operator=(Pipeline&&) noexcept;
  ~Pipeline();

  // The devices resolved against the constraints, at the first call (safe from any thread).
  const ResolvedDevices& resolved_devices() const;
  // The resolved devices inserted in byte order of their keys.
  base::Result<SortedDevices, ResolveError> sorted_resolved_devices() const;
  base::Result<PipelineDesc, BadPipelineError> desc() const { return PipelineDesc::parse(name); }

 private:
  std::unique_ptr<base::OnceCell<ResolvedDevices>> resolved_;
};

using InputTensorShapes = std::vector<std::pair<std::string, std::vector<std::uint64_t>>>;

// The name and shape of every input of the tensor metadata, by name.
InputTensorShapes input_tensor_shapes(const Pipeline& pipeline);

}  // namespace generator
