#include "rt-common/model_io_metadata.h"

#include "base/arith.h"
#include "base/panic.h"

namespace rt_common {

namespace {

std::vector<std::reference_wrapper<const TensorDesc>> collect(const std::vector<uint64_t>& ids,
                                                              const TensorMap& tensors) {
  std::vector<std::reference_wrapper<const TensorDesc>> descs;
  descs.reserve(ids.size());
  for (uint64_t id : ids) {
    const auto found = tensors.find(id);
    if (found == tensors.end()) base::panic_no_entry_for_key();
    descs.emplace_back(found->second);
  }
  return descs;
}

}  // namespace

std::optional<uint64_t> TensorDesc::byte_size() const {
  if (size) return *size;
  uint64_t elements = 1;
  for (uint64_t dim : dims) {
    const std::optional<uint64_t> product = base::checked_mul(elements, dim);
    if (!product) return std::nullopt;
    elements = *product;
  }
  const uint64_t bits = element_type.storage_bits();
  const std::optional<uint64_t> total = base::checked_mul(elements, bits);
  if (!total) return std::nullopt;
  return *total / 8 + (*total % 8 != 0 ? 1 : 0);
}

std::vector<std::reference_wrapper<const TensorDesc>> collect_by_id(const std::vector<uint64_t>& ids,
                                                                    const TensorMap& tensors) {
  return collect(ids, tensors);
}

std::vector<std::reference_wrapper<const TensorDesc>> ModelIoMetadata::input_descs() const {
  return collect(inputs, tensors);
}

std::vector<std::reference_wrapper<const TensorDesc>> ModelIoMetadata::output_descs() const {
  return collect(outputs, tensors);
}

ModelIoMetadata ModelIoMetadata::from_tensors(const std::vector<TensorDesc>& inputs,
                                              const std::vector<TensorDesc>& outputs) {
  ModelIoMetadata metadata;
  uint64_t next_index = 0;
  const auto add = [&](const std::vector<TensorDesc>& descs, std::vector<uint64_t>& list, NameMap& names) {
    for (const TensorDesc& tensor : descs) {
      const uint64_t index = next_index++;
      if (tensor.name) names.emplace(*tensor.name, std::pair<uint64_t, uint64_t>{list.size(), index});
      list.push_back(index);
      metadata.tensors.emplace(index, tensor);
    }
  };
  add(inputs, metadata.inputs, metadata.input_names);
  add(outputs, metadata.outputs, metadata.output_names);
  return metadata;
}

}  // namespace rt_common
