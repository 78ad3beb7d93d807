// The lock-step walk of the element-wise kernels: one writable view and one or two read-only
// views of one shape, each with its own strides, and an element function applied to the
// elements at every index, exactly once.
//
// The walk drops axes of length 1, orders the axes by the output's strides (its densest axis
// innermost) and merges neighbouring axes that are contiguous for all views together, so that
// views contiguous in one memory order become one run. The innermost axis is a run walked by a
// simple loop, specialised for the contiguous case and for an operand repeated along the run
// (stride 0); an odometer steps the outer axes. Above kParallelElements elements the index
// range is cut into chunks run by oneTBB; every element depends on its own index alone, so the
// bytes written are the same for any number of threads.
//
// Elements are read and written unaligned in their storage form (Storage<T>: the bits of
// bf16, f16 and the 8-bit floats, the stored integer of i4, i5 and i9), so views at any
// alignment are served and the compiler vectorises the runs. Element functions are small
// structs called on storage values; they are copied into the loop, where stores through the
// element bytes cannot alias them.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/nd_shape.h"
#include "base/nd_view.h"
#include "npu-ir-common/scalar_float8.h"
#include "npu-ir-common/scalar_half.h"
#include "npu-ir-common/scalar_narrow_int.h"

namespace npu_executor_common::zip {

// The storage form of a host scalar: the code of a narrow integer (i4, i5, i9), the bits of a
// 16- or 8-bit float, any other scalar as it is.
template <class T>
constexpr auto storage_of() {
  if constexpr (requires { typename T::Storage; }) {
    return std::type_identity<typename T::Storage>{};
  } else if constexpr (requires { T::bits; }) {
    return std::type_identity<decltype(T::bits)>{};
  } else {
    return std::type_identity<T>{};
  }
}

template <class T>
using Storage = typename decltype(storage_of<T>())::type;

static_assert(std::is_same_v<Storage<npu_ir_common::bf16>, uint16_t> &&
              std::is_same_v<Storage<npu_ir_common::f8_e5>, uint8_t> &&
              std::is_same_v<Storage<npu_ir_common::i9>, int16_t> && std::is_same_v<Storage<float>, float>);

// A scalar at any alignment, which may alias any other type: the compiler reads and writes it
// with plain (unaligned) moves and vectorises runs of them. Records go through std::memcpy.
template <class T>
struct [[gnu::packed, gnu::may_alias]] Unaligned {
  T value;
};

template <class T>
T load(const std::byte* at) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::to_integer<unsigned char>(*at) != 0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return reinterpret_cast<const Unaligned<T>*>(at)->value;
  } else {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
  }
}

template <class T>
void store(std::byte* at, T value) {
  if constexpr (std::is_arithmetic_v<T>) {
    reinterpret_cast<Unaligned<T>*>(at)->value = value;
  } else {
    std::memcpy(at, &value, sizeof(T));
  }
}

// One view of a walk: its bytes and its layout, of the walk's shape. Operands are only read.
struct Operand {
  std::byte* base = nullptr;
  base::NdLayout layout;
};

template <class T, bool Mutable>
Operand operand_of(const base::BasicNdView<T, Mutable>& view) {
  return {const_cast<std::byte*>(view.base_bytes()), view.layout()};
}

inline constexpr size_t kParallelElements = size_t{1} << 20;
inline constexpr size_t kParallelGrain = size_t{1} << 16;

// The merged axes of N views, outermost first; the last is the run (there is always one).
// Strides count bytes.
template <size_t N>
struct Walk {
  base::NdDims shape;
  std::array<base::NdStrides, N> byte_strides;
  std::array<std::byte*, N> first{};
  size_t count = 0;

  ptrdiff_t run_stride(size_t view) const { return byte_strides[view].back(); }
};

// The views share the first one's shape; element_sizes are their storage sizes.
template <size_t N>
Walk<N> plan_walk(const std::array<const Operand*, N>& views, const std::array<size_t, N>& element_sizes);

extern template Walk<2> plan_walk(const std::array<const Operand*, 2>&, const std::array<size_t, 2>&);
extern template Walk<3> plan_walk(const std::array<const Operand*, 3>&, const std::array<size_t, 3>&);

// Calls run(pointers, length) for the runs that cover the elements begin to end of the walk's
// row-major order, the pointers at the first element of each run.
template <size_t N, class Run>
void walk_range(const Walk<N>& walk, size_t begin, size_t end, const Run& run) {
  const size_t outer_rank = walk.shape.size() - 1;
  const size_t run_length = walk.shape[outer_rank];
  base::NdDims index(outer_rank, 0);
  std::array<std::byte*, N> row = walk.first;
  size_t rest = begin / run_length;
  for (size_t axis = outer_rank; axis-- > 0;) {
    index[axis] = rest % walk.shape[axis];
    rest /= walk.shape[axis];
    for (size_t k = 0; k < N; ++k) row[k] += static_cast<ptrdiff_t>(index[axis]) * walk.byte_strides[k][axis];
  }
  size_t position = begin % run_length;
  size_t remaining = end - begin;
  for (;;) {
    const size_t length = std::min(run_length - position, remaining);
    std::array<std::byte*, N> at = row;
    for (size_t k = 0; k < N; ++k) at[k] += static_cast<ptrdiff_t>(position) * walk.run_stride(k);
    run(at, length);
    remaining -= length;
    if (remaining == 0) return;
    position = 0;
    for (size_t axis = outer_rank; axis-- > 0;) {
      if (++index[axis] < walk.shape[axis]) {
        for (size_t k = 0; k < N; ++k) row[k] += walk.byte_strides[k][axis];
        break;
      }
      index[axis] = 0;
      for (size_t k = 0; k < N; ++k) {
        row[k] -= walk.byte_strides[k][axis] * static_cast<ptrdiff_t>(walk.shape[axis] - 1);
      }
    }
  }
}

