#include "npu-executor-common/conv/relayout.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <optional>
#include <utility>
#include <vector>

#include "base/arith.h"
#include "vod-izodo/float_environment.h"
#include "vod-izodo/pad.h"
#include "vod-izodo/parallel_chunks.h"

namespace npu_executor_common {

namespace {

// Rows of the row-major array `out` of shape `shape`, each holding the input row it lands on
// between `before` and `before` + extent fill cells on every axis, and `fill` elsewhere.
// `before` holds no negative amount. Where the input's last axis is not read one element
// apart, rows are copied in groups: kGroupRows neighbours along the outer axis `across` that
// is (a transposition), element by element across the group, so that each element of the
// group comes from one cache line of the input.
template <class T>
class RowSpreader {
 public:
  static constexpr size_t kGroupRows = 16;

  RowSpreader(const base::NdView<T>& input, std::span<const size_t> shape, std::span<const size_t> before,
              const T& fill, T* out)
      : input_(input), shape_(shape), before_(before), fill_(fill), out_(out) {
    const size_t outer = shape.size() - 1;
    const std::span<const ptrdiff_t> strides = input.strides();
    if (strides[outer] != 1 && input.shape()[outer] > 1) {
      for (size_t axis = 0; axis < outer; ++axis) {
        if (strides[axis] == 1 && input.shape()[axis] > 1) across_ = axis;
      }
    }
    if (across_ != kNone) {
      for (size_t axis = across_ + 1; axis < outer; ++axis) inner_ *= shape[axis];
    }
  }

  // Groups of rows: each holds up to kGroupRows rows, one row where nothing is grouped.
  size_t groups() const {
    const size_t rows = row_count();
    if (across_ == kNone) return rows;
    const size_t span = shape_[across_];
    return rows / span * ((span + kGroupRows - 1) / kGroupRows);
  }
  size_t rows_per_group() const { return across_ == kNone ? 1 : kGroupRows; }

  // The rows that groups [first, last) fill where they lie one after another (first row, end
  // row), else nothing.
  std::optional<std::pair<size_t, size_t>> rows_of(size_t first, size_t last) const {
    if (across_ == kNone) return std::pair(first, last);
    if (inner_ != 1 || first == last) return std::nullopt;
    const size_t span = shape_[across_];
    const size_t blocks = (span + kGroupRows - 1) / kGroupRows;
    const auto row = [&](size_t group) { return group / blocks * span + group % blocks * kGroupRows; };
    return std::pair(row(first), row(last - 1) + std::min(kGroupRows, span - group_start(last - 1)));
  }

