/*
 * Lets a caller lend a buffer to calculations further down on the same thread, which may take it
 * to hold their output. An InPlaceOffer fills one thread-local slot while it lives, and
 * take_in_place_output empties the slot it takes from, so one offer serves at most one output.
 */
#include "npu-executor-common/internal/in_place_output.h"

#include <array>
#include <cstddef>

namespace npu_executor_common {

namespace {

// The offers of this thread, by Offered.
thread_local std::array<const npu_ir_common::IrBuffer*, 2> t_offered = {nullptr, nullptr};

const npu_ir_common::IrBuffer*& offer_slot(Offered what) { return t_offered[static_cast<size_t>(what)]; }

bool same_window(const npu_ir_common::IrBuffer& a, const npu_ir_common::IrBuffer& b) {
  return a.len() == b.len() && a.as_slice().data() == b.as_slice().data();
}

}  // namespace

InPlaceOffer::InPlaceOffer(const npu_ir_common::IrBuffer& buffer, Offered what)
    : what_(what), previous_(offer_slot(what)) {
  // Only the address is kept, so the buffer must outlive the offer.
  offer_slot(what) = &buffer;
}

InPlaceOffer::~InPlaceOffer() { offer_slot(what_) = previous_; }

std::optional<npu_ir_common::IrBuffer> take_in_place_output(uint64_t size, const npu_ir_common::IrBuffer& lhs,
                                                            const npu_ir_common::IrBuffer& rhs) {
  if (const npu_ir_common::IrBuffer* target = offer_slot(Offered::OutputTarget);
      target != nullptr && target->len() == size && size != 0) {
    offer_slot(Offered::OutputTarget) = nullptr;
    return *target;
  }
  const npu_ir_common::IrBuffer* operand = offer_slot(Offered::Operand);
  if (operand == nullptr || operand->len() != size || size == 0) return std::nullopt;
  // An operand's buffer is given out only when it is the very window lhs or rhs reads.
  if (!same_window(*operand, lhs) && !same_window(*operand, rhs)) return std::nullopt;
  offer_slot(Offered::Operand) = nullptr;
  return *operand;
}

}  // namespace npu_executor_common