template <size_t N, class Run>
void walk_all(const Walk<N>& walk, const Run& run) {
  if (walk.count == 0) return;
  if (walk.count < kParallelElements) {
    walk_range(walk, 0, walk.count, run);
    return;
  }
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, walk.count, kParallelGrain),
      [&](const tbb::blocked_range<size_t>& chunk) { walk_range(walk, chunk.begin(), chunk.end(), run); });
}

// The runs of a binary kernel: out[i] = f(lhs[i], rhs[i]).
template <class Out, class Lhs, class Rhs, class F>
struct BinaryRuns {
  F f;
  ptrdiff_t out_stride;
  ptrdiff_t lhs_stride;
  ptrdiff_t rhs_stride;

  void operator()(const std::array<std::byte*, 3>& at, size_t length) const {
    const F fn = f;
    std::byte* out = at[0];
    const std::byte* lhs = at[1];
    const std::byte* rhs = at[2];
    const auto n = static_cast<ptrdiff_t>(length);
    constexpr auto so = static_cast<ptrdiff_t>(sizeof(Out));
    constexpr auto sl = static_cast<ptrdiff_t>(sizeof(Lhs));
    constexpr auto sr = static_cast<ptrdiff_t>(sizeof(Rhs));
    if (out_stride == so && lhs_stride == sl && rhs_stride == sr) {
      for (ptrdiff_t i = 0; i < n; ++i) store<Out>(out + i * so, fn(load<Lhs>(lhs + i * sl), load<Rhs>(rhs + i * sr)));
    } else if (out_stride == so && lhs_stride == sl && rhs_stride == 0) {
      const Rhs right = load<Rhs>(rhs);
      for (ptrdiff_t i = 0; i < n; ++i) store<Out>(out + i * so, fn(load<Lhs>(lhs + i * sl), right));
    } else if (out_stride == so && lhs_stride == 0 && rhs_stride == sr) {
      const Lhs left = load<Lhs>(lhs);
      for (ptrdiff_t i = 0; i < n; ++i) store<Out>(out + i * so, fn(left, load<Rhs>(rhs + i * sr)));
    } else {
      for (ptrdiff_t i = 0; i < n; ++i) {
        store<Out>(out + i * out_stride, fn(load<Lhs>(lhs + i * lhs_stride), load<Rhs>(rhs + i * rhs_stride)));
      }
    }
  }
};

// The runs of a unary kernel: out[i] = f(in[i]).
template <class Out, class In, class F>
struct UnaryRuns {
  F f;
  ptrdiff_t out_stride;
  ptrdiff_t in_stride;

  void operator()(const std::array<std::byte*, 2>& at, size_t length) const {
    const F fn = f;
    std::byte* out = at[0];
    const std::byte* in = at[1];
    const auto n = static_cast<ptrdiff_t>(length);
    constexpr auto so = static_cast<ptrdiff_t>(sizeof(Out));
    constexpr auto si = static_cast<ptrdiff_t>(sizeof(In));
    if (out_stride == so && in_stride == si) {
      for (ptrdiff_t i = 0; i < n; ++i) store<Out>(out + i * so, fn(load<In>(in + i * si)));
    } else {
      for (ptrdiff_t i = 0; i < n; ++i) store<Out>(out + i * out_stride, fn(load<In>(in + i * in_stride)));
    }
  }
};

// Every element of `out` set to f(lhs, rhs) at its index; the three views have one shape and
// hold the storage types Out, Lhs and Rhs.
template <class Out, class Lhs, class Rhs, class F>
void zip_binary(const Operand& out, const Operand& lhs, const Operand& rhs, const F& f) {
  const Walk<3> walk = plan_walk<3>({&out, &lhs, &rhs}, {sizeof(Out), sizeof(Lhs), sizeof(Rhs)});
  walk_all(walk, BinaryRuns<Out, Lhs, Rhs, F>{f, walk.run_stride(0), walk.run_stride(1), walk.run_stride(2)});
}

template <class Out, class In, class F>
void zip_unary(const Operand& out, const Operand& in, const F& f) {
  const Walk<2> walk = plan_walk<2>({&out, &in}, {sizeof(Out), sizeof(In)});
  walk_all(walk, UnaryRuns<Out, In, F>{f, walk.run_stride(0), walk.run_stride(1)});
}

// A new row-major array of the input's shape holding f of every input element; f takes and
// gives storage values.
template <class Out, class In, class F>
base::NdArray<Out> map_unary(const base::NdView<In>& input, const F& f) {
  base::NdArray<Out> output = base::NdArray<Out>::for_overwrite(input.shape()).value();
  zip_unary<Storage<Out>, Storage<In>>(operand_of(output.view_mut()), operand_of(input), f);
  return output;
}

}  // namespace npu_executor_common::zip
