#include "generator/pipeline/pipeline.h"

#include <algorithm>
#include <array>

#include "base/once_cell.h"
#include "generator/pipeline/device_resolution.h"

namespace generator {

namespace {

constexpr std::array<std::string_view, std::variant_size_v<CommOp>> kCommOpNames = {
    "Send", "Recv", "Reduce", "AllReduce", "Gather", "AllGather", "ReduceScatter", "AllToAll", "BroadCast"};

}  // namespace

std::string_view comm_op_name(const CommOp& op) { return kCommOpNames[op.index()]; }

Pipeline::Pipeline() : resolved_(std::make_unique<base::OnceCell<ResolvedDevices>>()) {}
Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&&) noexcept = default;
Pipeline::~Pipeline() = default;

const ResolvedDevices& Pipeline::resolved_devices() const {
  return resolved_->get_or_init([&] { return resolve_devices(devices, device_constraints); });
}

base::Result<SortedDevices, ResolveError> Pipeline::sorted_resolved_devices() const {
  const ResolvedDevices& resolved = resolved_devices();
  if (!resolved) return base::unexpected(resolved.error());
  std::vector<std::pair<std::string_view, Device>> entries(resolved->begin(), resolved->end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  SortedDevices sorted;
  sorted.reserve(entries.size());
  for (const auto& [key, device] : entries) sorted.insert(std::string(key), device);
  return sorted;
}

InputTensorShapes input_tensor_shapes(const Pipeline& pipeline) {
  InputTensorShapes shapes;
  shapes.reserve(pipeline.metadata.tensors.inputs.size());
  for (const auto& [name, tensor] : pipeline.metadata.tensors.inputs) shapes.emplace_back(name, tensor.shape);
  std::stable_sort(shapes.begin(), shapes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return shapes;
}

}  // namespace generator
