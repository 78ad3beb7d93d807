/*
 * Applies argmax, softmax, log-softmax and simpler arithmetic to the lanes of strided arrays. A
 * kernel that takes a path has it checked first; arrays of several axes then go through
 * for_each_lane, which hands each lane's first element, length and stride to a lane function that
 * picks the scalar or vector body. Vector bodies serve only stride 1, and other lanes take the
 * scalar ones on either path. Results are written in place or returned as new values. The only
 * state kept between calls is what was learned of the processor.
 */
#include "generator/kernels/logits_kernels.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/panic.h"
#include "generator/kernels/internal/logits_lanes.h"
#include "vod-izodo/vector_isa.h"

namespace generator {

namespace {

namespace lanes = logits_lanes;

// Callers may name a path themselves, so the choice is tested against the processor before a
// vector instruction could fault there.
KernelPath checked_path(KernelPath path) {
  if (path == KernelPath::Avx2 && vod_izodo::vector_isa() == vod_izodo::VectorIsa::Base) {
    base::panic("the AVX2 path of the logits kernels needs a processor with AVX2");
  }
  return path;
}

void check_axis(std::size_t axis, std::size_t rank) {
  if (axis >= rank) base::panic_index_out_of_bounds(fmt::format("{}", rank), fmt::format("{}", axis));
}

// Calls `body(first element, length, stride)` for every lane of `array` along `axis`, lanes in
// the order of the other axes' indices.
template <class T, std::size_t R, class Body>
void for_each_lane(const ArrayView<T, R>& array, std::size_t axis, Body&& body) {
  check_axis(axis, R);
  std::array<std::uint64_t, R> index{};
  // An axis of length 0 among the others makes this 0 and the body never runs; a one-dimensional
  // array has the empty product 1, its single lane.
  std::uint64_t lanes_left = 1;
  for (std::size_t other = 0; other < R; ++other) {
    if (other != axis) lanes_left *= array.shape[other];
  }
  for (; lanes_left > 0; --lanes_left) {
    T* first = array.data;
    for (std::size_t other = 0; other < R; ++other) first += static_cast<std::int64_t>(index[other]) * array.strides[other];
    body(first, array.shape[axis], array.strides[axis]);
    // Counts like an odometer with the last axis fastest, skipping `axis`, whose index stays 0 so
    // that `first` is the lane's start. For shape {2, 3, 4} and axis 1 there are 8 lanes: (0,0,0)
    // to (0,0,3), then the last index resets and (1,0,0) follows.
    for (std::size_t other = R; other-- > 0;) {
      if (other == axis) continue;
      if (++index[other] < array.shape[other]) break;
      index[other] = 0;
    }
  }
}

std::uint64_t lane_argmax(const float* data, std::uint64_t len, std::int64_t stride, KernelPath path) {
  if (len == 0) base::panic("argmax of an empty lane");
  // The stride is tested before the path because strided lanes follow a different rule for ties
  // and NaN, which must hold on both paths.
  if (stride != 1) return lanes::argmax_strided(data, len, stride);
  if (path == KernelPath::Scalar) return lanes::argmax_contiguous(data, len);
  // The vector path's argmax takes the widest vectors the processor has.
  static const bool wide = vod_izodo::vector_isa() == vod_izodo::VectorIsa::Avx512;
  return wide ? lanes::argmax_contiguous_avx512(data, len) : lanes::argmax_contiguous_avx2(data, len);
}

std::uint32_t token_id(std::uint64_t index) {
  // The bound is the signed maximum although the result is unsigned: 2147483647 passes and
  // 2147483648 panics.
  if (index > std::uint64_t{std::numeric_limits<std::int32_t>::max()}) {
    base::panic(fmt::format("argmax index {} is beyond the token ids", index));
  }
  return static_cast<std::uint32_t>(index);
}

lanes::ExpSum lane_exp_sum(float* data, std::uint64_t len, std::int64_t stride, bool store, KernelPath path) {
  if (path == KernelPath::Avx2 && stride == 1) return lanes::exp_sum_avx2(data, len, store);
  return lanes::exp_sum(data, len, stride, store);
}

void lane_softmax(float* data, std::uint64_t len, std::int64_t stride, KernelPath path) {
  if (len == 0) return;
  // The exponentials replace the lane here and are divided below. For {1, 1} the maximum is 1, the
  // exponentials are 1 and 1, the sum is 2 and both elements end at 0.5. The sum is narrowed to
  // f32 once, so the vector and scalar divisions use the same divisor.
  const auto divisor = static_cast<float>(lane_exp_sum(data, len, stride, true, path).sum);
  if (path == KernelPath::Avx2 && stride == 1) return lanes::divide_avx2(data, len, divisor);
  for (std::uint64_t i = 0; i < len; ++i) data[static_cast<std::int64_t>(i) * stride] /= divisor;
}

void lane_log_softmax(float* data, std::uint64_t len, std::int64_t stride, KernelPath path) {
  if (len == 0) return;
  // Nothing is stored, since the loop below still needs the original values. {1, 1} gives 1 - 1 -
  // ln 2, about -0.693, for each element.
  const lanes::ExpSum exp_sum = lane_exp_sum(data, len, stride, false, path);
  const float log_sum = std::log(static_cast<float>(exp_sum.sum));
  for (std::uint64_t i = 0; i < len; ++i) {
    float& x = data[static_cast<std::int64_t>(i) * stride];
    x = x - exp_sum.max - log_sum;
  }
}

// One index per lane; no lanes give none, empty lanes among some stop.
std::vector<std::uint64_t> lane_argmaxes(const ArrayView<const float, 2>& array, std::size_t axis, KernelPath path) {
  // Must precede `1 - axis`, which for axis 2 would wrap around and index outside the shape.
  check_axis(axis, 2);
  std::vector<std::uint64_t> indices;
  if (array.shape[1 - axis] == 0) return indices;
  indices.reserve(array.shape[1 - axis]);
  for_each_lane(array, axis, [&](const float* data, std::uint64_t len, std::int64_t stride) {
    indices.push_back(lane_argmax(data, len, stride, path));
  });
  return indices;
}

}  // namespace

KernelPath kernel_path() {
  // A processor with AVX-512 also gets Avx2 here; lane_argmax picks the wider vectors on its own.
  static const KernelPath path =
      vod_izodo::vector_isa() == vod_izodo::VectorIsa::Base ? KernelPath::Scalar : KernelPath::Avx2;
  return path;
}

std::uint32_t argmax(ArrayView<const float, 1> lane, KernelPath path) {
  return token_id(lane_argmax(lane.data, lane.shape[0], lane.strides[0], checked_path(path)));
}

std::vector<std::uint32_t> argmax(ArrayView<const float, 2> array, std::size_t axis, KernelPath path) {
  const std::vector<std::uint64_t> indices = lane_argmaxes(array, axis, checked_path(path));
  std::vector<std::uint32_t> ids;
  ids.reserve(indices.size());
  for (const std::uint64_t index : indices) ids.push_back(token_id(index));
  return ids;
}

std::vector<std::uint64_t> argmax_size_indices(ArrayView<const float, 2> array, std::size_t axis, KernelPath path) {
  return lane_argmaxes(array, axis, checked_path(path));
}

void softmax_inplace(ArrayView<float, 1> lane, KernelPath path) {
  lane_softmax(lane.data, lane.shape[0], lane.strides[0], checked_path(path));
}

void softmax_inplace(ArrayView<float, 2> array, std::size_t axis, KernelPath path) {
  path = checked_path(path);
  for_each_lane(array, axis, [&](float* data, std::uint64_t len, std::int64_t stride) {
    lane_softmax(data, len, stride, path);
  });
}

void softmax_inplace(ArrayView<float, 3> array, std::size_t axis, KernelPath path) {
  path = checked_path(path);
  for_each_lane(array, axis, [&](float* data, std::uint64_t len, std::int64_t stride) {
    lane_softmax(data, len, stride, path);
  });
}

void log_softmax_inplace(ArrayView<float, 2> array, std::size_t axis, KernelPath path) {
  path = checked_path(path);
  for_each_lane(array, axis, [&](float* data, std::uint64_t len, std::int64_t stride) {
    lane_log_softmax(data, len, stride, path);
  });
}

void normalize_inplace(ArrayView<float, 1> lane) {
  float sum = 0;
  for (std::uint64_t i = 0; i < lane.shape[0]; ++i) sum += lane.at({i});
  for (std::uint64_t i = 0; i < lane.shape[0]; ++i) lane.at({i}) /= sum;
}

void mask_below_threshold(ArrayView<float, 1> lane, float threshold) {
  for (std::uint64_t i = 0; i < lane.shape[0]; ++i) {
    float& x = lane.at({i});
    if (threshold > x) x = -std::numeric_limits<float>::infinity();
  }
}

void cumsum_inplace(ArrayView<float, 1> lane) {
  // Ascending order matters: each step adds the neighbour's finished running sum, so {1, 2, 3}
  // becomes {1, 3, 6}.
  for (std::uint64_t i = 1; i < lane.shape[0]; ++i) lane.at({i}) += lane.at({i - 1});
}

void cumsum_inplace(ArrayView<std::int32_t, 2> array, std::size_t axis) {
  for_each_lane(array, axis, [](std::int32_t* data, std::uint64_t len, std::int64_t stride) {
    for (std::uint64_t i = 1; i < len; ++i) {
      std::int32_t& x = data[static_cast<std::int64_t>(i) * stride];
      const std::int32_t previous = data[static_cast<std::int64_t>(i - 1) * stride];
      // Added as unsigned because signed overflow is undefined; 2147483647 + 1 wraps to
      // -2147483648.
      x = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(previous));
    }
  });
}

std::vector<float> clamp_negatives_to_zero(ArrayView<const float, 1> lane) {
  std::vector<float> clamped;
  clamped.reserve(lane.shape[0]);
  for (std::uint64_t i = 0; i < lane.shape[0]; ++i) {
    const float x = lane.at({i});
    clamped.push_back(x > 0 ? x : 0.0F);
  }
  return clamped;
}

std::vector<float> max_along_axis(ArrayView<const float, 2> array, std::size_t axis) {
  check_axis(axis, 2);
  std::vector<float> maxima;
  if (array.shape[1 - axis] == 0) return maxima;
  maxima.reserve(array.shape[1 - axis]);
  for_each_lane(array, axis, [&](const float* data, std::uint64_t len, std::int64_t stride) {
    if (len == 0) base::panic("the maximum of an empty lane");
    float running = data[0];
    for (std::uint64_t i = 1; i < len; ++i) {
      const float x = data[static_cast<std::int64_t>(i) * stride];
      // A comparison with NaN is false, so a NaN replaces the running value and the next element
      // replaces the NaN: {5, NaN, 2} gives 2.
      running = running > x ? running : x;
    }
    maxima.push_back(running);
  });
  return maxima;
}

}  // namespace generator
