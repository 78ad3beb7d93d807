// The executor's decisions about kinds, refused by the compiler. ctest compiles this file once
// as it is, and once per planted fault (-DVL_PLANT=n), expecting that fault's own message: the
// dispatch and the route table below are small copies of the executor's, checked by the same
// templates (internal/kind_decisions.h).
#include <array>
#include <cstddef>
#include <cstdint>

#include "npu-executor-common/internal/kind_decisions.h"

#ifndef VL_PLANT
#define VL_PLANT 0
#endif

namespace planted {

using npu_executor_common::PayloadList;

struct Computed {};
struct Pending {};
struct ByDriver {};
struct Forgotten {};

int calculate_payload(const Computed&) { return 1; }
#if VL_PLANT == 2
int calculate_payload(const Pending&) { return 2; }
#endif

using NotComputedYet = PayloadList<Pending>;
#if VL_PLANT == 1
using ComputedByDriver = PayloadList<ByDriver>;
#else
using ComputedByDriver = PayloadList<ByDriver, Forgotten>;
#endif

template <class P>
concept Calculated = requires(const P& payload) { calculate_payload(payload); };

// What the dispatch instantiates for each kind it visits.
template <class... Payloads>
constexpr bool dispatch_checks() {
  return (npu_executor_common::decided_once<Payloads, Calculated<Payloads>, NotComputedYet, ComputedByDriver>() &&
          ...);
}
static_assert(dispatch_checks<Computed, Pending, ByDriver, Forgotten>());

// What the operator driver instantiates for each kind: an arm for each kind of its list.
int computed_here(const ByDriver&) { return 3; }
#if VL_PLANT != 4
int computed_here(const Forgotten&) { return 4; }
#endif

template <class P>
concept HasDriverArm = requires(const P& payload) { computed_here(payload); };

template <class... Payloads>
constexpr bool driver_checks() {
  return (npu_executor_common::arm_matches_list<HasDriverArm<Payloads>, ComputedByDriver::kContains<Payloads>>() &&
          ...);
}
static_assert(driver_checks<Computed, Pending, ByDriver, Forgotten>());

enum class Kind : uint8_t { Noop, Add, Sub, Neg };
constexpr size_t kKindCount = 4;

struct Route {
  Kind kind;
  int arity;
};

constexpr std::array kAnsweredAtEntry{Kind::Noop};
#if VL_PLANT == 3
constexpr std::array kRoutes{Route{Kind::Add, 2}, Route{Kind::Sub, 2}, Route{Kind::Add, 2}, Route{Kind::Neg, 1}};
#elif VL_PLANT == 5
constexpr std::array kRoutes{Route{Kind::Add, 2}, Route{Kind::Neg, 1}};
#else
constexpr std::array kRoutes{Route{Kind::Add, 2}, Route{Kind::Sub, 2}, Route{Kind::Neg, 1}};
#endif
static_assert(npu_executor_common::routed_once<kKindCount, kRoutes, kAnsweredAtEntry>());

}  // namespace planted
