// Where a tensor came from in the source model that the compiler read: the `source` field of
// the tensor record.
#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "base/json_read.h"
#include "base/reflect.h"

namespace npu_ir_common {

struct OnnxSource {
  std::string name;
  friend auto operator<=>(const OnnxSource&, const OnnxSource&) = default;
};
VL_RECORD(OnnxSource, "Onnx", name)

struct TfliteSource {
  uint64_t subgraph = 0;
  uint64_t tensor = 0;
  friend auto operator<=>(const TfliteSource&, const TfliteSource&) = default;
};
VL_RECORD(TfliteSource, "Tflite", subgraph, tensor)

struct PyTorchSource {
  std::string node;
  uint64_t index = 0;
  friend auto operator<=>(const PyTorchSource&, const PyTorchSource&) = default;
};
VL_RECORD(PyTorchSource, "PyTorch", node, index)

struct TensorSource : std::variant<OnnxSource, TfliteSource, PyTorchSource> {
  using variant::variant;
};

// Duplicates collapse; the order carries no meaning.
using TensorSourceSet = std::set<TensorSource>;

// Read as a list of sources, then collected.
base::Result<TensorSourceSet, base::json::ReadError> read_json(const base::json::Value& value,
                                                               base::json::Tag<TensorSourceSet>);

struct KnownOrigin {
  TensorSourceSet tensor_uids;
  friend bool operator==(const KnownOrigin&, const KnownOrigin&) = default;
};
VL_RECORD(KnownOrigin, "Some", tensor_uids)

struct NoOrigin {
  friend bool operator==(const NoOrigin&, const NoOrigin&) = default;
};
VL_RECORD(NoOrigin, "None")

struct UnknownOrigin {
  friend bool operator==(const UnknownOrigin&, const UnknownOrigin&) = default;
};
VL_RECORD(UnknownOrigin, "Unknown")

struct TensorOrigin : std::variant<KnownOrigin, NoOrigin, UnknownOrigin> {
  using variant::variant;
};

}  // namespace npu_ir_common
