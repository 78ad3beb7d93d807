/*
 * Wraps finished generation records in Python objects and registers their classes. A record is
 * moved into a small C++ holder, nanobind casts the holder to an instance, and the getters convert
 * fields to Python values when read. Casting needs the class to exist already, so each path that
 * casts first calls the matching class function, which creates the class once and then returns the
 * same handle. The pair is a template argument throughout, chosen from a runtime value only when a
 * result is converted.
 */
#include "rt-python/llm_outputs.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <utility>

#include "base/debug.h"
#include "rt-python/data_type.h"
#include "rt-python/llm_engine_class.h"
#include "rt-python/py_support.h"

namespace rt_python {

namespace {

constexpr const char* kRequestOutputDoc =
    "NativeRequestOutput contains multiple output sequences.\n"
    "For some sampling cases like greedy search or top-1,\n"
    "it will contain only one output sequence.\n"
    "For other cases like beam-search (n > 1), top-k, and top-p.\n"
    "outputs can contain multiple sequences.";

// The records under the classes of one pair: each pair has classes of its own.
template <OutputPair Pair>
struct CompletionObject {
  // The body never uses `Pair`: the argument only makes two distinct C++ types, since nanobind
  // binds one Python class to each C++ type.
  generator::NativeCompletionOutput value;
};
template <OutputPair Pair>
struct RequestObject {
  generator::NativeRequestOutput value;
};

// A list made at its final length and filled in order.
template <class T, class Make>
nb::object new_list(const std::vector<T>& items, Make&& make) {
  // The new list starts with null slots. `held` owns it before the loop, so when `make` throws
  // partway, the partly filled list is released. `PyList_SET_ITEM` steals a reference, hence the
  // `release()` on each item.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) throw nb::python_error();
  nb::object held = nb::steal(list);
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), make(items[i]).release().ptr());
  }
  return held;
}

// None when no logprobs were recorded, else one inner list per position: a single position holding
// (5, -0.5) reads as [[(5, -0.5)]].
nb::object logprobs_object(const generator::NativeCompletionOutput& output) {
  if (!output.logprobs) return nb::none();
  return new_list(*output.logprobs, [](const generator::PositionLogprobs& position) {
    return new_list(position, [](const std::pair<std::int32_t, float>& pair) {
      // Widening to double is exact, so the float nearest -0.1 shows in Python as
      // -0.10000000149011612.
      return nb::object(nb::make_tuple(pair.first, static_cast<double>(pair.second)));
    });
  });
}

template <OutputPair Pair>
void bind_completion_output(nb::class_<CompletionObject<Pair>>& cls) {
  using Self = const CompletionObject<Pair>&;
  refuse_construction(cls, "NativeCompletionOutput");
  cls.def_prop_ro("index", [](Self self) { return self.value.index; }, "The index of the output in the request.");
  cls.def_prop_ro(
      "token_ids",
      [](Self self) {
        return new_list(self.value.token_ids, [](std::int32_t id) { return nb::object(nb::int_(id)); });
      },
      "The token IDs of the generated output text.");
  cls.def_prop_ro(
      "logprobs", [](Self self) { return logprobs_object(self.value); },
      "The log probabilities of the top probability words at each position if\n"
      "the logprobs are requested.");
  // An unset reason reads as None through nanobind's optional caster.
  cls.def_prop_ro(
      "finish_reason", [](Self self) { return self.value.finish_reason; }, "The reason why the sequence is finished.");
  set_class_traits(cls);
}

// The class object of `Object`, made by `bind` on first use.
template <class Object>
nb::handle class_object(const char* name, void (*bind)(nb::class_<Object>&)) {
  // One static exists per `Object` type, so `name` and `bind` count only on the first successful
  // call. If `bind` throws, the static stays unset and the next call tries again. `release()`
  // gives up the owning reference, so the class is never freed through this handle.
  static const nb::handle cls = [&] {
    nb::class_<Object> made(class_scope(), name, nb::is_final());
    bind(made);
    return made.release();
  }();
  return cls;
}

template <OutputPair Pair>
nb::handle completion_output_class() {
  return class_object<CompletionObject<Pair>>("NativeCompletionOutput", &bind_completion_output<Pair>);
}

template <OutputPair Pair>
void bind_request_output(nb::class_<RequestObject<Pair>>& cls) {
  using Self = const RequestObject<Pair>&;
  refuse_construction(cls, "NativeRequestOutput");
  // The completion class may not exist before the first read, and the cast below would fail
  // without it. Each completion is copied into its own object, which therefore stays valid after
  // the request object is gone.
  cls.def_prop_ro("outputs", [](Self self) {
    (void)completion_output_class<Pair>();
    return new_list(self.value.outputs, [](const generator::NativeCompletionOutput& output) {
      return nb::cast(CompletionObject<Pair>{output});
    });
  });
  leave_getter_undocumented(cls, "outputs");
  if constexpr (Pair == OutputPair::Engine) {
    cls.def("__repr__", [](Self self) { return fmt::format("{:?}", base::dbg(self.value)); });
  }
  set_class_traits(cls);
  nb::setattr(cls, "__doc__", nb::str(kRequestOutputDoc));
}

template <OutputPair Pair>
nb::handle request_output_class() {
  return class_object<RequestObject<Pair>>("NativeRequestOutput", &bind_request_output<Pair>);
}

}  // namespace

// Each branch creates the class of the same pair that it casts to; mixing the two would leave the
// cast without a registered type.
nb::object native_request_output_into_py(generator::NativeRequestOutput output, OutputPair pair) {
  if (pair == OutputPair::Registered) {
    (void)request_output_class<OutputPair::Registered>();
    return nb::cast(RequestObject<OutputPair::Registered>{std::move(output)});
  }
  (void)request_output_class<OutputPair::Engine>();
  return nb::cast(RequestObject<OutputPair::Engine>{std::move(output)});
}

// An unbatched call needs at least one output, because `front()` is read unchecked, and only that
// first one is returned. A batch keeps its order, and an empty batch gives an empty list.
nb::object request_outputs_into_py(std::vector<generator::NativeRequestOutput> outputs, bool batched) {
  if (!batched) return native_request_output_into_py(std::move(outputs.front()), OutputPair::Engine);
  nb::list list;
  for (generator::NativeRequestOutput& output : outputs) {
    list.append(native_request_output_into_py(std::move(output), OutputPair::Engine));
  }
  return std::move(list);
}

// Both Registered classes are created here rather than on first use, and the `outputs` getter
// later finds the same completion class.
void fill_llm(nb::module_ module) {
  add_llm_engine_class(module);
  add_attribute(module, "NativeRequestOutput", request_output_class<OutputPair::Registered>());
  add_attribute(module, "NativeCompletionOutput", completion_output_class<OutputPair::Registered>());
}

}  // namespace rt_python
