#include "npu-executor-common/internal/in_place_output.h"

namespace npu_executor_common {

namespace {

thread_local const npu_ir_common::IrBuffer* t_offered_operand = nullptr;

bool same_window(const npu_ir_common::IrBuffer& a, const npu_ir_common::IrBuffer& b) {
  return a.len() == b.len() && a.as_slice().data() == b.as_slice().data();
}

}  // namespace

InPlaceOffer::InPlaceOffer(const npu_ir_common::IrBuffer& operand) : previous_(t_offered_operand) {
  t_offered_operand = &operand;
}

InPlaceOffer::~InPlaceOffer() { t_offered_operand = previous_; }

std::optional<npu_ir_common::IrBuffer> take_in_place_output(uint64_t size, const npu_ir_common::IrBuffer& lhs,
                                                            const npu_ir_common::IrBuffer& rhs) {
  const npu_ir_common::IrBuffer* offered = t_offered_operand;
  if (offered == nullptr || offered->len() != size || size == 0) return std::nullopt;
  if (!same_window(*offered, lhs) && !same_window(*offered, rhs)) return std::nullopt;
  t_offered_operand = nullptr;
  return *offered;
}

}  // namespace npu_executor_common
