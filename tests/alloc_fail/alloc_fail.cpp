// Test support: makes the Nth `operator new` after arming fail, to check that an operation
// either completes or fails cleanly wherever an allocation fails, and that the next one then
// succeeds.
//
// Linked into a test executable it replaces the global allocation functions there (the
// sanitizer runtime's `malloc` still serves them, so leaks are reported as before); built as a
// shared library it is preloaded (LD_PRELOAD) into a Python process, whose extension modules
// then take their `operator new` from it. Unarmed it counts nothing and only forwards.
//
//   vl_alloc_fail_arm(n, this_thread_only): the nth allocation from now on fails (once);
//     with this_thread_only only the calling thread's allocations count.
//   vl_alloc_fail_disarm(): stops, and tells how many allocations were counted.
//   vl_alloc_fail_fired(): whether the armed failure happened.
// VL_ALLOC_FAIL_TRACE=1 prints a backtrace of the failed allocation to stderr.
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_left{0};  // allocations until the failing one; 0: unarmed
std::atomic<long> g_counted{0};
std::atomic<bool> g_fired{false};
std::atomic<bool> g_this_thread_only{false};
std::atomic<unsigned long> g_arming_thread{0};
thread_local bool t_in_trace = false;

unsigned long thread_key() {
  static thread_local char anchor;
  return reinterpret_cast<unsigned long>(&anchor);
}

void trace() {
  static const bool wanted = [] {
    const char* value = std::getenv("VL_ALLOC_FAIL_TRACE");
    return value != nullptr && value[0] == '1';
  }();
  if (!wanted || t_in_trace) return;
  t_in_trace = true;
  void* frames[48];
  int count = backtrace(frames, 48);
  static const char header[] = "-- allocation failed here:\n";
  (void)!write(2, header, sizeof header - 1);
  backtrace_symbols_fd(frames, count, 2);
  t_in_trace = false;
}

// True when this allocation is the one to fail.
bool should_fail() {
  if (g_left.load(std::memory_order_relaxed) == 0 || t_in_trace) return false;
  if (g_this_thread_only.load(std::memory_order_relaxed) &&
      g_arming_thread.load(std::memory_order_relaxed) != thread_key())
    return false;
  g_counted.fetch_add(1, std::memory_order_relaxed);
  long left = g_left.load(std::memory_order_relaxed);
  while (left > 0) {
    if (g_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left == 1) {
        g_fired.store(true);
        trace();
        return true;
      }
      return false;
    }
  }
  return false;
}

void* allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  return p;
}

void* checked(std::size_t size, std::size_t alignment) {
  if (should_fail()) throw std::bad_alloc();
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* unchecked(std::size_t size, std::size_t alignment) noexcept {
  if (should_fail()) return nullptr;
  return allocate(size, alignment);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void vl_alloc_fail_arm(long n, int this_thread_only) {
  g_left.store(0);
  g_counted.store(0);
  g_fired.store(false);
  g_this_thread_only.store(this_thread_only != 0);
  g_arming_thread.store(thread_key());
  g_left.store(n);
}
__attribute__((visibility("default"))) long vl_alloc_fail_disarm() {
  g_left.store(0);
  return g_counted.load();
}
__attribute__((visibility("default"))) int vl_alloc_fail_fired() { return g_fired.load() ? 1 : 0; }
}

#define VL_EXPORT __attribute__((visibility("default")))
VL_EXPORT void* operator new(std::size_t n) { return checked(n, 0); }
VL_EXPORT void* operator new[](std::size_t n) { return checked(n, 0); }
VL_EXPORT void* operator new(std::size_t n, std::align_val_t a) { return checked(n, std::size_t(a)); }
VL_EXPORT void* operator new[](std::size_t n, std::align_val_t a) { return checked(n, std::size_t(a)); }
VL_EXPORT void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return unchecked(n, 0); }
VL_EXPORT void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return unchecked(n, 0); }
VL_EXPORT void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return unchecked(n, std::size_t(a));
}
VL_EXPORT void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return unchecked(n, std::size_t(a));
}
VL_EXPORT void operator delete(void* p) noexcept { std::free(p); }
VL_EXPORT void operator delete[](void* p) noexcept { std::free(p); }
VL_EXPORT void operator delete(void* p, std::size_t) noexcept { std::free(p); }
VL_EXPORT void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
VL_EXPORT void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
VL_EXPORT void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
VL_EXPORT void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
VL_EXPORT void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
VL_EXPORT void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
VL_EXPORT void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
VL_EXPORT void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
VL_EXPORT void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
