/*
 * Registers functions, methods and classes with the interpreter and carries errors across the
 * boundary in both directions. Signatures work through a fixed table of call slots:
 * builtin_function and set_method_signature each claim one, whose compiled entry point forwards
 * calls to the slot's target, and set_method_shortcut later adds a faster target to a claimed
 * slot. Native failures set an interpreter error and leave as nb::python_error, while a
 * base::Panic reaches Python through the registered translator. The slot table and the exception
 * classes are process-wide and are not released.
 */
#include "rt-python/py_support.h"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <new>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "rt-python/interpreter_gate.h"

namespace rt_python {

// The name is appended on each call, so registering it twice lists it twice in `__all__`.
void add_attribute(nb::handle module, const char* name, nb::handle value) {
  if (!nb::hasattr(module, "__all__")) nb::setattr(module, "__all__", nb::list());
  nb::borrow<nb::list>(nb::getattr(module, "__all__")).append(nb::str(name));
  nb::setattr(module, name, value);
}

std::string qualified_module_name(std::string_view name) {
  return std::string("velmora.native_runtime.") + std::string(name);
}

void enter_submodule(nb::module_ parent, const char* name, nb::module_ submodule) {
  add_attribute(parent, name, submodule);
  nb::dict modules = nb::borrow<nb::dict>(PySys_GetObject("modules"));
  // The entry under the full dotted name lets an import statement find a module that has no file
  // of its own.
  modules[qualified_module_name(name).c_str()] = submodule;
}

namespace {

// The interpreter splits this form at the "--" line: "recv" with "($self)" gives
// "recv($self)\n--\n\n", where the part in parentheses becomes `__text_signature__` and the text
// after the blank line becomes `__doc__`.
std::string composed_doc(const char* name, const char* signature, const char* doc = nullptr) {
  return std::string(name) + signature + "\n--\n\n" + (doc != nullptr ? doc : "");
}

// Calls `target` with the arguments of a vectorcall, `self` first when given.
PyObject* forward_call(PyObject* target, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The count is passed on without the vectorcall offset flag, so the target may not borrow the
  // place before args[0].
  const Py_ssize_t positional = PyVectorcall_NARGS(static_cast<size_t>(nargs));
  if (self == nullptr) return PyObject_Vectorcall(target, args, static_cast<size_t>(positional), kwnames);
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  // Keyword values follow the positional ones in `args`, and `kwnames` holds only their names.
  // With 2 positional and 1 keyword argument the array has 4 entries, `self` included, and the
  // call below announces 3 positional ones. Up to 7 arguments besides `self` fit without a heap
  // allocation.
  boost::container::small_vector<PyObject*, 8> all(static_cast<size_t>(positional + keywords + 1));
  all[0] = self;
  for (Py_ssize_t i = 0; i < positional + keywords; ++i) all[static_cast<size_t>(i + 1)] = args[i];
  return PyObject_Vectorcall(target, all.data(), static_cast<size_t>(positional + 1), kwnames);
}

// Method descriptors and module functions carry no data of their own: each one is a slot with
// its own entry point that knows its target by the slot's number.
struct CallSlot {
  // Python function and descriptor objects keep a pointer to this definition, and its name and
  // documentation point into the strings below, so a slot must not move or be copied once it is
  // filled.
  PyMethodDef def{};
  PyObject* target = nullptr;
  // The `self` of a module function is its module, which the target does not take.
  bool passes_self = true;
  // The target of the calls of `plain_arguments` positional arguments, none of them None.
  PyObject* plain = nullptr;
  // Does not count `self`.
  size_t plain_arguments = 0;
  std::string name;
  std::string doc;
};
// Fixed at compile time, since each slot has its own instance of forward_slot; a registration
// beyond the last slot panics.
constexpr size_t kCallSlots = 160;
std::array<CallSlot, kCallSlots> g_call_slots;
size_t g_call_slots_used = 0;

// A keyword argument, another argument count or a None sends the call to the full target. With
// `plain_arguments` of 1, f(x) qualifies, but f(None), f() and f(a=x) do not.
bool plain_call(const CallSlot& slot, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (slot.plain == nullptr || kwnames != nullptr) return false;
  if (static_cast<size_t>(PyVectorcall_NARGS(static_cast<size_t>(nargs))) != slot.plain_arguments) return false;
  return std::none_of(args, args + slot.plain_arguments, [](PyObject* arg) { return arg == Py_None; });
}

// The interpreter calls a bare function pointer with no room for extra data, so the slot's number
// is compiled into the function.
template <size_t I>
PyObject* forward_slot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const CallSlot& slot = g_call_slots[I];
  return forward_call(plain_call(slot, args, nargs, kwnames) ? slot.plain : slot.target,
                      slot.passes_self ? self : nullptr, args, nargs, kwnames);
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <size_t... I>
constexpr std::array<FastCall, sizeof...(I)> slot_entries(std::index_sequence<I...>) {
  return {&forward_slot<I>...};
}
constexpr auto kSlotEntries = slot_entries(std::make_index_sequence<kCallSlots>{});

// The next free slot, calling `target` under `name` with that documentation. Slots live as
// long as the process.
PyMethodDef& new_call_slot(const char* name, const char* signature, const char* doc, nb::handle target,
                           bool passes_self) {
  // Checked before anything is written, as kSlotEntries has no entry point past the last slot.
  if (g_call_slots_used == kCallSlots) base::panic("no call slot left for " + std::string(name));
  CallSlot& slot = g_call_slots[g_call_slots_used];
  // This reference is kept for good: once set_method_signature has replaced the method in its
  // class, the slot may be the only owner of the original.
  slot.target = Py_NewRef(target.ptr());
  slot.passes_self = passes_self;
  slot.name = name;
  slot.doc = composed_doc(name, signature, doc);
  slot.def.ml_name = slot.name.c_str();
  // The entry point takes four parameters where PyCFunction has two; the flags below make the
  // interpreter call it with all four.
  slot.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kSlotEntries[g_call_slots_used]));
  slot.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  slot.def.ml_doc = slot.doc.c_str();
  // Counted last, because set_method_shortcut searches only the slots below this count.
  ++g_call_slots_used;
  return slot.def;
}

}  // namespace

