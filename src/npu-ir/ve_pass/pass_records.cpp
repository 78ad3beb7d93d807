#include "npu-ir/ve_pass/pass_records.h"

#include "base/out_of_line_define.h"

namespace npu_ir {

VL_OUT_OF_LINE_DEFINE(VePass)
VL_OUT_OF_LINE_DEFINE(VeMultiPass)

}  // namespace npu_ir
