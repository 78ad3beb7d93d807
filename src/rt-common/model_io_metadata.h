// The interface of a registered model: its inputs and outputs in call order, a description
// of each tensor, and the positions of named inputs and outputs. Built once per model by the
// driver and shared read-only; copies are deep.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/word_hash.h"
#include "npu-ir-common/element/element_type.h"

namespace rt_common {

// A tensor of the model's interface: its name (when it has one), its dimensions and its
// element type, and how its host buffer lays it out when the model says so.
struct TensorDesc {
  std::optional<std::string> name;
  std::vector<uint64_t> dims;
  npu_ir_common::ElementType element_type;
  // The kind of each dimension (codes 0 to 9 width, height, channel, batch, their outer
  // forms, group, group-outer; 10 unknown); empty when the model does not tell.
  std::vector<uint8_t> axes = {};
  // The element stride of each dimension in the host buffer; empty for row-major order.
  std::vector<int64_t> strides = {};
  // The bytes of the host buffer when the layout leaves gaps; nothing for a dense buffer.
  std::optional<uint64_t> size = {};

  // The bytes a host buffer of the tensor holds: `size` when given, else the dense size
  // (4-bit kinds two to a byte, rounded up), or nothing when that does not fit in 64 bits.
  std::optional<uint64_t> byte_size() const;

  friend bool operator==(const TensorDesc&, const TensorDesc&) = default;
};

// The integer-keyed and text-keyed maps of the runtime core hash with the multiplicative
// rotate-xor word hash.
struct IndexHash {
  std::size_t operator()(uint64_t key) const {
    base::WordHasher hasher;
    hasher.write_word(key);
    return hasher.finish();
  }
};
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const {
    base::WordHasher hasher;
    hasher.write_text(key);
    return hasher.finish();
  }
};

using TensorMap = std::unordered_map<uint64_t, TensorDesc, IndexHash>;
// Name to {position in the inputs or outputs, a value of the model's own}.
using NameMap = std::unordered_map<std::string, std::pair<uint64_t, uint64_t>, NameHash, std::equal_to<>>;

struct ModelIoMetadata {
  std::vector<uint64_t> inputs;
  std::vector<uint64_t> outputs;
  std::optional<std::pair<std::string, uint64_t>> extra;
  TensorMap tensors;
  NameMap input_names;
  NameMap output_names;

  // The descriptors of the inputs and of the outputs, in call order; an index without a
  // descriptor is a Panic "no entry found for key".
  std::vector<std::reference_wrapper<const TensorDesc>> input_descs() const;
  std::vector<std::reference_wrapper<const TensorDesc>> output_descs() const;

  // The record of tensors listed in call order, named by their descriptors' names.
  static ModelIoMetadata from_tensors(const std::vector<TensorDesc>& inputs, const std::vector<TensorDesc>& outputs);
};

// A reference to the descriptor of each index, in the order given.
std::vector<std::reference_wrapper<const TensorDesc>> collect_by_id(const std::vector<uint64_t>& ids,
                                                                    const TensorMap& tensors);

}  // namespace rt_common
