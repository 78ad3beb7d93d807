// The model inputs of one decoder batch, written straight into the typed views of a pooled
// buffer set, with the KV-cache blocks its new tokens take.
//
//   prefill       one request; the prompt reversed along the width (column j holds token
//                 L-1-j), a mask true where i <= j < L, positions L-1-j, a block per token
//   decode (m3)   one new token per row: the row's cached blocks, mask over them and the last
//                 column, position K
//   beam (m4)     a request's beams share its prompt's blocks (one row per request) and keep
//                 their own decode blocks
//   draft target  n new tokens per row, each seeing the cache and the new tokens up to itself
//
// Every request takes the rows after the previous request's (its kv_indices row count), so a
// request of several rows never overwrites its neighbours. Padding rows are zero (false).
// Every failure is a broken invariant of the schedule step and stops.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "generator/backend/buffer_pool.h"
#include "generator/model_interface/model_interface.h"
#include "generator/scheduler/block_manager.h"
#include "generator/scheduler/decode_rows_book.h"
#include "generator/scheduler/request_pool.h"

namespace generator {

// Every flag of the [batch, width, width] mask: [b, i, j] set exactly when i <= j < length.
// Unequal last extents or a length beyond the width stop ("assertion failed: length <=
// width").
void fill_prefill_attention_mask(std::uint64_t length, const ArrayView<std::uint8_t, 3>& mask);

// The prompt's blocks in token order, [rows, L].
I32Matrix write_prefill_inputs(const PrefillInputs& inputs, const I32Matrix& input_ids, BlockManager& blocks);

struct DecodeFill {
  std::vector<std::uint64_t> row_counts;
  // The first N rows of new_key_location.
  I32Matrix new_kv_indices;
  SparseSelectRatio sparse_select_ratio;
};

// With a book, the mask and past indices of windows it has a record of are written only where
// they differ from that record, and the batch's record replaces it.
DecodeFill write_decode_inputs(const DecodeInputs& inputs, std::span<const DecodeRequest* const> requests,
                               const llm_common::Bucket& bucket, BlockManager& blocks,
                               DecodeRowsBook* book = nullptr);
DecodeFill write_beam_decode_inputs(const BeamDecodeInputs& inputs, std::span<const DecodeRequest* const> requests,
                                    const llm_common::Bucket& bucket, std::optional<std::uint64_t> nbeam,
                                    BlockManager& blocks);
DecodeFill write_target_decode_inputs(const TargetDecodeInputs& inputs, std::span<const DecodeRequest* const> requests,
                                      const llm_common::Bucket& bucket, BlockManager& blocks);

// What assign needs of the model: the interface that views a pipeline's buffers, the beams per
// request of the beam layout, and the book of what plain decode batches left in the buffers.
struct ModelDescription {
  const DecoderInterface* interface = nullptr;
  std::optional<std::uint64_t> nbeam;
  DecodeRowsBook* decode_rows = nullptr;
};

// One action per batch, in order: a buffer set for the batch's pipeline from `buffers`, its
// inputs written from the batch's requests in `pool`, the output record of the batch, which
// takes the requests' reply slots and, for decode requests, their kv_indices as the replies'
// storage (the requests are not read after). Decode requests go in ascending order of their own
// (not shared) cached tokens. A continuation stops ("only 1seg models are supported now").
std::vector<DecoderAction> assign(std::span<const MergedBatch> batches, RequestPool& pool,
                                  const sprinter::Device& device, BlockManager& blocks, const ModelDescription& model,
                                  BufferPool& buffers, bool is_spec_dec);

}  // namespace generator
