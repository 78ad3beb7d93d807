// Exporting a locked buffer to an array library through DLPack: the `ExportedBuffer` class,
// its capsules and their deleters.
#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt-python/dlpack.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/py_support.h"
#include "rt-python/torch_version_gate.h"
#include "rt-python/well_known.h"
#include "sprinter/buffer/copy.h"
#include "sprinter/buffer/export_layout.h"

namespace rt_python {

namespace {

// A capsule stores the name's pointer, not a copy, so the names need static storage. They must
// also match what consumers look for, as `buffer_from_dlpack` does.
constexpr const char* kExportCapsule = "dltensor";
constexpr const char* kExportCapsuleVersioned = "dltensor_versioned";
constexpr const char* kConsumed = "tensor have been already consumed";

constexpr const char* kExportedBufferDoc =
    "An exported [`Buffer`] from [`BufferRead::into_py`] and [`BufferWrite::into_py`].\n"
    "\n"
    "Any array library that reads DLPack tensors can consume this object.\n"
    "The lock guard is necessary because these libraries generally don't do any locking.\n"
    "This object can be consumed at most only once, it will refuse to cooperate otherwise.\n"
    "\n"
    "The buffer is locked during the lifetime of this object and resulting array object.\n"
    "It should never be modified unless the write lock was held before, and this object\n"
    "will try to inform that fact if possible, but the array library may ignore that and\n"
    "allow you to modify the array nevertheless. **You are responsible for not modifying\n"
    "the buffer even when the array library doesn't natively support read-only arrays.**\n"
    "\n"
    "[`BufferRead::into_py`]: crate::buffer::BufferRead::into_py\n"
    "[`BufferWrite::into_py`]: crate::buffer::BufferWrite::into_py";

// Holds the lock until `__dlpack__` moves it out; an object that is never consumed lets the lock
// go when it is destroyed.
struct ExportedBuffer {
  ExportedBuffer(ExportLock held, std::optional<sprinter::TensorLayout> shape)
      : lock(std::move(held)), layout(std::move(shape)) {}

