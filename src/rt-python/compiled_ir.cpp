/*
 * Moves a compiled IR record from a Python capsule into C++, and makes such capsules. The capsule
 * points to an atomic slot rather than to the record, so taking the record is one exchange with
 * null and two callers cannot both get it. The producer loads the IR anew in each `encapsulate()`
 * call, so every capsule has a record of its own. A record nobody took is freed by the capsule's
 * destructor.
 */
#include "rt-python/compiled_ir.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <vector>

#include "rt-python/py_readers.h"
#include "rt-python/py_support.h"

namespace rt_python {

namespace {

using Slot = std::atomic<generator::CompiledIr*>;

// Frees the record not taken, the slot and the name (the capsule's context).
void release_capsule(PyObject* capsule) {
  // The capsule's own name is passed back in, since the lookup fails unless the names match.
  auto* slot = static_cast<Slot*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  // Null once the record was taken, and deleting null does nothing.
  delete slot->exchange(nullptr);
  delete slot;
  delete static_cast<std::string*>(PyCapsule_GetContext(capsule));
}

}  // namespace

generator::CompiledIr compiled_ir_from_python(nb::handle object) {
  PyObject* result = PyObject_CallMethodNoArgs(object.ptr(), interned_name("encapsulate"));
  if (result == nullptr) throw nb::python_error();
  const nb::object capsule = nb::steal(result);
  if (!PyCapsule_CheckExact(capsule.ptr())) raise_cannot_convert(capsule, "PyCapsule");
  const char* name = PyCapsule_GetName(capsule.ptr());
  if (name == nullptr) {
    if (PyErr_Occurred() != nullptr) throw nb::python_error();
    raise(PyExc_TypeError, "Capsule name is null");
  }
  const std::string_view text(name);
  if (!text.starts_with(generator::kCompiledIrCapsulePrefix)) raise(PyExc_TypeError, "Unexpected capsule name");
  generator::check_compiler_version(text.substr(generator::kCompiledIrCapsulePrefix.size()));
  auto* slot = static_cast<Slot*>(PyCapsule_GetPointer(capsule.ptr(), name));
  if (slot == nullptr) throw nb::python_error();
  // From here this call owns the record, and a later call on the same capsule finds null.
  generator::CompiledIr* record = slot->exchange(nullptr);
  if (record == nullptr) raise(PyExc_ValueError, "This capsule has been already used");
  if (!generator::has_compiled_ir_layout(*record)) {
    // Given back before raising, so the capsule still frees it.
    slot->store(record);
    raise(PyExc_ValueError, "CompiledIr capsule holds a record of another layout");
  }
  const std::unique_ptr<generator::CompiledIr> owned(record);
  return std::move(*owned);
}

nb::object compiled_ir_producer(std::span<const std::uint8_t> ir_bytes, std::string revision,
                                std::optional<std::uint64_t> magic) {
  // A copy, because the closure runs after the span's owner may be gone.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(ir_bytes.begin(), ir_bytes.end());
  const nb::object encapsulate = nb::cpp_function([bytes, revision, magic]() -> nb::object {
    base::Result<npu_ir::VelmoraIr, base::Report> ir = npu_ir::VelmoraIr::load(*bytes);
    if (!ir) raise(PyExc_ValueError, fmt::format("{}", ir.error()));
    auto record = std::make_unique<generator::CompiledIr>();
    record->ir = std::move(*ir);
    if (magic) record->magic = *magic;
    // PyCapsule_New keeps the pointer to the name without copying the text, so the string must
    // live as long as the capsule.
    auto name = std::make_unique<std::string>(std::string(generator::kCompiledIrCapsulePrefix) + revision);
    auto slot = std::make_unique<Slot>(record.get());
    PyObject* capsule = PyCapsule_New(slot.get(), name->c_str(), release_capsule);
    if (capsule == nullptr) throw nb::python_error();
    (void)record.release();
    (void)slot.release();
    // The capsule's destructor now owns record and slot. If this fails, the decrement below runs
    // it with a null context, and `name` frees the string afterwards.
    if (PyCapsule_SetContext(capsule, name.get()) != 0) {
      Py_DECREF(capsule);
      throw nb::python_error();
    }
    (void)name.release();
    return nb::steal(capsule);
  });
  const nb::object namespace_type = nb::module_::import_("types").attr("SimpleNamespace");
  nb::dict attributes;
  attributes["encapsulate"] = encapsulate;
  return namespace_type(**attributes);
}

}  // namespace rt_python
