/*
 * Gives Python tests a direct way into the DLPack import and export paths, through two functions
 * set on a module. The import hook runs an object through buffer_from_dlpack and reports what came
 * out as a plain dict. The export hook builds a float buffer, takes a read or write lock on it and
 * moves that lock into export_buffer with an optional layout. It also returns two closures over
 * the same buffer, so that a test can check the locking and export again while the first export is
 * alive.
 */
#include "rt-python/dlpack_test_hooks.h"

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "rt-python/dlpack.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/py_support.h"
#include "sprinter/buffer/copy.h"

namespace rt_python {

namespace {

namespace nb = nanobind;

// What an import made: the buffer's element type, window and address, and its layout.
nb::dict imported_value(nb::handle object) {
  ImportedBuffer imported = buffer_from_dlpack(object);
  nb::dict value;
  value["type"] = fmt::format("{}", imported.buffer.ty());
  value["start"] = imported.buffer.start();
  value["len"] = imported.buffer.len();
  value["address"] = imported.buffer.address();
  // The lock from try_write is a temporary that ends with this statement, so asking does not leave
  // the buffer locked.
  value["writable"] = imported.buffer.try_write().has_value();
  value["shape"] = imported.layout.shape();
  value["strides"] = imported.layout.strides();
  value["base"] = imported.layout.base();
  return value;
}

// `length` f32 elements 0, 1, ... in a host buffer of `cpu_index` and `cpu_flags`.
sprinter::Buffer counting_host_buffer(uint64_t length, uint8_t cpu_index, uint8_t cpu_flags) {
  auto allocated = sprinter::Buffer::allocate(sprinter::BufferElementType::F32, length,
                                              sprinter::CpuDevice{cpu_index, cpu_flags});
  if (!allocated) raise(PyExc_MemoryError, fmt::format("{}", allocated.error()));
  sprinter::Buffer buffer = allocated->slice(0, length);
  auto view = buffer.try_write_host();
  if (!view) raise(PyExc_RuntimeError, fmt::format("{}", view.error()));
  for (uint64_t i = 0; i < length; ++i) {
    const auto element = static_cast<float>(i);
    // The view is raw bytes, so the offset is scaled by the element size: with a 4-byte float,
    // element 3 goes to bytes 12 to 15.
    std::memcpy(view->mutable_bytes().data() + i * sizeof(float), &element, sizeof(float));
  }
  return buffer;
}

// The counting buffer on the host, or on the NPU `device` names ("npu:1:4-7"): copied to the
// device's core when `on_card` (an open card is needed), else an empty buffer of a device that
// no core stands behind.
sprinter::Buffer test_buffer(uint64_t length, const std::optional<std::string>& device, uint8_t cpu_index,
                             uint8_t cpu_flags, bool on_card) {
  using sprinter::BufferElementType;
  if (!device) return counting_host_buffer(length, cpu_index, cpu_flags);
  auto parsed = sprinter::Device::parse(*device);
  // Refusing other devices here is what lets the code below dereference parsed->npu().
  if (!parsed || !parsed->is_npu()) raise(PyExc_ValueError, "an NPU device text is expected");
  // On this path length, cpu_index and cpu_flags have no effect.
  if (!on_card) {
    sprinter::Cache cache(sprinter::DeviceRef(*parsed->npu()), 0, 0, 0, BufferElementType::F32);
    return sprinter::Buffer(sprinter::Storage::create(std::move(cache)));
  }
  // Made before the interpreter lock is released, because counting_host_buffer may raise a Python
  // exception.
  const sprinter::Buffer source = counting_host_buffer(length, 0, 0);
  // Both results are declared outside the scope below so that their errors can be raised once the
  // interpreter lock is back.
  std::optional<base::Result<sprinter::Buffer, sprinter::AllocError>> allocated;
  std::optional<base::Result<void, sprinter::CopyError>> copied;
  {
    // Allocation and the blocking copy run without the interpreter lock, so other threads can take
    // it meanwhile. Nothing in this scope may touch Python objects.
    const ReleasedLock released;
    allocated.emplace(sprinter::Buffer::allocate(BufferElementType::F32, length, *parsed));
    if (*allocated) {
      copied.emplace(base::async::block_on(
          base::async::shared_runtime(),
          sprinter::copy_from((*allocated)->slice(0, length), sprinter::HeldLock::NotHeld, source,
                              sprinter::HeldLock::NotHeld)));
    }
  }
  // This check must come first: after a failed allocation, copied was never filled and must not be
  // dereferenced.
  if (!*allocated) raise(PyExc_RuntimeError, fmt::format("{}", allocated->error()));
  if (!*copied) raise(PyExc_RuntimeError, fmt::format("{}", copied->error()));
  return (*allocated)->slice(0, length);
}

// Fills exactly one member of ExportLock and moves it on, so no lock stays behind here. A lock
// that cannot be had becomes a BufferError.
nb::object export_under_lock(const sprinter::Buffer& buffer, bool write, const std::optional<ExportShape>& layout) {
  ExportLock lock;
  if (write) {
    auto locked = buffer.try_write();
    if (!locked) raise(PyExc_BufferError, fmt::format("{}", locked.error()));
    lock.write.emplace(std::move(*locked));
  } else {
    auto locked = buffer.try_read();
    if (!locked) raise(PyExc_BufferError, fmt::format("{}", locked.error()));
    lock.read.emplace(std::move(*locked));
  }
  return export_buffer(std::move(lock), layout);
}

// (the export; a probe that tells whether a write lock on the buffer can be taken now; a call
// that exports the same buffer again, under the same lock kind and layout).
nb::object exported_value(uint64_t length, std::optional<std::string> device, uint8_t cpu_index, uint8_t cpu_flags,
                          bool write, std::optional<std::vector<uint64_t>> shape,
                          std::optional<std::vector<int64_t>> strides, uint64_t offset, bool on_card) {
  sprinter::Buffer buffer = test_buffer(length, device, cpu_index, cpu_flags, on_card);
  std::optional<ExportShape> layout;
  // Strides and offset count only together with a shape. A shape without strides passes an empty
  // stride list on.
  if (shape) layout = ExportShape{std::move(*shape), strides.value_or(std::vector<int64_t>{}), offset};
  nb::object exported = export_under_lock(buffer, write, layout);
  nb::object probe = nb::cpp_function([buffer] { return buffer.try_write().has_value(); });
  // Each call takes a new lock, so it can raise BufferError while an earlier export still holds a
  // conflicting one.
  nb::object again = nb::cpp_function([buffer, write, layout] { return export_under_lock(buffer, write, layout); });
  return nb::make_tuple(exported, probe, again);
}

}  // namespace

void add_dlpack_test_hooks(nb::module_ module) {
  nb::setattr(module, "_dlpack_import", nb::cpp_function(&imported_value, nb::arg("object")));
  nb::setattr(module, "_dlpack_export",
              nb::cpp_function(&exported_value, nb::arg("length"), nb::kw_only(),
                               nb::arg("device").none() = nb::none(), nb::arg("cpu_index") = 0,
                               nb::arg("cpu_flags") = 0, nb::arg("write") = false,
                               nb::arg("shape").none() = nb::none(), nb::arg("strides").none() = nb::none(),
                               nb::arg("offset") = 0, nb::arg("on_card") = false));
}

}  // namespace rt_python
