// The compile-time checks of the executor's decisions about kinds: that each operator kind is
// decided in exactly one place (an overload of a dispatch, or one list of kinds handled
// apart), and that a route table over a kind enumeration routes each kind exactly once beside
// the kinds it answers before the table. A kind added to an enumeration, a row dropped or
// copied, an overload added for a listed kind: each stops the compilation with its own
// message, where a count or a final `else` would have let it through to a run.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>

namespace npu_executor_common {

// Payload types named once each.
template <class... Payloads>
struct PayloadList {
  template <class P>
  static constexpr bool kContains = (std::same_as<P, Payloads> || ...);
};

// Instantiated by a dispatch for each kind P it visits: `kHasOverload` says whether its own
// overload serves P, `Lists` are the lists of kinds decided elsewhere.
template <class P, bool kHasOverload, class... Lists>
constexpr bool decided_once() {
  constexpr int decisions = int{kHasOverload} + (int{Lists::template kContains<P>} + ... + 0);
  static_assert(decisions != 0,
                "an operator kind needs its calculate_payload overload or its place in one list of kinds "
                "decided apart (NotComputedYet, ComputedByDriver, RemovedByCompilation)");
  static_assert(decisions < 2, "an operator kind is decided twice: an overload and a list, or two lists");
  return true;
}

// Instantiated by the operator driver for each kind P: it has an arm exactly for the kinds it
// lists as its own.
template <bool kHasArm, bool kListed>
constexpr bool arm_matches_list() {
  static_assert(!kListed || kHasArm, "a kind listed in ComputedByDriver has no arm in the driver");
  static_assert(kListed || !kHasArm, "the driver has an arm for a kind that ComputedByDriver does not list");
  return true;
}

// How often each kind of the enumeration (of `count` kinds) is reached by the rows' `kind`
// and the kinds answered apart.
template <size_t count, class Row, size_t rows, class Kind, size_t apart>
constexpr std::array<size_t, count> kind_reach(const std::array<Row, rows>& table, const std::array<Kind, apart>& others) {
  std::array<size_t, count> reached{};
  for (const Row& row : table) ++reached[static_cast<size_t>(row.kind)];
  for (const Kind kind : others) ++reached[static_cast<size_t>(kind)];
  return reached;
}

// Whether every count of `reached` satisfies `keep`.
template <size_t count, class Keep>
constexpr bool every_count(const std::array<size_t, count>& reached, Keep keep) {
  for (const size_t times : reached)
    if (!keep(times)) return false;
  return true;
}

// A route table checked where it is defined:
//   static_assert(routed_once<kPrimitiveOperatorKindCount, kRoutes, kAnsweredApart>());
template <size_t count, const auto& kTable, const auto& kApart>
constexpr bool routed_once() {
  constexpr std::array<size_t, count> reached = kind_reach<count>(kTable, kApart);
  static_assert(every_count(reached, [](size_t times) { return times < 2; }),
                "a kind has two rows in the route table, or a row beside its place among the kinds answered apart");
  static_assert(every_count(reached, [](size_t times) { return times > 0; }),
                "a kind has neither a row in the route table nor a place among the kinds answered apart");
  return true;
}

}  // namespace npu_executor_common
