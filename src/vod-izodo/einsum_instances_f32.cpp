// The f32 einsum folds of the executor's contractions, compiled once here.
#include "vod-izodo/einsum_contractions.h"

namespace vod_izodo {

VL_EINSUM_FOLD_INSTANCES(, float)

}  // namespace vod_izodo