  // None once consumed.
  std::optional<ExportLock> lock;
  std::optional<sprinter::TensorLayout> layout;
  BorrowFlag borrow;
};

// What a consumer's tensor holds until it deletes it: the lock, the exported memory (the
// buffer's, or its copy's) and the shape and stride arrays the tensor points at.
struct ExportContext {
  // Declared first and so destroyed last: the lock is let go after the buffer handle and the
  // arrays are gone.
  ExportLock lock;
  sprinter::Buffer exported;
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
};

// The context is reached through `managed`, so it goes first, and the lock with it. This is the
// `deleter` of each exported record, to be called once by whoever owns the tensor: the consumer,
// or the capsule while unconsumed.
template <class Managed>
void delete_exported(Managed* managed) {
  delete static_cast<ExportContext*>(managed->manager_ctx);
  delete managed;
}

// A capsule that no consumer renamed still owns its tensor. Runs wherever the capsule dies,
// with the interpreter lock held.
template <class Managed>
void destroy_capsule(PyObject* capsule, const char* name) {
  // A consumer renames the capsule, for instance to "used_dltensor", when it takes the tensor
  // over, and from then on it calls the deleter. Any other unexpected name goes on to fail in
  // `PyCapsule_GetPointer` and is reported as unraisable, since a destructor has no caller to
  // raise to.
  if (PyCapsule_IsValid(capsule, name) == 0) {
    const char* held = PyCapsule_GetName(capsule);
    if (held != nullptr && std::strncmp(held, "used_", 5) == 0) return;
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // The capsule can die while an exception is in flight. It is set aside so that the calls below
  // start without one, and restored at the end.
  PyErr_Fetch(&type, &value, &traceback);
  auto* managed = static_cast<Managed*>(PyCapsule_GetPointer(capsule, name));
  if (managed == nullptr) {
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_RuntimeError, "bad dltensor capsule");
    PyErr_WriteUnraisable(capsule);
  } else if (managed->deleter != nullptr) {
    managed->deleter(managed);
  }
  PyErr_Restore(type, value, traceback);
}

void destroy_versioned_capsule(PyObject* capsule) {
  destroy_capsule<dlpack::ManagedTensorVersioned>(capsule, kExportCapsuleVersioned);
}
void destroy_unversioned_capsule(PyObject* capsule) {
  destroy_capsule<dlpack::ManagedTensor>(capsule, kExportCapsule);
}

// Before torch 2.2 torch's own DLPack import refuses the boolean code: it gets bytes, which
// its caller views as booleans again.
bool caller_is_old_torch_import() {
  // A bound C++ function adds no Python frame, so these are the globals of the Python code that
  // called `__dlpack__`. Torch's import module is recognised by having both names. Null means that
  // no Python code is running.
  PyObject* globals = PyEval_GetGlobals();
  if (globals == nullptr) return false;
  const int has_torch = PyDict_Contains(globals, nb::str("torch").ptr());
  const int has_import = PyDict_Contains(globals, nb::str("_from_dlpack").ptr());
  if (has_torch < 0 || has_import < 0) throw nb::python_error();
  return has_torch == 1 && has_import == 1 && !torch_version_at_least_2_2();
}

dlpack::DataType data_type_of(sprinter::BufferElementType type) {
  using T = sprinter::BufferElementType;
  const auto bits = static_cast<uint8_t>(sprinter::element_size(type) * 8);
  switch (type) {
    case T::I8: case T::I16: case T::I32: case T::I64:
      return {dlpack::kInt, bits, 1};
    case T::U8: case T::U16: case T::U32: case T::U64:
      return {dlpack::kUInt, bits, 1};
    case T::F16: case T::F32: case T::F64:
      return {dlpack::kFloat, bits, 1};
    case T::BF16:
      return {dlpack::kBfloat, bits, 1};
    case T::Bool:
      break;
  }
  return {caller_is_old_torch_import() ? uint8_t{dlpack::kUInt} : uint8_t{dlpack::kBool}, 8, 1};
}

bool same_device(const sprinter::Device& a, const sprinter::Device& b) { return a == b; }

// A copy of the locked buffer on `target` (the host, or the buffer's own NPU when a copy is
// asked for there), made with the interpreter lock released. It reads under the export's own
// lock: waiting for another one would wait for ever on a write lock, and behind any waiting
// writer on a read lock.
sprinter::Buffer copy_for_export(const ExportLock& lock, const sprinter::Device& target) {
  const sprinter::HeldLock held = lock.read ? sprinter::HeldLock::ReadHeld : sprinter::HeldLock::WriteHeld;
  // Filled inside the scope and looked at after it: raising a Python exception needs the
  // interpreter lock, which is back only when `released` is gone.
  std::optional<base::Result<sprinter::Buffer, sprinter::TransferError>> copied;
  {
    const ReleasedLock released;
    copied.emplace(sprinter::copy_to_device_blocking(lock.buffer(), target, held));
  }
  if (!*copied) raise(PyExc_BufferError, fmt::format("copying failed: {}", copied->error()));
  return std::move(**copied);
}

// The tensor points into the context's vectors, so the context must stay on the heap with its
// arrays unchanged from here on. The caller still has to fill in the data type and device.
template <class Managed>
Managed* fill_managed(ExportContext* context, uint64_t offset) {
  auto* managed = new Managed{};
  managed->manager_ctx = context;
  managed->deleter = &delete_exported<Managed>;
  dlpack::Tensor& tensor = managed->dl_tensor;
  const sprinter::Buffer& exported = context->exported;
  // The offset counts elements and is folded into the pointer: offset 3 in an F32 buffer moves it
  // 12 bytes, and `byte_offset` stays 0.
  tensor.data = reinterpret_cast<void*>(exported.address() + offset * sprinter::element_size(exported.ty()));
  tensor.ndim = static_cast<int32_t>(context->shape.size());
  tensor.shape = context->shape.empty() ? nullptr : context->shape.data();
  // Null strides mean a compact row-major tensor, which is what the whole-buffer export with its
  // single axis relies on.
  tensor.strides = context->strides.empty() ? nullptr : context->strides.data();
  tensor.byte_offset = 0;
  return managed;
}

using Pair32 = std::pair<int32_t, int32_t>;

nb::object dlpack_capsule(ExportedBuffer& self, nb::handle stream, std::optional<std::pair<uint32_t, uint32_t>> max_version,
                          std::optional<Pair32> dl_device, std::optional<bool> copy) {
  BorrowFlag::Exclusive borrow(self.borrow);
  if (!self.lock) raise(PyExc_BufferError, kConsumed);
  // Consumption comes before the arguments are checked, so a refused request also uses up the
  // export, and the local lock is let go as the exception leaves. The reset is needed because a
  // moved-from optional still counts as holding a value.
  ExportLock lock = std::move(*self.lock);
  self.lock.reset();
  const std::optional<sprinter::TensorLayout> layout = std::move(self.layout);
  self.layout.reset();

  // (1, 0) and above get the versioned record; (0, 8) or None get the older one, which has no
  // flags to report a read-only or copied tensor.
  const bool versioned = max_version && max_version->first >= 1;
  const sprinter::Device own = lock.buffer().device();
  sprinter::Device target = own;
  // The host is the only target that can be asked for: (1, 0) is accepted, other pairs raise.
  // Without `dl_device` the target is the buffer's own device.
  if (dl_device) {
    if (!versioned) raise(PyExc_TypeError, "`dl_device` requires DLPack 1.0 or later");
    if (dl_device->first != dlpack::kCpu) raise(PyExc_BufferError, "unsupported device type for `dl_device`");
    if (dl_device->second != 0) raise(PyExc_BufferError, "CPU device_id should be zero");
    target = sprinter::Device::host();
  }
  const bool same = same_device(target, own);
  if (copy && !versioned) raise(PyExc_TypeError, "`copy` requires DLPack 1.0 or later");
  if (copy && !*copy && !same) raise(PyExc_BufferError, "copy required for given device");
  // Without `copy` a copy is made only to change device; True copies even on the same device, and
  // False has been refused above where a copy is unavoidable.
  const bool copying = copy ? *copy : !same;
  if (!stream.is_none()) {
    raise(PyExc_BufferError, target.is_npu() ? "NPU doesn't support any stream" : "CPU doesn't support any stream");
  }

  sprinter::Buffer exported = copying ? copy_for_export(lock, target) : lock.buffer();
  // The context owns the lock even when a copy is exported, so the source stays locked until the
  // consumer deletes its tensor. The unique_ptr covers the exceptions that can follow, such as one
  // from `data_type_of`.
  auto context = std::make_unique<ExportContext>(ExportContext{std::move(lock), std::move(exported), {}, {}});
  uint64_t offset = 0;
  if (layout) {
    for (const uint64_t extent : layout->shape()) context->shape.push_back(static_cast<int64_t>(extent));
    context->strides = layout->strides();
    offset = layout->base();
  } else {
    context->shape.push_back(static_cast<int64_t>(context->exported.len()));
  }
  const dlpack::DataType dtype = data_type_of(context->exported.ty());
  const auto [device_type, device_id] = dlpack_device_of(target);
  const dlpack::Device device{device_type, device_id};
  const bool read_only = context->lock.read.has_value();

  PyObject* capsule = nullptr;
  if (versioned) {
    auto* managed = fill_managed<dlpack::ManagedTensorVersioned>(context.get(), offset);
    managed->version = {1, 0};
    // A copy made under a read lock carries both bits, 1 | 2 = 3.
    managed->flags = (read_only ? dlpack::kFlagReadOnly : 0) | (copying ? dlpack::kFlagCopied : 0);
    managed->dl_tensor.dtype = dtype;
    managed->dl_tensor.device = device;
    capsule = PyCapsule_New(managed, kExportCapsuleVersioned, &destroy_versioned_capsule);
    // Only the record is deleted: the context still belongs to the unique_ptr, and calling the
    // deleter would free it twice.
    if (capsule == nullptr) delete managed;
  } else {
    auto* managed = fill_managed<dlpack::ManagedTensor>(context.get(), offset);
    managed->dl_tensor.dtype = dtype;
    managed->dl_tensor.device = device;
    capsule = PyCapsule_New(managed, kExportCapsule, &destroy_unversioned_capsule);
    if (capsule == nullptr) delete managed;
  }
  if (capsule == nullptr) {
    if (PyErr_Occurred() == nullptr) raise(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw nb::python_error();
  }
  // From here the capsule's tensor owns the context, through its deleter.
  context.release();
  return nb::steal(capsule);
}

// Answers only until the capsule is taken, so a consumer has to ask for the device before calling
// `__dlpack__`.
Pair32 own_device(ExportedBuffer& self) {
  BorrowFlag::Shared borrow(self.borrow);
  if (!self.lock) raise(PyExc_BufferError, kConsumed);
  return dlpack_device_of(self.lock->buffer().device());
}

}  // namespace

std::pair<int32_t, int32_t> dlpack_device_of(const sprinter::Device& device) {
  if (const sprinter::NpuDevice* npu = device.npu()) {
    // Chip 1 with PEs 0 to 3 gives 65536 + 0 + 3 = 65539.
    return {dlpack::kExtDev, npu->device_idx * 65536 + npu->first_core_idx * 256 + npu->last_core_idx};
  }
  const sprinter::CpuDevice& cpu = *device.cpu();
  if (cpu.flags != 1) return {dlpack::kCpu, 0};
  // Index 2 gives 0xFFF002, index 0xF0 gives 0xFFFFF0.
  return {dlpack::kExtDev, (cpu.index >= 0xF0 ? 0xFFFF00 : 0xFFF000) + cpu.index};
}

nb::object export_buffer(ExportLock lock, std::optional<ExportShape> layout) {
  std::optional<sprinter::TensorLayout> checked;
  if (layout) {
    auto made = sprinter::export_layout(std::move(layout->shape), std::move(layout->strides), layout->offset,
                                        lock.buffer().len());
    if (!made) raise(PyExc_BufferError, sprinter::export_layout_message(made.error()));
    checked = std::move(*made);
  }
  return nb::cast(new ExportedBuffer(std::move(lock), std::move(checked)), nb::rv_policy::take_ownership);
}

nb::object export_to_torch(ExportLock lock, std::optional<ExportShape> layout) {
  // Device and element type are read first because `export_buffer` takes the lock away.
  const sprinter::Device device = lock.buffer().device();
  if (device.is_npu()) raise(PyExc_BufferError, fmt::format("PyTorch doesn't directly support `{}`", device));
  const bool boolean = lock.buffer().ty() == sprinter::BufferElementType::Bool;
  nb::object exported = export_buffer(std::move(lock), std::move(layout));
  nb::object tensor = well_known::torch::from_dlpack()(exported);
  // Older torch receives the booleans as bytes, so the tensor is viewed as `torch.bool` again; for
  // a tensor that is already boolean the view changes no values.
  return boolean ? tensor.attr("view")(well_known::torch::bool_()) : tensor;
}

void bind_exported_buffer(nb::module_ module) {
  nb::class_<ExportedBuffer> cls(module, "ExportedBuffer", nb::is_final());
  refuse_construction(cls, "ExportedBuffer");
  // The class object lives as long as the process, whether or not a module names it.
  cls.inc_ref();
  // The arguments are keyword-only and default to None, so a bare `__dlpack__()` from a consumer
  // that names no version yields the unversioned capsule.
  cls.def("__dlpack__", &dlpack_capsule, nb::kw_only(), nb::arg("stream").none() = nb::none(),
          nb::arg("max_version").none() = nb::none(), nb::arg("dl_device").none() = nb::none(),
          nb::arg("copy").none() = nb::none());
  cls.def("__dlpack_device__", &own_device);
  set_method_signature(cls, "__dlpack_device__", "($self)");
  set_method_signature(cls, "__dlpack__", "($self, *, stream=None, max_version=None, dl_device=None, copy=None)");
  set_class_traits(cls);
  nb::setattr(cls, "__doc__", nb::str(kExportedBufferDoc));
}

}  // namespace rt_python
