// The copies around the reference convolutions, spread over oneTBB's workers row by row (a row
// being a run of the last axis): an operand moved into the working order and padded, and a
// result moved back into the output's order. Each row is written by one worker alone, so the
// bytes do not depend on the threads.
#pragma once

#include <span>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/scalar_half.h"
#include "vod-izodo/split_signed_padding.h"

namespace npu_executor_common {

// vod_izodo::pad_array's result and errors: a new row-major array of the view's elements with
// `padding` cells of `fill` before and after each axis.
template <class T>
base::Result<base::NdArray<T>, base::Report> padded_row_major(base::NdView<T> input,
                                                              std::span<const vod_izodo::PadPair> padding,
                                                              const T& fill);

// The view's elements in a new row-major array.
template <class T>
base::NdArray<T> row_major_copy(base::NdView<T> view);

// padded_row_major's array in storage that the calling thread keeps for its next one, up to
// kKeptBytes: a convolution repeated on inputs of one size then writes its padded input into
// pages it already has, where a fresh array would take fresh pages on every call (the heap
// hands them back between calls once its free top passes the trimming threshold). Where the
// storage is in use (a convolution run by the thread while it waits inside another) or too
// small to keep, the array is one of its own.
template <class T>
class KeptPadding {
 public:
  static constexpr size_t kKeptBytes = size_t{16} << 20;

  static base::Result<KeptPadding, base::Report> of(base::NdView<T> input, std::span<const vod_izodo::PadPair> padding,
                                                    const T& fill);
  KeptPadding(KeptPadding&& other) noexcept;
  KeptPadding& operator=(KeptPadding&&) = delete;
  ~KeptPadding();

  base::NdView<T> view() const;
  std::span<const size_t> shape() const { return view_.shape(); }
  // Whether every element is known to be finite (f32 in the kept storage, checked as written);
  // false where not or not known.
  bool known_finite() const { return finite_; }

 private:
  struct Storage;
  KeptPadding() = default;

  Storage* kept_ = nullptr;
  base::NdArray<T> own_;
  base::NdView<T> view_;
  bool finite_ = false;
};

#define VL_CONV_RELAYOUT_INSTANCES(PREFIX, T)                                    \
  PREFIX template base::Result<base::NdArray<T>, base::Report> padded_row_major( \
      base::NdView<T>, std::span<const vod_izodo::PadPair>, const T&);           \
  PREFIX template base::NdArray<T> row_major_copy(base::NdView<T>);              \
  PREFIX template class KeptPadding<T>;
VL_CONV_RELAYOUT_INSTANCES(extern, float)
VL_CONV_RELAYOUT_INSTANCES(extern, npu_ir_common::bf16)
VL_CONV_RELAYOUT_INSTANCES(extern, int8_t)
VL_CONV_RELAYOUT_INSTANCES(extern, uint8_t)

}  // namespace npu_executor_common
