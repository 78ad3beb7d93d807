// The lock-step walk of the element-wise kernels: one writable view and one or two read-only
// views of one shape, each with its own strides, and an element function applied to the
// elements at every index, exactly once.
//
// The walk drops axes of length 1, orders the axes by the output's strides (its densest axis
// innermost) and merges neighbouring axes that are contiguous for all views together, so that
// views contiguous in one memory order become one run. The innermost axis is a run walked by a
// simple loop; into a dense output it is specialised for dense operands, for an operand
// repeated along the run (stride 0) and for one at another stride (transposed, stepped), and
// built twice, for AVX2 and for the baseline processor; an element function that has `lanes`
// (a run of its own over dense views, giving its values) runs them there first. An odometer
// steps the outer axes.
// Views that are each one dense axis, the form of dense operands of one shape, are that run
// already and go to it without a plan.
// From kParallelElements elements on (more for element functions that say so) the index range
// is cut into chunks run by oneTBB, each calling thread's chunks going to the workers that ran
// them last time (parallel_local_chunks); every element depends on its own index alone, so the
// bytes written are the same for any number of threads.
// A dense output too large for the caches (streamed_output_bytes) is written a 64-byte line at
// a time with stores that bypass the caches (stream_line), so that its lines are not first read
// from memory; the values are the same.
// An element function may stop (a Panic): the runs' AVX2 copies let it through to the caller.
// Elements are read and written unaligned in their storage form (Storage<T>: the bits of
// bf16, f16 and the 8-bit floats, the stored integer of i4, i5 and i9), so views at any
// alignment are served and the compiler vectorises the runs. Element functions are small
// structs called on storage values; they are copied into the loop, where stores through the
// element bytes cannot alias them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/nd_shape.h"
#include "base/nd_view.h"
#include "base/target_clones.h"
#include "npu-executor-common/internal/serial_sizes.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/element/scalar_narrow_int.h"
#include "vod-izodo/parallel_chunks.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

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

// One view of a walk: its bytes and its layout, of the walk's shape, borrowed from where they
// live for the walk's duration. Operands are only read.
struct Operand {
  std::byte* base = nullptr;
  const base::NdLayout* layout = nullptr;
};

template <class T, bool Mutable>
Operand operand_of(const base::BasicNdView<T, Mutable>& view) {
  return {const_cast<std::byte*>(view.base_bytes()), &view.layout()};
}
// A temporary view would leave the operand's layout dangling.
template <class T, bool Mutable>
Operand operand_of(const base::BasicNdView<T, Mutable>&& view) = delete;

// The cheapest element functions, an add, pay for the pool's chunks from about as many bytes
// read and written as an f32 Add of the fewest elements a parallel loop may have
// (kSerialElements), each thread finding its part in its own cache where the last call left
// it: a host model's blocking f32 Add (data_path_bench, medians of rounds) took on six cores
// 9.5 us a call at 2^16 elements against 16.4 us on one thread (torch's add into a kept tensor
// 10.3 us), 15 us at 2^18 against 44 us (torch 12.6 us); on two cores 9-11.5 us against 13.7 us
// and 27-32 us against 43-59 us; at 2^20, and on one core where the pool is not used, as long as
// before. Counted in elements, an i8 Add of 10^5 elements (300 kB) took a third to a half longer
// on six cores than on one thread (3.2 us); at 2^18 elements, as many bytes as the f32 Add's
// 2^16, 5.1-5.4 us against 10-13 us (on two cores 7 us).
inline constexpr size_t kParallelBytes = (size_t{1} << 16) * 3 * sizeof(float);
inline constexpr size_t kParallelElements = size_t{1} << 20;
inline constexpr size_t kParallelGrain = size_t{1} << 16;

// An element function may say from how many elements its walks are cut into chunks with
// `kParallelFrom` (no fewer than kSerialElements); the others from kParallelBytes of their
// views' elements (at most kParallelElements). The chunks' grain is a quarter of that, at most
// kParallelGrain.
struct Parallelism {
  size_t from;
  size_t grain;
};

static_assert(kParallelElements >= kSerialElements);

