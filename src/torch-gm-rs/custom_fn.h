// CustomFn: a native callable under a name, callable from Python. The torch compile backend
// hands each compiled graph back to torch as one; the class has no constructor of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "torch-gm-rs/py_ref.h"

namespace torch_gm_rs {

// Called with the positional tuple and the keyword dictionary (null when the call had none);
// returns a new reference, or null with the Python error set. It may throw base::Panic, which
// reaches Python as the panic exception. Several threads may call it at once.
using NativeCallable = std::function<PyObject*(PyObject* args, PyObject* kwargs)>;

class CustomFn {
 public:
  CustomFn(std::string name, std::shared_ptr<const NativeCallable> callable)
      : name_(std::move(name)), callable_(std::move(callable)) {}

  const std::string& name() const { return name_; }
  const NativeCallable& callable() const { return *callable_; }

  // A new Python object of class CustomFn holding this value, or null with the error set (the
  // value is released then).
  static PyObject* into_object(CustomFn value);

 private:
  std::string name_;
  std::shared_ptr<const NativeCallable> callable_;
};

// "CustomFn(custom_fn)": the name without quotes.
bool debug_fmt(base::DebugWriter& writer, const CustomFn& fn);

// The class object, made once per process on first use; a failure to make it stops with
// "failed to create type object for CustomFn".
PyObject* custom_fn_type();

}  // namespace torch_gm_rs
