// What Python code reads of a model: `TensorDesc`, one input's or output's name, shape,
// dimension kinds, strides, byte size and data type, and `Model`, the ordered inputs and
// outputs of a registered model. Both are read-only; a `Model` shares the model's metadata and
// stays valid after the runner that gave it is gone.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt-common/model_io_metadata.h"
#include "rt-python/data_type.h"
#include "rt-python/host_layout.h"

namespace rt_python {

namespace nb = nanobind;

// One tensor as the Python face sees it: every dimension has a kind and a stride (in elements),
// and the host buffer's byte size may exceed what the layout reaches.
struct TensorDesc {
  std::vector<uint8_t> axes;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  std::optional<std::string> name;
  uint64_t size = 0;
  DataType dtype = DataType::FLOAT32;
  // The layout placed in a buffer of exactly `size` bytes, worked out once when the type has an
  // array form and the layout fits (none otherwise: a call places it and reports what is wrong).
  std::optional<PlacedLayout> placed;

  // The product of the shape, 1 for none (wrapping, as the element count of a real tensor fits).
  uint64_t length() const;
  // The layout in a buffer of `bytes` bytes of elements of `element_size` bytes: the one kept
  // for a buffer of `size` bytes, placed afresh for any other.
  base::Result<PlacedLayout, std::string> placed_in(uint64_t bytes, uint64_t element_size) const;
};

using TensorDescs = std::vector<TensorDesc>;

// The descriptors of a list by name, the first of each name: a short list is searched at each
// look-up, a long one sorted by name once, so that naming every tensor of a model of many costs
// as many searches of a sorted list, not a walk over the list for each.
class DescsByName {
 public:
  explicit DescsByName(const TensorDescs& descs);
  // The first descriptor of that name, or none.
  const TensorDesc* find(const std::string& name) const;

 private:
  const TensorDescs& descs_;
  std::vector<const TensorDesc*> sorted_;  // the named ones by name, each name in list order; empty for a short list
};

// The runtime core's description, with the kinds (unknown) and row-major strides it leaves
// out filled in.
TensorDesc describe(const rt_common::TensorDesc& desc);
TensorDescs describe_all(const std::vector<std::reference_wrapper<const rt_common::TensorDesc>>& descs);

// TensorDesc(name="images", shape=(1, 3, 8, 8), dtype=UINT8, format=NCHW, size=192, len=192)
std::string tensor_desc_text(const TensorDesc& desc);
// "Inputs:\n{0: ...}\nOutputs:\n{0: ..., 1: ...}"
std::string model_summary(const rt_common::ModelIoMetadata& io);
// "()", "(7,)", "(1, 3)".
std::string shape_tuple_text(const std::vector<uint64_t>& shape);

// An index argument (`idx`) as an unsigned 64-bit number: OverflowError for a negative one or
// one past 2**64 - 1, TypeError naming the argument for a value without an index conversion.
uint64_t index_argument(nb::handle idx);

// The numpy scalar type of the description's data type, after the deprecation warnings of
// `TensorDesc.numpy_dtype` and `DataType.numpy_dtype`.
nb::object deprecated_numpy_scalar_type(const TensorDesc& desc);

using SharedModelIo = std::shared_ptr<const rt_common::ModelIoMetadata>;

nb::handle tensor_desc_class();
nb::handle model_class();
nb::object new_tensor_desc(TensorDesc desc);
nb::object new_model(SharedModelIo io);
// The description a `TensorDesc` holds, or null for another object.
const TensorDesc* tensor_desc_value(nb::handle object);
// The metadata a `Model` shares, or null for another object.
SharedModelIo model_value(nb::handle object);

}  // namespace rt_python
