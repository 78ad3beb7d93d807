// Importing a DLPack-capable object (a torch tensor, in the main) as a host buffer over its
// memory.
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rt-python/dlpack.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/py_support.h"
#include "rt-python/torch_version_gate.h"
#include "rt-python/well_known.h"
#include "sprinter/buffer/foreign_buffer.h"

namespace rt_python {

namespace {

constexpr const char* kImportCapsule = "dltensor";
constexpr const char* kImportCapsuleVersioned = "dltensor_versioned";

// The owner of an imported buffer's memory: the producer's managed tensor, deleted once, under
// the interpreter lock (a producer's deleter may release Python objects), when the buffer's
// last window goes, on whatever thread that happens.
class ManagedTensorOwner final : public sprinter::Proxy {
 public:
  explicit ManagedTensorOwner(bool versioned) : versioned_(versioned) {}
  ManagedTensorOwner(const ManagedTensorOwner&) = delete;
  ManagedTensorOwner& operator=(const ManagedTensorOwner&) = delete;
  ~ManagedTensorOwner() override { delete_managed(); }

  void release(sprinter::Cache cache) override {
    cache.forget();
    delete_managed();
  }
  std::string describe() const override { return "DLPack"; }

  // Takes the managed tensor over from its capsule.
  void take(void* managed) noexcept { managed_ = managed; }

  // A thread that holds the interpreter lock deletes at once; another one passes the
  // interpreter gate, and once that has closed (the interpreter is ending) the managed tensor is
  // left to the process's end: asking for the lock then would end the thread inside this frame.
  void delete_managed() noexcept {
    void* managed = std::exchange(managed_, nullptr);
    if (managed == nullptr) return;
    if (holds_interpreter_lock()) {
      call_deleter(managed);
      return;
    }
    const WorkerLock lock;
    if (lock.held()) call_deleter(managed);
  }

  void call_deleter(void* managed) const noexcept {
    if (versioned_) {
      auto* tensor = static_cast<dlpack::ManagedTensorVersioned*>(managed);
      if (tensor->deleter != nullptr) tensor->deleter(tensor);
    } else {
      auto* tensor = static_cast<dlpack::ManagedTensor*>(managed);
      if (tensor->deleter != nullptr) tensor->deleter(tensor);
    }
  }

 private:
  void* managed_ = nullptr;
  bool versioned_;
};

[[noreturn]] void refuse_import(const std::string& message) { raise(PyExc_BufferError, message); }

std::optional<sprinter::BufferElementType> element_type_of(const dlpack::DataType& dtype) {
  using T = sprinter::BufferElementType;
  if (dtype.lanes != 1) return std::nullopt;
  struct Row {
    uint8_t code;
    uint8_t bits;
    T type;
  };
  static constexpr Row kRows[] = {
      {dlpack::kInt, 8, T::I8},      {dlpack::kInt, 16, T::I16},     {dlpack::kInt, 32, T::I32},
      {dlpack::kInt, 64, T::I64},    {dlpack::kUInt, 8, T::U8},      {dlpack::kUInt, 16, T::U16},
      {dlpack::kUInt, 32, T::U32},   {dlpack::kUInt, 64, T::U64},    {dlpack::kFloat, 16, T::F16},
      {dlpack::kFloat, 32, T::F32},  {dlpack::kFloat, 64, T::F64},   {dlpack::kBfloat, 16, T::BF16},
      {dlpack::kBool, 8, T::Bool},
  };
  for (const Row& row : kRows) {
    if (row.code == dtype.code && row.bits == dtype.bits) return row.type;
  }
  return std::nullopt;
}

void check_cpu_device(int32_t device_type, int32_t device_id) {
  if (device_type == dlpack::kCpu && device_id != 0) refuse_import("CPU device_id should be zero");
}

// Before torch 2.2 torch's DLPack export refuses booleans: they travel as bytes.
bool travels_bool_as_bytes(nb::handle object) {
  return well_known::torch::is_tensor(object) && !torch_version_at_least_2_2() &&
         nb::getattr(object, "dtype").is(well_known::torch::bool_());
}

// torch exports a view whose negative bit is set as the memory under it, which holds the view's
// values negated (a complex tensor's conjugate's `imag` is such a view): it is refused, as torch
// refuses a view with its conjugate bit set.
void refuse_negative_view(nb::handle object) {
  if (!well_known::torch::is_tensor(object)) return;
  const nb::object is_neg = nb::getattr(object, "is_neg", nb::none());
  if (is_neg.is_none()) return;
  const int negative = PyObject_IsTrue(is_neg().ptr());
  if (negative < 0) throw nb::python_error();
  if (negative == 1) refuse_import("Can't export tensors with the negative bit set, use tensor.resolve_neg()");
}

nb::object call_dlpack(nb::handle object, int32_t device_type) {
  nb::dict kwargs;
  kwargs["max_version"] = nb::make_tuple(1, 0);
  if (device_type != dlpack::kCpu) kwargs["dl_device"] = nb::make_tuple(static_cast<int>(dlpack::kCpu), 0);
  nb::object method = nb::getattr(object, "__dlpack__");
  PyObject* capsule = PyObject_Call(method.ptr(), nb::tuple().ptr(), kwargs.ptr());
  if (capsule == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    // A producer that predates the keywords.
    PyErr_Clear();
    return method();
  }
  return nb::steal(capsule);
}

struct ReadTensor {
  sprinter::BufferElementType type;
  sprinter::TensorLayout layout;
  uint64_t span;
};

ReadTensor read_tensor(const dlpack::Tensor& tensor, std::optional<sprinter::BufferElementType> expected) {
  if (tensor.device.device_type != dlpack::kCpu) {
    check_cpu_device(tensor.device.device_type, tensor.device.device_id);
    refuse_import("unsupported device");
  }
  check_cpu_device(tensor.device.device_type, tensor.device.device_id);
  std::optional<sprinter::BufferElementType> type = element_type_of(tensor.dtype);
  if (!type) refuse_import("unsupported data type");
  if (expected) {
    if (*type != *expected) {
      refuse_import(fmt::format("unexpected data type (expected {}, got {})", *expected, *type));
    }
    type = sprinter::BufferElementType::Bool;
  }
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  const int32_t ndim = tensor.ndim > 0 ? tensor.ndim : 0;
  if (ndim > 0 && tensor.shape == nullptr) refuse_import("a DLPack tensor with dimensions but no shape");
  for (int32_t axis = 0; axis < ndim; ++axis) {
    if (tensor.shape[axis] < 0) raise(PyExc_ValueError, "out of range integral type conversion attempted");
    shape.push_back(static_cast<uint64_t>(tensor.shape[axis]));
  }
  if (ndim > 0 && tensor.strides != nullptr) {
    for (int32_t axis = 0; axis < ndim; ++axis) {
      // The buffer starts at the producer's element zero: a negative stride would reach memory
      // before it, outside the producer's tensor.
      if (tensor.strides[axis] < 0) refuse_import("negative strides are not yet supported");
      strides.push_back(tensor.strides[axis]);
    }
  }
  auto made = sprinter::TensorLayout::make(std::move(shape), std::move(strides));
  if (!made) refuse_import(fmt::format("{}", made.error()));
  return {*type, std::move(made->first), made->second};
}

// The producer's (device type, device id): a tuple of two integers of 32 bits.
std::pair<int32_t, int32_t> dlpack_device(nb::handle device) {
  const auto part = [&](Py_ssize_t i) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(device.ptr(), i), &overflow);
    if (value == -1 && PyErr_Occurred() != nullptr) throw nb::python_error();
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
      raise(PyExc_OverflowError, "__dlpack_device__ gave a number out of the range of a 32-bit integer");
    }
    return static_cast<int32_t>(value);
  };
  if (!PyTuple_Check(device.ptr()) || PyTuple_GET_SIZE(device.ptr()) != 2 ||
      !PyLong_Check(PyTuple_GET_ITEM(device.ptr(), 0)) || !PyLong_Check(PyTuple_GET_ITEM(device.ptr(), 1))) {
    raise(PyExc_TypeError,
          fmt::format("__dlpack_device__ must give a tuple of two integers, not {}", nb::repr(device).c_str()));
  }
  return {part(0), part(1)};
}

}  // namespace

