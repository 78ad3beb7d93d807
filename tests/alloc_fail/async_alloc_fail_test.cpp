// The task runtime when an allocation fails: for every N, the operation
// with its Nth allocation failing either completes with the right result or fails with
// std::bad_alloc (or a Panic), and the same operation then succeeds, with nothing left held,
// registered or leaked (the sanitizer tree reports leaks).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VL_TEST_LSAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VL_TEST_LSAN 1
#endif

#include "alloc_fail.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/panic.h"

namespace base::async {
namespace {

// Runs `operation` with its Nth allocation failing, for N = 1, 2, ... until one runs without
// reaching its Nth; after each, `operation` again without failures, which must give the right
// result (true). Gives the last N. VL_ALLOC_FAIL_SHOW=1 names each N on stderr.
long sweep(const std::function<bool()>& operation, bool this_thread_only = false, long limit = 20000) {
  long n = 1;
  for (; n < limit; ++n) {
    if (std::getenv("VL_ALLOC_FAIL_SHOW")) std::fprintf(stderr, "N=%ld\n", n);
    vl_alloc_fail_arm(n, this_thread_only ? 1 : 0);
    try {
      (void)operation();
    } catch (const std::bad_alloc&) {
    } catch (const Panic&) {
    }
    vl_alloc_fail_disarm();
    const bool fired = vl_alloc_fail_fired() != 0;
    SCOPED_TRACE("the run after the one whose allocation " + std::to_string(n) + " failed");
    EXPECT_TRUE(operation());
    if (::testing::Test::HasFailure() || !fired) break;
  }
  return n;
}

TEST(AsyncAllocationFailure, ARuntimeMadeOrNotLeavesNoThreadBehind) {
  // A worker's thread state not allocated (after the first workers started) ended the process
  // in std::thread's destructor.
  EXPECT_GT(sweep(
                [] {
                  Runtime runtime(3);
                  return runtime.worker_threads() == 3;
                },
                true),
            3);
}

TEST(AsyncAllocationFailure, ABlockingCallOnAFreshRuntime) {
  // The blocking pool's first thread not made left a thread object that was never started in
  // its list, which its destructor then joined (std::terminate).
  std::optional<Runtime> runtime;
  sweep([&] {
    runtime.emplace(2);
    return block_on(*runtime, spawn_blocking(*runtime, [] { return 42; })) == 42;
  });
}

TEST(AsyncAllocationFailure, ARuntimeDroppedInsideATask) {
  // It ends on a thread of its own; with no memory for that thread the destructor let the
  // failure out (std::terminate). Refused that thread it leaves its workers, and their state,
  // to end by themselves, so the state is not reported as leaked.
  Runtime outer(1);
  sweep(
      [&] {
#ifdef VL_TEST_LSAN
        __lsan::ScopedDisabler left_to_the_workers;
#endif
        block_on(outer, []() -> Task<void> {
          {
            Runtime inner(1);
          }
          co_return;
        }());
        return true;
      },
      true);
}

}  // namespace
}  // namespace base::async
