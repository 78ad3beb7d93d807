// The floating-point environment of the executor's calculations. Kernel results are bit-exact
// contracts, so they must not depend on the rounding mode or the flush-to-zero and
// denormals-are-zero switches of whoever calls in (a library may have set them on its thread,
// and worker threads inherit the state of the thread that started them).
//
// Every entry of the executor runs its calculation through `with_fixed_float_environment`:
// the calling thread computes under the default environment (round to nearest even, subnormal
// values kept, exceptions masked) and its own environment is restored afterwards. Parallel
// loops started inside run in the executor's task arena, which was initialised under that
// environment and hands it to every worker for each task it runs. Nested entries (a graph
// calculated inside an operator) run straight through. A calculation known to start no
// parallel loop (element-wise steps below the kernels' parallel sizes) may enter on the calling
// thread alone, without the arena (`with_fixed_float_environment_serially`); a part of it that
// may go parallel after all goes into the arena with `in_executor_arena`.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/fixed_float_environment.h"
#include "base/function_ref.h"

namespace npu_executor_common {

using base::FixedFloatEnvironment;

namespace float_environment_detail {
// Whether the calling thread is inside an executor entry.
bool inside_entry() noexcept;
// Runs `body` under the fixed environment in the executor's arena; exceptions pass through.
void run_in_entry(base::FunctionRef<void()> body);
// The same on the calling thread, outside the arena.
void run_in_serial_entry(base::FunctionRef<void()> body);
// Runs `body` in the executor's arena; exceptions pass through.
void run_in_arena(base::FunctionRef<void()> body);

// `body()` through `run`, its result carried out.
template <class F>
decltype(auto) run_through(void (*run)(base::FunctionRef<void()>), F&& body) {
  using R = decltype(std::forward<F>(body)());
  if constexpr (std::is_void_v<R>) {
    run([&] { std::forward<F>(body)(); });
  } else {
    std::optional<R> result;
    run([&] { result.emplace(std::forward<F>(body)()); });
    return R(std::move(*result));
  }
}
}  // namespace float_environment_detail

// `body()` under the fixed environment, in the executor's arena.
template <class F>
decltype(auto) with_fixed_float_environment(F&& body) {
  if (float_environment_detail::inside_entry()) return std::forward<F>(body)();
  return float_environment_detail::run_through(&float_environment_detail::run_in_entry, std::forward<F>(body));
}

// `body()` under the fixed environment on the calling thread, outside the arena: for a
// calculation that starts no parallel loop.
template <class F>
decltype(auto) with_fixed_float_environment_serially(F&& body) {
  if (float_environment_detail::inside_entry()) return std::forward<F>(body)();
  return float_environment_detail::run_through(&float_environment_detail::run_in_serial_entry, std::forward<F>(body));
}

// `body()` in the executor's arena, from inside an entry (a serial one's part that may start a
// parallel loop).
template <class F>
decltype(auto) in_executor_arena(F&& body) {
  return float_environment_detail::run_through(&float_environment_detail::run_in_arena, std::forward<F>(body));
}

}  // namespace npu_executor_common