ImportedBuffer buffer_from_dlpack(nb::handle given) {
  nb::object object = nb::borrow(given);
  refuse_negative_view(object);
  std::optional<sprinter::BufferElementType> expected;
  if (travels_bool_as_bytes(object)) {
    object = object.attr("type")(well_known::torch::uint8());
    expected = sprinter::BufferElementType::U8;
  }
  const auto [device_type, device_id] = dlpack_device(object.attr("__dlpack_device__")());
  check_cpu_device(device_type, device_id);
  nb::object capsule = call_dlpack(object, device_type);
  if (!PyCapsule_CheckExact(capsule.ptr())) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyCapsule'",
                                       nb::type_name(capsule.type()).c_str()));
  }
  const char* name = PyCapsule_GetName(capsule.ptr());
  if (name == nullptr && PyErr_Occurred() != nullptr) throw nb::python_error();
  const bool versioned = name != nullptr && std::strcmp(name, kImportCapsuleVersioned) == 0;
  if (name == nullptr || (!versioned && std::strcmp(name, kImportCapsule) != 0)) {
    refuse_import("unexpected capsule name");
  }
  void* managed = PyCapsule_GetPointer(capsule.ptr(), name);
  if (managed == nullptr) throw nb::python_error();
  bool writable = true;
  const dlpack::Tensor* tensor = nullptr;
  if (versioned) {
    const auto* record = static_cast<const dlpack::ManagedTensorVersioned*>(managed);
    if (record->version.major > 1) refuse_import("unsupported DLPack major version");
    writable = (record->flags & dlpack::kFlagReadOnly) == 0;
    tensor = &record->dl_tensor;
  } else {
    tensor = &static_cast<const dlpack::ManagedTensor*>(managed)->dl_tensor;
  }
  ReadTensor read = read_tensor(*tensor, expected);
  const uint64_t address = reinterpret_cast<uint64_t>(tensor->data) + tensor->byte_offset;
  // A tensor without memory of its own (torch's fake tensors export a null pointer) would have
  // the run read and write at address zero.
  if (tensor->data == nullptr && read.span != 0) refuse_import("a DLPack tensor with elements but no data");
  // Until the capsule is renamed its own destructor deletes the managed tensor: the owner is
  // armed only then.
  auto owner = std::make_shared<ManagedTensorOwner>(versioned);
  sprinter::Buffer buffer = sprinter::foreign_host_buffer(address, read.span, read.type, writable, owner);
  if (PyCapsule_SetName(capsule.ptr(), versioned ? "used_dltensor_versioned" : "used_dltensor") != 0) {
    if (PyErr_Occurred() == nullptr) raise(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw nb::python_error();
  }
  owner->take(managed);
  return {std::move(buffer), std::move(read.layout)};
}

}  // namespace rt_python
