// A number that is a multiple of an alignment the chip configures (an address, an offset),
// stored as {"inner": n}.
#pragma once

#include "base/reflect.h"

namespace npu_ir {

template <class T>
struct AlignedNum {
  T inner{};
  friend bool operator==(const AlignedNum&, const AlignedNum&) = default;
  VL_RECORD_IN_CLASS(AlignedNum, "AlignedNum", inner)
};

}  // namespace npu_ir
