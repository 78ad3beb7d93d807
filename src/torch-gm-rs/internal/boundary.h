// The boundary between the interpreter and the module's native code: a PythonError leaves its
// error set; a Panic, or any other exception, is raised as the panic exception with its text.
#pragma once

#include <exception>

#include "base/panic.h"
#include "torch-gm-rs/py_ref.h"

namespace torch_gm_rs {

// Sets the panic exception with `message` (the class that module_init was given).
void raise_panic(const char* message);

// The result of `body` (a new reference), or null with the error set.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const PythonError&) {
    return nullptr;
  } catch (const std::exception& error) {
    raise_panic(error.what());
    return nullptr;
  } catch (...) {
    raise_panic("explicit panic");
    return nullptr;
  }
}

}  // namespace torch_gm_rs
