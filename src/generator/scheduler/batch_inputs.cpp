/*
 * Writes the inputs of merged batches into pooled buffers and takes KV-cache blocks for their new
 * tokens. `assign` goes through the batches in order and hands each to the prefill or decode path,
 * which acquires a buffer set, views it in the pipeline's layout and calls the writer for that
 * layout. The writers put real rows first and zero the rest, since buffers are reused between
 * passes. The row counts and blocks they yield go into the action's record, whose entries must
 * follow the same request order as the rows.
 */
#include "generator/scheduler/batch_inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/arith.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/scheduler/policy_common.h"
#include "generator/scheduler/policy_spans.h"

namespace generator {

namespace {

// Reports the exclusive end of the range as the index: reading row 3 of a grid with 3 rows gives
// length 3 and index 4.
[[noreturn, gnu::cold, gnu::noinline]] void out_of_range(std::uint64_t end, std::uint64_t extent) {
  base::panic_index_out_of_bounds(std::to_string(extent), std::to_string(end));
}

// Every row of a decode batch checks its ranges several times: the check stays inline and its
// failure out of the way.
[[gnu::always_inline]] inline void check_range(std::uint64_t begin, std::uint64_t end, std::uint64_t extent) {
  // The first comparison also catches an end that wrapped: for the largest 64-bit index, index + 1
  // is 0 and lies below the beginning.
  if (begin > end || end > extent) [[unlikely]]
    out_of_range(end, extent);
}

// A two-dimensional window of a view: whole rows are written with bulk fills and copies.
template <class T>
struct Grid {
  // Not owned: the grid is a window on the view's memory and must not outlive it.
  T* data = nullptr;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  // Steps count elements, not bytes. A row step larger than `cols` means there is a gap between
  // rows, which the bulk paths must not overwrite.
  std::int64_t row_step = 0;
  std::int64_t col_step = 1;

