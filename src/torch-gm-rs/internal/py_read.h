// The reading steps that every FX reader shares, on the interpreter's C interface: each either
// returns what it read or sets a Python error and throws PythonError. All need the lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/function_ref.h"
#include "torch-gm-rs/py_ref.h"

namespace torch_gm_rs::py {

// Throws for a null result (the error the call set, or a SystemError when it set none).
PyObject* check(PyObject* result);
[[noreturn]] void throw_set_error();
// Sets a TypeError with `message` and throws.
[[noreturn]] void throw_type_error(std::string_view message);
// "'<type>' object cannot be converted to '<target>'", as a TypeError.
[[noreturn]] void throw_conversion_error(PyObject* value, std::string_view target);
// The TypeError of a str offered where a list of items is expected.
[[noreturn]] void throw_str_as_list(PyObject* value);

// `name` is a string literal: its interpreter string is made once and kept.
PyObject* interned(const char* name);

PyRef attribute(PyObject* object, const char* name);
// object.name() with no arguments.
PyRef call_method(PyObject* object, const char* name);
// The attribute, or null with no error set when the lookup fails.
PyRef attribute_or_null(PyObject* object, const char* name);

// A str (or subclass) as UTF-8 text; anything else fails with the conversion error "PyString".
std::string text(PyObject* value);
std::string attribute_text(PyObject* object, const char* name);
// value.__class__.__name__ as text.
std::string class_name(PyObject* value);

// repr() and str() for messages: a form that raises is reported as unraisable and
// "<unprintable T object>" stands in its place.
std::string repr_for_message(PyObject* value);
std::string str_for_message(PyObject* value);

// An int, or an object with an integer index, as a signed or unsigned 64-bit number (the
// interpreter's OverflowError outside the range).
int64_t to_i64(PyObject* value);
uint64_t to_u64(PyObject* value);
// A bool or a numpy boolean scalar; anything else fails with the conversion error "PyBool".
bool to_bool(PyObject* value);

// A dict or subclass, else the conversion error "PyDict".
void require_dict(PyObject* value);
// Each entry of a dict in its order, with references of its own held for the call; a dict
// that changes its size or keys meanwhile stops the walk with a Panic.
void for_each_item(PyObject* dict, base::FunctionRef<void(PyObject* key, PyObject* value)> visit);
// Each item of a sequence (a str refused as a list, a non-sequence with the conversion error
// "Sequence"), taken by iteration.
void for_each_sequence_item(PyObject* sequence, base::FunctionRef<void(PyObject* item)> visit);

// The debug text of the set error (type, value and traceback), which is cleared.
std::string take_error_text();

}  // namespace torch_gm_rs::py
