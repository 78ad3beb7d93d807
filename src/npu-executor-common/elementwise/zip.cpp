#include "npu-executor-common/internal/zip.h"

#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace npu_executor_common::zip {

namespace {

size_t magnitude(ptrdiff_t stride) {
  return stride < 0 ? 0 - static_cast<size_t>(stride) : static_cast<size_t>(stride);
}

// The size of the first processor's cache of the highest level, as the kernel reports it (what
// lscpu shows), such as "32768K". The processor's own report, which the C library reads, may
// count every cache of the package (eight times one on some virtual machines).
std::optional<size_t> last_level_cache_bytes() {
  std::optional<size_t> found;
  int found_level = 0;
  for (int index = 0; index < 8; ++index) {
    const std::string folder = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    std::ifstream level_file(folder + "level");
    std::ifstream size_file(folder + "size");
    int level = 0;
    size_t size = 0;
    std::string unit;
    if (!(level_file >> level) || !(size_file >> size)) break;
    size_file >> unit;
    const size_t scale = unit == "K" ? size_t{1} << 10 : unit == "M" ? size_t{1} << 20 : 1;
    if (level > found_level) {
      found_level = level;
      found = size * scale;
    }
  }
  return found;
}

}  // namespace

template <size_t N>
Walk<N> plan_walk(const std::array<const Operand*, N>& views, const std::array<size_t, N>& element_sizes) {
  const base::NdLayout& out = *views[0]->layout;
  Walk<N> walk;
  walk.count = 1;
  base::NdDims axes;
  for (size_t axis = 0; axis < out.rank(); ++axis) {
    walk.count *= out.shape[axis];
    if (out.shape[axis] > 1) axes.push_back(axis);
  }
  if (walk.count == 0) {
    walk.shape.push_back(0);
    for (size_t k = 0; k < N; ++k) walk.byte_strides[k].push_back(0);
    return walk;
  }
  // Outermost first by the output's memory order; a stable insertion sort (the axes are few)
  // keeps a row-major output as it is.
  for (size_t i = 1; i < axes.size(); ++i) {
    for (size_t j = i; j > 0 && magnitude(out.strides[axes[j - 1]]) < magnitude(out.strides[axes[j]]); --j) {
      std::swap(axes[j - 1], axes[j]);
    }
  }
  for (size_t k = 0; k < N; ++k) {
    const auto size = static_cast<ptrdiff_t>(element_sizes[k]);
    walk.first[k] = views[k]->base + views[k]->layout->offset * size;
  }
  for (const size_t axis : axes) {
    const size_t length = out.shape[axis];
    // The next axis inwards joins the run outside it when it continues it in every view.
    bool joins = !walk.shape.empty();
    for (size_t k = 0; k < N && joins; ++k) {
      const ptrdiff_t stride = views[k]->layout->strides[axis] * static_cast<ptrdiff_t>(element_sizes[k]);
      joins = walk.byte_strides[k].back() == stride * static_cast<ptrdiff_t>(length);
    }
    if (joins) {
      walk.shape.back() *= length;
    } else {
      walk.shape.push_back(length);
    }
    for (size_t k = 0; k < N; ++k) {
      const ptrdiff_t stride = views[k]->layout->strides[axis] * static_cast<ptrdiff_t>(element_sizes[k]);
      if (joins) {
        walk.byte_strides[k].back() = stride;
      } else {
        walk.byte_strides[k].push_back(stride);
      }
    }
  }
  if (walk.shape.empty()) {
    walk.shape.push_back(1);
    for (size_t k = 0; k < N; ++k) walk.byte_strides[k].push_back(0);
  }
  return walk;
}

template Walk<2> plan_walk(const std::array<const Operand*, 2>&, const std::array<size_t, 2>&);
template Walk<3> plan_walk(const std::array<const Operand*, 3>&, const std::array<size_t, 3>&);

size_t streamed_output_bytes() {
  static const size_t bytes = [] {
    const std::optional<size_t> reported = last_level_cache_bytes();
    return reported && *reported > 0 ? *reported : size_t{32} << 20;
  }();
  return bytes;
}

}  // namespace npu_executor_common::zip
