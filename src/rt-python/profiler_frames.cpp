// The methods of `profile` over its recorded table: pandas DataFrames of the whole table or
// of matching rows, the printed reports, and the Chrome trace written from the record file.
#include <nanobind/stl/string.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/text_file.h"
#include "rt-python/profiler.h"
#include "rt-python/profiler_sources.h"
#include "telemetry/frame/arrow_c.h"
#include "telemetry/frame/profile_reports.h"
#include "telemetry/frame/render.h"

namespace rt_python {

namespace {

namespace frame = telemetry::frame;

const frame::Frame& recorded_table(const Profile& self) {
  if (!self.df) raise_profiler_error("DataFrame is empty.");
  return *self.df;
}

// Runs `source` as module code without a file or module name in `names` (a new namespace when
// none is given) and returns the namespace.
nb::dict run_source(const char* source, nb::dict names = nb::dict()) {
  if (!names.contains("__name__")) names["__name__"] = "";
  if (!names.contains("__builtins__")) names["__builtins__"] = nb::handle(PyEval_GetBuiltins());
  nb::object code = nb::steal(Py_CompileString(source, "", Py_file_input));
  if (!code.is_valid()) throw nb::python_error();
  nb::object result = nb::steal(PyEval_EvalCode(code.ptr(), names.ptr(), names.ptr()));
  if (!result.is_valid()) throw nb::python_error();
  return names;
}

template <class T>
void release_capsule(PyObject* capsule, const char* name) {
  auto* structure = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (structure == nullptr) return;
  if (structure->release != nullptr) structure->release(structure);
  delete structure;
}

// The table as a pandas DataFrame: its columns reach pyarrow through the Arrow C data
// interface without a copy; pyarrow's conversion to pandas copies them once.
nb::object to_pandas_frame(const frame::Frame& table) {
  auto schema = std::make_unique<ArrowSchema>();
  auto array = std::make_unique<ArrowArray>();
  frame::export_frame(table, *schema, *array);
  nb::object schema_capsule = nb::steal(PyCapsule_New(
      schema.get(), "arrow_schema", [](PyObject* capsule) { release_capsule<ArrowSchema>(capsule, "arrow_schema"); }));
  if (!schema_capsule.is_valid()) {
    schema->release(schema.get());
    array->release(array.get());
    throw nb::python_error();
  }
  schema.release();
  nb::object array_capsule = nb::steal(PyCapsule_New(
      array.get(), "arrow_array", [](PyObject* capsule) { release_capsule<ArrowArray>(capsule, "arrow_array"); }));
  if (!array_capsule.is_valid()) {
    array->release(array.get());
    throw nb::python_error();
  }
  array.release();
  nb::dict names = run_source(kRecordTypesSource);
  run_source(kToPandasSource, names);
  return names["to_pandas"](schema_capsule, array_capsule);
}

nb::object filtered_frame(const Profile& self, std::string_view column, std::string_view value) {
  auto rows = frame::filter_equal(recorded_table(self), column, value);
  if (!rows) raise_profiler_error("Invalid column name: " + rows.error());
  return to_pandas_frame(*rows);
}

// Reports go to the process's standard output itself, after what Python's sys.stdout (when
// there is one that flushes) and the native standard-output stream have buffered there. A
// descriptor that another program set non-blocking is waited on while it is full, so the
// report is not cut short. A signal that stops the write has its Python handler run (Ctrl-C
// ends a write that a full pipe holds up), and an exception from the handler ends the call;
// a failed write raises its OSError instead of losing the report unseen.
void print_out(const std::string& text) {
  nb::object python_stdout = nb::module_::import_("sys").attr("stdout");
  if (!python_stdout.is_none() && nb::hasattr(python_stdout, "flush")) python_stdout.attr("flush")();
  std::fflush(stdout);
  bool raised = false;
  base::Result<void, base::IoError> written = base::write_whole(STDOUT_FILENO, text, [&] {
    raised = PyErr_CheckSignals() != 0;
    return !raised;
  });
  if (raised) throw nb::python_error();
  if (!written) {
    errno = written.error().raw_os_error().value_or(EIO);
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
  }
}

using Report = base::Result<frame::Frame, std::string> (*)(const frame::Frame&);

void print_report(const Profile& self, Report report) {
  auto table = report(recorded_table(self));
  if (!table) raise_profiler_error("Failed to execute expression on dataframe: " + table.error());
  print_out(frame::render_table(*table));
}

template <bool Exclusive, Report report>
void print_report_method(Profile& self) {
  if constexpr (Exclusive) {
    BorrowFlag::Exclusive borrow(self.borrow);
    print_report(self, report);
  } else {
    BorrowFlag::Shared borrow(self.borrow);
    print_report(self, report);
  }
}

void print_summary(Profile& self) {
  BorrowFlag::Shared borrow(self.borrow);
  auto summary = frame::inference_summary(recorded_table(self));
  if (!summary) raise_profiler_error("Failed to create summary: " + summary.error());
  print_out(*summary);
}

void export_chrome_trace(Profile& self, nb::str filename) {
  BorrowFlag::Shared borrow(self.borrow);
  nb::dict names = run_source(kExportChromeTraceSource);
  nb::object export_function = names["export_chrome_trace"];
  run_source(kRecordTypesSource, names);
  run_source(kGetPandasDfSource, names);
  nb::object df = names["get_pandas_df"](self.fd);
  export_function(df, filename);
}

}  // namespace

void bind_profile_frames(nb::class_<Profile>& cls) {
  cls.def("get_pandas_dataframe", [](Profile& self) {
    BorrowFlag::Exclusive borrow(self.borrow);
    return to_pandas_frame(recorded_table(self));
  });
  cls.def(
      "get_pandas_dataframe_with_filter",
      [](Profile& self, nb::str column, nb::str value) {
        BorrowFlag::Shared borrow(self.borrow);
        return filtered_frame(self, utf8_text(column), utf8_text(value));
      },
      nb::arg("column"), nb::arg("value"));
  cls.def("get_cpu_pandas_dataframe", [](Profile& self) {
    BorrowFlag::Exclusive borrow(self.borrow);
    return filtered_frame(self, "cat", "Runtime");
  });
  cls.def("get_npu_pandas_dataframe", [](Profile& self) {
    BorrowFlag::Exclusive borrow(self.borrow);
    return filtered_frame(self, "cat", "npu");
  });
  cls.def("print_npu_operators", &print_report_method<false, &frame::npu_operators>);
  cls.def("print_npu_executions", &print_report_method<false, &frame::npu_executions>);
  cls.def("print_external_operators", &print_report_method<true, &frame::external_operators>);
  cls.def("print_inferences", &print_report_method<true, &frame::inferences>);
  cls.def("print_summary", &print_summary);
  cls.def("export_chrome_trace", &export_chrome_trace, nb::arg("filename"));

  for (const char* name :
       {"get_pandas_dataframe", "get_cpu_pandas_dataframe", "get_npu_pandas_dataframe", "print_npu_operators",
        "print_npu_executions", "print_external_operators", "print_inferences", "print_summary"}) {
    set_method_signature(cls, name, "($self)");
  }
  set_method_signature(cls, "get_pandas_dataframe_with_filter", "($self, column, value)");
  set_method_signature(cls, "export_chrome_trace", "($self, filename)");
}

}  // namespace rt_python
