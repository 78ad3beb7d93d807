/*
 * Runs operand chunks through the MAC tree piece by piece and folds the f32 results, for one pair
 * of chunks or for every output position of an einsum. chunked_tree_einsum checks the requests,
 * gathers each operand's chunks into flat row-major buffers, then hands each position's two chunks
 * to contract_codes, which picks a compiled form of fold_pieces. TreeContraction instead cuts its
 * chunks into strided sub-chunks and folds through a function pointer. The check methods return
 * refusals as errors, while the evaluating code panics on them. Parallel workers read the gathered
 * codes and write separate lanes of the output.
 */
#include "npu-mac-tree/mac_tree_contraction.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "base/nd_walk.h"
#include "base/panic.h"
#include "npu-alu/float_functions.h"
#include "npu-mac-tree/native_bf16.h"
#include "vod-izodo/indexer.h"

namespace npu_mac_tree {

namespace {

using vod_izodo::Chunk;

[[noreturn]] void panic_copy_length(size_t source, size_t destination) {
  base::panic(
      fmt::format("source slice length ({}) does not match destination slice length ({})", source, destination));
}

// The group logarithm of a request, which the tree must accept; a refusal stops with its text.
template <MacTreeElement T>
uint8_t accepted_shift(size_t lhs_len, size_t rhs_len, size_t output_len) {
  // For example, 32 codes with 8 outputs make groups of 4, and the result is 2.
  const base::Result<uint8_t, MacTreeError> shift = check_request<T>(lhs_len, rhs_len, output_len);
  if (!shift) base::panic(fmt::format("{}", shift.error()));
  return *shift;
}

// The results of one tree call whose request was accepted; an error of the tree stops.
template <MacTreeElement T>
MacTreeOutput tree_results(std::span<const T> lhs, std::span<const T> rhs, uint8_t shift,
                           const MacTreeOptions& options) {
  // accepted_mac_tree does no shape checks, so `shift` must come from accepted_shift on these same
  // lengths and output count.
  const base::Result<MacTreeOutput, MacTreeError> results = accepted_mac_tree<T>(lhs, rhs, shift, options);
  if (!results) base::panic(fmt::format("{}", results.error()));
  return *results;
}

// The codes of `data` over a strided layout, in row-major order, run by run of its innermost
// axes, written from `next` on.
template <class T>
void gather_into(const T* data, const base::NdLayout& layout, T* next) {
  base::for_each_run(layout, [&](ptrdiff_t first, size_t length, ptrdiff_t stride) {
    // Any other stride goes element by element, which also covers 0 (one code repeated) and
    // negative strides.
    if (stride == 1) {
      std::copy_n(data + first, length, next);
    } else {
      for (size_t i = 0; i < length; ++i) next[i] = data[first + static_cast<ptrdiff_t>(i) * stride];
    }
    // Runs land back to back, so `next` needs room for the product of the layout's lengths.
    next += length;
  });
}

template <class T>
std::vector<T> gather_codes(const Chunk<T>& chunk) {
  std::vector<T> codes(chunk.size());
  gather_into(chunk.data,
              base::NdLayout{{chunk.shape.begin(), chunk.shape.end()}, {chunk.strides.begin(), chunk.strides.end()}, 0},
              codes.data());
  return codes;
}

// Every distinct chunk of an operand over the output positions, read once: the output axes
// along which the operand moves number its chunks in row-major order.
template <class T>
struct GatheredChunks {
  // Chunk c occupies the `per_chunk` codes from c x per_chunk on.
  std::vector<T> codes;
  size_t per_chunk = 0;
  std::vector<size_t> steps;  // per output axis, the chunk number's step; 0 where the operand stays

