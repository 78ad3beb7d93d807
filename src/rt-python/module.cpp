// The extension module `velmora.native_runtime`.
#include <nanobind/nanobind.h>

NB_MODULE(native_runtime, module) { module.doc() = "Host-side runtime of the velmora NPU accelerator cards"; }
