// The f32 einsum folds of the executor's contractions, compiled once here.
#include "vod-izodo/einsum_contractions.h"

namespace vod_izodo {

template base::Result<base::NdArray<float>, base::Report> einsum_fold<float>(Einsum<float, float>, ReduceMode);

}  // namespace vod_izodo