  // The operand's strides list the kept output axes first, in the order of `kept`, then the
  // contracted axes; the numbering and the gathering both rely on that split.
  GatheredChunks(const vod_izodo::einsum_detail::Materialized<T>& operand, std::span<const size_t> kept,
                 std::span<const size_t> contracted) {
    const std::span<const ptrdiff_t> strides(operand.strides);
    steps.assign(kept.size(), 0);
    size_t count = 1;
    // Going from the last axis gives the fastest-moving axis step 1. With kept {2, 3, 4} and an
    // operand that stays on the middle axis, the steps are {4, 0, 1} and 8 chunks are stored for
    // 24 positions.
    for (size_t axis = kept.size(); axis-- > 0;) {
      if (strides[axis] == 0) continue;
      steps[axis] = count;
      count *= kept[axis];
    }
    per_chunk = 1;
    for (const size_t length : contracted) per_chunk *= length;
    // Sized before the workers start: each writes only the ranges of its own chunks, so no lock is
    // needed, but the buffer must not grow later.
    codes.resize(count * per_chunk);
    const T* data = operand.storage.elements().data() + operand.offset;
    const std::span<const ptrdiff_t> inner = strides.subspan(kept.size());
    const size_t grain = vod_izodo::einsum_detail::grain_for(per_chunk);
    vod_izodo::parallel_chunks(0, count, grain, [&](size_t first, size_t last) {
      base::NdLayout layout{{contracted.begin(), contracted.end()}, {inner.begin(), inner.end()}, 0};
      for (size_t chunk = first; chunk != last; ++chunk) {
        // One layout serves all chunks of a worker, so the offset must start afresh or the
        // previous chunk's position would be added in.
        layout.offset = 0;
        for (size_t axis = 0; axis < kept.size(); ++axis) {
          if (steps[axis] == 0) continue;
          // Undoes the numbering: with kept {2, 3, 4} and steps {4, 0, 1}, chunk 6 sits at 6 / 4 %
          // 2 = 1 on axis 0 and 6 / 1 % 4 = 2 on the last axis.
          layout.offset += static_cast<ptrdiff_t>(chunk / steps[axis] % kept[axis]) * strides[axis];
        }
        gather_into(data, layout, codes.data() + chunk * per_chunk);
      }
    });
  }

