/*
 * Keeps an older session API working on top of the blocking runner, submitter and receiver. A
 * legacy method checks the object's own closed mark, calls the base class's Python method with the
 * legacy object as self, then wraps the results as legacy tensor arrays and rewrites errors into
 * legacy exceptions. The module's two creating functions check their arguments, warn of ignored
 * options, and make the objects together with a runtime of their own. Both functions are published
 * through a wrapper that watches for positional arguments.
 */
#include "rt-python/session.h"

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt-python/blocking.h"
#include "rt-python/compiler_config.h"
#include "rt-python/contexts.h"
#include "rt-python/creation.h"
#include "rt-python/errors.h"
#include "rt-python/legacy.h"
#include "rt-python/py_support.h"
#include "rt-python/runtime.h"
#include "rt-python/tensor_desc.h"

namespace rt_python {

namespace {

constexpr const char* kCompilerHintsIgnored = "`compiler_hints` option is deprecated and will be ignored.";
constexpr const char* kContextTyIgnored = "`context_ty` option is deprecated and will be ignored.";
constexpr const char* kMillisecondsTimeout =
    "`CompletionQueue.recv` receives a timeout in milliseconds, but this will change to seconds soon.";
constexpr const char* kInvalidInput = "Invalid input tensors";

// Python shows FutureWarning by default, whereas DeprecationWarning is mostly hidden outside
// `__main__`.
void warn_future(const std::string& message) { warn_with_caller_frame(PyExc_FutureWarning, message); }

// Never returns, so a catch block ending in this call needs no return value, and the code after
// the try runs only on the paths that did not come here.
[[noreturn]] void raise_mapped(nb::python_error& caught) {
  raise_exception(map_legacy_exception(exception_of(caught)));
}

// Defines the method on the class itself: the base class's method of the same name is not
// extended as an overload, it is hidden.
template <class F, class... Extra>
void def_own(nb::handle cls, const char* name, F&& function, const Extra&... extra) {
  // No `nb::scope` is passed, so nanobind has no class in which to look for an earlier function of
  // this name to chain to; `setattr` then stores the new function on the class.
  nb::setattr(cls, name, nb::cpp_function(std::forward<F>(function), nb::is_method(), nb::name(name), extra...));
}

// The legacy class's own parts: its Python name and its blocking base class.
template <class Legacy>
struct LegacyTraits;
// The primary template has no definition, so a legacy class without a specialization fails to
// compile instead of getting a wrong name or base.
template <>
struct LegacyTraits<Session> {
  using Base = SyncRunner;
  static constexpr const char* kName = "Session";
};
template <>
struct LegacyTraits<AsyncSession> {
  using Base = SyncSubmitter;
  static constexpr const char* kName = "AsyncSession";
};
template <>
struct LegacyTraits<CompletionQueue> {
  using Base = SyncReceiver;
  static constexpr const char* kName = "CompletionQueue";
};

// The base class's member, called on the legacy object: the work itself is the base's.
template <class Legacy>
nb::object base_member(const char* name) {
  // The attribute is read from the class, not from an instance, so it is unbound and the caller
  // must pass the legacy object as the first argument. The base class has to be registered with
  // nanobind by the time of the call.
  return nb::type<typename LegacyTraits<Legacy>::Base>().attr(name);
}

template <class Legacy>
void raise_if_closed(const Legacy& self) {
  // Only close_legacy sets this mark. An object that was left through `with` still passes here,
  // and the call goes on to the base class.
  if (self.closed) {
    raise(legacy_error_class(LegacyError::SessionClosed),
          fmt::format("{} has been closed", LegacyTraits<Legacy>::kName));
  }
}

// Every model accessor warns before anything but the reading of its index, also on a closed
// object.
template <class Legacy>
nb::object model_of(Legacy& object, const char* member) {
  BorrowFlag::Shared borrow(object.record.borrow);
  const char* name = LegacyTraits<Legacy>::kName;
  // For the member "input" of `Session` this reads "`Session.input` is deprecated, use
  // `Session.model.input` instead."
  warn_future(fmt::format("`{}.{}` is deprecated, use `{}.model.{}` instead.", name, member, name, member));
  raise_if_closed(object);
  // Makes a new model object at each access, so two accesses do not give the same Python object.
  return new_model(object.record.model);
}

struct IndexedAccessor {
  const char* name;
  const char* signature;
  const char* doc;
};
constexpr IndexedAccessor kIndexedAccessors[] = {
    {"input", "($self, idx)", "Return tensor description of i-th input tensor of Model."},
    {"output", "($self, idx)", "Returns tensor description of i-th output tensor of Model."},
};
struct PlainAccessor {
  const char* name;
  const char* doc;
};
constexpr PlainAccessor kPlainAccessors[] = {
    {"inputs", "Tensor descriptions of all input tensors of Model."},
    {"outputs", "Tensor descriptions of all output tensors of Model."},
    {"summary", nullptr},
    {"print_summary", nullptr},
};

// A getter of the model's inputs and outputs, without a `list` of its own: the model's list.
// The counts are read while the model made for them lives (an attribute accessor returned as
// it is would read them from the model after it was freed).
template <class Legacy, class Cls>
void bind_model_accessors(Cls& cls) {
  for (const char* count : {"input_num", "output_num"}) {
    // `count` is captured by value, because the loop variable changes while the getter lives on
    // with the class. The pointer itself stays good, as it points to a string literal.
    cls.def_prop_ro(count, [count](Legacy& self) { return nb::object(model_of(self, count).attr(count)); });
    leave_getter_undocumented(cls, count);
  }
  for (const IndexedAccessor& accessor : kIndexedAccessors) {
    const char* name = accessor.name;
    def_own(
        cls, name,
        [name](Legacy& self, nb::handle idx) {
          // Converted in a statement of its own, so that a bad index raises before model_of has
          // warned or looked at the closed mark.
          const uint64_t index = index_argument(idx);
          return model_of(self, name).attr(name)(index);
        },
        nb::arg("idx").none());
    set_method_signature(cls, name, accessor.signature, accessor.doc);
  }
  for (const PlainAccessor& accessor : kPlainAccessors) {
    const char* name = accessor.name;
    // The temporary model lives to the end of the full expression, so it is still there while its
    // method is looked up and called.
    def_own(cls, name, [name](Legacy& self) { return model_of(self, name).attr(name)(); });
    set_method_signature(cls, name, "($self)", accessor.doc);
  }
}

template <class Legacy>
nb::object allocate_legacy_inputs(nb::handle self) {
  Legacy& object = nb::cast<Legacy&>(self);
  BorrowFlag::Shared borrow(object.record.borrow);
  // Checked before the warning, the reverse of the model accessors: a closed object raises here
  // without any deprecation warning.
  raise_if_closed(object);
  const char* name = LegacyTraits<Legacy>::kName;
  warn_future(fmt::format("`{}.allocate_inputs` is deprecated, use `{}.allocate` instead.", name, name));
  nb::object arrays;
  try {
    arrays = base_member<Legacy>("allocate")(self);
  } catch (nb::python_error& error) {
    raise_mapped(error);
  }
  // raise_mapped does not return, so `arrays` is set whenever this line is reached.
  return legacy_tensor_array(arrays, object.record.input_descs);
}

// `close` marks the object closed before the base closes it, so the mark stays when that
// fails or runs late; a call in progress on another thread refuses the close and changes
// nothing.
template <class Legacy>
nb::object close_legacy(nb::handle self) {
  Legacy& object = nb::cast<Legacy&>(self);
  { const BorrowFlag::Exclusive probe(object.record.borrow); }
  // The exclusive borrow above is only a probe and ends at its closing brace, so it is not held
  // while the base closes. If it throws, this line is not reached and the object stays open.
  object.closed = true;
  return base_member<Legacy>("close")(self);
}

template <class Legacy>
void exit_legacy(nb::handle self, nb::handle exc_type, nb::handle exc_value, nb::handle traceback) {
  // Leaves the closed mark alone, unlike `close`. The base's result is dropped and None is
  // returned, so an exception from the `with` body is not suppressed.
  Legacy& object = nb::cast<Legacy&>(self);
  { const BorrowFlag::Exclusive probe(object.record.borrow); }
  base_member<Legacy>("__exit__")(self, exc_type, exc_value, traceback);
}

template <class Legacy, class Cls>
void bind_legacy_class(nb::module_ module, Cls& cls) {
  // Takes any arguments, so that calling the class from Python ends in the same error whatever was
  // passed; instances come from the creating functions.
  def_own(cls, "__init__", [](nb::handle, nb::args, nb::kwargs) { raise_no_constructor(LegacyTraits<Legacy>::kName); });
  bind_model_accessors<Legacy>(cls);
  def_own(cls, "close", &close_legacy<Legacy>);
  def_own(cls, "__exit__", &exit_legacy<Legacy>, nb::arg("exc_type").none(), nb::arg("exc_value").none(),
          nb::arg("traceback").none());
  set_method_signature(cls, "close", "($self)");
  set_method_signature(cls, "__exit__", "($self, exc_type, exc_value, traceback)");
  // `if constexpr` keeps allocate_legacy_inputs from being instantiated for `CompletionQueue`,
  // which gets no such method.
  if constexpr (!std::is_same_v<Legacy, CompletionQueue>) {
    def_own(cls, "allocate_inputs", &allocate_legacy_inputs<Legacy>);
    set_method_signature(cls, "allocate_inputs", "($self)");
  }
  set_class_traits(cls);
  nb::setattr(cls, "__module__", nb::str("velmora.runtime.session"));
  add_attribute(module, LegacyTraits<Legacy>::kName, cls);
}

// A bad input (TypeError, ValueError) becomes InvalidInput, without the cause chained.
nb::object session_run(nb::handle self, nb::handle inputs) {
  Session& session = nb::cast<Session&>(self);
  BorrowFlag::Shared borrow(session.record.borrow);
  raise_if_closed(session);
  nb::object outputs;
  try {
    outputs = base_member<Session>("run")(self, inputs);
  } catch (nb::python_error& error) {
    // A TypeError or ValueError is deliberately let fall through with `outputs` still null.
    // InvalidInput is then raised after the handler has ended, which is what keeps the original
    // error from being chained to it.
    if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) raise_mapped(error);
  }
  if (!outputs.is_valid()) raise(legacy_error_class(LegacyError::InvalidInput), kInvalidInput);
  return legacy_tensor_array(outputs, session.record.output_descs);
}

// Rewritten first, so that a missing output name stays TensorNameNotFound.
nb::object session_run_with(nb::handle self, nb::handle output_names, nb::handle inputs) {
  // Comes before the closed check, so wrong argument types are reported even on a closed session,
  // and as they are, outside the try that rewrites errors.
  check_run_with_arguments(output_names, inputs);
  Session& session = nb::cast<Session&>(self);
  BorrowFlag::Shared borrow(session.record.borrow);
  raise_if_closed(session);
  nb::object outputs;
  try {
    outputs = base_member<Session>("run_with")(self, output_names, inputs);
  } catch (nb::python_error& error) {
    nb::object mapped = map_legacy_exception(exception_of(error));
    // Judged on the rewritten exception: a TypeError or a plain ValueError counts as bad input and
    // ends as InvalidInput below, while TensorNameNotFound is excluded even where it matches
    // ValueError, and is raised as it is.
    const bool bad_input =
        PyErr_GivenExceptionMatches(mapped.ptr(), PyExc_TypeError) ||
        (PyErr_GivenExceptionMatches(mapped.ptr(), PyExc_ValueError) &&
         !PyErr_GivenExceptionMatches(mapped.ptr(), legacy_error_class(LegacyError::TensorNameNotFound).ptr()));
    if (!bad_input) raise_exception(mapped);
  }
  if (!outputs.is_valid()) raise(legacy_error_class(LegacyError::InvalidInput), kInvalidInput);
  std::vector<std::optional<std::string>> names;
  // `nb::borrow` does not check the type; treating the argument as a list relies on
  // check_run_with_arguments having passed.
  for (nb::handle name : nb::borrow<nb::list>(output_names)) {
    // An entry that is not a str still takes up a slot, so names and outputs stay matched by
    // position: ["a", 3] gives "a" and then no name.
    names.push_back(nb::isinstance<nb::str>(name) ? std::optional(nb::cast<std::string>(name)) : std::nullopt);
  }
  return legacy_tensor_array(outputs, names);
}

// (context, outputs) with the outputs as a legacy tensor array.
nb::object legacy_item(nb::handle item, const TensorDescs& descs) {
  return nb::make_tuple(item[0], legacy_tensor_array(item[1], descs));
}

// The time-out comes in milliseconds; the base receiver's own checks apply to the seconds.
nb::object queue_recv(nb::handle self, nb::handle timeout) {
  CompletionQueue& queue = nb::cast<CompletionQueue&>(self);
  nb::object seconds = nb::none();
  {
    // The inner scope ends this borrow before the wait below. Held on, it would make the exclusive
    // probe in close_legacy fail for as long as the receiver waits.
    BorrowFlag::Shared borrow(queue.record.borrow);
    if (!timeout.is_none()) {
      // The order fixes what the caller sees: a time-out that is no number raises first, then a
      // closed queue, and the warning about the unit comes last. Without a time-out there is no
      // warning.
      const double milliseconds = float_argument("timeout", timeout);
      raise_if_closed(queue);
      warn_future(kMillisecondsTimeout);
      // A time-out of 1500 becomes 1.5 seconds and 250 becomes 0.25. The division is in floating
      // point, so fractions of a millisecond are kept.
      seconds = nb::float_(milliseconds / 1000.0);
    } else {
      raise_if_closed(queue);
    }
  }
  nb::object item;
  try {
    item = base_member<CompletionQueue>("recv")(self, seconds);
  } catch (nb::python_error& error) {
    // The runtime's own error is taken to mean that the session has ended and a TimeoutError that
    // nothing arrived in time. Both get fixed legacy messages, and any other error goes through
    // the general rewriting.
    if (error.matches(runtime_error_class())) {
      raise(legacy_error_class(LegacyError::SessionTerminated), "Session or AsyncSession terminated");
    }
    if (error.matches(PyExc_TimeoutError)) {
      raise(legacy_error_class(LegacyError::QueueWaitTimeout), "queue waiting timed out");
    }
    raise_mapped(error);
  }
  return legacy_item(item, queue.record.output_descs);
}

// Takes the C++ pointer and the Python handle together: the pointer gives the record and the
// closed mark, the handle is the self that the base's method is called with.
nb::object queue_next(nb::pointer_and_handle<CompletionQueue> self) {
  CompletionQueue& queue = *self.p;
  {
    BorrowFlag::Shared borrow(queue.record.borrow);
    raise_if_closed(queue);
  }
  nb::object item;
  try {
    item = base_member<CompletionQueue>("__next__")(self.h);
  } catch (nb::python_error& error) {
    // The end of the iteration must stay a StopIteration for a `for` loop to finish normally, so
    // it is passed on before the legacy rewriting can touch it.
    if (error.matches(PyExc_StopIteration)) throw nb::stop_iteration();
    raise_mapped(error);
  }
  return legacy_item(item, queue.record.output_descs);
}

void bind_session(nb::module_ module) {
  // nanobind needs `SyncRunner` registered before a class can be derived from it, so the runner
  // has to be bound before this runs.
  nb::class_<Session, SyncRunner> cls(module, "Session", nb::is_final());
  def_own(cls, "run", &session_run, nb::arg("inputs").none());
  def_own(cls, "run_with", &session_run_with, nb::arg("output_names").none(), nb::arg("inputs").none());
  set_method_signature(cls, "run", "($self, inputs)");
  set_method_signature(cls, "run_with", "($self, output_names, inputs)");
  bind_legacy_class<Session>(module, cls);
}

void bind_async_session(nb::module_ module) {
  nb::class_<AsyncSession, SyncSubmitter> cls(module, "AsyncSession",
                                              nb::type_slots(g_context_holder_slots<AsyncSession>), nb::is_final());
  // Adds only the members shared by the legacy classes; submitting itself is inherited from
  // `SyncSubmitter`.
  bind_legacy_class<AsyncSession>(module, cls);
}

void bind_completion_queue(nb::module_ module) {
  nb::class_<CompletionQueue, SyncReceiver> cls(
      module, "CompletionQueue", nb::type_slots(g_context_holder_slots<CompletionQueue>), nb::is_final());
  def_own(cls, "recv", &queue_recv, nb::arg("timeout").none() = nb::none());
  // Hides the base's method, so that iterating over the queue gives the same legacy items as
  // `recv`.
  def_own(cls, "__next__", &queue_next);
  set_method_signature(cls, "recv", "($self, timeout=None)");
  bind_legacy_class<CompletionQueue>(module, cls);
}

// Sizes and the compiler options are checked before any warning; a failed creation goes
// through the legacy rewriting.
nb::object create_rewriting_errors(nb::handle model, std::optional<std::string> device, const CreationSizes& sizes,
                         nb::handle compiler_config, Created what) {
  try {
    // Only the creation is inside the try. Errors from the argument checks, which the callers make
    // beforehand, reach Python without being rewritten.
    return create_blocking_with_own_runtime(model, std::move(device), sizes, compiler_config, what,
                                            BlockingClasses::LegacySession);
  } catch (nb::python_error& error) {
    raise_mapped(error);
  }
}

nb::object create_session(nb::handle model, nb::handle device, nb::handle worker_num, nb::handle batch_size,
                          nb::handle compiler_config, nb::handle compiler_hints) {
  std::optional<std::string> device_name = device_argument(device);
  const CreationSizes sizes = creation_sizes(worker_num, batch_size, nb::none(), nb::none());
  check_compiler_config(compiler_config);
  // The value is never looked at or passed on; anything other than None warns, even False.
  if (!compiler_hints.is_none()) warn_future(kCompilerHintsIgnored);
  return create_rewriting_errors(model, std::move(device_name), sizes, compiler_config, Created::Runner);
}

nb::object create_session_queue(nb::handle model, nb::handle context_ty, nb::handle device, nb::handle worker_num,
                                nb::handle batch_size, nb::handle compiler_hints, nb::handle input_queue_size,
                                nb::handle output_queue_size, nb::handle compiler_config) {
  std::optional<std::string> device_name = device_argument(device);
  const CreationSizes sizes = creation_sizes(worker_num, batch_size, input_queue_size, output_queue_size);
  check_compiler_config(compiler_config);
  if (!compiler_hints.is_none()) warn_future(kCompilerHintsIgnored);
  if (!context_ty.is_none()) warn_future(kContextTyIgnored);
  nb::object pair = create_rewriting_errors(model, std::move(device_name), sizes, compiler_config, Created::Queue);
  // Repacks the first two elements into a plain tuple, whatever type of pair the creation
  // returned.
  return nb::make_tuple(pair[0], pair[1]);
}

// The native function under the wrapper that warns of positional arguments after `model`.
template <class F, class... Extra>
void add_wrapped(nb::module_ module, const char* name, const char* signature, F&& function, const Extra&... extra) {
  // The native function first becomes a builtin that carries its signature and module, and is then
  // wrapped. The module's attribute is the wrapper, so Python callers do not reach the inner
  // function by this name.
  nb::object builtin =
      builtin_function(name, signature, nb::cpp_function(std::forward<F>(function), nb::name(name), extra...), module);
  add_attribute(module, name, legacy_objects().wrap_deprecated_positional_args(builtin));
}

}  // namespace

void fill_session(nb::module_ module) {
  bind_session(module);
  bind_async_session(module);
  bind_completion_queue(module);
  // Makes an argument that may be left out or given as None; the C++ function sees None in both
  // cases.
  const auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  add_wrapped(module, "create",
              "(model, device=None, worker_num=None, batch_size=None, compiler_config=None, compiler_hints=None)",
              &create_session, nb::arg("model").none(), none("device"), none("worker_num"), none("batch_size"),
              none("compiler_config"), none("compiler_hints"));
  // nanobind pairs these names with the parameters of create_session_queue by position, and all of
  // those are plain handles, so a swapped pair would still compile. The order also differs from
  // `create`: `context_ty` comes second and `compiler_config` last.
  add_wrapped(module, "create_async",
              "(model, context_ty=None, device=None, worker_num=None, batch_size=None, compiler_hints=None, "
              "input_queue_size=None, output_queue_size=None, compiler_config=None)",
              &create_session_queue, nb::arg("model").none(), none("context_ty"), none("device"), none("worker_num"),
              none("batch_size"), none("compiler_hints"), none("input_queue_size"), none("output_queue_size"),
              none("compiler_config"));
}

}  // namespace rt_python
