#include "npu-mac-tree/mac_tree_contraction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "base/nd_walk.h"
#include "base/panic.h"
#include "npu-alu/float_functions.h"
#include "vod-izodo/indexer.h"

namespace npu_mac_tree {

namespace {

using vod_izodo::Chunk;

[[noreturn]] void panic_copy_length(size_t source, size_t destination) {
  base::panic(
      fmt::format("source slice length ({}) does not match destination slice length ({})", source, destination));
}

// The first `output_len` results of one tree call; a request the tree refuses stops.
template <MacTreeElement T>
std::vector<float> tree_results(std::span<const T> lhs, std::span<const T> rhs, size_t output_len,
                                const MacTreeOptions& options) {
  const base::Result<MacTreeOutput, MacTreeError> results = mac_tree<T>(lhs, rhs, output_len, options);
  if (!results) base::panic(fmt::format("{}", results.error()));
  return {results->begin(), results->begin() + static_cast<ptrdiff_t>(output_len)};
}

// The codes of a strided view, in row-major order, run by run of its innermost axes.
template <class T>
std::vector<T> gather_codes(const Chunk<T>& chunk) {
  std::vector<T> codes(chunk.size());
  const base::NdLayout layout{
      {chunk.shape.begin(), chunk.shape.end()}, {chunk.strides.begin(), chunk.strides.end()}, 0};
  T* next = codes.data();
  base::for_each_run(layout, [&](ptrdiff_t first, size_t length, ptrdiff_t stride) {
    for (size_t i = 0; i < length; ++i) next[i] = chunk.data[first + static_cast<ptrdiff_t>(i) * stride];
    next += length;
  });
  return codes;
}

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
    grid.push_back(chunk.shape[axis] / chunk_shape[axis]);
    steps.push_back(static_cast<ptrdiff_t>(chunk_shape[axis]) * chunk.strides[axis]);
  }
  std::vector<ptrdiff_t> origins;
  vod_izodo::with_indexer(0, grid, steps, [&](auto walk) {
    while (const std::optional<ptrdiff_t> offset = walk.next()) origins.push_back(*offset);
  });
  return origins;
}

template <class T>
base::Result<void, base::Report> check_tree_request(size_t codes, size_t output_len) {
  const base::Result<uint8_t, MacTreeError> request = check_request<T>(codes, codes, output_len);
  if (!request) return base::unexpected(base::Report(request.error()));
  return {};
}

}  // namespace

float flushed_sum(float acc, float x) { return npu_alu::flush_f32(acc + x); }

float float_maximum(float acc, float x) { return std::isnan(acc) || x > acc ? x : acc; }

template <MacTreeElement T>
base::Result<void, base::Report> TreeContraction<T>::check(std::span<const size_t> chunk_extents) const {
  if (chunk_extents.size() != chunk_shape.size()) {
    return base::unexpected(base::Report(
        fmt::format("chunk_shape has {} axes, the operand chunks {}", chunk_shape.size(), chunk_extents.size())));
  }
  size_t codes = 1;
  bool any_sub_chunk = true;
  for (size_t axis = 0; axis < chunk_shape.size(); ++axis) {
    if (chunk_shape[axis] == 0) return base::unexpected(base::Report("chunk_shape has an axis of length 0"));
    codes *= chunk_shape[axis];
    any_sub_chunk = any_sub_chunk && chunk_extents[axis] >= chunk_shape[axis];
  }
  // Without a whole sub-chunk the tree is never asked.
  if (!any_sub_chunk) return {};
  return check_tree_request<T>(codes, output_len);
}

template <MacTreeElement T>
void TreeContraction<T>::operator()(const Chunk<T>& lhs, const Chunk<T>& rhs, std::span<float> output) const {
  const std::vector<ptrdiff_t> lhs_origins = sub_chunk_origins(lhs, chunk_shape);
  const std::vector<ptrdiff_t> rhs_origins = sub_chunk_origins(rhs, chunk_shape);
  std::vector<float> accumulator(output_len, init);
  const size_t pairs = std::min(lhs_origins.size(), rhs_origins.size());
  for (size_t k = 0; k < pairs; ++k) {
    const std::vector<T> lhs_codes = gather_codes(Chunk<T>{lhs.data + lhs_origins[k], chunk_shape, lhs.strides});
    const std::vector<T> rhs_codes = gather_codes(Chunk<T>{rhs.data + rhs_origins[k], chunk_shape, rhs.strides});
    const std::vector<float> results = tree_results<T>(lhs_codes, rhs_codes, output_len, tree_flags);
    for (size_t j = 0; j < output_len; ++j) accumulator[j] = combine(accumulator[j], results[j]);
  }
  if (lhs_origins.size() != rhs_origins.size()) vod_izodo::panic_lock_step(lhs_origins.size(), rhs_origins.size());
  if (output.size() != output_len) panic_copy_length(output_len, output.size());
  std::copy(accumulator.begin(), accumulator.end(), output.begin());
}