nb::object builtin_function(const char* name, const char* signature, nb::handle target, nb::handle module,
                            const char* doc) {
  // The interpreter passes the module as `self`, which the target does not expect, hence false.
  PyMethodDef& def = new_call_slot(name, signature, doc, target, false);
  nb::object module_name = module.is_valid() ? nb::getattr(module, "__name__") : nb::none();
  PyObject* function = PyCFunction_NewEx(&def, module.ptr(), module_name.ptr());
  if (function == nullptr) throw nb::python_error();
  return nb::steal(function);
}

void add_function(nb::handle module, const char* name, const char* signature, nb::handle target, const char* doc) {
  add_attribute(module, name, builtin_function(name, signature, target, module, doc));
}

void set_method_signature(nb::handle cls, const char* name, const char* signature, const char* doc) {
  // Looks only in the class's own dict, so an inherited method panics here. The reference is
  // borrowed; new_call_slot takes its own before setattr drops the dict's.
  PyObject* target = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
  if (target == nullptr) base::panic("no method " + std::string(name) + " to give a signature");
  PyMethodDef& def = new_call_slot(name, signature, doc, target, true);
  nb::object descriptor = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
  if (!descriptor.is_valid()) throw nb::python_error();
  nb::setattr(cls, name, descriptor);
}

void set_method_shortcut(nb::handle cls, const char* name, nb::handle plain, size_t arguments) {
  PyObject* method = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
  // Only a method descriptor has the `d_method` read below. Its address identifies the slot, so
  // set_method_signature must have run for this method first; otherwise the search ends in the
  // panic.
  if (method != nullptr && Py_TYPE(method) == &PyMethodDescr_Type) {
    for (size_t i = 0; i < g_call_slots_used; ++i) {
      CallSlot& slot = g_call_slots[i];
      if (reinterpret_cast<PyMethodDescrObject*>(method)->d_method != &slot.def) continue;
      slot.plain = Py_NewRef(plain.ptr());
      slot.plain_arguments = arguments;
      return;
    }
  }
  base::panic("no method " + std::string(name) + " with a signature to give a shortcut");
}

void leave_getter_undocumented(nb::handle cls, const char* name) {
  PyObject* getter = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
  if (getter == nullptr) base::panic("no getter " + std::string(name) + " to leave undocumented");
  nb::setattr(getter, "__doc__", nb::none());
}

