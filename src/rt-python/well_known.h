// The Python objects that native code takes from other packages, imported on first use and
// kept for the life of the process. Each package's objects are fetched together, in a fixed
// order, and stored once; a failed import or lookup stores nothing, so the next use tries
// again. Every accessor needs the interpreter lock and raises (nb::python_error) what the
// import or the lookup raised.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace rt_python::well_known {

namespace nb = nanobind;

namespace yaml {
nb::object dump();
}
namespace native_compiler {
nb::object compile();
}
namespace typing {
nb::object Union();
nb::object SupportsBytes();
}  // namespace typing
namespace sys {
nb::object modules();
}
namespace pyarrow {
nb::object Table();
nb::object Array();
nb::object RecordBatch();
}  // namespace pyarrow
namespace torch {
nb::object Tensor();
nb::object bool_();
nb::object uint8();
nb::object from_dlpack();
struct TorchVersion {
  uint32_t major;
  uint32_t minor;
};
// torch's `__version__` as (major, minor); ValueError "Bad torch version <text>" for a text that
// does not begin with two dot-separated decimal numbers.
TorchVersion version();
// Whether `object` is a torch tensor; torch is imported only for an object whose class looks
// like torch's own tensor class, or once it is imported already.
bool is_tensor(nb::handle object);
}  // namespace torch
namespace numpy {
nb::object module();
nb::object ndarray();
nb::object generic();
nb::object asarray();
nb::object dtype();
nb::object zeros();
// (numpy.ndarray, numpy.generic), for instance tests against both at once.
nb::object array_types();
// numpy.dtype(type_char) for one of the native type characters "fdbhilB".
nb::object native_dtype(char type_char);
}  // namespace numpy
namespace os {
nb::object PathLike();
}
namespace builtins {
nb::object module();
nb::object print();
}  // namespace builtins
namespace asyncio {
nb::object gather();
nb::object get_running_loop();
}  // namespace asyncio
namespace contextvars {
nb::object copy_context();
}
namespace json {
nb::object dumps();
}
// The cost model that the mock backend asks for a segment's run time.
namespace e2e_cost_estimator {
nb::object estimate_cycles();
}

// The (major, minor) of a torch version text: an optional "+" and decimal digits each, in the
// first two of at most three pieces separated by dots; nothing when they are not.
std::optional<std::pair<uint32_t, uint32_t>> parse_torch_version(std::string_view text);

}  // namespace rt_python::well_known
