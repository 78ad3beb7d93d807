// A function compiled twice, for processors with AVX2 and for the rest, the copy picked once
// when the program loads. GCC clones function templates too; Clang clones no template, so
// there the default copy alone is built (the sanitizer tree's compiler, where speed is not
// measured). Both copies compute the same values.
#pragma once

#if defined(__clang__)
#define VL_CLONES_FOR_AVX2
#else
#define VL_CLONES_FOR_AVX2 __attribute__((target_clones("avx2", "default")))
#endif
