// The i32 einsum folds of the executor's contractions, compiled once here.
#include "vod-izodo/einsum_contractions.h"

namespace vod_izodo {

template base::Result<base::NdArray<int32_t>, base::Report> einsum_fold<int32_t>(Einsum<int32_t, int32_t>, ReduceMode);

}  // namespace vod_izodo
