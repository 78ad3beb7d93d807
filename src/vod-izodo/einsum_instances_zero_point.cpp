// The zero-point sums of i8 and i16 operands of the executor's contractions, compiled once
// here.
#include "vod-izodo/einsum_contractions.h"

namespace vod_izodo {

VL_EINSUM_ZERO_POINT_INSTANCES()

}  // namespace vod_izodo