  std::span<const T> at(std::span<const size_t> index) const {
    size_t chunk = 0;
    // An axis with step 0 drops out, so with steps {4, 0, 1} the indices {1, 0, 2} and {1, 2, 2}
    // both give chunk 6. The returned view is valid only as long as this object's `codes`.
    for (size_t axis = 0; axis < index.size(); ++axis) chunk += index[axis] * steps[axis];
    return std::span<const T>(codes).subspan(chunk * per_chunk, per_chunk);
  }
};

// The sub-chunks of `chunk_shape` that fit whole into a chunk: the offset of each one's first
// element, in row-major order of the sub-chunk grid.
template <class T>
std::vector<ptrdiff_t> sub_chunk_origins(const Chunk<T>& chunk, std::span<const size_t> chunk_shape) {
  if (chunk_shape.size() != chunk.shape.size()) {
    base::panic_assert_eq_failed(std::to_string(chunk.shape.size()), std::to_string(chunk_shape.size()));
  }
  base::NdDims grid;
  base::NdStrides steps;
  for (size_t axis = 0; axis < chunk_shape.size(); ++axis) {
    if (chunk_shape[axis] == 0) base::panic_divide_by_zero();
    // Whole division drops the rest: an axis of 10 cut by 4 has 2 sub-chunks, 4 strides apart, and
    // elements 8 and 9 are not visited.
    grid.push_back(chunk.shape[axis] / chunk_shape[axis]);
    steps.push_back(static_cast<ptrdiff_t>(chunk_shape[axis]) * chunk.strides[axis]);
  }
  std::vector<ptrdiff_t> origins;
  vod_izodo::with_indexer(0, grid, steps, [&](auto walk) {
    while (const std::optional<ptrdiff_t> offset = walk.next()) origins.push_back(*offset);
  });
  return origins;
}

// The same count is passed for both operands, so only the output count, the ratio or the capacity
// can be refused here, not unequal lengths.
template <class T>
base::Result<void, base::Report> check_tree_request(size_t codes, size_t output_len) {
  const base::Result<uint8_t, MacTreeError> request = check_request<T>(codes, codes, output_len);
  if (!request) return base::unexpected(base::Report(request.error()));
  return {};
}

}  // namespace

namespace {

// The two reductions, inlined into the folds.
[[gnu::always_inline]] inline float sum_flushed(float acc, float x) { return npu_alu::flush_f32(acc + x); }
// Comparisons with NaN are false, so without the isnan test a NaN acc would stay for good; the
// same rule keeps a NaN x out once acc is a number.
[[gnu::always_inline]] inline float maximum_of(float acc, float x) { return std::isnan(acc) || x > acc ? x : acc; }

// Pairs of whole pieces computed together, so that the tree's own loop runs over them.
constexpr size_t kBatch = 64;

// The results of `count` pairs of whole pieces of `length` codes from lhs and rhs on, pair p's
// `output_len` results at out + p x output_len.
template <MacTreeElement T>
void whole_pieces(const T* lhs, const T* rhs, size_t length, size_t count, uint8_t shift, size_t output_len,
                  const MacTreeOptions& options, float* out) {
  if constexpr (std::same_as<T, npu_ir_common::bf16>) {
    // The native call takes no options, so anything but the defaults, a set `tree_flag` included,
    // must go through the tree below.
    if (options == MacTreeOptions{}) return native_bf16_block_words(lhs, rhs, length, count, shift, output_len, out);
  }
  for (size_t p = 0; p < count; ++p) {
    const MacTreeOutput results =
        tree_results<T>({lhs + p * length, length}, {rhs + p * length, length}, shift, options);
    std::copy_n(results.begin(), output_len, out + p * output_len);
  }
}

// The contraction of two chunks' codes, the reduction fixed, and the output count where it is
// kOutputs (not 0), so that the folds of the results run in vectors.
template <float (*Reduce)(float, float), size_t kOutputs, MacTreeElement T>
void fold_pieces(const ChunkedTreeContraction<T>& contraction, std::span<const T> lhs, std::span<const T> rhs,
                 std::span<float> output) {
  const size_t chunk_size = contraction.chunk_size;
  const size_t group_size = contraction.group_size;
  const size_t output_len = kOutputs != 0 ? kOutputs : contraction.output_len;
  // Rounded up so that a shorter last piece counts: 72 codes in pieces of 32 give three pieces, of
  // 32, 32 and 8 codes.
  const size_t lhs_pieces = (lhs.size() + chunk_size - 1) / chunk_size;
  const size_t rhs_pieces = (rhs.size() + chunk_size - 1) / chunk_size;
  const size_t pairs = std::min(lhs_pieces, rhs_pieces);
  // At most one pair, the last, is not whole. With no whole pair the tree is not asked about
  // `chunk_size`, because a size beyond its capacity would stop a contraction whose only piece is
  // short enough.
  const size_t whole_pairs = std::min(lhs.size(), rhs.size()) / chunk_size;
  const MacTreeOptions options{contraction.tree_flag, false, {}};
  // Every pair of whole pieces asks the same of the tree: checked once.
  const uint8_t whole_shift = whole_pairs == 0 ? 0 : accepted_shift<T>(chunk_size, chunk_size, output_len);
  std::array<float, kBatch * kFpAccWidth> batch;
  // Left unset: the first group is copied in whole, and a contraction without pairs stops before
  // `total` is read.
  MacTreeOutput total;
  MacTreeOutput group;
  MacTreeOutput single;
  for (size_t k = 0; k < pairs; ++k) {
    const float* results = nullptr;
    if (k < whole_pairs) {
      // Every 64th pair computes the next batch ahead: 100 whole pairs run as 64 at k = 0 and 36
      // at k = 64, and the pairs between only read their row.
      if (k % kBatch == 0) {
        whole_pieces<T>(lhs.data() + k * chunk_size, rhs.data() + k * chunk_size, chunk_size,
                        std::min(kBatch, whole_pairs - k), whole_shift, output_len, options, batch.data());
      }
      results = batch.data() + (k % kBatch) * output_len;
    } else {
      const size_t first = k * chunk_size;
      const std::span<const T> lhs_piece = lhs.subspan(first, std::min(chunk_size, lhs.size() - first));
      const std::span<const T> rhs_piece = rhs.subspan(first, std::min(chunk_size, rhs.size() - first));
      // The two sizes can differ here, for instance 8 codes against 32; accepted_shift then stops
      // with the tree's text before the tree runs.
      single = tree_results<T>(lhs_piece, rhs_piece,
                               accepted_shift<T>(lhs_piece.size(), rhs_piece.size(), output_len), options);
      results = single.data();
    }
    // `init` enters once per group, not once per contraction, so a value that is not neutral for
    // the reduction counts again in each group.
    if (k % group_size == 0) std::fill_n(group.begin(), output_len, contraction.init);
    for (size_t j = 0; j < output_len; ++j) group[j] = Reduce(group[j], results[j]);
    // A group closes when it is full or at the last pair. Five pairs in groups of 2 close at k =
    // 1, 3 and 4, so a sum from 0 is ((r0 + r1) + (r2 + r3)) + r4. Each f32 addition rounds, so
    // another order can change the result's bits.
    if (k % group_size != group_size - 1 && k + 1 != pairs) continue;
    if (k < group_size) {
      total = group;
    } else {
      for (size_t j = 0; j < output_len; ++j) total[j] = Reduce(total[j], group[j]);
    }
  }
  // These checks follow the folding, so a refusal by the tree among the common pairs is reported
  // first. Two empty operands have equal piece counts and stop at the next check, as there is no
  // total to write.
  if (lhs_pieces != rhs_pieces) vod_izodo::panic_lock_step(lhs_pieces, rhs_pieces);
  if (pairs == 0) base::panic_unwrap_none();
  if (output.size() != output_len) panic_copy_length(output_len, output.size());
  std::copy_n(total.begin(), output_len, output.begin());
}

}  // namespace

// An ordinary function whose address TreeContraction's `combine` can hold; sharing sum_flushed
// with fold_pieces keeps both forms on the same rounding.
float flushed_sum(float acc, float x) { return sum_flushed(acc, x); }

float float_maximum(float acc, float x) { return maximum_of(acc, x); }

template <MacTreeElement T>
base::Result<void, base::Report> TreeContraction<T>::check(std::span<const size_t> chunk_extents) const {
  if (chunk_extents.size() != chunk_shape.size()) {
    return base::unexpected(base::Report(
        fmt::format("chunk_shape has {} axes, the operand chunks {}", chunk_shape.size(), chunk_extents.size())));
  }
  size_t codes = 1;
  bool any_sub_chunk = true;
  for (size_t axis = 0; axis < chunk_shape.size(); ++axis) {
    // Refused here as an error, because sub_chunk_origins would panic on dividing by this length.
    if (chunk_shape[axis] == 0) return base::unexpected(base::Report("chunk_shape has an axis of length 0"));
    codes *= chunk_shape[axis];
    // Stays true only while every axis has room for a whole sub-chunk, since a single short axis
    // empties the grid.
    any_sub_chunk = any_sub_chunk && chunk_extents[axis] >= chunk_shape[axis];
  }
  // Without a whole sub-chunk the tree is never asked.
  if (!any_sub_chunk) return {};
  // One request stands for all of them, as every pair of sub-chunks has the same number of codes.
  return check_tree_request<T>(codes, output_len);
}

template <MacTreeElement T>
void TreeContraction<T>::operator()(const Chunk<T>& lhs, const Chunk<T>& rhs, std::span<float> output) const {
  const std::vector<ptrdiff_t> lhs_origins = sub_chunk_origins(lhs, chunk_shape);
  const std::vector<ptrdiff_t> rhs_origins = sub_chunk_origins(rhs, chunk_shape);
  // When no sub-chunk fits, the loop does nothing and every output cell is `init`.
  std::vector<float> accumulator(output_len, init);
  const size_t pairs = std::min(lhs_origins.size(), rhs_origins.size());
  for (size_t k = 0; k < pairs; ++k) {
    // The sub-chunk is a window that keeps the parent's strides; gathering makes it contiguous, as
    // the tree takes flat spans.
    const std::vector<T> lhs_codes = gather_codes(Chunk<T>{lhs.data + lhs_origins[k], chunk_shape, lhs.strides});
    const std::vector<T> rhs_codes = gather_codes(Chunk<T>{rhs.data + rhs_origins[k], chunk_shape, rhs.strides});
    const MacTreeOutput results = tree_results<T>(
        lhs_codes, rhs_codes, accepted_shift<T>(lhs_codes.size(), rhs_codes.size(), output_len), tree_flags);
    for (size_t j = 0; j < output_len; ++j) accumulator[j] = combine(accumulator[j], results[j]);
  }
  // Unequal sub-chunk counts are reported after the common pairs have run, but before `output` is
  // written.
  if (lhs_origins.size() != rhs_origins.size()) vod_izodo::panic_lock_step(lhs_origins.size(), rhs_origins.size());
  if (output.size() != output_len) panic_copy_length(output_len, output.size());
  std::copy(accumulator.begin(), accumulator.end(), output.begin());
}

template <MacTreeElement T>
base::Result<void, base::Report> ChunkedTreeContraction<T>::check(size_t codes) const {
  if (chunk_size == 0) return base::unexpected(base::Report("chunk_size must not be 0"));
  if (group_size == 0) return base::unexpected(base::Report("group_size must not be 0"));
  // fold_pieces has no total for empty chunks and would panic.
  if (codes == 0) return base::unexpected(base::Report("the operand chunks hold no code to contract"));
  // Whole pieces, then the shorter last one.
  for (const size_t piece : {codes >= chunk_size ? chunk_size : 0, codes % chunk_size}) {
    // A 0 marks a piece that does not occur: with a chunk size of 32, 72 codes check 32 and 8, 64
    // codes check only 32, and 16 codes check only 16.
    if (piece == 0) continue;
    if (base::Result<void, base::Report> checked = check_tree_request<T>(piece, output_len); !checked) return checked;
  }
  return {};
}

template <MacTreeElement T>
void ChunkedTreeContraction<T>::operator()(const Chunk<T>& lhs, const Chunk<T>& rhs, std::span<float> output) const {
  // The two temporary vectors live until the call returns, which the spans made from them depend
  // on.
  contract_codes(gather_codes(lhs), gather_codes(rhs), output);
}

template <MacTreeElement T>
void ChunkedTreeContraction<T>::contract_codes(std::span<const T> lhs, std::span<const T> rhs,
                                               std::span<float> output) const {
  // Both values are divisors in fold_pieces. `check` reports a 0 as an error; here it stops
  // callers that did not ask.
  if (chunk_size == 0) base::panic("chunk size must be non-zero");
  if (group_size == 0) base::panic_assertion_failed("group_size != 0");
  const bool sum = reduction == GroupReduction::FlushedSum;
  // An output count of 8 gets folds compiled for that constant; any other count passes 0 and is
  // read at run time, by the same steps.
  const auto fold = output_len == 8 ? (sum ? fold_pieces<sum_flushed, 8, T> : fold_pieces<maximum_of, 8, T>)
                                     : (sum ? fold_pieces<sum_flushed, 0, T> : fold_pieces<maximum_of, 0, T>);
  fold(*this, lhs, rhs, output);
}

template <MacTreeElement T>
base::Result<base::NdArray<float>, base::Report> chunked_tree_einsum(vod_izodo::Einsum<T, T> description,
                                                                     const ChunkedTreeContraction<T>& contraction) {
  const std::vector<vod_izodo::LabelSize> sizes = description.labels_with_sizes();
  // The output labels come first in `sizes`; the remaining ones are contracted, and their sizes
  // multiply to the codes per chunk, 1 when nothing is contracted.
  size_t codes = 1;
  for (size_t i = description.output_equation.size(); i < sizes.size(); ++i) codes *= sizes[i].size;
  if (base::Result<void, base::Report> checked = contraction.check(codes); !checked) {
    return base::unexpected(std::move(checked).error());
  }
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  const auto prepared = VL_TRY((vod_izodo::einsum_detail::prepare<T, T>(description)));
  const std::span<const size_t> kept(prepared.kept);
  base::NdDims shape = prepared.kept;
  shape.push_back(contraction.output_len);
  base::NdArray<float> output = base::NdArray<float>::filled(shape).value();
  const std::span<float> cells = output.elements();
  // An output axis of length 0 leaves no position to compute, so the operands are not gathered.
  if (cells.empty()) return output;
  const GatheredChunks<T> lhs(prepared.lhs, kept, prepared.contracted);
  const GatheredChunks<T> rhs(prepared.rhs, kept, prepared.contracted);
  const size_t positions = cells.size() / contraction.output_len;
  const size_t grain = vod_izodo::einsum_detail::grain_for(lhs.per_chunk);
  // Each position owns the `output_len` cells from position x output_len on, so no two workers
  // write the same cell.
  vod_izodo::parallel_chunks(0, positions, grain, [&](size_t first, size_t last) {
    base::NdDims index(kept.size());
    for (size_t position = first; position != last; ++position) {
      size_t rest = position;
      // Turns the row-major position into an index, last axis first: with kept {2, 3}, position 4
      // gives 4 % 3 = 1, then 1 % 2 = 1, so {1, 1}.
      for (size_t axis = kept.size(); axis-- > 0;) {
        index[axis] = rest % kept[axis];
        rest /= kept[axis];
      }
      contraction.contract_codes(lhs.at(index), rhs.at(index),
                                 cells.subspan(position * contraction.output_len, contraction.output_len));
    }
  });
  return output;
}

// The member bodies are defined in this source and not in the header, so a new element type needs
// a line here and the matching extern line there. The empty first argument turns the extern
// declaration into a definition.
VL_MAC_TREE_CONTRACTION_INSTANCES(, npu_ir_common::f8_e4)
VL_MAC_TREE_CONTRACTION_INSTANCES(, npu_ir_common::f8_e5)
VL_MAC_TREE_CONTRACTION_INSTANCES(, npu_ir_common::bf16)

}  // namespace npu_mac_tree
