// The `telemetry` submodule: `Profiler` records the spans of the target "telemetry" into an
// Arrow profile directory while it is enabled; `record` marks regions of Python code as spans
// with a category and named arguments.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json_text.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/record_span.h"
#include "rt-python/submodules.h"
#include "telemetry/exporter_arrow.h"
#include "telemetry/profiler.h"

namespace rt_python {

namespace {

struct Profiler {
  // The profile's exporter, made with the Profiler (the profile starts then), until enabled.
  // Only the pipeline it joins at the enable writes the profile directory, so a Profiler that
  // was never enabled writes none.
  std::unique_ptr<telemetry::exporter::arrow::Exporter> pending_exporter;
  std::unique_ptr<telemetry::DynamicLayerGuard> guard;  // from the enable to the exit
  std::string output_path;
  BorrowFlag borrow;

  Profiler() = default;
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;
  ~Profiler() {
    if (guard) {
      const ReleasedLock released;
      guard.reset();
    }
  }
};

[[noreturn]] void raise_telemetry_profiler_error(std::string_view message) {
  raise(telemetry_profiler_error_class(), message);
}

// Path components joined by "/", unless the text before is empty or ends with one.
void append_component(std::string& path, const std::string& component) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += component;
}

void construct_profiler(Profiler* self, nb::str name_text, nb::str path_text) {
  std::string name = utf8_text(name_text);
  std::string path = utf8_text(path_text);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  append_component(path, std::to_string(::getpid()));
  append_component(path, std::to_string(now.count()));
  auto exporter = std::make_unique<telemetry::exporter::arrow::Exporter>(std::move(name), path);
  auto* created = new (self) Profiler();
  created->pending_exporter = std::move(exporter);
  created->output_path = std::move(path);
}

void enable(Profiler& self) {
  BorrowFlag::Exclusive borrow(self.borrow);
  if (!self.pending_exporter) raise_telemetry_profiler_error("Profiler is already enabled");
  auto profiler = telemetry::TelemetryProfiler::create(std::move(self.pending_exporter), telemetry::BatchSettings{});
  auto guard = telemetry::enable(std::make_unique<telemetry::Filtered>(
      std::move(profiler), [](const telemetry::Metadata& metadata) { return metadata.target == "telemetry"; }));
  if (!guard) raise_telemetry_profiler_error(fmt::format("{}", guard.error()));
  self.guard = std::move(*guard);
}

void exit_profiler(Profiler& self, nb::handle, nb::handle, nb::handle) {
  BorrowFlag::Exclusive borrow(self.borrow);
  if (!self.guard) raise_telemetry_profiler_error("Profiler context is ended without enabled");
  // Ending the recording writes the profile directory, which needs no Python.
  const ReleasedLock released;
  self.guard.reset();
}

// Python's str of the object; a failing str gives a placeholder naming its type. A str with
// lone surrogates, which UTF-8 cannot hold, keeps its text with U+FFFD for their bytes.
std::string text_of(nb::handle object) {
  PyObject* text = PyObject_Str(object.ptr());
  if (text != nullptr) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 != nullptr) {
      std::string result(utf8, static_cast<size_t>(size));
      Py_DECREF(text);
      return result;
    }
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    Py_DECREF(text);
    if (bytes != nullptr) {
      std::string result = base::utf8_lossy(std::string_view(PyBytes_AS_STRING(bytes),
                                                             static_cast<size_t>(PyBytes_GET_SIZE(bytes))));
      Py_DECREF(bytes);
      return result;
    }
  }
  PyErr_Clear();
  PyObject* type_name = PyType_GetName(Py_TYPE(object.ptr()));
  const char* name = type_name != nullptr ? PyUnicode_AsUTF8(type_name) : nullptr;
  std::string placeholder = name != nullptr ? std::string("<unprintable ") + name + " object>" : "<unprintable object>";
  Py_XDECREF(type_name);
  PyErr_Clear();
  return placeholder;
}

// The keyword arguments as texts; a later equal key replaces an earlier one.
RecordArguments keyword_fields(const nb::kwargs& kwargs) {
  RecordArguments fields;
  for (auto [key, value] : kwargs) {
    std::string key_text = text_of(key);
    std::string value_text = text_of(value);
    auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return field.first == key_text; });
    if (same != fields.end()) {
      same->second = std::move(value_text);
    } else {
      fields.emplace_back(std::move(key_text), std::move(value_text));
    }
  }
  return fields;
}

}  // namespace

void fill_telemetry(nb::module_ module) {
  nb::class_<Profiler> profiler(module, "Profiler", nb::is_final());
  bind_record_span_class(module, RecordSpanKind::Telemetry);
  profiler.def("__init__", &construct_profiler, nb::arg("name"), nb::arg("path"));
  profiler.def("__enter__", [](nb::handle self) {
    enable(nb::cast<Profiler&>(self));
    return nb::borrow(self);
  });
  profiler.def("__exit__", &exit_profiler, nb::arg("_exc_type").none(), nb::arg("_exc_value").none(),
               nb::arg("_traceback").none());
  profiler.def(
      "record",
      [](Profiler& self, nb::str name) {
        BorrowFlag::Shared borrow(self.borrow);
        return new_record_span(RecordSpanKind::Telemetry, utf8_text(name), "telemetry", {});
      },
      nb::arg("name"));
  profiler.def("enable", &enable);
  profiler.def_prop_ro("output_path", [](Profiler& self) {
    BorrowFlag::Shared borrow(self.borrow);
    return self.output_path;
  });
  set_class_traits(profiler, "(name, path)");
  set_method_signature(profiler, "__init__", "($self, /, name, path)");
  set_method_signature(profiler, "__enter__", "($self)");
  set_method_signature(profiler, "__exit__", "($self, _exc_type, _exc_value, _traceback)");
  set_method_signature(profiler, "record", "($self, name)");
  set_method_signature(profiler, "enable", "($self)");
  leave_getter_undocumented(profiler, "output_path");
  add_attribute(module, "Profiler", profiler);

  nb::object record = nb::cpp_function(
      [](nb::str name, std::optional<nb::str> category, nb::kwargs kwargs) {
        return new_record_span(RecordSpanKind::Telemetry, utf8_text(name),
                               category ? utf8_text(*category) : std::string("telemetry"), keyword_fields(kwargs));
      },
      nb::arg("name"), nb::arg("category") = nb::none(), nb::arg("kwargs"));
  add_function(module, "record", "(name, category=None, **kwargs)", record);
}

}  // namespace rt_python
