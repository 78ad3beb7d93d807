#include "rt-python/tensors.h"

#include <fmt/format.h>
#include <nanobind/ndarray.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/debug.h"
#include "rt-python/py_support.h"

namespace rt_python {

namespace {

using npu_ir_common::ElementKind;

// The array element type of the element kinds that have an array form.
std::optional<nb::dlpack::dtype> array_type(ElementKind kind) {
  switch (kind) {
    case ElementKind::Float32: return nb::dtype<float>();
    case ElementKind::Float64: return nb::dtype<double>();
    case ElementKind::RawInt8:
    case ElementKind::Int8: return nb::dtype<int8_t>();
    case ElementKind::RawInt16: return nb::dtype<int16_t>();
    case ElementKind::RawInt32:
    case ElementKind::Int32: return nb::dtype<int32_t>();
    case ElementKind::RawInt64: return nb::dtype<int64_t>();
    case ElementKind::RawUint8:
    case ElementKind::Uint8: return nb::dtype<uint8_t>();
    default: return std::nullopt;
  }
}

struct HeldBuffer {
  Py_buffer view{};
  explicit HeldBuffer(nb::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
  }
  ~HeldBuffer() { PyBuffer_Release(&view); }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
};

}  // namespace

rt_common::RtBuffer buffer_from_python(nb::handle value, const rt_common::TensorDesc& desc, std::string_view label) {
  const HeldBuffer held(value);
  const auto expected = desc.byte_size();
  const auto given = static_cast<uint64_t>(held.view.len);
  if (!expected || *expected != given) {
    raise(PyExc_ValueError,
          fmt::format("input tensor {} holds {} bytes, the model expects {}", label, given, expected.value_or(0)));
  }
  return rt_common::RtBuffer::copy_aligned(
      std::span<const uint8_t>(static_cast<const uint8_t*>(held.view.buf), static_cast<size_t>(held.view.len)));
}

std::vector<rt_common::RtBuffer> buffers_from_python(nb::handle inputs, const TensorDescs& descs) {
  const bool many = PyList_Check(inputs.ptr()) || PyTuple_Check(inputs.ptr());
  const nb::list items = many ? nb::list(inputs) : [&] {
    nb::list one;
    one.append(inputs);
    return one;
  }();
  if (items.size() != descs.size()) {
    raise(PyExc_ValueError, fmt::format("expected {} input tensors, got {}", descs.size(), items.size()));
  }
  std::vector<rt_common::RtBuffer> buffers;
  buffers.reserve(descs.size());
  for (size_t i = 0; i < descs.size(); ++i)
    buffers.push_back(buffer_from_python(items[i], descs[i], std::to_string(i)));
  return buffers;
}

nb::list arrays_from_buffers(std::vector<rt_common::RtBuffer> buffers, const TensorDescs& descs) {
  if (buffers.size() != descs.size()) {
    base::panic(fmt::format("{} output buffers for {} outputs", buffers.size(), descs.size()));
  }
  nb::list arrays;
  for (size_t i = 0; i < descs.size(); ++i) {
    const ElementKind kind = descs[i].element_type.kind();
    const std::optional<nb::dlpack::dtype> type = array_type(kind);
    if (!type) raise(PyExc_TypeError, fmt::format("bad array type: got {}", kind));
    // The capsule owns the runtime buffer, and the array the capsule.
    auto* owned = new rt_common::RtBuffer(std::move(buffers[i]));
    nb::capsule owner(owned, [](void* held) noexcept { delete static_cast<rt_common::RtBuffer*>(held); });
    const std::vector<size_t> shape(descs[i].dims.begin(), descs[i].dims.end());
    nb::ndarray<nb::numpy> array(owned->data(), shape.size(), shape.data(), owner, nullptr, *type);
    arrays.append(array.cast());
  }
  return arrays;
}

TensorDescs copies_of(const std::vector<std::reference_wrapper<const rt_common::TensorDesc>>& descs) {
  return TensorDescs(descs.begin(), descs.end());
}

}  // namespace rt_python
