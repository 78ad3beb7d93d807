/*
 * Turns groups of parameter uses into tensors held by the pipeline builders. For each group,
 * load_parameters has read_host_tensor produce one checked host tensor, then asks tensor_for for
 * the tensor of each use's device and stores it in that pipeline's builder. Two lists, made afresh
 * for each group, carry the sharing between uses: one finds a tensor by device value, the other
 * holds the tensors that own separate memory. The host tensor must come first, as it seeds both
 * lists and is the source of device copies.
 */
#include "generator/backend/param_loading.h"

#include <fmt/format.h>

#include <chrono>

#include "base/async/task.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/backend/device_handles.h"
#include "generator/backing_file.h"
#include "generator/byte_size_text.h"
#include "generator/pipeline/shape_utilities.h"
#include "sprinter/buffer/copy.h"

namespace generator {

namespace {

constexpr std::string_view kParamTarget = "velmora_generator::backend::velmora_rt";

BadPipelineError file_error(ParamError error) { return BadPipelineError::backing_file(error); }

// A parameter after its read: numel counts elements, not bytes, and equals the length of the
// tensor's buffer.
struct HostTensor {
  UntypedShapedTensor tensor;
  DType dtype = DType::U8;
  std::uint64_t numel = 0;
};

// The file view of the tensor: a host buffer over its bytes in the mapping, owned by the file.
sprinter::Buffer file_view(const std::shared_ptr<BackingFile>& file, const SafeTensor& tensor, DType dtype,
                           std::uint64_t numel) {
  const auto address = reinterpret_cast<std::uint64_t>(tensor.bytes.data());
  // No bytes are copied here: the cache points into the mapping, with lengths in elements. Handing
  // the file to the storage as owner keeps the mapping alive while the view exists.
  sprinter::Cache cache(sprinter::DeviceRef(sprinter::HostRef{}), address, numel, numel, dtype);
  return sprinter::Buffer(sprinter::Storage::create(std::move(cache), false, file));
}

// Steps 3 to 10: the tensor read into a host buffer of its own and checked against the use.
base::async::Task<base::Result<HostTensor, BadPipelineError>> read_host_tensor(BackingFileCache& cache,
                                                                               const ParamValue& param,
                                                                               const PlacedTensor& first) {
  auto file = BackingFile::open_cached(cache, param.param_file.path);
  if (!file) co_return base::unexpected(file_error(std::move(file.error())));
  const SafeTensor* tensor = (*file)->find(param.name);
  if (tensor == nullptr) co_return base::unexpected(file_error(param_error::ParamNotFound{param.name}));
  const auto dtype = loaded_dtype(*tensor);
  if (!dtype) co_return base::unexpected(file_error(dtype.error()));
  // The element count comes from the stored bytes and must agree with the stored shape: 24 bytes
  // of a 4-byte type give 6, which fits [2, 3] but not [2, 4].
  const std::uint64_t numel = tensor->bytes.size() / sprinter::element_size(*dtype);
  if (shape_element_count(tensor->shape) != numel) co_return base::unexpected(file_error(param_error::ParamShapeMismatch{}));

  BackingFile::prefetch(tensor->bytes);
  const sprinter::Buffer view = file_view(*file, *tensor, *dtype, numel);
  auto host = sprinter::Buffer::allocate(*dtype, numel, sprinter::Device::host());
  if (!host) co_return base::unexpected(file_error(param_error::Clone{fmt::format("Failed to allocate: {}", host.error())}));
  // Cut to exactly numel elements, so the tensor's length does not depend on what the allocation
  // returned.
  const sprinter::Buffer exact = host->slice(0, numel);
  auto copied = co_await sprinter::copy_from(exact, sprinter::HeldLock::NotHeld, view, sprinter::HeldLock::NotHeld);
  if (!copied) co_return base::unexpected(file_error(param_error::Clone{fmt::format("Failed to copy: {}", copied.error())}));
  // Built just to reject a shape that has no contiguous layout; the tensor returned below carries
  // base 0 and empty strides instead.
  auto layout = sprinter::TensorLayout::contiguous(tensor->shape);
  if (!layout) co_return base::unexpected(file_error(param_error::ParamShapeMismatch{}));

  if (*dtype != first.dtype) co_return base::unexpected(file_error(param_error::ParamTypeMismatch{}));
  if (numel != first.numel || tensor->shape != *first.shape) {
    co_return base::unexpected(file_error(param_error::ParamShapeMismatch{}));
  }
  const auto& placements = param.placements;
  // Whole means one (start, end) pair per axis covering it fully. For shape [4, 8], (0, 4) and (0,
  // 8) pass, while (0, 2) and (0, 8) stop. A scalar with no placements passes, and a differing
  // number of pairs stops.
  bool whole = placements.size() == tensor->shape.size();
  for (std::size_t axis = 0; whole && axis < placements.size(); ++axis) {
    whole = placements[axis].first == 0 && placements[axis].second == tensor->shape[axis];
  }
  if (!whole) base::panic("not yet implemented: partial placements are not yet supported");
  co_return HostTensor{UntypedShapedTensor{tensor->shape, 0, {}, exact}, *dtype, numel};
}

// Step 14 for one use: the tensor of the use's device, made once per device value.
base::async::Task<base::Result<UntypedShapedTensor, BadPipelineError>> tensor_for(
    const HostTensor& host, const PlacedTensor& use, std::vector<std::pair<Device, UntypedShapedTensor>>& by_device,
    std::vector<UntypedShapedTensor>& copies, const ParamSource& source) {
  // Since by_device is seeded with the CPU device and the host tensor, a CPU use ends here.
  for (const auto& [device, tensor] : by_device) {
    if (device == use.device) co_return tensor;
  }
  const std::optional<sprinter::Device> target = sprinter_device(use.device);
  if (!target) base::panic("an abstract device was left after device resolution");
  auto resolved = sprinter::DeviceRef::resolve(*target);
  if (!resolved) co_return base::unexpected(BadPipelineError{BadPipelineKind::Device, fmt::format("{}", resolved.error()), {}});
  // The host tensor is first in copies, so a device unified with host memory takes that memory
  // without a copy. If a second device is unified with a first that already has a copy, it lands
  // here too.
  for (const UntypedShapedTensor& copy : copies) {
    if (!sprinter::is_memory_unified_with(copy.buffer.storage()->device_ref(), *resolved)) continue;
    auto moved = sprinter::Storage::with_device(copy.buffer.storage(), *resolved);
    if (!moved) {
      co_return base::unexpected(BadPipelineError{BadPipelineKind::MoveToDevice, fmt::format("{}", *resolved),
                                                  fmt::format("{}", moved.error())});
    }
    // Same start and length over the re-homed storage, so both tensors cover the same elements. It
    // goes into by_device but not into copies, which already holds the tensor it came from.
    UntypedShapedTensor tensor{copy.shape, 0, {}, sprinter::Buffer(*moved, copy.buffer.start(), copy.buffer.len())};
    by_device.emplace_back(use.device, tensor);
    co_return tensor;
  }
  VL_TRACE(kParamTarget, "Loaded {} to {} ...", param_source_text(source), *resolved);
  const auto copy_error = [&](std::string cause) {
    return base::unexpected(BadPipelineError{BadPipelineKind::CopyToDevice, fmt::format("{}", *resolved), std::move(cause)});
  };
  auto buffer = sprinter::Buffer::allocate(host.dtype, host.numel, *target);
  if (!buffer) co_return copy_error(fmt::format("Failed to allocate: {}", buffer.error()));
  // The source is the host tensor, so further devices do not read the file again.
  const sprinter::Buffer exact = buffer->slice(0, host.numel);
  auto copied = co_await sprinter::copy_from(exact, sprinter::HeldLock::NotHeld, host.tensor.buffer,
                                             sprinter::HeldLock::NotHeld);
  if (!copied) co_return copy_error(fmt::format("Failed to copy: {}", copied.error()));
  UntypedShapedTensor tensor{host.tensor.shape, 0, {}, exact};
  // Entered in both lists: copies serves devices unified with this one, by_device serves later
  // uses of the same device value.
  copies.push_back(tensor);
  by_device.emplace_back(use.device, tensor);
  co_return tensor;
}

}  // namespace

SprinterBuilder& builder_of(SprinterBuilders& builders, PipelineId id) {
  const auto found = builders.find(id);
  if (found == builders.end()) base::panic("No such Sprinter builder for the pipeline");
  return found->second;
}

base::async::Task<base::Result<void, BadPipelineError>> load_parameters(const ParamSources& sources,
                                                                        SprinterBuilders& builders) {
  VL_INFO(kParamTarget, "Loading {} parameters from storages has started ...", sources.size());
  const auto start = std::chrono::steady_clock::now();
  // Lives for the whole loading, so parameters stored in one file can share its opened mapping.
  BackingFileCache cache;
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  for (const auto& [source, uses] : sources) {
    // The order of the tests matters: front() needs a non-empty group, and the pointer must be
    // non-null before its optional is asked for a value.
    if (uses.empty() || uses.front().tensor->value == nullptr || !uses.front().tensor->value->has_value()) {
      base::panic("a parameter group without a parameter value");
    }
    const ParamValue& param = **uses.front().tensor->value;
    if (param.param_file.format == llm_common::ParamFileFormat::Torchsave) {
      base::panic("not yet implemented: torch.save not yet supported");
    }
    auto host = co_await read_host_tensor(cache, param, *uses.front().tensor);
    if (!host) co_return base::unexpected(std::move(host.error()));
    // Counted once per parameter, whatever the number of devices: 1000 elements of a 4-byte type
    // used on three devices add 4000 bytes.
    bytes += host->numel * sprinter::element_size(host->dtype);
    ++count;
    std::vector<std::pair<Device, UntypedShapedTensor>> by_device{{Device::cpu(), host->tensor}};
    std::vector<UntypedShapedTensor> copies{host->tensor};
    for (const ParamUse& use : uses) {
      // Looked up before the tensor is made, so an unknown pipeline stops before a device copy is
      // spent on it.
      SprinterBuilder& builder = builder_of(builders, use.pipeline_id);
      auto tensor = co_await tensor_for(*host, *use.tensor, by_device, copies, source);
      if (!tensor) co_return base::unexpected(std::move(tensor.error()));
      // A later use with the same name in the same pipeline replaces the earlier entry. If loading
      // fails afterwards, entries already made stay in the builders.
      builder.params.insert_or_assign(*use.name, std::move(*tensor));
    }
  }
  // The cast drops the fraction, so 2.9 seconds is logged as 2.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  VL_INFO(kParamTarget, "{} parameters ({}) has been successfully loaded ({} secs).", count, binary_size_text(bytes),
          seconds.count());
  co_return base::Result<void, BadPipelineError>{};
}

}  // namespace generator