template <MacTreeElement T>
base::Result<void, base::Report> ChunkedTreeContraction<T>::check(size_t codes) const {
  if (chunk_size == 0) return base::unexpected(base::Report("chunk_size must not be 0"));
  if (group_size == 0) return base::unexpected(base::Report("group_size must not be 0"));
  if (codes == 0) return base::unexpected(base::Report("the operand chunks hold no code to contract"));
  // Whole pieces, then the shorter last one.
  for (const size_t piece : {codes >= chunk_size ? chunk_size : 0, codes % chunk_size}) {
    if (piece == 0) continue;
    if (base::Result<void, base::Report> checked = check_tree_request<T>(piece, output_len); !checked) return checked;
  }
  return {};
}

template <MacTreeElement T>
void ChunkedTreeContraction<T>::operator()(const Chunk<T>& lhs, const Chunk<T>& rhs, std::span<float> output) const {
  const std::vector<T> lhs_codes = gather_codes(lhs);
  if (chunk_size == 0) base::panic("chunk size must be non-zero");
  const std::vector<T> rhs_codes = gather_codes(rhs);
  if (group_size == 0) base::panic_assertion_failed("group_size != 0");
  const auto reduce = reduction == GroupReduction::FlushedSum ? flushed_sum : float_maximum;
  const size_t lhs_pieces = (lhs_codes.size() + chunk_size - 1) / chunk_size;
  const size_t rhs_pieces = (rhs_codes.size() + chunk_size - 1) / chunk_size;
  const size_t pairs = std::min(lhs_pieces, rhs_pieces);
  const std::span<const T> lhs_span(lhs_codes);
  const std::span<const T> rhs_span(rhs_codes);
  std::vector<float> total;
  std::vector<float> group;
  for (size_t k = 0; k < pairs; ++k) {
    const size_t first = k * chunk_size;
    const std::vector<float> results = tree_results<T>(
        lhs_span.subspan(first, std::min(chunk_size, lhs_codes.size() - first)),
        rhs_span.subspan(first, std::min(chunk_size, rhs_codes.size() - first)), output_len, {tree_flag, false, {}});
    if (k % group_size == 0) group.assign(output_len, init);
    for (size_t j = 0; j < output_len; ++j) group[j] = reduce(group[j], results[j]);
    if (k % group_size != group_size - 1 && k + 1 != pairs) continue;
    if (total.empty()) {
      total = group;
    } else {
      for (size_t j = 0; j < output_len; ++j) total[j] = reduce(total[j], group[j]);
    }
  }
  if (lhs_pieces != rhs_pieces) vod_izodo::panic_lock_step(lhs_pieces, rhs_pieces);
  if (pairs == 0) base::panic_unwrap_none();
  if (output.size() != output_len) panic_copy_length(output_len, output.size());
  std::copy(total.begin(), total.end(), output.begin());
}

template <MacTreeElement T>
base::Result<base::NdArray<float>, base::Report> chunked_tree_einsum(vod_izodo::Einsum<T, T> description,
                                                                     const ChunkedTreeContraction<T>& contraction) {
  const std::vector<vod_izodo::LabelSize> sizes = description.labels_with_sizes();
  size_t codes = 1;
  for (size_t i = description.output_equation.size(); i < sizes.size(); ++i) codes *= sizes[i].size;
  if (base::Result<void, base::Report> checked = contraction.check(codes); !checked) {
    return base::unexpected(std::move(checked).error());
  }
  return vod_izodo::einsum_with_trailing_axis<float>(std::move(description), contraction, contraction.output_len);
}

VL_MAC_TREE_CONTRACTION_INSTANCES(, npu_ir_common::f8_e4)
VL_MAC_TREE_CONTRACTION_INSTANCES(, npu_ir_common::f8_e5)
VL_MAC_TREE_CONTRACTION_INSTANCES(, npu_ir_common::bf16)

}  // namespace npu_mac_tree
