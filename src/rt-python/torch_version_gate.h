// Whether the imported torch is at least version 2.2, which the DLPack export of buffers asks
// when torch's own DLPack import is the caller: the element-type code of one element type
// differs before it.
#pragma once

namespace rt_python {

// From the process's cached torch version; raises (nb::python_error) the cache's error, the
// ValueError "Bad torch version <text>" for a version it cannot read.
bool torch_version_at_least_2_2();

}  // namespace rt_python