template <class F, class... Views>
constexpr Parallelism parallelism_of() {
  size_t from = 0;
  if constexpr (requires { F::kParallelFrom; }) {
    static_assert(F::kParallelFrom >= kSerialElements, "serial element-wise steps would start a parallel loop");
    from = F::kParallelFrom;
  } else {
    from = std::clamp(kParallelBytes / (sizeof(Views) + ...), kSerialElements, kParallelElements);
  }
  return {from, std::min(kParallelGrain, from / 4)};
}

static_assert(parallelism_of<int, float, float, float>().from == kSerialElements &&
              parallelism_of<int, int8_t, int8_t, int8_t>().from == size_t{1} << 18);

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
// row-major order, the pointers at the first element of each run. The pointers are updated
// view by view in unrolled folds, so that they stay in registers.
template <size_t N, class Run>
void walk_range(const Walk<N>& walk, size_t begin, size_t end, const Run& run) {
  constexpr auto views = std::make_index_sequence<N>();
  const auto each = [&]<size_t... K>(std::index_sequence<K...>, auto&& step) {
    (step(std::integral_constant<size_t, K>()), ...);
  };
  const size_t outer_rank = walk.shape.size() - 1;
  const size_t run_length = walk.shape[outer_rank];
  base::NdDims index(outer_rank, 0);
  std::array<std::byte*, N> row = walk.first;
  size_t rest = begin / run_length;
  for (size_t axis = outer_rank; axis-- > 0;) {
    index[axis] = rest % walk.shape[axis];
    rest /= walk.shape[axis];
    each(views, [&](auto k) { row[k] += static_cast<ptrdiff_t>(index[axis]) * walk.byte_strides[k][axis]; });
  }
  size_t position = begin % run_length;
  size_t remaining = end - begin;
  for (;;) {
    const size_t length = std::min(run_length - position, remaining);
    std::array<std::byte*, N> at;
    each(views, [&](auto k) { at[k] = row[k] + static_cast<ptrdiff_t>(position) * walk.run_stride(k); });
    run(at, length);
    remaining -= length;
    if (remaining == 0) return;
    position = 0;
    for (size_t axis = outer_rank; axis-- > 0;) {
      if (++index[axis] < walk.shape[axis]) {
        each(views, [&](auto k) { row[k] += walk.byte_strides[k][axis]; });
        break;
      }
      index[axis] = 0;
      each(views, [&](auto k) { row[k] -= walk.byte_strides[k][axis] * static_cast<ptrdiff_t>(walk.shape[axis] - 1); });
    }
  }
}

// Dense outputs of at least this many bytes, the size of a last-level cache as the system
// reports it (else 32 MiB), are streamed: each 64-byte line computed into a block beside the
// registers and stored around the caches, where a plain store would first read the line from
// memory (the rule of the C library's large copies). On six cores of a 32 MiB cache an f32 Add
// streamed is a quarter faster from 2^23 elements on, and slower at 2^22. A whole line at a
// time, as the loads are issued: a tile of lines computed first and streamed after gives back
// most of the gain.
size_t streamed_output_bytes();

// The 64 bytes of `block` (at a 64-byte boundary) stored at `to` (at one too) around the
// caches. Such stores are weakly ordered: end_streaming orders them before the thread's later
// stores (its chunk's end, which other threads wait for).
inline void stream_line(std::byte* to, const std::byte* block) {
#if defined(__x86_64__)
  for (int i = 0; i < 4; ++i) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(to) + i, _mm_load_si128(reinterpret_cast<const __m128i*>(block) + i));
  }
#else
  std::memcpy(to, block, 64);
#endif
}

inline void end_streaming() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

// A dense run of `length` elements of `size` bytes from `out` on, as the elements before its
// first 64-byte boundary, whole 64-byte lines from there and the elements after them; all of it
// the head when its elements do not lie at multiples of their size or it holds no whole line.
struct Lines {
  size_t head;
  size_t count;
  size_t per_line;
};

inline Lines lines_of(const std::byte* out, size_t length, size_t size) {
  const auto address = reinterpret_cast<uintptr_t>(out);
  if (64 % size != 0 || address % size != 0) return {length, 0, 1};
  const size_t head = (64 - address % 64) % 64 / size;
  const size_t per_line = 64 / size;
  if (length < head + per_line) return {length, 0, per_line};
  return {head, (length - head) / per_line, per_line};
}