// A class that should show another module sets `__module__` again after this call, as
// register_receiver_class does.
void set_class_traits(nb::handle cls, const char* constructor_signature) {
  nb::setattr(cls, "__module__", nb::str("builtins"));
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (constructor_signature != nullptr) {
    // The interpreter reads a class's text signature from the head of its internal
    // documentation, which it owns and frees with the class.
    const std::string_view type_name = type->tp_name;
    // Keeps what follows the last dot: "a.b.Receiver" gives "Receiver". Without a dot rfind
    // returns npos, and npos + 1 wraps to 0, which keeps the whole name.
    const std::string short_name(type_name.substr(type_name.rfind('.') + 1));
    const std::string doc = composed_doc(short_name.c_str(), constructor_signature);
    // Must come from the interpreter's object allocator, which also frees it; the extra byte holds
    // the terminating NUL.
    auto* copy = static_cast<char*>(PyObject_Malloc(doc.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::copy(doc.c_str(), doc.c_str() + doc.size() + 1, copy);
    PyObject_Free(const_cast<char*>(type->tp_doc));
    type->tp_doc = copy;
  }
  // The documentation proper is empty.
  nb::setattr(cls, "__doc__", nb::none());
}

void raise_no_constructor(const char* class_name) {
  raise(PyExc_TypeError, std::string("No constructor defined for ") + class_name);
}

bool instance_of(nb::handle value, nb::handle cls) {
  const int answer = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (answer < 0) throw nb::python_error();
  return answer == 1;
}

std::string utf8_text(nb::handle str) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (utf8 == nullptr) throw nb::python_error();
  return std::string(utf8, static_cast<size_t>(size));
}

nb::str message_text(std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

std::string text_argument(const char* name, nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) raise_not_convertible(fmt::format("argument '{}': ", name), value, "PyString");
  return utf8_text(value);
}

double float_argument(const char* name, nb::handle value) {
  const double converted = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid result, so only a pending error marks a failure.
  if (converted == -1.0 && PyErr_Occurred() != nullptr) {
    // Takes the pending error out of the interpreter, so that its text can be read and a new
    // TypeError raised in its place.
    const nb::python_error error;
    raise(PyExc_TypeError, fmt::format("argument '{}': {}", name, nb::str(error.value()).c_str()));
  }
  return converted;
}

// Restoring and fetching moves the error through the interpreter's indicator, which ends up clear.
// `error` has given up its content by then and must not be rethrown. The caller owns the returned
// instance; the references to its type and traceback are dropped here.
nb::object exception_of(nb::python_error& error) {
  error.restore();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return nb::steal(value);
}

void raise_exception(nb::handle error) {
  // As the value is already an instance of the class given, the interpreter raises that very
  // object instead of constructing another.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

void raise(nb::handle cls, std::string_view message) {
  PyErr_SetObject(cls.ptr(), message_text(message).ptr());
  throw nb::python_error();
}

void raise_not_convertible(std::string_view argument, nb::handle value, std::string_view expected) {
  raise(PyExc_TypeError, fmt::format("{}'{}' object cannot be converted to '{}'", argument,
                                     nb::type_name(value.type()).c_str(), expected));
}

nb::handle runtime_error_class() {
  // The static keeps its reference for the process, so the borrowed handle returned stays valid.
  static PyObject* cls =
      make_exception_class("runtime.VelmoraRuntimeError", "Errors from inference runtime.", PyExc_Exception);
  return cls;
}

nb::handle runtime_warning_class() {
  static PyObject* cls =
      make_exception_class("runtime.VelmoraRuntimeWarning", "Warnings from inference runtime.", PyExc_RuntimeWarning);
  return cls;
}

nb::handle profiler_error_class() {
  static PyObject* cls = make_exception_class("runtime.ProfilerError", "Errors from profiler.", PyExc_Exception);
  return cls;
}

// A class distinct from the runtime's ProfilerError despite the shared name: an `except` for one
// does not catch the other.
nb::handle telemetry_profiler_error_class() {
  static PyObject* cls = make_exception_class("telemetry.ProfilerError", "Errors from profiler.", PyExc_Exception);
  return cls;
}

nb::handle fatal_error_class() {
  static PyObject* cls = make_exception_class(
      "velmora.native_runtime.FatalError",
      "A broken invariant of the runtime; it is not an Exception, so that generic handlers do not hide it.",
      PyExc_BaseException);
  return cls;
}

PyObject* make_exception_class(const char* dotted_name, const char* doc, PyObject* base) {
  PyObject* cls = PyErr_NewExceptionWithDoc(dotted_name, doc, base, nullptr);
  if (cls == nullptr) {
    // Takes over the pending error, whose text goes into the panic.
    nb::python_error error;
    base::panic(std::string("Failed to initialize new exception type.: ") + error.what());
  }
  return cls;
}

void register_panic_translator() {
  // The static's initializer runs once, so later calls add no second translator.
  static const bool registered = [] {
    nb::register_exception_translator([](const std::exception_ptr& error, void*) {
      // A foreign exception has no exception_ptr to rethrow.
      if (!error) park_if_ended_by_interpreter();
      try {
        // Only a Panic is caught; any other exception leaves the translator, and the binding layer
        // tries the next one.
        std::rethrow_exception(error);
      } catch (const base::Panic& panic) {
        PyErr_SetObject(fatal_error_class().ptr(), message_text(panic.what()).ptr());
      }
    });
    return true;
  }();
  (void)registered;
}

// The state counts readers from 0 up, and kExclusive marks a changing call. A failed exchange
// reloads `state`, so each round checks for the exclusive mark again before adding one.
BorrowFlag::Shared::Shared(BorrowFlag& flag) : flag_(flag) {
  int64_t state = flag_.state_.load();
  do {
    if (state == kExclusive) raise(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!flag_.state_.compare_exchange_weak(state, state + 1));
}

// Succeeds only from 0, so one reader or another changing call is enough to refuse. The throw
// leaves the constructor, so the destructor does not run and cannot reset a count that belongs to
// others.
BorrowFlag::Exclusive::Exclusive(BorrowFlag& flag) : flag_(flag) {
  int64_t expected = 0;
  if (!flag_.state_.compare_exchange_strong(expected, kExclusive)) raise(PyExc_RuntimeError, "Already borrowed");
}

}  // namespace rt_python
