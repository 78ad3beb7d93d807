#include "base/spin_pause.h"

#if defined(__x86_64__)
#include <immintrin.h>
#else
#include <thread>
#endif

namespace base {

void spin_pause() noexcept {
#if defined(__x86_64__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace base
