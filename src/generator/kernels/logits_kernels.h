// The numeric kernels of the decoding strategies and scheduling policies over f32 logits and
// probabilities (and i32 token arithmetic), on array views of any strides. Each kernel treats
// every lane (the one-dimensional sub-array along the chosen axis) on its own and works in
// place or allocates exactly its result.
//
// Contiguous lanes of argmax, softmax and log-softmax run on the AVX2 path where the processor
// has it (chosen once per process); both paths give the same bits, and a lane's softmax is the
// same whatever its stride (its sum is taken in index order on every path). The rules that
// differ by layout are the engine's: a contiguous argmax gives the first maximum and skips
// NaN (0 when all are NaN); a strided one keeps the last of equal maxima and lets a NaN become
// the running best until the next element.
//
// An axis beyond the operand's rank, an empty lane where a result is needed and an index of
// 2^31 or more for a token id stop with a Panic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "generator/tensor/array_view.h"

namespace generator {

enum class KernelPath : std::uint8_t { Scalar, Avx2 };
// Avx2 where the processor has it.
KernelPath kernel_path();

// The index of the lane's maximum as a token id.
std::uint32_t argmax(ArrayView<const float, 1> lane, KernelPath path = kernel_path());
// One token id per lane along `axis`.
std::vector<std::uint32_t> argmax(ArrayView<const float, 2> array, std::size_t axis, KernelPath path = kernel_path());
// As argmax per lane, as sizes (no token-id bound).
std::vector<std::uint64_t> argmax_size_indices(ArrayView<const float, 2> array, std::size_t axis,
                                               KernelPath path = kernel_path());

// x -> exp(x - m) / s per lane, m the lane's running maximum and s the sum of exp(x - m). The
// sum is kept in double precision: in f32 a vocabulary-sized sum loses digits that the
// probabilities show.
void softmax_inplace(ArrayView<float, 1> lane, KernelPath path = kernel_path());
void softmax_inplace(ArrayView<float, 2> array, std::size_t axis, KernelPath path = kernel_path());
void softmax_inplace(ArrayView<float, 3> array, std::size_t axis, KernelPath path = kernel_path());
// x -> x - m - ln s per lane.
void log_softmax_inplace(ArrayView<float, 2> array, std::size_t axis, KernelPath path = kernel_path());
// x -> x / (the lane's sum in index order); an empty lane is left alone.
void normalize_inplace(ArrayView<float, 1> lane);

// Every x with threshold > x becomes -inf (NaN elements and a NaN threshold change nothing).
void mask_below_threshold(ArrayView<float, 1> lane, float threshold);
// Running sums in index order: f32 additions in single precision, i32 ones wrapping.
void cumsum_inplace(ArrayView<float, 1> lane);
void cumsum_inplace(ArrayView<std::int32_t, 2> array, std::size_t axis);
// x where x > 0, else +0 (so -0 and NaN give +0).
std::vector<float> clamp_negatives_to_zero(ArrayView<const float, 1> lane);
// The running maximum of each lane: each element taken unless the running value is greater.
std::vector<float> max_along_axis(ArrayView<const float, 2> array, std::size_t axis);

}  // namespace generator
