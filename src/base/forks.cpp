#include "base/forks.h"

#include <pthread.h>

#include <atomic>

namespace base {

namespace {

std::atomic<std::uint64_t> g_forks{0};

}  // namespace

std::uint64_t forks_so_far() {
  static const int counting = pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); });
  (void)counting;
  return g_forks.load();
}

}  // namespace base