  T& at(std::uint64_t r, std::uint64_t c) const {
    check_range(r, r + 1, rows);
    check_range(c, c + 1, cols);
    return data[static_cast<std::int64_t>(r) * row_step + static_cast<std::int64_t>(c) * col_step];
  }
  // Does no range check; callers test the whole range once before they use the pointer.
  T* start(std::uint64_t r, std::uint64_t c) const {
    return data + static_cast<std::int64_t>(r) * row_step + static_cast<std::int64_t>(c) * col_step;
  }
  void fill(std::uint64_t r0, std::uint64_t r1, std::uint64_t c0, std::uint64_t c1, T value) const {
    check_range(r0, r1, rows);
    check_range(c0, c1, cols);
    // Leaves after the range checks, so an empty range in the wrong place still panics.
    if (c0 == c1) return;
    // Rows that follow each other without a gap and are filled over their full width are one run
    // of memory: 4 rows of 8 columns become a single fill of 32 elements.
    if (col_step == 1 && row_step == static_cast<std::int64_t>(cols) && c0 == 0 && c1 == cols) {
      std::fill_n(start(r0, 0), (r1 - r0) * cols, value);
      return;
    }
    for (std::uint64_t r = r0; r < r1; ++r) {
      if (col_step == 1) {
        std::fill_n(start(r, c0), c1 - c0, value);
      } else {
        for (std::uint64_t c = c0; c < c1; ++c) *start(r, c) = value;
      }
    }
  }
  // Clears from `r0` to the end. The clamp turns a start at or past the last row into no work,
  // which is the case of a completely filled batch.
  void fill_rows(std::uint64_t r0, T value) const { fill(std::min(r0, rows), rows, 0, cols, value); }
  void copy(std::uint64_t r, std::uint64_t c0, std::span<const std::int32_t> values) const {
    check_range(r, r + 1, rows);
    // Checked against the column count before anything is written, so a row that is too long
    // panics instead of running into its neighbour.
    check_range(c0, c0 + values.size(), cols);
    if (col_step == 1) {
      std::copy(values.begin(), values.end(), start(r, c0));
    } else {
      for (std::size_t i = 0; i < values.size(); ++i) *start(r, c0 + i) = static_cast<T>(values[i]);
    }
  }
};

template <class T>
Grid<T> grid(const ArrayView<T, 2>& v) {
  return {v.data, v.shape[0], v.shape[1], v.strides[0], v.strides[1]};
}

// Index `at` of the first axis of a three-dimensional view.
template <class T>
Grid<T> grid(const ArrayView<T, 3>& v, std::uint64_t at) {
  // The first axis is dropped: index 2 of a [4, 8, 8] mask view is the 8 by 8 mask of batch row 2.
  check_range(at, at + 1, v.shape[0]);
  return {v.data + static_cast<std::int64_t>(at) * v.strides[0], v.shape[1], v.shape[2], v.strides[1], v.strides[2]};
}

// A flat index tensor seen as [rows, cols], row-major.
Grid<std::int32_t> flat_grid(const IndexTensor& tensor, std::uint64_t rows, std::uint64_t cols, const char* name) {
  const ArrayView<std::int32_t, 1> v = tensor.view();
  const std::optional<std::uint64_t> len = base::checked_mul(rows, cols);
  // A product that overflows is treated like a wrong length. The step is ignored for a tensor of
  // at most one element, where it is never used. For batch size 2 and attention size 8, the past
  // tables need 14 elements, seen as two rows of 7.
  if (!len || v.shape[0] != *len || (v.strides[0] != 1 && v.shape[0] > 1)) {
    base::panic(fmt::format("{} buffer have invalid shape", name));
  }
  return {v.data, rows, cols, static_cast<std::int64_t>(cols), 1};
}

// Blocks for rows [0, n) and new tokens [0, tokens) of both location tensors; the blocks as
// [n, columns of the tensors].
I32Matrix take_blocks(const Grid<std::int32_t>& keys, const Grid<std::int32_t>& values, std::uint64_t n,
                      std::uint64_t tokens, BlockManager& blocks) {
  // The three ways through this function take blocks in the same order, row by row and then by
  // token, and write the same block into the key and the value table. They differ in how often the
  // range is checked and whether the result is read back from the buffer.
  if (n <= keys.rows && n <= values.rows && tokens == 1 && keys.cols == 1 && values.cols >= 1) {
    // One new token per row (a decode batch): each row's block goes straight into the blocks
    // handed back as well.
    I32Matrix out(n, 1);
    for (std::uint64_t r = 0; r < n; ++r) {
      const auto block = static_cast<std::int32_t>(blocks.allocate());
      *keys.start(r, 0) = block;
      *values.start(r, 0) = block;
      out.at(r, 0) = block;
    }
    return out;
  }
  if (n <= keys.rows && n <= values.rows && tokens <= keys.cols && tokens <= values.cols) {
    // Every place in range: no check per block.
    for (std::uint64_t r = 0; r < n; ++r) {
      for (std::uint64_t j = 0; j < tokens; ++j) {
        const auto block = static_cast<std::int32_t>(blocks.allocate());
        *keys.start(r, j) = block;
        *values.start(r, j) = block;
      }
    }
  } else {
    // Some place lies outside a table, or there are too many rows; the checked access panics on
    // reaching the first such place.
    for (std::uint64_t r = 0; r < n; ++r) {
      for (std::uint64_t j = 0; j < tokens; ++j) {
        const auto block = static_cast<std::int32_t>(blocks.allocate());
        keys.at(r, j) = block;
        values.at(r, j) = block;
      }
    }
    // Needed when `tokens` is 0: the loop above then checks nothing, yet the copy below reads `n`
    // rows through unchecked pointers.
    check_range(0, n, keys.rows);
  }
  // All key columns are copied, not just the new ones, so callers zero the unused columns first.
  // With 4 columns and blocks 7 and 8 for two tokens, the row reads 7, 8, 0, 0. With no tokens
  // this just returns what the caller has written.
  I32Matrix out(n, keys.cols);
  for (std::uint64_t r = 0; r < n; ++r) {
    const std::span<std::int32_t> row = out.row(r);
    for (std::uint64_t c = 0; c < keys.cols; ++c) row[c] = *keys.start(r, c);
  }
  return out;
}

// A decode request's cached blocks were written on its caller's thread, so they are seldom in
// this core's cache: the rows' copies ask for those of the requests a few places ahead, which
// then come in while the rows before them are written, rather than one miss after another.
constexpr std::size_t kBlocksAhead = 4;
// Blocks per 64-byte cache line.
constexpr std::size_t kBlocksPerLine = 16;

void prefetch_cached_blocks(const Decode& d) {
  const std::span<const std::int32_t> cached = d.kv_indices.values();
  // Taking the last element below needs a non-empty array.
  if (cached.empty()) return;
  // For 20 blocks this asks for elements 0 and 16, and the line below for element 19.
  for (std::size_t at = 0; at < cached.size(); at += kBlocksPerLine) __builtin_prefetch(cached.data() + at);
  // The line of the last block, when the first did not start a line.
  __builtin_prefetch(&cached.back());
}

// Callers pass the size of the whole index table, padding rows included: two rows with 3 cached
// tokens each, at batch size 4 and attention size 8, give 6 / 28, about 0.21.
float ratio(std::uint64_t used, std::uint64_t slots) { return static_cast<float>(used) / static_cast<float>(slots); }

std::uint64_t total_rows(std::span<const DecodeRequest* const> requests) {
  std::uint64_t n = 0;
  for (const DecodeRequest* r : requests) n += r->payload.kv_indices.rows();
  return n;
}

// A request can own several batch rows; these counts let the logits rows be dealt back to the
// requests in the same order.
std::vector<std::uint64_t> row_counts(std::span<const DecodeRequest* const> requests) {
  std::vector<std::uint64_t> counts;
  counts.reserve(requests.size());
  for (const DecodeRequest* r : requests) counts.push_back(r->payload.kv_indices.rows());
  return counts;
}

}  // namespace

// Row i may see columns i up to `length`, which fits a prompt stored last token first: the columns
// to the right are the earlier tokens. For length 3 and width 4 the rows are 1110, 0110, 0010 and
// 0000. Every batch row of the view gets the same mask.
void fill_prefill_attention_mask(std::uint64_t length, const ArrayView<std::uint8_t, 3>& mask_view) {
  assert_eq(mask_view.shape[1], mask_view.shape[2]);
  const std::uint64_t width = mask_view.shape[2];
  if (length > width) base::panic_assertion_failed("length <= width");
  for (std::uint64_t b = 0; b < mask_view.shape[0]; ++b) {
    const Grid<std::uint8_t> mask = grid(mask_view, b);
    mask.fill(0, width, 0, width, 0);
    for (std::uint64_t i = 0; i < length; ++i) mask.fill(i, i + 1, i, length, 1);
  }
}

// The prompt is written in reverse. Tokens 5, 6, 7 in a buffer of width 4 become 7, 6, 5, 0 with
// positions 2, 1, 0, 0. The blocks returned are turned back into prompt order, so callers never
// see the reversal.
I32Matrix write_prefill_inputs(const PrefillInputs& inputs, const I32Matrix& input_ids, BlockManager& blocks) {
  const Grid<std::int32_t> ids = grid(inputs.input_ids.view());
  assert_eq(ids.rows, std::uint64_t{1});
  assert_eq(input_ids.rows(), std::uint64_t{1});
  const std::uint64_t len = input_ids.cols();
  const std::span<const std::int32_t> prompt = input_ids.row(0);
  fill_prefill_attention_mask(len, inputs.causal_mask.view());
  // The clamp makes this fill empty when the prompt is longer than the buffer; the checked writes
  // on the next line then report the place that does not fit.
  ids.fill(0, 1, std::min(len, ids.cols), ids.cols, 0);
  for (std::uint64_t j = 0; j < len; ++j) ids.at(0, j) = prompt[len - 1 - j];

  const Grid<std::int32_t> positions = grid(inputs.position_ids.view());
  positions.fill(0, positions.rows, std::min(len, positions.cols), positions.cols, 0);
  for (std::uint64_t r = 0; r < positions.rows; ++r) {
    for (std::uint64_t j = 0; j < len; ++j) positions.at(r, j) = static_cast<std::int32_t>(len - 1 - j);
  }

  const Grid<std::int32_t> keys = grid(inputs.new_key_location.view());
  const Grid<std::int32_t> values = grid(inputs.new_value_location.view());
  // Zeroes exactly what `take_blocks` will not write: the rows after the first and the columns
  // after the prompt. Stale block numbers from an earlier pass would otherwise stay there.
  for (const Grid<std::int32_t>* g : {&keys, &values}) {
    g->fill_rows(1, 0);
    g->fill(0, std::min<std::uint64_t>(1, g->rows), std::min(len, g->cols), g->cols, 0);
  }
  // The returned matrix is in buffer order and spans the full width, so it is dropped and the
  // blocks are read from the key table instead.
  take_blocks(keys, values, 1, len, blocks);
  I32Matrix kv(1, len);
  // Undoes the reversal: the last token's block stands in column 0 of the table and moves to the
  // end of `kv`.
  for (std::uint64_t t = 0; t < len; ++t) kv.at(0, t) = keys.at(0, len - 1 - t);
  return kv;
}

// A row has a - 1 columns for cached tokens and a last one for the new token. With attention size
// 8 and 3 cached tokens, the mask is 11100001, the position is 3, and the past tables hold 3
// blocks followed by 4 zeros. Given a book, rows it knows are updated by difference instead of
// being rewritten, and the new counts are handed back at the end.
DecodeFill write_decode_inputs(const DecodeInputs& inputs, std::span<const DecodeRequest* const> requests,
                               const llm_common::Bucket& bucket, BlockManager& blocks, DecodeRowsBook* book) {
  const std::uint64_t b = bucket.batch_size;
  const std::uint64_t a = bucket.attention_size;
  // Asked before the views below count as writes.
  std::optional<std::vector<std::uint64_t>> held = book != nullptr ? book->take(inputs, a) : std::nullopt;
  const Grid<std::int32_t> ids = grid(inputs.input_ids.view());
  const Grid<std::uint8_t> mask = grid(inputs.attention_mask.view());
  const Grid<std::int32_t> positions = grid(inputs.position_ids.view());
  const Grid<std::int32_t> past_keys = flat_grid(inputs.past_valid_key_indices, b, a - 1, "past_valid_key_indices");
  const Grid<std::int32_t> past_values =
      flat_grid(inputs.past_valid_value_indices, b, a - 1, "past_valid_value_indices");
  const Grid<std::int32_t> keys = grid(inputs.new_key_location.view());
  const Grid<std::int32_t> values = grid(inputs.new_value_location.view());
  // The rows below are written at column 0 alone, so wider tensors would keep old values in their
  // other columns.
  for (const auto* g : {&ids, &positions, &keys, &values}) assert_eq(g->cols, std::uint64_t{1});

  std::uint64_t row = 0;
  std::uint64_t used = 0;
  // Past indices are flat grids of a - 1 columns, one step apart; the mask's columns are one
  // apart in every buffer the interfaces view, which the fast rows below need.
  const bool mask_contiguous = mask.col_step == 1 && a >= 1 && a <= mask.cols;
  // Each row's cached count for the book. With a record, the rows it names hold its counts
  // and the rows after them are zero, so a row changes only between its old and new count.
  const bool booked = book != nullptr && mask_contiguous;
  const bool known = booked && held.has_value();
  std::vector<std::uint64_t> counts = known ? std::move(*held) : std::vector<std::uint64_t>();
  // Taken before `counts` can grow. Rows below this number still hold their old count when they
  // are reached, because a row's new count is noted after its old one is read.
  const std::uint64_t known_rows = counts.size();
  // Appending is right only because rows are noted in ascending order without gaps, so row r
  // arrives when the vector has at least r entries.
  const auto note_count = [&](std::uint64_t r, std::uint64_t k) {
    if (r < counts.size()) {
      counts[r] = k;
    } else {
      counts.push_back(k);
    }
  };
  if (booked && !known) counts.reserve(b);
  // The first few requests are fetched here and the loop fetches the one `kBlocksAhead` places on,
  // so each request is asked for once.
  for (std::size_t q = 0; q < kBlocksAhead && q < requests.size(); ++q) prefetch_cached_blocks(requests[q]->payload);
  for (std::size_t q = 0; q < requests.size(); ++q) {
    const Decode& d = requests[q]->payload;
    if (q + kBlocksAhead < requests.size()) prefetch_cached_blocks(requests[q + kBlocksAhead]->payload);
    const std::uint64_t k = d.kv_indices.cols();
    const std::uint64_t n = d.kv_indices.rows();
    const std::uint64_t end = row + n;
    // `end >= row` rules out a wrapped sum. The contiguity flag implies that a is at least 1, so a
    // - 1 does not wrap, and the bound on k keeps the last mask column free for the new token.
    if (mask_contiguous && end >= row && end <= ids.rows && end <= mask.rows && end <= positions.rows &&
        end <= past_keys.rows && end <= past_values.rows && k <= a - 1) {
      // Every place of the request's rows is in range: checked once, written row by row
      // through pointers held in locals, which the fill and copy calls leave in registers.
      const auto position = static_cast<std::int32_t>(k);
      const std::uint64_t zeros = a - 1 - k;
      std::int32_t* id = ids.start(row, 0);
      std::uint8_t* flags = mask.start(row, 0);
      std::int32_t* past_key = past_keys.start(row, 0);
      std::int32_t* past_value = past_values.start(row, 0);
      std::int32_t* at_position = positions.start(row, 0);
      const std::int64_t id_step = ids.row_step;
      const std::int64_t flag_step = mask.row_step;
      const std::int64_t position_step = positions.row_step;
      for (std::uint64_t i = 0; i < n; ++i, ++row) {
        *id = d.next_tokens.at(i, 0);
        const std::int32_t* cached = d.kv_indices.row(i).data();
        if (known) {
          // The row held `was` cached tokens (none past the record's rows, which are zero).
          const std::uint64_t was = row < known_rows ? counts[row] : 0;
          // From 3 to 5 cached tokens, only flags 3 and 4 need setting; flags 0 to 2 are 1
          // already.
          if (k > was) std::memset(flags + was, 1, k - was);
          // From 5 to 3 cached tokens, flags 3 and 4 and the same places of both past tables
          // return to zero, as they would be in a fully written row.
          if (k < was) {
            std::memset(flags + k, 0, was - k);
            std::memset(past_key + k, 0, (was - k) * sizeof(std::int32_t));
            std::memset(past_value + k, 0, (was - k) * sizeof(std::int32_t));
          }
          // Set even for a known row, because a row past the record's is still entirely zero.
          flags[a - 1] = 1;
          // The blocks themselves are copied in full: the book records how many a row held, not
          // which ones, and the row may now serve another request.
          std::memcpy(past_key, cached, k * sizeof(std::int32_t));
          std::memcpy(past_value, cached, k * sizeof(std::int32_t));
        } else {
          std::memset(flags, 1, k);
          std::memset(flags + k, 0, zeros);
          flags[a - 1] = 1;
          std::memcpy(past_key, cached, k * sizeof(std::int32_t));
          std::memset(past_key + k, 0, zeros * sizeof(std::int32_t));
          std::memcpy(past_value, cached, k * sizeof(std::int32_t));
          std::memset(past_value + k, 0, zeros * sizeof(std::int32_t));
        }
        if (booked) note_count(row, k);
        *at_position = position;
        id += id_step;
        flags += flag_step;
        // The past tables are packed, a - 1 apart, whereas the other pointers move by their view's
        // own row step.
        past_key += a - 1;
        past_value += a - 1;
        at_position += position_step;
      }
    } else {
      // Checked path for everything the fast one declines. A request with more than a - 1 cached
      // tokens panics here, since the fill from k to a - 1 is reversed.
      for (std::uint64_t i = 0; i < n; ++i, ++row) {
        ids.at(row, 0) = d.next_tokens.at(i, 0);
        mask.fill(row, row + 1, 0, k, 1);
        mask.fill(row, row + 1, k, a - 1, 0);
        mask.at(row, a - 1) = 1;
        for (const auto* past : {&past_keys, &past_values}) {
          past->copy(row, 0, d.kv_indices.row(i));
          past->fill(row, row + 1, k, a - 1, 0);
        }
        positions.at(row, 0) = static_cast<std::int32_t>(k);
        // The whole row is written.
        if (booked) note_count(row, k);
      }
    }
    used += n * k;
  }
  // The book covers just the mask and the past tables, so these two are cleared to the end on each
  // pass.
  for (const auto* g : {&ids, &positions}) g->fill_rows(row, 0);
  if (known) {
    // Rows past the record's are zero already.
    const std::uint64_t dirty = std::max(row, known_rows);
    // With 2 rows now and 5 in the record, rows 2 to 4 are cleared; with 5 now and 2 before, the
    // range is empty.
    for (const auto* g : {&past_keys, &past_values}) {
      g->fill(std::min(row, g->rows), std::min(dirty, g->rows), 0, g->cols, 0);
    }
    mask.fill(std::min(row, mask.rows), std::min(dirty, mask.rows), 0, mask.cols, 0);
  } else {
    for (const auto* g : {&past_keys, &past_values}) g->fill_rows(row, 0);
    mask.fill_rows(row, 0);
  }
  // Clears the unused rows; rows before `row` receive their blocks from `take_blocks` below.
  keys.fill_rows(row, 0);
  values.fill_rows(row, 0);
  DecodeFill fill{row_counts(requests), take_blocks(keys, values, row, 1, blocks),
                  {std::nullopt, ratio(used, b * (a - 1))}};
  if (booked) {
    // Drops the counts of rows that were just cleared, so that rows past the record are zero for
    // the next pass.
    counts.resize(row);
    // Handed over after the last write to the mask and past tables, so the record describes their
    // final content.
    book->keep(inputs, a, std::move(counts));
  }
  return fill;
}

// The a columns of a row are split by the token limit m: a - m for the shared prompt, m - 1 for
// the beam's own cached tokens and one for the new token. Prompt blocks are stored once per
// request, own blocks once per row. With a = 16, m = 4, 5 shared and 7 cached tokens, the mask is
// 1 in columns 0 to 4, 12, 13 and 15.
DecodeFill write_beam_decode_inputs(const BeamDecodeInputs& inputs, std::span<const DecodeRequest* const> requests,
                                    const llm_common::Bucket& bucket, std::optional<std::uint64_t> nbeam,
                                    BlockManager& blocks) {
  if (!nbeam) base::panic_unwrap_none();
  // Must precede the remainder and the division below.
  if (*nbeam == 0) base::panic_divide_by_zero();
  const std::uint64_t b = bucket.batch_size;
  const std::uint64_t a = bucket.attention_size;
  assert_eq(b % *nbeam, std::uint64_t{0});
  // One prompt row per request: batch size 8 with 4 beams gives 2 groups.
  const std::uint64_t groups = b / *nbeam;
  std::uint64_t min_tokens = UINT64_MAX;
  std::uint64_t max_tokens = 0;
  for (const DecodeRequest* request : requests) {
    if (!request->sample_metadata.sampling_params) base::panic_unwrap_none();
    min_tokens = std::min(min_tokens, request->sample_metadata.sampling_params->max_tokens);
    max_tokens = std::max(max_tokens, request->sample_metadata.sampling_params->max_tokens);
  }
  // The split at m applies to the whole batch, so all requests must share one limit. An empty
  // batch is exempt, as its minimum is still the start value.
  if (!requests.empty()) assert_eq(min_tokens, max_tokens);
  const std::uint64_t m = max_tokens;

  const Grid<std::int32_t> ids = grid(inputs.input_ids.view());
  const Grid<std::uint8_t> mask = grid(inputs.attention_mask.view());
  const Grid<std::int32_t> positions = grid(inputs.position_ids.view());
  const Grid<std::int32_t> key_prompt =
      flat_grid(inputs.past_valid_key_prompt_indices, groups, a - m, "past_valid_key_prompt_indices");
  const Grid<std::int32_t> key_decode =
      flat_grid(inputs.past_valid_key_decode_indices, b, m - 1, "past_valid_key_decode_indices");
  const Grid<std::int32_t> value_prompt =
      flat_grid(inputs.past_valid_value_prompt_indices, groups, a - m, "past_valid_value_prompt_indices");
  const Grid<std::int32_t> value_decode =
      flat_grid(inputs.past_valid_value_decode_indices, b, m - 1, "past_valid_value_decode_indices");
  const Grid<std::int32_t> keys = grid(inputs.new_key_location.view());
  const Grid<std::int32_t> values = grid(inputs.new_value_location.view());

  std::uint64_t row = 0;
  std::uint64_t shared = 0;
  std::uint64_t own = 0;
  for (std::uint64_t k = 0; k < requests.size(); ++k) {
    const Decode& d = requests[k]->payload;
    const std::uint64_t cached = d.kv_indices.cols();
    const std::uint64_t s = d.shared_prompt_length;
    // The shared part cannot exceed the cached tokens; the slices and the unsigned subtractions
    // below depend on it.
    check_range(s, cached, cached);
    for (const auto* prompt : {&key_prompt, &value_prompt}) {
      // Row 0 stands for all beams of the request, whose first `s` blocks are the shared prompt.
      // The row written is the request's index, not the batch row.
      prompt->copy(k, 0, d.kv_indices.row(0).first(s));
      prompt->fill(k, k + 1, s, a - m, 0);
    }
    for (std::uint64_t i = 0; i < d.kv_indices.rows(); ++i, ++row) {
      ids.at(row, 0) = d.next_tokens.at(i, 0);
      for (const auto* dec : {&key_decode, &value_decode}) {
        // The own blocks start after the shared ones and are moved to column 0 of their table.
        dec->copy(row, 0, d.kv_indices.row(i).subspan(s));
        dec->fill(row, row + 1, cached - s, m - 1, 0);
      }
      mask.fill(row, row + 1, 0, s, 1);
      mask.fill(row, row + 1, s, a - m, 0);
      // Own tokens start at column a - m whatever the prompt length, which leaves a gap of zeros
      // after a short prompt.
      mask.fill(row, row + 1, a - m, a - m + cached - s, 1);
      mask.fill(row, row + 1, a - m + cached - s, a - 1, 0);
      mask.at(row, a - 1) = 1;
      positions.at(row, 0) = static_cast<std::int32_t>(cached);
    }
    // Shared blocks count once per request and own blocks once per row, matching how the tables
    // store them.
    shared += s;
    own += d.kv_indices.rows() * (cached - s);
  }
  for (const auto* g : {&ids, &positions, &key_decode, &value_decode}) g->fill_rows(row, 0);
  mask.fill_rows(row, 0);
  // The prompt tables have a row per request, so their unused part starts at the request count.
  key_prompt.fill_rows(requests.size(), 0);
  value_prompt.fill_rows(requests.size(), 0);
  for (const auto* g : {&ids, &positions, &keys, &values}) assert_eq(g->cols, std::uint64_t{1});
  keys.fill_rows(row, 0);
  values.fill_rows(row, 0);
  // With batch size 8, 4 beams, a = 16 and m = 4, one request of 4 rows with 6 shared and 8 cached
  // tokens gives 6 / 24 = 0.25 for the prompt and 8 / 24, about 0.33, for the beams' own part.
  return {row_counts(requests),
          take_blocks(keys, values, row, 1, blocks),
          {ratio(shared, groups * (a - m)), ratio(own, b * (m - 1))}};
}

// Rows here can carry several new tokens, and their number may differ between requests. The mask
// has one line per new token; its first c columns stand for cached tokens and the columns from c
// on for the new ones.
DecodeFill write_target_decode_inputs(const TargetDecodeInputs& inputs, std::span<const DecodeRequest* const> requests,
                                      const llm_common::Bucket& bucket, BlockManager& blocks) {
  if (requests.empty()) base::panic_index_out_of_bounds("0", "0");
  const std::uint64_t b = bucket.batch_size;
  const std::uint64_t c = bucket.kv_cache_size;
  std::uint64_t max_att = 0;
  std::uint64_t max_kv = 0;
  std::uint64_t max_new = 0;
  // These maxima feed the debug event below and limit nothing.
  for (const DecodeRequest* r : requests) {
    const std::uint64_t k = r->payload.kv_indices.cols();
    const std::uint64_t n = r->payload.next_tokens.cols();
    max_att = std::max(max_att, k + n);
    max_kv = std::max(max_kv, k);
    max_new = std::max(max_new, n);
  }
  const std::uint64_t n_rows = total_rows(requests);
  VL_DEBUG(kPolicyCommonTarget,
           "max attention size: {}, max kv indices length: {}, max_input_len: {}, required batch size: {}", max_att,
           max_kv, max_new, n_rows);

  const Grid<std::int32_t> ids = grid(inputs.input_ids.view());
  const ArrayView<std::uint8_t, 3> mask_view = inputs.attention_mask.view();
  const Grid<std::int32_t> positions = grid(inputs.position_ids.view());
  const Grid<std::int32_t> past_keys = flat_grid(inputs.past_valid_key_indices, b, c, "past_valid_key_indices");
  const Grid<std::int32_t> past_values = flat_grid(inputs.past_valid_value_indices, b, c, "past_valid_value_indices");
  const Grid<std::int32_t> keys = grid(inputs.new_key_location.view());
  const Grid<std::int32_t> values = grid(inputs.new_value_location.view());
  // Cleared in full beforehand because a row writes just as many columns as it has new tokens.
  keys.fill_rows(0, 0);
  values.fill_rows(0, 0);

  std::uint64_t row = 0;
  std::uint64_t used = 0;
  for (const DecodeRequest* request : requests) {
    const Decode& d = request->payload;
    const std::uint64_t k = d.kv_indices.cols();
    const std::uint64_t n = d.next_tokens.cols();
    for (std::uint64_t i = 0; i < d.kv_indices.rows(); ++i, ++row) {
      // Blocks are taken here, row by row, since `take_blocks` can give out just one token count
      // for the whole batch.
      for (std::uint64_t j = 0; j < n; ++j) {
        const auto block = static_cast<std::int32_t>(blocks.allocate());
        keys.at(row, j) = block;
        values.at(row, j) = block;
      }
      ids.fill(row, row + 1, 0, ids.cols, 0);
      ids.copy(row, 0, d.next_tokens.row(i));
      const Grid<std::uint8_t> mask = grid(mask_view, row);
      mask.fill(0, mask.rows, 0, mask.cols, 0);
      mask.fill(0, n, 0, k, 1);
      // New token t sees the cached tokens, itself and the new tokens before it. With 2 cached and
      // 2 new tokens and c = 4, the lines begin 110010 and 110011.
      for (std::uint64_t t = 0; t < n; ++t) mask.fill(t, t + 1, c, c + t + 1, 1);
      for (const auto* past : {&past_keys, &past_values}) {
        past->copy(row, 0, d.kv_indices.row(i));
        past->fill(row, row + 1, k, c, 0);
      }
      positions.fill(row, row + 1, 0, positions.cols, 0);
      // Positions continue after the cached tokens: 2 cached and 2 new tokens give 2 and 3.
      for (std::uint64_t j = 0; j < n; ++j) positions.at(row, j) = static_cast<std::int32_t>(k + j);
    }
    used += d.kv_indices.rows() * k;
  }
  for (const auto* g : {&ids, &positions, &past_keys, &past_values}) g->fill_rows(row, 0);
  for (std::uint64_t r = row; r < mask_view.shape[0]; ++r) {
    const Grid<std::uint8_t> mask = grid(mask_view, r);
    mask.fill(0, mask.rows, 0, mask.cols, 0);
  }
  // The token count 0 makes this call allocate nothing and merely read back the blocks written
  // above.
  return {row_counts(requests), take_blocks(keys, values, row, 0, blocks), {std::nullopt, ratio(used, b * c)}};
}

namespace {

// The builder span's fields after its own: `pipeline_id`, `bucket`, `device`.
void add_builder_fields(base::log::Span& span, const MergedBatch& batch, const sprinter::Device& device) {
  span.field("pipeline_id", batch.pipeline_id)
      .field("bucket", fmt::format("{:?}", base::dbg(batch.bucket)))
      .field("device", fmt::format("{:?}", base::dbg(device)));
}

// The span of the decode builder of the batch's pipeline's layout; the draft-target builder
// opens none.
base::log::Span decode_builder_span(const MergedBatch& batch, const sprinter::Device& device,
                                    const ModelDescription& model) {
  // Tested first, so that an unwanted span costs no look-up of the pipeline's layout.
  if (!step_spans_wanted()) return {};
  const InputKind kind = model.interface->positions(batch.pipeline_id).kind;
  if (kind == InputKind::TargetDecode) return {};
  const bool beam = kind == InputKind::BeamDecode;
  base::log::Span span(base::log::Level::Info, kPolicySpanTarget,
                       beam ? "create_m4_decode_input" : "create_m3_decode_input");
  // Returns before the fields are formatted, which would be wasted on a disabled span.
  if (!span.is_enabled()) return span;
  add_builder_fields(span, batch, device);
  if (beam) span.field("model_interface", base::log::StaticText{model.interface->name()});
  span.field("name",
             base::log::StaticText{beam ? "create_m4_decode_input:fifo:gptj" : "create_m3_decode_input:fifo:gptj"})
      .field("cat", kPolicySpanCat)
      .field("tid", kPolicySpanTid);
  return span;
}

DecoderAction assign_prefill(const MergedBatch& batch, RequestPool& pool, const sprinter::Device& device,
                             BlockManager& blocks, const ModelDescription& model, BufferPool& buffers) {
  base::log::Span span = step_span("create_mlperf_slice_prefill_input");
  if (span.is_enabled()) {
    add_builder_fields(span, batch, device);
    span.field("name", base::log::StaticText{"create_mlperf_slice_prefill_input:fifo:gptj"})
        .field("cat", kPolicySpanCat)
        .field("tid", kPolicySpanTid);
  }
  const base::log::SpanGuard entered = span.enter();
  // A prefill batch holds exactly one request, which is why the record below gets a single entry
  // per list.
  assert_eq(batch.entries.size(), std::size_t{1});
  PrefillRequest& request = pool.pending_prefills.at(batch.entries.front()).item;
  AcquiredBuffers acquired = buffers.acquire_buffers(batch.pipeline_id, device);
  I32Matrix kv;
  {
    // The views look into `acquired`, so they are confined to this block and gone before the
    // buffers move into the action.
    const InputViews views = model.interface->input_views(batch.pipeline_id, acquired.inputs);
    if (const auto* prefill = std::get_if<PrefillInputs>(&views)) {
      kv = write_prefill_inputs(*prefill, request.payload.input_ids, blocks);
    } else if (std::holds_alternative<TargetDecodeInputs>(views)) {
      base::panic_todo();
    } else {
      base::panic("expected prefill pipeline, found decode");
    }
  }
  ForwardOutputMeta meta;
  // Moves the reply slot out of the pooled request; the entry itself remains in the pool without
  // it.
  meta.replies.push_back(std::move(request.output));
  meta.sample_ids.push_back(request.sample_metadata.id);
  meta.row_counts.push_back(request.payload.input_ids.rows());
  // One position gets logits, while all prompt tokens leave valid cache entries.
  meta.logits_seq_length.push_back(1);
  meta.valid_kv_cache_length.push_back(request.payload.input_ids.cols());
  meta.kv_indices = std::move(kv);
  meta.device = device;
  meta.is_prefill = true;
  return {batch.pipeline_id, device, std::move(acquired), std::move(meta)};
}

DecoderAction assign_decode(const MergedBatch& batch, RequestPool& pool, const sprinter::Device& device,
                            BlockManager& blocks, const ModelDescription& model, BufferPool& buffers,
                            bool is_spec_dec) {
  const base::log::Span span = decode_builder_span(batch, device, model);
  const base::log::SpanGuard entered = span.enter();
  // The requests stay in the pool, seen in the order of their own cached tokens; requests of
  // equal length, the usual case, are in order already.
  std::vector<DecodeRequest*> sorted;
  sorted.reserve(batch.entries.size());
  for (const std::size_t at : batch.entries) sorted.push_back(pool.pending_decodes.at(at).item);
  const auto by_own_tokens = [](const DecodeRequest* x, const DecodeRequest* y) {
    // Signed, so that the difference cannot wrap: 7 cached and 5 shared tokens give 2.
    const auto own = [](const DecodeRequest& r) {
      return static_cast<std::int64_t>(r.payload.kv_indices.cols()) -
             static_cast<std::int64_t>(r.payload.shared_prompt_length);
    };
    return own(*x) < own(*y);
  };
  // The stable sort keeps requests of equal length in batch order. Pointers are sorted, so the
  // pool's own order is unaffected.
  if (!std::ranges::is_sorted(sorted, by_own_tokens)) std::ranges::stable_sort(sorted, by_own_tokens);
  const std::span<const DecodeRequest* const> ordered(sorted.data(), sorted.size());
  // The reply slots and lengths are taken while the requests are at hand from ordering them,
  // before the writes pass over the buffers; the cached blocks, which the writes read, after.
  ForwardOutputMeta meta;
  meta.replies.reserve(sorted.size());
  meta.sample_ids.reserve(sorted.size());
  meta.logits_seq_length.reserve(sorted.size());
  meta.valid_kv_cache_length.reserve(sorted.size());
  meta.reply_storage.reserve(sorted.size());
  // Follows the sorted order, the one in which the writers lay out the rows; another order would
  // send replies to the wrong samples.
  for (DecodeRequest* r : sorted) {
    meta.replies.push_back(std::move(r->output));
    meta.sample_ids.push_back(r->sample_metadata.id);
    meta.logits_seq_length.push_back(r->payload.next_tokens.cols());
    meta.valid_kv_cache_length.push_back(r->payload.next_tokens.cols());
  }
  AcquiredBuffers acquired = buffers.acquire_buffers(batch.pipeline_id, device);
  DecodeFill fill;
  {
    const InputViews views = model.interface->input_views(batch.pipeline_id, acquired.inputs);
    if (std::holds_alternative<PrefillInputs>(views)) base::panic("expected decode pipeline, found prefill");
    if (const auto* target = std::get_if<TargetDecodeInputs>(&views)) {
      fill = write_target_decode_inputs(*target, ordered, batch.bucket, blocks);
    } else {
      // Speculative decoding is accepted with the target layout alone, which the branch above has
      // handled.
      if (is_spec_dec) base::panic_assertion_failed("!is_spec_dec");
      if (const auto* plain = std::get_if<DecodeInputs>(&views)) {
        fill = write_decode_inputs(*plain, ordered, batch.bucket, blocks, model.decode_rows);
      } else {
        fill = write_beam_decode_inputs(std::get<BeamDecodeInputs>(views), ordered, batch.bucket, model.nbeam, blocks);
      }
    }
  }
  // Must come after the writers, which read the cached blocks and row counts from these arrays.
  for (DecodeRequest* r : sorted) meta.reply_storage.push_back(std::move(r->payload.kv_indices));
  meta.row_counts = std::move(fill.row_counts);
  meta.kv_indices = std::move(fill.new_kv_indices);
  meta.sparse_select_ratio = fill.sparse_select_ratio;
  meta.device = device;
  return {batch.pipeline_id, device, std::move(acquired), std::move(meta)};
}

}  // namespace

std::vector<DecoderAction> assign(std::span<const MergedBatch> batches, RequestPool& pool,
                                  const sprinter::Device& device, BlockManager& blocks, const ModelDescription& model,
                                  BufferPool& buffers, bool is_spec_dec) {
  base::log::Span span = step_span("assign");
  if (span.is_enabled()) {
    span.field("device", fmt::format("{:?}", base::dbg(device)))
        .field("model_interface", base::log::StaticText{model.interface->name()})
        .field("is_spec_dec", is_spec_dec)
        .field("name", base::log::StaticText{"assign:fifo:gptj"})
        .field("cat", kPolicySpanCat)
        .field("tid", kPolicySpanTid);
  }
  const base::log::SpanGuard entered = span.enter();
  std::vector<DecoderAction> actions;
  actions.reserve(batches.size());
  // Actions keep the order of the batches, and blocks are taken from the shared manager in that
  // order too.
  for (const MergedBatch& batch : batches) {
    if (batch.kind == PendingKind::Prefill) {
      actions.push_back(assign_prefill(batch, pool, device, blocks, model, buffers));
    } else if (batch.kind == PendingKind::Decode) {
      actions.push_back(assign_decode(batch, pool, device, blocks, model, buffers, is_spec_dec));
    } else {
      // Any kind of pending work besides prefill and decode stops here.
      base::panic_unreachable("only 1seg models are supported now");
    }
  }
  return actions;
}

}  // namespace generator
