// The fillers of the module and its submodules, called by the module's start-up in order.
#pragma once

#include "rt-python/py_support.h"

namespace rt_python {

// The exception classes, type aliases and description classes shared by the module and its
// submodules.
void register_core_types(nb::module_ module);
void fill_tensor(nb::module_ module);
// `numpy_dtype`, `rand` and `zeros` of the `tensor` submodule.
void add_tensor_functions(nb::module_ module);
// `BenchConfig` and `BenchRunner` of the `bench` submodule.
void fill_bench(nb::module_ module);
void fill_envs(nb::module_ module);
void fill_errors(nb::module_ module);
void fill_profiler(nb::module_ module);
void fill_telemetry(nb::module_ module);
void fill_sync(nb::module_ module);
void fill_test_support(nb::module_ module);
// `VelmoraBackend`, `CompiledGraphRunner`, `CompiledGraphAsyncRunner`.
void fill_torch(nb::module_ module);

}  // namespace rt_python