// A dense run into Out split as lines_of splits it: the head and the rest by in_place(at,
// length), the whole lines by stream(at, lines), which streams the first elements of that many
// lines and gives their count. `steps` are the views' byte steps per element, the output's
// first.
template <class Out, size_t N, class InPlace, class Stream>
void streamed_run(std::array<std::byte*, N> at, size_t length, const std::array<ptrdiff_t, N>& steps,
                  const InPlace& in_place, const Stream& stream) {
  const Lines lines = lines_of(at[0], length, sizeof(Out));
  if (lines.count == 0) return in_place(at, length);
  const auto advance = [&](size_t count) {
    for (size_t k = 0; k < N; ++k) at[k] += static_cast<ptrdiff_t>(count) * steps[k];
  };
  in_place(at, lines.head);
  advance(lines.head);
  const size_t done = stream(at, lines.count);
  end_streaming();
  advance(done);
  in_place(at, length - lines.head - done);
}

template <size_t N, class Run>
void walk_all(const Walk<N>& walk, const Run& run, Parallelism parallelism) {
  if (walk.count == 0) return;
  if (walk.count < parallelism.from) {
    walk_range(walk, 0, walk.count, run);
    return;
  }
  vod_izodo::parallel_local_chunks(0, walk.count, parallelism.grain,
                                   [&](size_t first, size_t last) { walk_range(walk, first, last, run); });
}

// How an operand lies along a run whose output is dense: dense too, one element repeated, or
// at another stride (a transposed or stepped view).
enum class Along { Dense, Repeated, Strided };

template <class T, Along Mode>
ptrdiff_t step_of(ptrdiff_t stride) {
  return Mode == Along::Dense ? static_cast<ptrdiff_t>(sizeof(T)) : Mode == Along::Repeated ? 0 : stride;
}

// A run into a dense output, out[i] = f(lhs[i], rhs[i]), the operands' steps fixed by their
// modes where they can be. It is built for processors with AVX2 too (base/target_clones.h),
// each copy the body with its arguments as values, so that the loop keeps them in registers.
template <class Out, class Lhs, class Rhs, Along LhsMode, Along RhsMode, class F>
VL_CLONED_BODY inline void dense_binary_run_body(std::byte* out, const std::byte* lhs, const std::byte* rhs,
                                                 ptrdiff_t n, ptrdiff_t lhs_stride, ptrdiff_t rhs_stride, F f) {
  constexpr auto so = static_cast<ptrdiff_t>(sizeof(Out));
  const ptrdiff_t sl = step_of<Lhs, LhsMode>(lhs_stride);
  const ptrdiff_t sr = step_of<Rhs, RhsMode>(rhs_stride);
  for (ptrdiff_t i = 0; i < n; ++i) store<Out>(out + i * so, f(load<Lhs>(lhs + i * sl), load<Rhs>(rhs + i * sr)));
}

template <class Out, class Lhs, class Rhs, Along LhsMode, Along RhsMode, class F>
void dense_binary_run(std::byte* out, const std::byte* lhs, const std::byte* rhs, ptrdiff_t n, ptrdiff_t lhs_stride,
                      ptrdiff_t rhs_stride, F f) {
  base::avx2_or_baseline([&]() VL_CLONED_BODY {
    dense_binary_run_body<Out, Lhs, Rhs, LhsMode, RhsMode>(out, lhs, rhs, n, lhs_stride, rhs_stride, f);
  });
}

template <class Out, class In, class F>
VL_CLONED_BODY inline void dense_unary_run_body(std::byte* out, const std::byte* in, ptrdiff_t n, F f) {
  constexpr auto so = static_cast<ptrdiff_t>(sizeof(Out));
  constexpr auto si = static_cast<ptrdiff_t>(sizeof(In));
  for (ptrdiff_t i = 0; i < n; ++i) store<Out>(out + i * so, f(load<In>(in + i * si)));
}

template <class Out, class In, class F>
void dense_unary_run(std::byte* out, const std::byte* in, ptrdiff_t n, F f) {
  base::avx2_or_baseline([&]() VL_CLONED_BODY { dense_unary_run_body<Out, In>(out, in, n, f); });
}

