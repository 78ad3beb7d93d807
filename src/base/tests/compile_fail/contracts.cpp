// Contracts that stop the compilation. ctest compiles this file once as it is, and once per
// planted fault (-DVL_PLANT=n), expecting that fault's own message.
#include <fmt/format.h>

#include <string>

#include "base/debug.h"
#include "base/event.h"
#include "base/report.h"

#ifndef VL_PLANT
#define VL_PLANT 0
#endif

namespace planted {

struct Point {
  int x = 0;
  int y = 0;
};
#if VL_PLANT == 1
VL_RECORD(Point, "Point", x)
#else
VL_RECORD(Point, "Point", x, y)
#endif

template <class T>
struct Pair {
  T first{};
  T second{};
#if VL_PLANT == 2
  VL_RECORD_IN_CLASS(Pair, "Pair", second)
#else
  VL_RECORD_IN_CLASS(Pair, "Pair", first, second)
#endif
};

std::string use() {
  std::string out = fmt::format("{:?} {:?}", Point{}, Pair<int>{});
#if VL_PLANT == 3
  out += fmt::format("{}", Point{});
#elif VL_PLANT == 4
  out += base::Report(Point{}).message();
#elif VL_PLANT == 5
  VL_INFO("planted", "event").field("point", Point{});
#endif
  return out;
}

}  // namespace planted
