// The model inputs of decoder batches as the forward pass reads them from the host buffers.
#include "generator/scheduler/batch_inputs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/testing/panic_message.h"
#include "generator/tests/scheduler_fixtures.h"

namespace generator {
namespace {

using base::testing::panic_message;

// The elements in row-major order, read without a writable view (which counts as a write).
template <class T, std::size_t R>
std::vector<std::int64_t> values(const ShapedTensor<T, R>& tensor) {
  // The product of the extents is read as one consecutive run and the strides are ignored, so the
  // tensor has to be contiguous.
  const auto v = tensor.read_view();
  std::uint64_t n = 1;
  for (const std::uint64_t e : v.shape) n *= e;
  return std::vector<std::int64_t>(v.data, v.data + n);
}

// Builds the interface that matches the attention options and returns its views of the pipeline's
// input buffers. `Inputs` has to be the variant alternative this interface produces; otherwise
// std::get throws.
template <class Inputs>
Inputs views_of(const PipelineInfo& pipeline, const AttentionKind& attention) {
  const PreparedModels models{test::model_table({pipeline}, {sprinter::NpuDevice{0, 0, 0}}, attention), std::nullopt};
  InputViews views = [&]() -> InputViews {
    // The pointer is used without a null check, so `attention` must hold
    // DecoderOnlyPagedAttention.
    const auto* paged = std::get_if<attention_kind::DecoderOnlyPagedAttention>(&attention);
    // The beam option is looked at before the mask dimension and decides if both are set.
    if (paged->options.separate_shared_prompt_kv_indices_nbeam) {
      return DecoderOnlyMlperfBeamInterface::create(models).input_views(pipeline.id, test::input_buffers(pipeline));
    }
    if (paged->options.decode_mask_dim == MaskDim::Bool3d) {
      return DecoderOnlyDraftTargetInterface::create(models).input_views(pipeline.id, test::input_buffers(pipeline));
    }
    return DecoderOnlyInterface::create(models).input_views(pipeline.id, test::input_buffers(pipeline));
  }();
  return std::get<Inputs>(std::move(views));
}

// These three constants lead views_of to its three branches: plain, draft target and beam.
const AttentionKind kPlain = attention_kind::DecoderOnlyPagedAttention{};
const AttentionKind kTarget = attention_kind::DecoderOnlyPagedAttention{{.decode_mask_dim = MaskDim::Bool3d}};
const AttentionKind kBeam = attention_kind::DecoderOnlyPagedAttention{{.separate_shared_prompt_kv_indices_nbeam = 4}};

using V = std::vector<std::int64_t>;

// Reading goes through values(), so comparing the buffers does not count as a write to them.
std::vector<V> read_all(const DecodeInputs& in) {
  return {values(in.input_ids),           values(in.attention_mask),           values(in.position_ids),
          values(in.past_valid_key_indices), values(in.past_valid_value_indices), values(in.new_key_location),
          values(in.new_value_location)};
}

template <class Tensor>
void garble(const Tensor& tensor) {
  // The writable view is taken on purpose: it marks the tensor as written by someone else. The
  // fill is nonzero in each byte, so an element the writer leaves out differs from the zero
  // expected as padding.
  const auto v = tensor.view();
  std::uint64_t n = 1;
  for (const std::uint64_t e : v.shape) n *= e;
  std::memset(v.data, 0x5A, n * sizeof(*v.data));
}

TEST(BatchInputs, PrefillIsReversedAndCausal) {
  const PrefillInputs in = views_of<PrefillInputs>(test::prefill_pipeline(1, 1, 5), kPlain);
  BlockManager blocks = *BlockManager::create(10);
  const I32Matrix kv = write_prefill_inputs(in, test::row({11, 12, 13}), blocks);
  // The prompt 11, 12, 13 is stored last token first with the padding at the right, and the
  // positions run 2, 1, 0 along with it.
  EXPECT_EQ(values(in.input_ids), (V{13, 12, 11, 0, 0}));
  EXPECT_EQ(values(in.position_ids), (V{2, 1, 0, 0, 0}));
  // As the order is reversed, earlier tokens lie to the right: row 0 is the last token and sees
  // all three, while row 2 is the first and sees itself alone.
  EXPECT_EQ(values(in.causal_mask), (V{1, 1, 1, 0, 0,  //
                                       0, 1, 1, 0, 0,  //
                                       0, 0, 1, 0, 0,  //
                                       0, 0, 0, 0, 0,  //
                                       0, 0, 0, 0, 0}));
  // Blocks are taken from the last token on (9, 8, 7); token a's is the third.
  EXPECT_EQ(values(in.new_key_location), (V{9, 8, 7, 0, 0}));
  EXPECT_EQ(values(in.new_value_location), (V{9, 8, 7, 0, 0}));
  // The returned indices are back in prompt order. Token 11 was stored in column 2, which received
  // block 7, so 7 comes first.
  EXPECT_EQ(kv, test::row({7, 8, 9}));
  // Six tokens do not fit the width of 5.
  EXPECT_EQ(panic_message([&] { (void)write_prefill_inputs(in, test::row({1, 2, 3, 4, 5, 6}), blocks); }),
            "assertion failed: length <= width");
}

TEST(BatchInputs, PlainDecodeRowsFollowEachOther) {
  const DecodeInputs in = views_of<DecodeInputs>(test::decode_pipeline(1, 4, 4, 3), kPlain);
  BlockManager blocks = *BlockManager::create(10);
  // Pooled buffers hold an earlier batch's bytes: every element is written.
  garble(in.input_ids);
  garble(in.attention_mask);
  garble(in.position_ids);
  garble(in.past_valid_key_indices);
  garble(in.past_valid_value_indices);
  garble(in.new_key_location);
  garble(in.new_value_location);
  // Two requests at B = 4: rows 2 and 3 stay zero, two blocks are taken.
  auto a = test::decode_request(1, test::row({5}), test::row({1, 2}));
  // A matrix of one row and no columns is a request without cached tokens, so its position is 0.
  auto b = test::decode_request(2, test::row({6}), I32Matrix(1, 0));
  // The batch holds plain pointers into `a` and `b`, which have to outlive the write.
  const std::vector<const DecodeRequest*> two{&a.request, &b.request};
  const DecodeFill fill = write_decode_inputs(in, two, {4, 4, 3}, blocks);
  EXPECT_EQ(values(in.input_ids), (V{5, 6, 0, 0}));
  EXPECT_EQ(values(in.position_ids), (V{2, 0, 0, 0}));
  // The new token's flag is in the last column, not next to the cached ones: two cached blocks out
  // of three slots give 1, 1, 0, 1 and none gives 0, 0, 0, 1. Rows without a request have no flag
  // set.
  EXPECT_EQ(values(in.attention_mask), (V{1, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(values(in.past_valid_key_indices), (V{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(values(in.past_valid_value_indices), (V{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(values(in.new_key_location), (V{9, 8, 0, 0}));
  EXPECT_EQ(values(in.new_value_location), (V{9, 8, 0, 0}));
  // The result has a row for each of the two request rows and none for the unused rows of the
  // bucket.
  EXPECT_EQ(fill.new_kv_indices, I32Matrix(2, 1, {9, 8}));
  // Two blocks were taken and 7 remain, so 9 of the 10 were free at the start.
  EXPECT_EQ(blocks.free_count(), 7u);
  // Two cached indices are in use out of 4 rows of 3 slots. There is no separate prompt part, so
  // the first ratio is absent.
  EXPECT_EQ(fill.sparse_select_ratio, (SparseSelectRatio{std::nullopt, 2.0F / 12.0F}));

  // A request of two rows (beams of one sample) keeps both: the next request starts at row 2.
  auto beams = test::decode_request(3, I32Matrix(2, 1, {7, 8}), I32Matrix(2, 2, {1, 2, 1, 3}));
  auto after = test::decode_request(4, test::row({9}), test::row({4}));
  const std::vector<const DecodeRequest*> multi{&beams.request, &after.request};
  const DecodeFill wide = write_decode_inputs(in, multi, {4, 4, 3}, blocks);
  EXPECT_EQ(values(in.input_ids), (V{7, 8, 9, 0}));
  // In slots of three per row, the beams' rows are {1, 2, 0} and {1, 3, 0}, followed by {4, 0, 0}
  // of the next request.
  EXPECT_EQ(values(in.past_valid_key_indices), (V{1, 2, 0, 1, 3, 0, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(wide.row_counts, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(wide.new_kv_indices.rows(), 3u);

  // Requests beyond the bucket stop where a row first leaves it: more cached blocks than past
  // slots at the mask's padding, a fifth row at the token.
  auto long_past = test::decode_request(5, test::row({1}), test::row({1, 2, 3, 4}));
  const std::vector<const DecodeRequest*> too_long{&long_past.request};
  EXPECT_EQ(panic_message([&] { (void)write_decode_inputs(in, too_long, {4, 4, 3}, blocks); }),
            "index out of bounds: the len is 4 but the index is 3");
  // With this request the batch has 2 + 1 + 2 = 5 rows for the 4 of the bucket.
  auto many = test::decode_request(6, I32Matrix(2, 1, {1, 2}), I32Matrix(2, 1, {1, 2}));
  const std::vector<const DecodeRequest*> five_rows{&beams.request, &after.request, &many.request};
  EXPECT_EQ(panic_message([&] { (void)write_decode_inputs(in, five_rows, {4, 4, 3}, blocks); }),
            "index out of bounds: the len is 4 but the index is 5");
}

// Batches written over a book's records leave every byte a full write leaves, whatever the
// batches before them (rows growing, shrinking, fewer or more rows, two buffer sets taking
// turns); a writer the book did not see, or a batch stopped half-way, makes the next batch
// write every byte.
TEST(BatchInputs, BookedDecodeRowsMatchAFullWrite) {
  const PipelineInfo pipeline = test::decode_pipeline(1, 6, 9, 8);
  const std::vector<DecodeInputs> booked{views_of<DecodeInputs>(pipeline, kPlain),
                                         views_of<DecodeInputs>(pipeline, kPlain)};
  const DecodeInputs full = views_of<DecodeInputs>(pipeline, kPlain);
  // No block is given back in the loop. The 400 steps write at most 6 rows each, so at most 2400
  // of the 4000 blocks are needed. Both managers have to hand out the same blocks for the
  // comparisons to hold, which means a write that stops must not leave blocks missing from
  // booked_blocks.
  BlockManager booked_blocks = *BlockManager::create(4000);
  BlockManager full_blocks = *BlockManager::create(4000);
  // One book serves both buffer sets, so it has to keep their records apart.
  DecodeRowsBook book;
  // The fixed seed makes the sequence repeatable, and the plain modulo in `pick` gives the same
  // numbers with any standard library.
  std::mt19937 random(7);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (int step = 0; step < 400; ++step) {
    std::vector<PendingRequest<Decode>> made;
    std::uint64_t rows = 0;
    const std::uint64_t wanted = pick(7);
    // Requests of one or two rows are added until 0 to 6 rows are reached; the minimum cuts the
    // last one to what is left. A wanted count of 0 tests an empty batch.
    while (rows < wanted) {
      const std::uint64_t n = std::min<std::uint64_t>(1 + pick(2), wanted - rows);
      // The width is 0 to 8, which fits the 8 past slots. The values start at 1, so a cached index
      // cannot be mistaken for zero padding.
      I32Matrix cached(n, pick(9));
      for (std::uint64_t r = 0; r < cached.rows(); ++r) {
        for (std::uint64_t c = 0; c < cached.cols(); ++c) cached.at(r, c) = static_cast<std::int32_t>(1 + pick(99));
      }
      made.push_back(test::decode_request(made.size() + 1, I32Matrix(n, 1, static_cast<std::int32_t>(pick(50))),
                                          std::move(cached)));
      rows += n;
    }
    // At steps 5, 16, 27 and so on a request with nine cached blocks is added, one more than the
    // past slots, and the write panics after other rows may have been written.
    const bool stopped = step % 11 == 5;
    if (stopped) made.push_back(test::decode_request(99, test::row({1}), I32Matrix(1, 9)));
    std::vector<const DecodeRequest*> requests;
    // The pointers are collected after `made` is complete, because a push_back could move its
    // elements and leave earlier pointers dangling.
    for (const auto& m : made) requests.push_back(&m.request);
    const DecodeInputs& in = booked[pick(2)];
    // At steps 7, 20, 33 and so on another writer changes two tensors behind the book's back. Rows
    // skipped as unchanged would then keep the garbage and fail the comparison.
    if (step % 13 == 7) {
      garble(in.attention_mask);
      garble(in.past_valid_key_indices);
    }
    // The reference buffers are spoilt before each write and written without a book, so their
    // content in these tensors cannot come from an earlier batch.
    garble(full.attention_mask);
    garble(full.past_valid_key_indices);
    garble(full.past_valid_value_indices);
    if (stopped) {
      EXPECT_FALSE(panic_message([&] { (void)write_decode_inputs(in, requests, {6, 9, 8}, booked_blocks, &book); })
                       .empty());
      // The comparison is left out since the stopped batch may be half written. The next step that
      // writes to this buffer set shows whether the book dropped its records.
      continue;
    }
    const DecodeFill got = write_decode_inputs(in, requests, {6, 9, 8}, booked_blocks, &book);
    const DecodeFill want = write_decode_inputs(full, requests, {6, 9, 8}, full_blocks);
    // The fatal form ends the loop at the first step that differs.
    ASSERT_EQ(read_all(in), read_all(full)) << "step " << step;
    EXPECT_EQ(got.new_kv_indices, want.new_kv_indices);
  }
}

TEST(BatchInputs, BeamDecodeSharesThePrompt) {
  const BeamDecodeInputs in = views_of<BeamDecodeInputs>(test::beam_decode_pipeline(1, 8, 20, 5, 4), kBeam);
  BlockManager blocks = *BlockManager::create(100);
  // 4 beams, K = 9 cached tokens of which S = 6 are the shared prompt.
  I32Matrix kv(4, 9);
  for (std::uint64_t r = 0; r < 4; ++r) {
    // The first six columns are 1 to 6 in each beam. The others depend on the beam: row 0 has 16,
    // 17, 18 and row 1 has 26, 27, 28.
    for (std::uint64_t c = 0; c < 9; ++c) kv.at(r, c) = static_cast<std::int32_t>(c < 6 ? c + 1 : 10 * (r + 1) + c);
  }
  auto req = test::decode_request(1, I32Matrix(4, 1, {1, 2, 3, 4}), kv, 6, 5);
  const std::vector<const DecodeRequest*> one{&req.request};
  // The 19 past slots are split into 15 for the prompt and 4 for what each beam decoded.
  const DecodeFill fill = write_beam_decode_inputs(in, one, {8, 20, 19}, 4, blocks);
  const V prompt = values(in.past_valid_key_prompt_indices);
  // The shared prompt is written once for the four beams, with zeros in the 9 slots it does not
  // use.
  EXPECT_EQ(V(prompt.begin(), prompt.begin() + 15), (V{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const V decode = values(in.past_valid_key_decode_indices);
  EXPECT_EQ(V(decode.begin(), decode.begin() + 8), (V{16, 17, 18, 0, 26, 27, 28, 0}));
  const V mask = values(in.attention_mask);
  V expected_row(20, 0);
  // Columns 0 to 5 are the prompt, 15 to 17 the beam's own three tokens and 19 the new token.
  // Columns 6 to 14 and 18 are padding.
  for (const int c : {0, 1, 2, 3, 4, 5, 15, 16, 17, 19}) expected_row[c] = 1;
  for (int r = 0; r < 4; ++r) EXPECT_EQ(V(mask.begin() + r * 20, mask.begin() + (r + 1) * 20), expected_row) << r;
  // The bucket's other four rows of 20 flags belong to no request.
  EXPECT_EQ(V(mask.begin() + 80, mask.end()), V(80, 0));
  EXPECT_EQ(fill.row_counts, std::vector<std::uint64_t>{4});
  // The prompt ratio is 6 of 2 groups times 15 slots; the decode ratio is 4 beams times 3 tokens,
  // 12, of 8 rows times 4 slots.
  EXPECT_EQ(fill.sparse_select_ratio, (SparseSelectRatio{6.0F / 30.0F, 12.0F / 32.0F}));

  auto other = test::decode_request(2, test::row({1}), test::row({1}), 0, 6);
  const std::vector<const DecodeRequest*> mixed{&req.request, &other.request};
  // The text is cut after 31 characters, before the two compared values, so the check does not
  // depend on them.
  EXPECT_EQ(panic_message([&] { (void)write_beam_decode_inputs(in, mixed, {8, 20, 19}, 4, blocks); }).substr(0, 31),
            "assertion `left == right` faile");
}

TEST(BatchInputs, DraftTargetFeedsSeveralTokens) {
  // C = 6 cached slots, T = 4 new-token slots.
  const TargetDecodeInputs in = views_of<TargetDecodeInputs>(test::target_decode_pipeline(1, 2, 4, 6), kTarget);
  BlockManager blocks = *BlockManager::create(20);
  auto req = test::decode_request(1, test::row({7, 8, 9}), test::row({1, 2, 3, 4, 5}));
  const std::vector<const DecodeRequest*> one{&req.request};
  const DecodeFill fill = write_target_decode_inputs(in, one, {2, 10, 6}, blocks);
  // Positions go on from the five cached tokens: 5, 6, 7. The fourth slot and the second batch row
  // stay zero.
  EXPECT_EQ(values(in.position_ids), (V{5, 6, 7, 0, 0, 0, 0, 0}));
  EXPECT_EQ(values(in.input_ids), (V{7, 8, 9, 0, 0, 0, 0, 0}));
  const V mask = values(in.attention_mask);
  // Each token has its own mask row of 6 cached and 4 new columns. The first sees the five cached
  // tokens and itself, and the third also sees the two new ones before it. The order here is
  // forward, unlike prefill.
  EXPECT_EQ(V(mask.begin(), mask.begin() + 10), (V{1, 1, 1, 1, 1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(V(mask.begin() + 20, mask.begin() + 30), (V{1, 1, 1, 1, 1, 0, 1, 1, 1, 0}));
  EXPECT_EQ(V(mask.begin() + 40, mask.end()), V(40, 0));
  // The unused fourth slot takes no block and is reported as 0.
  EXPECT_EQ(fill.new_kv_indices, I32Matrix(1, 4, {19, 18, 17, 0}));

  // A request of two rows (beams of one sample) keeps both: the next request starts at row 2.
  const TargetDecodeInputs wide = views_of<TargetDecodeInputs>(test::target_decode_pipeline(2, 4, 2, 3), kTarget);
  auto beams = test::decode_request(2, I32Matrix(2, 2, {7, 8, 17, 18}), I32Matrix(2, 2, {1, 2, 1, 3}));
  auto after = test::decode_request(3, I32Matrix(1, 2, {9, 19}), test::row({4}));
  const std::vector<const DecodeRequest*> multi{&beams.request, &after.request};
  // The bucket is now 4 rows, with 3 cached columns and 2 new ones in a mask width of 5.
  const DecodeFill rows = write_target_decode_inputs(wide, multi, {4, 5, 3}, blocks);
  EXPECT_EQ(values(wide.input_ids), (V{7, 8, 17, 18, 9, 19, 0, 0}));
  // Each row counts from its own cached length, so the beams start at 2 and the last request at 1.
  EXPECT_EQ(values(wide.position_ids), (V{2, 3, 2, 3, 1, 2, 0, 0}));
  EXPECT_EQ(values(wide.past_valid_key_indices), (V{1, 2, 0, 1, 3, 0, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(values(wide.past_valid_value_indices), (V{1, 2, 0, 1, 3, 0, 4, 0, 0, 0, 0, 0}));
  const V wide_mask = values(wide.attention_mask);
  // A batch row takes 2 * 5 = 10 flags, so this range covers the second beam and the request after
  // it, which has one cached block instead of two.
  EXPECT_EQ(V(wide_mask.begin() + 10, wide_mask.begin() + 30),
            (V{1, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 1, 1}));
  EXPECT_EQ(V(wide_mask.begin() + 30, wide_mask.end()), V(10, 0));
  // The blocks go on at 16 because 19, 18 and 17 are still held from the first write.
  EXPECT_EQ(values(wide.new_key_location), (V{16, 15, 14, 13, 12, 11, 0, 0}));
  EXPECT_EQ(rows.row_counts, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(rows.new_kv_indices, I32Matrix(3, 2, {16, 15, 14, 13, 12, 11}));
}

TEST(PrefillMask, SetsTheUpperTriangleOfThePromptBlockInEveryBatchRow) {
  struct Case {
    std::uint64_t length;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases{
      {0, {"00000", "00000", "00000", "00000", "00000"}},
      {3, {"11100", "01100", "00100", "00000", "00000"}},
      {5, {"11111", "01111", "00111", "00011", "00001"}},
  };
  for (const Case& c : cases) {
    // Starting from 7, a flag that is not written shows up as '7' in the row text, which also
    // proves that the zeros are written.
    std::vector<std::uint8_t> flags(2 * 5 * 5, 7);
    fill_prefill_attention_mask(c.length, ArrayView<std::uint8_t, 3>{flags.data(), {2, 5, 5}, {25, 5, 1}});
    for (std::uint64_t b = 0; b < 2; ++b) {
      for (std::uint64_t i = 0; i < 5; ++i) {
        std::string row;
        for (std::uint64_t j = 0; j < 5; ++j) row += static_cast<char>('0' + flags[b * 25 + i * 5 + j]);
        EXPECT_EQ(row, c.rows[i]) << c.length << " batch " << b << " row " << i;
      }
    }
  }
  // The 20 bytes are enough for both views below, 4 by 4 and 4 by 5.
  std::vector<std::uint8_t> flags(20);
  EXPECT_EQ(panic_message([&] {
              fill_prefill_attention_mask(5, ArrayView<std::uint8_t, 3>{flags.data(), {1, 4, 4}, {16, 4, 1}});
            }),
            "assertion failed: length <= width");
  // A length of 1 would fit this block; it is refused because the mask's last two dimensions
  // differ.
  EXPECT_EQ(panic_message([&] {
              fill_prefill_attention_mask(1, ArrayView<std::uint8_t, 3>{flags.data(), {1, 4, 5}, {20, 5, 1}});
            }),
            "assertion `left == right` failed\n  left: 4\n right: 5");
}

}  // namespace
}  // namespace generator