// `lines` whole 64-byte lines of a dense output from `out` (at a 64-byte boundary) on, each
// filled into a block by fill(block, index of its first element) and streamed out
// (stream_line).
template <class Out, class Fill>
inline void stream_lines(std::byte* out, ptrdiff_t lines, const Fill& fill) {
  constexpr ptrdiff_t kPerLine = 64 / static_cast<ptrdiff_t>(sizeof(Out));
  for (ptrdiff_t line = 0; line < lines; ++line) {
    alignas(64) std::byte block[64];
    fill(block, line * kPerLine);
    stream_line(out + line * 64, block);
  }
}

// The lines of dense operands, and of a dense input, built for AVX2 too as above.
template <class Out, class Lhs, class Rhs, class F>
VL_CLONED_BODY inline void streamed_binary_lines_body(std::byte* out, const std::byte* lhs, const std::byte* rhs,
                                                      ptrdiff_t lines, F f) {
  constexpr auto so = static_cast<ptrdiff_t>(sizeof(Out));
  constexpr auto sl = static_cast<ptrdiff_t>(sizeof(Lhs));
  constexpr auto sr = static_cast<ptrdiff_t>(sizeof(Rhs));
  stream_lines<Out>(out, lines, [&](std::byte* block, ptrdiff_t first) VL_CLONED_BODY {
    for (ptrdiff_t k = 0; k < 64 / so; ++k) {
      store<Out>(block + k * so, f(load<Lhs>(lhs + (first + k) * sl), load<Rhs>(rhs + (first + k) * sr)));
    }
  });
}

template <class Out, class Lhs, class Rhs, class F>
void streamed_binary_lines(std::byte* out, const std::byte* lhs, const std::byte* rhs, ptrdiff_t lines, F f) {
  base::avx2_or_baseline([&]() VL_CLONED_BODY { streamed_binary_lines_body<Out, Lhs, Rhs>(out, lhs, rhs, lines, f); });
}

template <class Out, class In, class F>
VL_CLONED_BODY inline void streamed_unary_lines_body(std::byte* out, const std::byte* in, ptrdiff_t lines, F f) {
  constexpr auto so = static_cast<ptrdiff_t>(sizeof(Out));
  constexpr auto si = static_cast<ptrdiff_t>(sizeof(In));
  stream_lines<Out>(out, lines, [&](std::byte* block, ptrdiff_t first) VL_CLONED_BODY {
    for (ptrdiff_t k = 0; k < 64 / so; ++k) store<Out>(block + k * so, f(load<In>(in + (first + k) * si)));
  });
}

template <class Out, class In, class F>
void streamed_unary_lines(std::byte* out, const std::byte* in, ptrdiff_t lines, F f) {
  base::avx2_or_baseline([&]() VL_CLONED_BODY { streamed_unary_lines_body<Out, In>(out, in, lines, f); });
}

// The runs of a binary kernel: into a dense output with each operand dense, repeated or (one
// of them) strided, or any strides. Where `streamed`, the whole lines of a dense output of
// dense operands are streamed (each other form would build another loop); an element function
// with lanes keeps them instead.
template <class Out, class Lhs, class Rhs, class F>
struct BinaryRuns {
  F f;
  ptrdiff_t out_stride;
  ptrdiff_t lhs_stride;
  ptrdiff_t rhs_stride;
  bool streamed = false;

  template <class T>
  static Along mode(ptrdiff_t stride) {
    return stride == static_cast<ptrdiff_t>(sizeof(T)) ? Along::Dense : stride == 0 ? Along::Repeated : Along::Strided;
  }

  void operator()(std::array<std::byte*, 3> at, size_t length) const {
    if constexpr (!requires { f.lanes; }) {
      if (streamed && out_stride == static_cast<ptrdiff_t>(sizeof(Out)) && mode<Lhs>(lhs_stride) == Along::Dense &&
          mode<Rhs>(rhs_stride) == Along::Dense) {
        return streamed_run<Out, 3>(
            at, length, {out_stride, lhs_stride, rhs_stride},
            [this](std::array<std::byte*, 3> part, size_t count) { in_place(part, count); },
            [this](std::array<std::byte*, 3> part, size_t lines) {
              streamed_binary_lines<Out, Lhs, Rhs>(part[0], part[1], part[2], static_cast<ptrdiff_t>(lines), f);
              return lines * (64 / sizeof(Out));
            });
      }
    }
    in_place(at, length);
  }

