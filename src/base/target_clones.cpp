#include "base/target_clones.h"

namespace base::detail {

bool detect_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace base::detail
