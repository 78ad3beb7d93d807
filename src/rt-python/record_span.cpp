/*
 * Wraps a logging span in a Python context manager, compiled once for each record kind. A record
 * is created holding just its texts; entering it opens the span and emits its arguments, and
 * exiting drops the span. The class of a kind has to be bound before a record of that kind is
 * created, since nanobind can convert only registered types.
 */
#include "rt-python/record_span.h"

#include <optional>

#include "base/event.h"

namespace rt_python {

namespace {

// nanobind ties one Python class to one C++ type, so the kind is a template parameter to give each
// submodule a class of its own.
template <RecordSpanKind Kind>
struct RecordSpan {
  std::string name;
  std::string category;
  RecordArguments arguments;
  std::optional<base::log::Span> span;  // from an enter to the exit
  BorrowFlag borrow;

  RecordSpan(std::string name_, std::string category_, RecordArguments arguments_)
      : name(std::move(name_)), category(std::move(category_)), arguments(std::move(arguments_)) {}
};

template <RecordSpanKind Kind>
nb::object enter_span(nb::handle self_object) {
  auto& self = nb::cast<RecordSpan<Kind>&>(self_object);
  BorrowFlag::Exclusive borrow(self.borrow);
  base::log::Span span(base::log::Level::Info, "telemetry", Kind == RecordSpanKind::Profiler ? "Span" : "record");
  span.field("cat", self.category).field("name", self.name);
  {
    // Entered only for its argument events: spans made later are not its children.
    auto entered = span.enter();
    for (const auto& [key, value] : self.arguments) {
      VL_INFO("telemetry", "__argument__").field("key", key).field("value", value);
    }
  }
  // Stored last, so an exception above leaves the previous state. Entering twice replaces the
  // first span, and a single exit then empties the record.
  self.span = std::move(span);
  return nb::borrow(self_object);
}

template <RecordSpanKind Kind>
void exit_span(RecordSpan<Kind>& self, nb::handle, nb::handle, nb::handle) {
  BorrowFlag::Exclusive borrow(self.borrow);
  // Holds for a record never entered and for a second exit in a row; after a new enter the record
  // can be exited again.
  if (!self.span) {
    raise(Kind == RecordSpanKind::Profiler ? profiler_error_class() : telemetry_profiler_error_class(),
          "ProfilerRecordObject is exited without entered");
  }
  self.span.reset();
}

template <RecordSpanKind Kind>
void bind(nb::module_ module) {
  using Record = RecordSpan<Kind>;
  nb::class_<Record> cls(module, "ProfilerRecordObject", nb::is_final());
  refuse_construction(cls, "ProfilerRecordObject");
  cls.def("__enter__", &enter_span<Kind>);
  cls.def("__exit__", &exit_span<Kind>, nb::arg("_exc_type").none(), nb::arg("_exc_value").none(),
          nb::arg("_traceback").none());
  set_class_traits(cls);
  set_method_signature(cls, "__enter__", "($self)");
  set_method_signature(cls, "__exit__", "($self, _exc_type, _exc_value, _traceback)");
  // No module holds the class: it lives as long as the process through this reference.
  cls.inc_ref();
  nb::delattr(module, "ProfilerRecordObject");
}

}  // namespace

void bind_record_span_class(nb::module_ module, RecordSpanKind kind) {
  if (kind == RecordSpanKind::Profiler) {
    bind<RecordSpanKind::Profiler>(module);
  } else {
    bind<RecordSpanKind::Telemetry>(module);
  }
}

nb::object new_record_span(RecordSpanKind kind, std::string name, std::string category, RecordArguments arguments) {
  if (kind == RecordSpanKind::Profiler) {
    // Python owns the record from here and deletes it with its wrapper.
    return nb::cast(
        new RecordSpan<RecordSpanKind::Profiler>(std::move(name), std::move(category), std::move(arguments)),
        nb::rv_policy::take_ownership);
  }
  return nb::cast(new RecordSpan<RecordSpanKind::Telemetry>(std::move(name), std::move(category), std::move(arguments)),
                  nb::rv_policy::take_ownership);
}

}  // namespace rt_python