  void in_place(std::array<std::byte*, 3> at, size_t length) const {
    const auto n = static_cast<ptrdiff_t>(length);
    const Along lhs = mode<Lhs>(lhs_stride);
    const Along rhs = mode<Rhs>(rhs_stride);
    const auto run = [&]<Along L, Along R>() {
      dense_binary_run<Out, Lhs, Rhs, L, R>(at[0], at[1], at[2], n, lhs_stride, rhs_stride, f);
    };
    if (out_stride == static_cast<ptrdiff_t>(sizeof(Out)) && (lhs == Along::Dense || rhs == Along::Dense)) {
      if (lhs == Along::Dense && rhs == Along::Dense) {
        // An element function with lanes of its own runs them over the longest prefix they take.
        if constexpr (requires { f.lanes; }) {
          const ptrdiff_t done = f.lanes.run(at[0], at[1], at[2], n);
          dense_binary_run<Out, Lhs, Rhs, Along::Dense, Along::Dense>(
              at[0] + done * static_cast<ptrdiff_t>(sizeof(Out)), at[1] + done * static_cast<ptrdiff_t>(sizeof(Lhs)),
              at[2] + done * static_cast<ptrdiff_t>(sizeof(Rhs)), n - done, lhs_stride, rhs_stride, f);
          return;
        }
        return run.template operator()<Along::Dense, Along::Dense>();
      }
      if (rhs == Along::Repeated) return run.template operator()<Along::Dense, Along::Repeated>();
      if (lhs == Along::Repeated) return run.template operator()<Along::Repeated, Along::Dense>();
      if (rhs == Along::Strided) return run.template operator()<Along::Dense, Along::Strided>();
      return run.template operator()<Along::Strided, Along::Dense>();
    }
    const F fn = f;
    for (ptrdiff_t i = 0; i < n; ++i) {
      store<Out>(at[0] + i * out_stride, fn(load<Lhs>(at[1] + i * lhs_stride), load<Rhs>(at[2] + i * rhs_stride)));
    }
  }
};

// The runs of a unary kernel: contiguous (through the element function's lanes where it has
// them) or any strides. Where `streamed`, a contiguous run's whole output lines are streamed,
// by the lanes where they stream too (`run_streamed`); other lanes are kept instead.
template <class Out, class In, class F>
struct UnaryRuns {
  F f;
  ptrdiff_t out_stride;
  ptrdiff_t in_stride;
  bool streamed = false;

  void operator()(std::array<std::byte*, 2> at, size_t length) const {
    constexpr bool kLanes = requires { f.lanes; };
    constexpr bool kStreamingLanes =
        requires(std::byte* out, const std::byte* in) { f.lanes.run_streamed(out, in, ptrdiff_t{}); };
    if constexpr (!kLanes || kStreamingLanes) {
      if (streamed && out_stride == static_cast<ptrdiff_t>(sizeof(Out)) &&
          in_stride == static_cast<ptrdiff_t>(sizeof(In))) {
        return streamed_run<Out, 2>(
            at, length, {out_stride, in_stride},
            [this](std::array<std::byte*, 2> part, size_t count) { in_place(part, count); },
            [this](std::array<std::byte*, 2> part, size_t lines) {
              if constexpr (kLanes) {
                const auto count = static_cast<ptrdiff_t>(lines * (64 / sizeof(Out)));
                return static_cast<size_t>(f.lanes.run_streamed(part[0], part[1], count));
              } else {
                streamed_unary_lines<Out, In>(part[0], part[1], static_cast<ptrdiff_t>(lines), f);
                return lines * (64 / sizeof(Out));
              }
            });
      }
    }
    in_place(at, length);
  }

