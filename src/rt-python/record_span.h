// `ProfilerRecordObject`: a region of Python code recorded as a span of the target
// "telemetry" while it is entered with `with`. Each of the two submodules has its own class of
// that name, neither of which is an attribute of a module.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "rt-python/py_support.h"

namespace rt_python {

enum class RecordSpanKind : uint8_t {
  Profiler,   // spans named "Span", failures raised as "runtime.ProfilerError"
  Telemetry,  // spans named "record" with "__argument__" events, "telemetry.ProfilerError"
};

using RecordArguments = std::vector<std::pair<std::string, std::string>>;

// Makes the class of that kind (once) and removes it from `module` again.
void bind_record_span_class(nb::module_ module, RecordSpanKind kind);

// A new record object, not yet entered.
nb::object new_record_span(RecordSpanKind kind, std::string name, std::string category, RecordArguments arguments);

}  // namespace rt_python
