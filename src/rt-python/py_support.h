// What every class and function of the module shares at the boundary with the interpreter:
// registration with `__all__`, text signatures, the module's exception classes, the fatal-error
// exception that broken invariants become, and the borrow flag of mutable native values.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace rt_python {

namespace nb = nanobind;

// Appends `name` to the module's `__all__` (made on the first registration), then sets it.
void add_attribute(nb::handle module, const char* name, nb::handle value);

// A new module named `name` filled by `fill`, attached to `parent` and entered in
// `sys.modules` as "velmora.native_runtime.<name>"; nothing is attached when `fill` throws.
template <class Fill>
nb::module_ add_submodule(nb::module_ parent, const char* name, Fill&& fill);

// The key of a submodule in `sys.modules`.
std::string qualified_module_name(std::string_view name);
void enter_submodule(nb::module_ parent, const char* name, nb::module_ submodule);

template <class Fill>
nb::module_ add_submodule(nb::module_ parent, const char* name, Fill&& fill) {
  nb::module_ submodule = nb::steal<nb::module_>(PyModule_New(name));
  if (!submodule.is_valid()) throw nb::python_error();
  fill(submodule);
  enter_submodule(parent, name, submodule);
  return submodule;
}

// A built-in function `name` of `module` (its `__self__`; none when not given) whose
// `__text_signature__` is `signature` ("(name, category=None, **kwargs)") and whose
// documentation is `doc` (or empty); calls go to `target` with the same arguments.
nb::object builtin_function(const char* name, const char* signature, nb::handle target, nb::handle module,
                            const char* doc = nullptr);
// Adds that function to the module under `name`.
void add_function(nb::handle module, const char* name, const char* signature, nb::handle target,
                  const char* doc = nullptr);
// Adds the function under `name` with the native `function` as its target, named alike so that
// the binding layer's errors name it.
template <class F, class... Extra>
void add_native_function(nb::handle module, const char* name, const char* signature, const char* doc, F&& function,
                         const Extra&... extra) {
  add_function(module, name, signature, nb::cpp_function(std::forward<F>(function), nb::name(name), extra...), doc);
}

// Replaces the method `name` of `cls` by a method descriptor whose `__text_signature__` is
// `signature` ("($self, name)"), whose documentation is `doc` (or empty) and whose calls go to
// the method it replaces.
void set_method_signature(nb::handle cls, const char* name, const char* signature, const char* doc = nullptr);
// Gives the method `name` that set_method_signature replaced a shortcut: its calls of exactly
// `arguments` positional arguments after `self`, none of them None, go to `plain`, the same
// function bound without argument names, which the binding layer calls by its simpler path (the
// same conversions and errors for such a call); any other call goes to the method as before.
void set_method_shortcut(nb::handle cls, const char* name, nb::handle plain, size_t arguments);

// Leaves the getter `name` of `cls` without documentation, where the binding layer would show
// its signature.
void leave_getter_undocumented(nb::handle cls, const char* name);

// Makes the class show the module "builtins" and gives it the text signature of its
// constructor, or none.
void set_class_traits(nb::handle cls, const char* constructor_signature = nullptr);

// The message of classes that Python code cannot construct.
[[noreturn]] void raise_no_constructor(const char* class_name);

// Python's isinstance; an error of the test is raised.
bool instance_of(nb::handle value, nb::handle cls);

// Gives a class that only the system makes instances of an `__init__` that raises that message.
template <class T>
void refuse_construction(nb::class_<T>& cls, const char* class_name) {
  cls.def("__init__", [class_name](T*, nb::args, nb::kwargs) { raise_no_constructor(class_name); });
}

// The whole UTF-8 text of a `str`, NULs included; one without a UTF-8 form (a lone surrogate)
// raises its UnicodeEncodeError.
std::string utf8_text(nb::handle str);

// The `str` of a message made natively: bytes that are not UTF-8 (from a model's bytes or a
// file name, say) stand as U+FFFD, so that making the text never fails.
nb::str message_text(std::string_view message);

// Arguments converted by hand, refused in the binding layer's form: TypeError "argument
// '<name>': " and the reason.
// The text of a `str` (raise_not_convertible's 'PyString' for anything else).
std::string text_argument(const char* name, nb::handle value);
// The float of what the interpreter's float conversion accepts; the reason is its error's.
double float_argument(const char* name, nb::handle value);

// The exception instance of a raised Python error, with its traceback (an error raised from
// native code may hold only its class and text until it is normalized).
nb::object exception_of(nb::python_error& error);
// Raises the exception instance `error`.
[[noreturn]] void raise_exception(nb::handle error);

// Raises an instance of `cls` with `message` as its only argument.
[[noreturn]] void raise(nb::handle cls, std::string_view message);

// The binding layer's TypeError for an argument of the wrong type: `argument` (such as
// "argument 'device': ", or empty), then "'int' object cannot be converted to '<expected>'".
[[noreturn]] void raise_not_convertible(std::string_view argument, nb::handle value, std::string_view expected);

// A new exception class; the text before the last dot of `dotted_name` is its `__module__`.
// The interpreter failing to make it is a broken invariant.
PyObject* make_exception_class(const char* dotted_name, const char* doc, PyObject* base);

// Exception classes, each made once per process on first use.
nb::handle runtime_error_class();             // "runtime.VelmoraRuntimeError", an Exception
nb::handle runtime_warning_class();           // "runtime.VelmoraRuntimeWarning", a RuntimeWarning
nb::handle profiler_error_class();            // "runtime.ProfilerError"
nb::handle telemetry_profiler_error_class();  // "telemetry.ProfilerError"
// The exception that broken invariants raise: a direct subclass of BaseException, so that
// handlers for Exception do not swallow it.
nb::handle fatal_error_class();

// Translates base::Panic into the fatal-error exception (once per process).
void register_panic_translator();

// Guards a native value that Python calls share or change: a call that changes it excludes
// every other, a reading call excludes the changing ones. Conflicts arise only when a call
// lets another thread in (while Python code it calls releases the interpreter lock) and
// raise RuntimeError.
class BorrowFlag {
 public:
  class Shared;
  class Exclusive;

  // Whether a changing call holds it (for the garbage collector's handlers, which must not
  // raise).
  bool exclusively_held() const { return state_.load() == kExclusive; }

 private:
  static constexpr int64_t kExclusive = -1;
  std::atomic<int64_t> state_{0};
};

class BorrowFlag::Shared {
 public:
  explicit Shared(BorrowFlag& flag);
  ~Shared() { flag_.state_.fetch_sub(1); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

 private:
  BorrowFlag& flag_;
};

class BorrowFlag::Exclusive {
 public:
  explicit Exclusive(BorrowFlag& flag);
  ~Exclusive() { flag_.state_.store(0); }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace rt_python
