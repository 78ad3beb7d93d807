// An operator's output written over one of its operands: the supertask plan offers the
// buffer of an operand that dies at the operator and that nothing else holds, for the one
// operator it calculates on the calling thread; the element-wise binary driver takes the
// offer when it writes its output densely, the output has exactly the operand's bytes and the
// operand is one it reads, element by element at the output's positions. An offer is taken
// at most once and ends with its scope.
#pragma once

#include <cstdint>
#include <optional>

#include "npu-ir-common/buffer/ir_buffer.h"

namespace npu_executor_common {

class InPlaceOffer {
 public:
  // `operand` must hold its block alone (after IrBuffer::make_mut) and outlive the offer.
  explicit InPlaceOffer(const npu_ir_common::IrBuffer& operand);
  ~InPlaceOffer();
  InPlaceOffer(const InPlaceOffer&) = delete;
  InPlaceOffer& operator=(const InPlaceOffer&) = delete;

 private:
  const npu_ir_common::IrBuffer* previous_;
};

// The offered operand's buffer (sharing its block) when its window is `size` bytes and is the
// window of `lhs` or of `rhs`; the offer is then taken. None otherwise.
std::optional<npu_ir_common::IrBuffer> take_in_place_output(uint64_t size, const npu_ir_common::IrBuffer& lhs,
                                                            const npu_ir_common::IrBuffer& rhs);

}  // namespace npu_executor_common