  // Fills the rows of groups [first, last).
  void fill(size_t first, size_t last) const {
    for (size_t group = first; group < last; ++group) {
      if (across_ == kNone) {
        fill_group(group, 1, 1);
        continue;
      }
      const size_t span = shape_[across_];
      const size_t blocks = (span + kGroupRows - 1) / kGroupRows;
      const size_t block = group % blocks;
      const size_t rest = group / blocks;
      const size_t start = block * kGroupRows;
      const size_t row = (rest / inner_ * span + start) * inner_ + rest % inner_;
      fill_group(row, std::min(kGroupRows, span - start), inner_);
    }
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  size_t group_start(size_t group) const {
    const size_t blocks = (shape_[across_] + kGroupRows - 1) / kGroupRows;
    return group % blocks * kGroupRows;
  }

  // Moves `offset` to `index` (of the padded shape) along `axis`, where it lies inside.
  void offset_along(ptrdiff_t& offset, size_t index, size_t axis) const {
    if (index >= before_[axis]) offset += static_cast<ptrdiff_t>(index - before_[axis]) * input_.strides()[axis];
  }

  size_t row_count() const {
    size_t rows = 1;
    for (size_t axis = 0; axis + 1 < shape_.size(); ++axis) rows *= shape_[axis];
    return rows;
  }

  // Rows row, row + apart, .. (`count` of them).
  void fill_group(size_t row, size_t count, size_t apart) const {
    const size_t outer = shape_.size() - 1;
    const size_t width = shape_[outer];
    const std::span<const size_t> extents = input_.shape();
    const std::span<const ptrdiff_t> strides = input_.strides();
    const size_t lead = before_[outer];
    const size_t run = extents[outer];
    // The first row's place: its index along `across`, and whether it lies inside the input on
    // every other axis, where the rows of a group agree (they lie one apart along `across`).
    ptrdiff_t first_offset = input_.layout().offset;
    bool first_inside = run > 0;
    size_t along = 0;
    for (size_t axis = outer, rest = row; axis-- > 0;) {
      const size_t index = rest % shape_[axis];
      rest /= shape_[axis];
      if (axis == across_) {
        along = index;
      } else if (first_inside) {
        first_inside = index >= before_[axis] && index - before_[axis] < extents[axis];
        offset_along(first_offset, index, axis);
      }
    }
    T* to[kGroupRows];
    const std::byte* from[kGroupRows];
    size_t copies = 0;
    for (size_t i = 0; i < count; ++i, row += apart) {
      T* line = out_ + row * width;
      ptrdiff_t offset = first_offset;
      bool inside = first_inside;
      if (across_ != kNone && inside) {
        const size_t index = along + i;
        inside = index >= before_[across_] && index - before_[across_] < extents[across_];
        offset_along(offset, index, across_);
      }
      if (!inside) {
        std::fill_n(line, width, fill_);
        continue;
      }
      std::fill_n(line, lead, fill_);
      std::fill_n(line + lead + run, width - lead - run, fill_);
      to[copies] = line + lead;
      from[copies] = input_.base_bytes() + offset * static_cast<ptrdiff_t>(sizeof(T));
      ++copies;
    }
    const ptrdiff_t step = strides[outer];
    if (step == 1) {
      for (size_t i = 0; i < copies; ++i) std::memcpy(to[i], from[i], run * sizeof(T));
      return;
    }
    const ptrdiff_t step_bytes = step * static_cast<ptrdiff_t>(sizeof(T));
    size_t first = 0;
    if constexpr (sizeof(T) == 4) first = transpose_quads(to, from, copies, run, step_bytes);
    if (first == copies) return;
    for (size_t k = 0; k < run; ++k) {
      for (size_t i = first; i < copies; ++i) {
        std::memcpy(to[i] + k, from[i] + static_cast<ptrdiff_t>(k) * step_bytes, sizeof(T));
      }
    }
  }

  // Rows [0, 4 x n) of a group of 4-byte elements while the sources of each four follow one
  // another (as along `across`, unless a row of padding comes between): four elements of four
  // rows at a time, read as four vectors of four neighbours and written transposed, so that the
  // reads of each block come from four cache lines at once. Where 1 to 3 rows remain after them
  // and the last four rows' sources follow one another, those four go the same way, their first
  // rows written twice with the same values. Returns the first row not copied.
  static size_t transpose_quads(T* const* to, const std::byte* const* from, size_t copies, size_t run,
                                ptrdiff_t step_bytes) {
    typedef uint32_t Quad __attribute__((vector_size(16)));
    const auto follow = [&](size_t i) { return from[i + 3] == from[i] + 3 * sizeof(T); };
    const auto quad = [&](size_t i) {
      size_t k = 0;
      for (; k + 4 <= run; k += 4) {
        Quad r[4];
#pragma GCC unroll 4
        for (size_t j = 0; j < 4; ++j) {
          std::memcpy(&r[j], from[i] + static_cast<ptrdiff_t>(k + j) * step_bytes, sizeof(Quad));
        }
        const Quad low01 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
        const Quad low23 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
        const Quad high01 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
        const Quad high23 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
        const Quad rows[4] = {
            __builtin_shufflevector(low01, low23, 0, 1, 4, 5), __builtin_shufflevector(low01, low23, 2, 3, 6, 7),
            __builtin_shufflevector(high01, high23, 0, 1, 4, 5), __builtin_shufflevector(high01, high23, 2, 3, 6, 7)};
#pragma GCC unroll 4
        for (size_t j = 0; j < 4; ++j) std::memcpy(to[i + j] + k, &rows[j], sizeof(Quad));
      }
      for (; k < run; ++k) {
        for (size_t j = 0; j < 4; ++j) {
          std::memcpy(to[i + j] + k, from[i + j] + static_cast<ptrdiff_t>(k) * step_bytes, sizeof(T));
        }
      }
    };
    size_t i = 0;
    for (; i + 4 <= copies && follow(i); i += 4) quad(i);
    if (i > 0 && i < copies && i + 4 > copies && follow(copies - 4)) {
      quad(copies - 4);
      i = copies;
    }
    return i;
  }

  const base::NdView<T>& input_;
  std::span<const size_t> shape_;
  std::span<const size_t> before_;
  const T& fill_;
  T* out_;
  size_t across_ = kNone;
  size_t inner_ = 1;
};

// The row-major array of `shape` (every extent above 0) at `out`, filled from `input` as
// RowSpreader has it. With `check_finite`, returns whether every f32 element written is known
// to be finite: each part of about 2^14 elements is checked once written, while its lines are
// near (false for other element types, or where the rows of a part do not lie one after
// another). Without it, checks nothing and returns false.
template <class T>
bool spread_rows_to(const base::NdView<T>& input, std::span<const size_t> shape, std::span<const size_t> before,
                    const T& fill, T* out, bool check_finite) {
  const RowSpreader<T> spreader(input, shape, before, fill, out);
  // About 2^14 elements a chunk at least.
  const size_t grain = std::max<size_t>(1, (size_t{1} << 14) / (shape.back() * spreader.rows_per_group()));
  std::atomic<bool> finite = std::is_same_v<T, float> && check_finite;
  const auto fill_part = [&](size_t part, size_t end) {
    spreader.fill(part, end);
    if constexpr (std::is_same_v<T, float>) {
      if (!finite.load(std::memory_order_relaxed)) return;
      const std::optional<std::pair<size_t, size_t>> rows = spreader.rows_of(part, end);
      const size_t width = shape.back();
      if (!rows || !vod_izodo::all_finite({out + rows->first * width, (rows->second - rows->first) * width})) {
        finite.store(false, std::memory_order_relaxed);
      }
    }
  };
  // On one thread the parts go last to first, so that the first rows, which a convolution reads
  // first, are those still in the near caches when the copy ends.
  if (vod_izodo::arena_runs_alone()) {
    for (size_t end = spreader.groups(); end > 0;) {
      const size_t part = end > grain ? end - grain : 0;
      fill_part(part, end);
      end = part;
    }
  } else {
    vod_izodo::parallel_chunks(0, spreader.groups(), grain, [&](size_t first, size_t last) {
      for (size_t part = first; part < last; part += grain) fill_part(part, std::min(last, part + grain));
    });
  }
  return finite.load();
}

// A new array of `shape` holding the spread rows, or the allocation's error for a shape too
// large for memory.
template <class T>
base::NdResult<base::NdArray<T>> spread_rows(const base::NdView<T>& input, std::span<const size_t> shape,
                                             std::span<const size_t> before, const T& fill) {
  base::NdResult<base::NdArray<T>> output = base::NdArray<T>::for_overwrite(shape);
  if (output) static_cast<void>(spread_rows_to(input, shape, before, fill, output->elements().data(), false));
  return output;
}

// Paddings without croppings, one per axis, of a view of at least one axis: those that
// spread_rows pads.
template <class T>
bool spreads(const base::NdView<T>& input, std::span<const vod_izodo::PadPair> padding) {
  const bool crops =
      std::ranges::any_of(padding, [](const vod_izodo::PadPair& pad) { return pad.first < 0 || pad.second < 0; });
  return input.rank() > 0 && !crops && padding.size() == input.rank();
}

std::vector<size_t> pads_before(std::span<const vod_izodo::PadPair> padding) {
  std::vector<size_t> before;
  for (const vod_izodo::PadPair& pad : padding) before.push_back(static_cast<size_t>(pad.first));
  return before;
}

}  // namespace

template <class T>
base::Result<base::NdArray<T>, base::Report> padded_row_major(base::NdView<T> input,
                                                              std::span<const vod_izodo::PadPair> padding,
                                                              const T& fill) {
  if (!spreads(input, padding)) return vod_izodo::pad_array(input, padding, fill);
  const base::NdDims shape = VL_TRY(vod_izodo::padded_shape(input.shape(), padding));
  // Sizes a model's padding makes too large for memory are its error, not a stop.
  base::NdResult<base::NdArray<T>> output = spread_rows(input, shape, pads_before(padding), fill);
  if (!output) return base::unexpected(base::Report(output.error()));
  return std::move(*output);
}

template <class T>
struct KeptPadding<T>::Storage {
  std::vector<T> elements;
  bool in_use = false;
};

template <class T>
base::Result<KeptPadding<T>, base::Report> KeptPadding<T>::of(base::NdView<T> input,
                                                              std::span<const vod_izodo::PadPair> padding,
                                                              const T& fill) {
  thread_local Storage storage;
  KeptPadding padded;
  if (spreads(input, padding) && !storage.in_use) {
    const base::NdDims shape = VL_TRY(vod_izodo::padded_shape(input.shape(), padding));
    // The byte count, checked: a product that wraps must not pass for a small one.
    std::optional<size_t> bytes = sizeof(T);
    for (const size_t extent : shape) bytes = bytes ? base::checked_mul(*bytes, extent) : std::nullopt;
    if (bytes && *bytes <= kKeptBytes) {
      const size_t count = *bytes / sizeof(T);
      if (storage.elements.size() < count) storage.elements.resize(count);
      storage.in_use = true;
      padded.kept_ = &storage;
      padded.finite_ = spread_rows_to(input, shape, pads_before(padding), fill, storage.elements.data(), true);
      padded.view_ = base::NdView<T>::over_bytes(std::as_bytes(std::span<const T>(storage.elements)),
                                                 base::row_major_layout(shape))
                         .value();
      return padded;
    }
  }
  padded.own_ = VL_TRY(padded_row_major(input, padding, fill));
  padded.view_ = padded.own_.view();
  return padded;
}

template <class T>
KeptPadding<T>::KeptPadding(KeptPadding&& other) noexcept
    : kept_(std::exchange(other.kept_, nullptr)),
      own_(std::move(other.own_)),
      view_(other.view_),
      finite_(other.finite_) {}

template <class T>
KeptPadding<T>::~KeptPadding() {
  if (kept_ != nullptr) kept_->in_use = false;
}

template <class T>
base::NdView<T> KeptPadding<T>::view() const {
  return view_;
}

template <class T>
base::NdArray<T> row_major_copy(base::NdView<T> view) {
  if (view.rank() == 0 || view.is_empty()) return base::NdArray<T>::copy_of(view);
  const std::vector<size_t> before(view.rank(), 0);
  // The shape of an array that exists already.
  return spread_rows(view, view.shape(), before, T{}).value();
}

VL_CONV_RELAYOUT_INSTANCES(, float)
VL_CONV_RELAYOUT_INSTANCES(, npu_ir_common::bf16)
VL_CONV_RELAYOUT_INSTANCES(, int8_t)
VL_CONV_RELAYOUT_INSTANCES(, uint8_t)

}  // namespace npu_executor_common
