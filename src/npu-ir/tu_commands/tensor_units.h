// The stage chains of a LowLevelTuOps operator, one TensorUnit per pass, stored as a JSON
// array. The operator table names the list without the stage records: everything that
// touches a TensorUnit is compiled once, in tensor_unit.cpp.
#pragma once

#include <vector>

#include "base/out_of_line.h"

namespace npu_ir {

struct TensorUnit;

class TensorUnits {
 public:
  TensorUnits();
  explicit TensorUnits(std::vector<TensorUnit> units);
  VL_OUT_OF_LINE_SPECIAL_MEMBERS(TensorUnits)

  const std::vector<TensorUnit>& units() const { return units_; }

  VL_OUT_OF_LINE(TensorUnits)

 private:
  std::vector<TensorUnit> units_;
};

}  // namespace npu_ir
