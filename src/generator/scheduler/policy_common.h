// What the policies' units share: their event and span targets and the equality assertion of
// their broken invariants.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string_view>

#include "base/panic.h"

namespace generator {

inline constexpr std::string_view kPolicyCommonTarget = "velmora_generator::scheduler::scheduling_policy::gptj::common";
inline constexpr std::string_view kFifoTarget = "velmora_generator::scheduler::scheduling_policy::gptj::fifo";
// The policies' spans: their target and the fixed `tid` field.
inline constexpr std::string_view kPolicySpanTarget = "telemetry_scheduler";
inline constexpr std::uint64_t kPolicySpanTid = 90100;

// "assertion `left == right` failed" with both values when they differ.
template <class T>
void assert_eq(const T& left, const T& right) {
  if (!(left == right)) base::panic_assert_eq_failed(fmt::format("{}", left), fmt::format("{}", right));
}

}  // namespace generator
