#include "rt-python/torch_version_gate.h"

#include "rt-python/well_known.h"

namespace rt_python {

bool torch_version_at_least_2_2() {
  const well_known::torch::TorchVersion version = well_known::torch::version();
  return version.major > 2 || (version.major == 2 && version.minor >= 2);
}

}  // namespace rt_python
