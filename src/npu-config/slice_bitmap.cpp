#include "npu-config/slice_bitmap.h"

#include "base/panic.h"

namespace npu_config {

bool SliceBitmap::contains(uint64_t slice) const {
  if (slice >= MAX_NUM_OF_SLICES) base::panic_assertion_failed("slice_idx < MAX_NUM_OF_SLICES");
  return ((bitmap[slice / 32] >> (slice % 32)) & 1u) != 0;
}

}  // namespace npu_config