  void in_place(std::array<std::byte*, 2> at, size_t length) const {
    const auto n = static_cast<ptrdiff_t>(length);
    if (out_stride == static_cast<ptrdiff_t>(sizeof(Out)) && in_stride == static_cast<ptrdiff_t>(sizeof(In))) {
      // An element function with lanes of its own runs them over the longest prefix they take.
      if constexpr (requires { f.lanes; }) {
        const ptrdiff_t done = f.lanes.run(at[0], at[1], n);
        dense_unary_run<Out, In>(at[0] + done * static_cast<ptrdiff_t>(sizeof(Out)),
                                 at[1] + done * static_cast<ptrdiff_t>(sizeof(In)), n - done, f);
        return;
      }
      dense_unary_run<Out, In>(at[0], at[1], n, f);
    } else {
      const F fn = f;
      for (ptrdiff_t i = 0; i < n; ++i) store<Out>(at[0] + i * out_stride, fn(load<In>(at[1] + i * in_stride)));
    }
  }
};

// The pointers at the first elements of views that are each one dense axis of the output's
// length, below the count from which the walk is cut into chunks: the walk of such views is
// that one run, taken without planning. Nothing for any other views.
template <size_t N>
std::optional<std::array<std::byte*, N>> single_dense_run(const std::array<const Operand*, N>& views,
                                                          const std::array<size_t, N>& element_sizes,
                                                          Parallelism parallelism) {
  const base::NdLayout& out = *views[0]->layout;
  if (out.rank() != 1 || out.shape[0] >= parallelism.from) return std::nullopt;
  std::array<std::byte*, N> first;
  for (size_t k = 0; k < N; ++k) {
    const base::NdLayout& layout = *views[k]->layout;
    if (layout.rank() != 1 || layout.strides[0] != 1 || layout.shape[0] != out.shape[0]) return std::nullopt;
    first[k] = views[k]->base + layout.offset * static_cast<ptrdiff_t>(element_sizes[k]);
  }
  return first;
}

// Every element of `out` set to f(lhs, rhs) at its index; the three views have one shape and
// hold the storage types Out, Lhs and Rhs.
template <class Out, class Lhs, class Rhs, class F>
void zip_binary(const Operand& out, const Operand& lhs, const Operand& rhs, const F& f) {
  constexpr std::array<size_t, 3> sizes{sizeof(Out), sizeof(Lhs), sizeof(Rhs)};
  constexpr Parallelism kParallelism = parallelism_of<F, Out, Lhs, Rhs>();
  if (const auto first = single_dense_run<3>({&out, &lhs, &rhs}, sizes, kParallelism)) {
    BinaryRuns<Out, Lhs, Rhs, F>{f, sizeof(Out), sizeof(Lhs), sizeof(Rhs)}(*first, out.layout->shape[0]);
    return;
  }
  const Walk<3> walk = plan_walk<3>({&out, &lhs, &rhs}, sizes);
  const bool streamed = walk.count * sizeof(Out) >= streamed_output_bytes();
  walk_all(walk, BinaryRuns<Out, Lhs, Rhs, F>{f, walk.run_stride(0), walk.run_stride(1), walk.run_stride(2), streamed},
           kParallelism);
}

template <class Out, class In, class F>
void zip_unary(const Operand& out, const Operand& in, const F& f) {
  constexpr std::array<size_t, 2> sizes{sizeof(Out), sizeof(In)};
  constexpr Parallelism kParallelism = parallelism_of<F, Out, In>();
  if (const auto first = single_dense_run<2>({&out, &in}, sizes, kParallelism)) {
    UnaryRuns<Out, In, F>{f, sizeof(Out), sizeof(In)}(*first, out.layout->shape[0]);
    return;
  }
  const Walk<2> walk = plan_walk<2>({&out, &in}, sizes);
  const bool streamed = walk.count * sizeof(Out) >= streamed_output_bytes();
  walk_all(walk, UnaryRuns<Out, In, F>{f, walk.run_stride(0), walk.run_stride(1), streamed}, kParallelism);
}

// A new row-major array of the input's shape holding f of every input element; f takes and
// gives storage values.
template <class Out, class In, class F>
base::NdArray<Out> map_unary(const base::NdView<In>& input, const F& f) {
  base::NdArray<Out> output = base::NdArray<Out>::for_overwrite(input.shape()).value();
  const base::NdViewMut<Out> out = output.view_mut();
  zip_unary<Storage<Out>, Storage<In>>(operand_of(out), operand_of(input), f);
  return output;
}

}  // namespace npu_executor_common::zip
