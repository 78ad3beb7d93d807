// The decoder-only policies' arithmetic and batching: admission, dispatch turns, merge,
// truncate, chunked prefill, and the slot plans of the offline and balancing policies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "base/testing/panic_message.h"
#include "generator/pipeline/bucket_queries.h"
#include "generator/scheduler/batching.h"
#include "generator/scheduler/chunked_prefill.h"
#include "generator/scheduler/fifo_policy.h"
#include "generator/scheduler/output_handling.h"
#include "generator/scheduler/slot_planning.h"
#include "generator/tests/event_recorder.h"
#include "generator/tests/scheduler_fixtures.h"

namespace generator {
namespace {

using base::testing::panic_message;

const HfConfig kHf = *HfConfig::parse(R"({"max_position_embeddings": 2048})");

// Sample `id` put in flight by its prefill of `prompt` tokens, and admitted.
void admit(RequestPool& pool, SampleId id, std::uint64_t max_tokens, std::int32_t best_of, std::uint64_t prompt,
           float spare, bool admitted = true) {
  auto pending =
      make_request(test::sample(id, max_tokens, best_of), RequestMetadata{}, Prefill{I32Matrix(1, prompt, 5)});
  pool.add_request(std::move(pending.request));
  if (admitted) pool.admit(id, spare, kHf);
}

TEST(Admission, ReservationsAndBudgets) {
  EXPECT_EQ(admission_budget(1000, 0, 128), 7u);
  EXPECT_EQ(admission_budget(1000, 900, 128), 0u);
  EXPECT_EQ(admission_budget(1000, 1200, 128), 0u);

  struct Case {
    std::uint64_t max_tokens;
    std::int32_t best_of;
    std::uint64_t prompt;
    float spare;
    bool admitted;
    std::uint64_t reserved;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {100, 2, 10, 0.25F, true, 160},
      {100, 2, 10, 1.5F, true, 10},
      {100, 2, 10, 0.25F, false, 0},
      // 2^63 tokens of four sequences: the product saturates instead of wrapping to 0.
      {std::uint64_t{1} << 63, 4, 10, 0.0F, true, kMax},
  };
  for (const Case& c : cases) {
    RequestPool pool;
    admit(pool, 1, c.max_tokens, c.best_of, c.prompt, c.spare, c.admitted);
    EXPECT_EQ(pool.reserved_blocks(), c.reserved) << c.max_tokens << " " << c.spare;
  }
  RequestPool huge;
  admit(huge, 1, std::uint64_t{1} << 63, 4, 10, 0.0F);
  admit(huge, 2, 100, 1, 10, 0.0F);
  EXPECT_EQ(huge.reserved_blocks(), kMax);
  EXPECT_EQ(admission_budget(580000, huge.reserved_blocks(), 128), 0u);
  EXPECT_EQ(panic_message([] {
              RequestPool pool;
              pool.admit(3, 0.0F, kHf);
            }),
            "no entry found for key");
}

// The kept total follows the samples: an end or a new prefill of the same id takes a
// reservation out, a saturated one too; a second admission counts once.
TEST(Admission, ReservedBlocksFollowTheSamples) {
  RequestPool pool;
  admit(pool, 1, 100, 1, 10, 0.0F);
  admit(pool, 2, std::uint64_t{1} << 63, 4, 10, 0.0F);
  admit(pool, 3, 20, 1, 5, 0.0F);
  EXPECT_EQ(pool.reserved_blocks(), std::numeric_limits<std::uint64_t>::max());
  pool.add_request(RequestMessage(Complete{test::sample(2), {}}));
  EXPECT_EQ(pool.reserved_blocks(), 135u);
  pool.admit(3, 0.0F, kHf);
  EXPECT_EQ(pool.reserved_blocks(), 135u);
  // Sample 1 again, not yet admitted, then admitted with a shorter prompt.
  admit(pool, 1, 100, 1, 4, 0.0F, false);
  EXPECT_EQ(pool.reserved_blocks(), 25u);
  pool.admit(1, 0.0F, kHf);
  EXPECT_EQ(pool.reserved_blocks(), 129u);
  const HfConfig no_positions = *HfConfig::parse("{}");
  EXPECT_EQ(panic_message([&] { pool.admit(3, 0.0F, no_positions); }),
            "max_position_embeddings or n_positions must exist");
  EXPECT_EQ(pool.reserved_blocks(), 129u);
}

TEST(Admission, SpreadQueueSlots) {
  const sprinter::Device a = sprinter::NpuDevice{0, 0, 0};
  const sprinter::Device b = sprinter::NpuDevice{0, 1, 1};
  const sprinter::Device c = sprinter::NpuDevice{0, 2, 2};
  using Turns = std::vector<std::pair<sprinter::Device, std::uint64_t>>;
  EXPECT_EQ(spread_queue_slots({{a, 5}, {b, 3}, {c, 1}}), (Turns{{a, 3}, {b, 2}, {a, 2}, {b, 1}, {c, 1}}));
  EXPECT_EQ(spread_queue_slots({{a, 2}, {b, 2}}), (Turns{{a, 2}, {b, 2}}));
  EXPECT_EQ(spread_queue_slots({{a, 4}, {b, 1}}), (Turns{{a, 4}, {b, 1}}));
  EXPECT_EQ(panic_message([] { (void)spread_queue_slots({}); }).substr(0, 10), "index out ");
}

// Three devices of chip 0 and one of chip 1; decodes of attention 16.
TEST(Admission, FreeQueueSlotsAndTheBlockBound) {
  const sprinter::Device d0 = sprinter::NpuDevice{0, 0, 0};
  const sprinter::Device d1 = sprinter::NpuDevice{0, 1, 1};
  const sprinter::Device d2 = sprinter::NpuDevice{0, 2, 2};
  const std::vector<PipelineInfo> pipelines{test::prefill_pipeline(0, 1, 8), test::decode_pipeline(1, 1, 16, 15)};
  const AttentionKind paged = attention_kind::DecoderOnlyPagedAttention{};
  ModelTable chips;
  chips[0] = PreparedModel{paged, pipelines, {d0, d1, d2}};
  chips[1] = PreparedModel{paged, pipelines, {sprinter::NpuDevice{1, 0, 0}}};
  const auto create = [&](std::uint64_t blocks) {
    return FifoPolicy::create(chips, blocks, std::make_shared<const HfConfig>(kHf),
                              SchedulerConfig{.npu_queue_limit = 2, .max_processing_samples = 4}, paged);
  };
  const auto short_of_one = create(15);
  ASSERT_FALSE(short_of_one);
  EXPECT_EQ(short_of_one.error().display(),
            "scheduler cannot be initialized: the number of available blocks (15) is smaller than the maximum "
            "attention size (16)");
  auto policy = create(16);
  ASSERT_TRUE(policy);
  const BufferPool pool = *BufferPool::build(chips, 4);
  policy->increase_device_load(d1, 2);
  policy->increase_device_load(d2, 1);
  using Turns = std::vector<std::pair<sprinter::Device, std::uint64_t>>;
  EXPECT_EQ(policy->free_queue_slots(0, pool), (Turns{{d0, 2}, {d2, 1}}));
}

// A pool of decode requests, one of `rows` rows per entry over `cached` cached tokens, their
// reply ends kept in `replies`.
RequestPool decodes(std::vector<std::uint64_t> rows, std::uint64_t cached,
                    std::vector<base::async::OneshotReceiver<ForwardReply>>& replies) {
  RequestPool pool;
  for (const std::uint64_t r : rows) {
    auto pending = test::decode_request(pool.pending_decodes.size() + 1, I32Matrix(r, 1), I32Matrix(r, cached));
    replies.push_back(std::move(pending.reply));
    pool.add_decode(std::move(pending.request));
  }
  return pool;
}

MergeResult merge_all(const RequestPool& pool, std::span<const PipelineInfo> p, bool flush,
                      std::span<const std::optional<std::uint64_t>> beam_max_tokens = {}) {
  return merge(select_and_order(pool, true, false), pool, p, flush, beam_max_tokens);
}

TEST(Merge, PicksTheCheapestPipeline) {
  std::vector<base::async::OneshotReceiver<ForwardReply>> replies;
  // Equal cost and attention: the larger batch wins, and two requests of 4 rows fill it.
  {
    const std::vector<PipelineInfo> p{test::decode_pipeline(1, 4, 1024, 1023), test::decode_pipeline(2, 8, 1024, 1023)};
    MergeResult merged = merge_all(decodes({4, 4}, 100, replies), p, false);
    ASSERT_EQ(merged.batches.size(), 1u);
    EXPECT_EQ(merged.batches[0].bucket.batch_size, 8u);
  }
  // (4, 2048, 2047) costs 2048, (4, 1024, 512) 524288.
  {
    const std::vector<PipelineInfo> p{test::decode_pipeline(1, 4, 1024, 512), test::decode_pipeline(2, 4, 2048, 2047)};
    MergeResult merged = merge_all(decodes({1}, 512, replies), p, true);
    EXPECT_EQ(merged.batches.at(0).pipeline_id, 2u);
  }
  // Requests of other cached lengths in one merge: each on its own cheapest pipeline.
  {
    const std::vector<PipelineInfo> p{test::decode_pipeline(1, 2, 64, 63), test::decode_pipeline(2, 2, 2048, 2047)};
    RequestPool pool = decodes({1}, 10, replies);
    RequestPool longer = decodes({1, 1}, 100, replies);
    for (auto& entry : longer.pending_decodes) pool.pending_decodes.push_back(std::move(entry));
    MergeResult merged = merge_all(pool, p, true);
    ASSERT_EQ(merged.batches.size(), 2u);
    EXPECT_EQ(merged.batches[0].pipeline_id, 2u);
    EXPECT_EQ(merged.batches[0].entries, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(merged.batches[1].pipeline_id, 1u);
    EXPECT_EQ(merged.batches[1].entries, std::vector<std::size_t>{0});
  }
  // 3 rows then 2 rows on batch 4: the first batch goes out alone; the second is partial and
  // held back until flushed.
  {
    const std::vector<PipelineInfo> p{test::decode_pipeline(1, 4, 64, 63)};
    const RequestPool pool = decodes({3, 2}, 10, replies);
    MergeResult held = merge_all(pool, p, false);
    ASSERT_EQ(held.batches.size(), 1u);
    EXPECT_EQ(held.batches[0].entries, std::vector<std::size_t>{0});
    ASSERT_EQ(held.partial.size(), 1u);
    EXPECT_EQ(held.partial[0].entries, std::vector<std::size_t>{1});
    MergeResult flushed = merge_all(pool, p, true);
    EXPECT_EQ(flushed.batches.size(), 2u);
    EXPECT_TRUE(flushed.partial.empty());
  }
  EXPECT_EQ(panic_message([&] {
              const std::vector<PipelineInfo> p{test::decode_pipeline(1, 4, 64, 63)};
              (void)merge_all(decodes({5}, 10, replies), p, true);
            }),
            "No available bucket for this request");
}

TEST(Merge, APartialBatchIsRefittedToAPipelineWhoseCacheHoldsIt) {
  // A one-row batch of the (4, 65, 64) bucket goes to the first pipeline in Bucket order of
  // at least its attention and attention - kv: (1, 72, 40) while its requests' cached tokens
  // fit 40 places, else (4, 65, 64) again (the past indices of 40 would be overrun).
  const std::vector<PipelineInfo> p{test::target_decode_pipeline(1, 4, 1, 64),
                                    test::target_decode_pipeline(2, 1, 32, 40)};
  std::vector<base::async::OneshotReceiver<ForwardReply>> replies;
  for (const auto& [cached, pipeline] : std::vector<std::pair<std::uint64_t, PipelineId>>{{40, 2}, {41, 1}, {63, 1}}) {
    const MergeResult held = merge_all(decodes({1}, cached, replies), p, false);
    ASSERT_EQ(held.partial.size(), 1u) << cached;
    EXPECT_EQ(held.partial[0].pipeline_id, pipeline) << cached;
    const MergeResult flushed = merge_all(decodes({1}, cached, replies), p, true);
    ASSERT_EQ(flushed.batches.size(), 1u) << cached;
    EXPECT_EQ(flushed.batches[0].pipeline_id, pipeline) << cached;
  }
}

TEST(Merge, BeamBatchesRunOnPipelinesOfTheirMaxTokens) {
  // The max_tokens of a beam-layout pipeline comes from its index tensors; other pipelines and
  // tensors that give none take no request.
  PipelineInfo odd = test::beam_decode_pipeline(9, 8, 32, 6, 4);
  odd.metadata.tensors.inputs.at("past_valid_value_prompt_indices").shape = {2 * 25};
  for (const auto& [pipeline, m] : std::vector<std::pair<PipelineInfo, std::optional<std::uint64_t>>>{
           {test::beam_decode_pipeline(1, 8, 32, 6, 4), 6},
           {test::beam_decode_pipeline(1, 4, 32, 1, 4), 1},
           {test::decode_pipeline(1, 8, 32, 31), std::nullopt},
           {test::prefill_pipeline(1, 1, 32), std::nullopt},
           {odd, std::nullopt}}) {
    EXPECT_EQ(beam_decode_max_tokens(pipeline, 4), m) << pipeline.id;
  }
  EXPECT_EQ(beam_decode_max_tokens(test::beam_decode_pipeline(1, 8, 32, 6, 4), 3), std::nullopt);

  // (8, 32) and (4, 32) cost the same: the larger batch would win, but takes only max_tokens 6;
  // a prompt of 27 shared tokens fits (4, 40) and not (8, 32), whose prompt part is 26; a
  // batch held back for (8, 32) goes to (4, 40) of its max_tokens, not to (4, 32) before it.
  const std::vector<PipelineInfo> p{
      test::beam_decode_pipeline(1, 8, 32, 6, 4), test::beam_decode_pipeline(2, 4, 40, 6, 4),
      test::beam_decode_pipeline(3, 8, 48, 10, 4), test::beam_decode_pipeline(4, 4, 32, 10, 4)};
  std::vector<std::optional<std::uint64_t>> built;
  for (const PipelineInfo& pipeline : p) built.push_back(beam_decode_max_tokens(pipeline, 4));
  std::vector<base::async::OneshotReceiver<ForwardReply>> replies;
  RequestPool pool;
  for (const auto& [max_tokens, cached, shared] :
       std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{{6, 8, 4}, {10, 8, 4}, {6, 28, 27},
                                                                            {10, 9, 4}}) {
    auto pending = test::decode_request(pool.pending_decodes.size() + 1, I32Matrix(1, 1), I32Matrix(1, cached),
                                        shared, max_tokens);
    replies.push_back(std::move(pending.reply));
    pool.add_decode(std::move(pending.request));
  }
  MergeResult merged = merge_all(pool, p, true, built);
  std::vector<std::tuple<PipelineId, std::optional<std::uint64_t>, std::vector<std::size_t>>> seen;
  for (const MergedBatch& batch : merged.batches) seen.emplace_back(batch.pipeline_id, batch.max_tokens, batch.entries);
  EXPECT_EQ(seen, (decltype(seen){{2, 6, {0}}, {4, 10, {1, 3}}, {2, 6, {2}}}));
}

// The order a step takes the pending requests in: continuations, then decodes by arrival
// (stably; as they came when offline) and prefills, or prefills first.
TEST(SelectAndOrder, OrdersThePoolInPlace) {
  std::vector<base::async::OneshotReceiver<ForwardReply>> replies;
  RequestPool pool;
  // Decodes arriving at 3, 1, 3, 2.
  for (const SampleId arrival : {3, 1, 3, 2}) {
    auto pending = test::decode_request(arrival, I32Matrix(1, 1), I32Matrix(1, 4));
    replies.push_back(std::move(pending.reply));
    pool.add_decode(std::move(pending.request));
  }
  for (const SampleId id : {7, 8}) {
    auto pending = test::prefill_request(id, {1, 2});
    replies.push_back(std::move(pending.reply));
    pool.pending_prefills.push_back({pool.next_stamp(), std::move(pending.request)});
  }
  pool.pending_continuations.push_back({pool.next_stamp(), Continuation{}});
  // Each item as its list's letter and its position there.
  const auto order_text = [&](bool decodes_first, bool offline) {
    std::string text;
    for (const ScheduledItem& item : select_and_order(pool, decodes_first, offline)) {
      text += fmt::format("{}{} ", "CPD"[static_cast<int>(item.kind)], item.entry);
    }
    return text;
  };
  EXPECT_EQ(order_text(true, false), "C0 D1 D3 D0 D2 P0 P1 ");
  EXPECT_EQ(order_text(false, false), "C0 P0 P1 D1 D3 D0 D2 ");
  EXPECT_EQ(order_text(true, true), "C0 D0 D1 D2 D3 P0 P1 ");
  // Nothing left the pool.
  EXPECT_EQ(pool.pending_decodes.size(), 4u);
  EXPECT_EQ(pool.pending_prefills.size(), 2u);
}

// Decode requests stay in the step's messages: a held one outlives them, and a policy that
// takes its dispatched decodes off the list itself (offline) does not keep every step's messages.
TEST(SelectAndOrder, DecodesLiveInTheirMessagesUntilTheyGo) {
  using base::async::TryRecvError;
  RequestPool pool;
  std::vector<base::async::OneshotReceiver<ForwardReply>> replies;
  const auto step = [&](std::vector<SampleId> ids) {
    std::vector<RequestMessage> messages;
    for (const SampleId id : ids) {
      auto pending = test::decode_request(id, test::row({static_cast<std::int32_t>(id)}), test::row({1, 2}));
      replies.push_back(std::move(pending.reply));
      messages.emplace_back(std::move(pending.request));
      pool.sent_to_frontend.insert(id);
    }
    pool.add_requests(std::move(messages));
  };
  step({1, 2});
  const MergedBatch second{PendingKind::Decode, {1}, 1, {}, std::nullopt};
  pool.keep_pending(std::span(&second, 1));
  // Sample 1's request went with the messages, sample 2's stayed and keeps its reply slot.
  EXPECT_EQ(replies[0].try_recv().error(), TryRecvError::Disconnected);
  EXPECT_EQ(replies[1].try_recv().error(), TryRecvError::Empty);
  step({3});
  ASSERT_EQ(pool.pending_decodes.size(), 2u);
  EXPECT_EQ(pool.pending_decodes[0].item->payload.next_tokens, test::row({2}));
  EXPECT_EQ(pool.pending_decodes[1].item->payload.next_tokens, test::row({3}));

  // Steps that each take their decode off the list, as the offline policy does.
  for (SampleId id = 4; id < 44; ++id) {
    step({id});
    pool.pending_decodes.pop_back();
  }
  EXPECT_EQ(replies[3].try_recv().error(), TryRecvError::Disconnected);
  EXPECT_EQ(pool.pending_decodes.size(), 2u);
  EXPECT_EQ(pool.pending_decodes[1].item->payload.next_tokens, test::row({3}));
  EXPECT_EQ(replies[2].try_recv().error(), TryRecvError::Empty);
}

// The end of a step: the held-back batches' requests stay, in the batches' order and with
// their stamps; the dispatched ones go.
TEST(SelectAndOrder, KeepPendingKeepsTheHeldBatches) {
  std::vector<base::async::OneshotReceiver<ForwardReply>> replies;
  RequestPool pool = decodes({1, 1, 1}, 4, replies);
  auto prefill = test::prefill_request(9, {1});
  pool.pending_prefills.push_back({pool.next_stamp(), std::move(prefill.request)});
  const std::vector<MergedBatch> held{{PendingKind::Decode, {2}, 1, {}, std::nullopt},
                                      {PendingKind::Prefill, {0}, 0, {}, std::nullopt},
                                      {PendingKind::Decode, {0}, 1, {}, std::nullopt}};
  pool.keep_pending(held);
  ASSERT_EQ(pool.pending_decodes.size(), 2u);
  EXPECT_EQ(pool.pending_decodes[0].stamp, 3u);
  EXPECT_EQ(pool.pending_decodes[0].item->sample_metadata.id, 3u);
  EXPECT_EQ(pool.pending_decodes[1].stamp, 1u);
  ASSERT_EQ(pool.pending_prefills.size(), 1u);
  EXPECT_EQ(pool.pending_prefills[0].item.sample_metadata.id, 9u);
  pool.keep_pending({});
  EXPECT_TRUE(pool.pending_decodes.empty());
  EXPECT_TRUE(pool.pending_prefills.empty());
  EXPECT_EQ(panic_message([&] {
              RequestPool p = decodes({1}, 4, replies);
              const MergedBatch stray{PendingKind::Decode, {1}, 1, {}, std::nullopt};
              p.keep_pending(std::span(&stray, 1));
            }).substr(0, 10),
            "index out ");
}

// Requests of more rows than the largest bucket of their phase stop the step as it routes them.
TEST(Merge, RoutingRefusesRowsBeyondTheLargestBucket) {
  const ModelTable chips =
      test::model_table({test::prefill_pipeline(0, 4, 16), test::decode_pipeline(1, 4, 16, 15)},
                        {sprinter::NpuDevice{0, 0, 0}}, attention_kind::DecoderOnlyPagedAttention{});
  FifoPolicy policy = *FifoPolicy::create(chips, 64, std::make_shared<const HfConfig>(kHf),
                                          SchedulerConfig{.npu_queue_limit = 1, .max_processing_samples = 4},
                                          attention_kind::DecoderOnlyPagedAttention{});
  auto prefill = make_request(test::sample(1), RequestMetadata{}, Prefill{I32Matrix(5, 3)});
  auto decode = test::decode_request(2, I32Matrix(5, 1), I32Matrix(5, 3));
  const auto refusal = [&](RequestMessage message) {
    std::vector<RequestMessage> messages;
    messages.push_back(std::move(message));
    return panic_message([&] { policy.take_in(std::move(messages)); });
  };
  EXPECT_EQ(refusal(std::move(prefill.request)),
            "Prefill Request with batch size: 5 greater than bucket size: 4 cannot be handled");
  EXPECT_EQ(refusal(std::move(decode.request)),
            "Decode Request with batch size: 5 greater than bucket size: 4 cannot be handled");
}

// A step's messages reach the pools of their samples' chips, on one chip and on two: prefills
// go round the chip cycle, a decode goes to its sample's chip and gives its unused blocks back
// to that chip's manager, and the end of a sample that never started is dropped unseen.
TEST(Routing, MessagesReachTheirSamplesChips) {
  const std::vector<PipelineInfo> pipelines{test::prefill_pipeline(0, 4, 16), test::decode_pipeline(1, 4, 16, 15)};
  for (const std::uint8_t chip_count : {std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(testing::Message() << int{chip_count} << " chips");
    ModelTable chips;
    for (std::uint8_t c = 0; c < chip_count; ++c) {
      chips[c] = PreparedModel{attention_kind::DecoderOnlyPagedAttention{}, pipelines, {sprinter::NpuDevice{c, 0, 0}}};
    }
    FifoPolicy policy = *FifoPolicy::create(chips, 64, std::make_shared<const HfConfig>(kHf),
                                            SchedulerConfig{.npu_queue_limit = 1, .max_processing_samples = 8},
                                            attention_kind::DecoderOnlyPagedAttention{});
    const test::RecordedEvents events;
    std::vector<RequestMessage> first;
    for (const SampleId id : {1, 2}) first.emplace_back(test::prefill_request(id, {5, 6}).request);
    first.emplace_back(Complete{test::sample(9), {}});
    EXPECT_EQ(policy.take_in(std::move(first)), chip_count == 1 ? (std::vector<std::uint64_t>{0})
                                                                 : (std::vector<std::uint64_t>{0, 1}));
    std::vector<SampleId> prefilled;
    for (std::uint64_t c = 0; c < chip_count; ++c) {
      for (const auto& entry : policy.pool(c).pending_prefills) prefilled.push_back(entry.item.sample_metadata.id);
    }
    EXPECT_EQ(prefilled, (std::vector<SampleId>{1, 2}));

    // Each sample's decode gives back a block of its own chip, in a step the two share.
    const std::uint64_t chip_of_2 = chip_count - 1;
    std::vector<RequestMessage> second;
    std::vector<BlockId> given;
    for (const auto& [id, chip] : {std::pair<SampleId, std::uint64_t>{1, 0}, {2, chip_of_2}}) {
      given.push_back(policy.block_managers().at(chip).allocate());
      policy.pool(chip).sent_to_frontend.insert(id);
      auto decode = test::decode_request(id, test::row({7}), test::row({1}));
      decode.request.request_metadata.unused_kv_indices = I32Matrix(1, 1, static_cast<std::int32_t>(given.back()));
      second.emplace_back(std::move(decode.request));
    }
    std::vector<std::uint64_t> free_counts;
    for (std::uint64_t c = 0; c < chip_count; ++c) free_counts.push_back(policy.block_managers().at(c).free_count());
    free_counts[0] += 1;
    free_counts[chip_of_2] += 1;
    policy.take_in(std::move(second));
    for (std::uint64_t c = 0; c < chip_count; ++c) EXPECT_EQ(policy.block_managers().at(c).free_count(), free_counts[c]);
    EXPECT_EQ(policy.pool(0).pending_decodes.size(), chip_count == 1 ? 2u : 1u);
    EXPECT_EQ(policy.pool(chip_of_2).pending_decodes.back().item->sample_metadata.id, SampleId{2});
    EXPECT_EQ(events.lines(), std::vector<std::string>{}) << "no message reached a pool it does not belong to";
  }
}

MergedBatch prefill_batch(std::size_t entry) { return {PendingKind::Prefill, {entry}, 1, {}, std::nullopt}; }
MergedBatch decode_batch(std::size_t entry) { return {PendingKind::Decode, {entry}, 2, {}, std::nullopt}; }

TEST(Truncate, KeepsCountAndPrefillLimit) {
  std::vector<MergedBatch> batches;
  batches.push_back(prefill_batch(1));
  batches.push_back(prefill_batch(2));
  batches.push_back(decode_batch(3));
  auto [kept, rest] = truncate(std::move(batches), 2, 1);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].entries, std::vector<std::size_t>{1});
  EXPECT_TRUE(kept[0].is_prefill());
  EXPECT_EQ(kept[1].entries, std::vector<std::size_t>{3});
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].entries, std::vector<std::size_t>{2});
  EXPECT_EQ(panic_message([] { (void)truncate({}, 0, 1); }), "assertion failed: count > 0");
}

TEST(ChunkedPrefill, SplitsAndSizesChunksByTheCache) {
  const std::vector<PipelineInfo> pipelines{test::prefill_pipeline(1, 1, 1024), test::decode_pipeline(2, 1, 2048, 1536),
                                            test::decode_pipeline(3, 1, 4096, 3584)};
  RequestPool pool;
  std::vector<RequestMessage> messages;
  auto exact = test::prefill_request(1, std::vector<std::int32_t>(1024, 7));
  auto longer = test::prefill_request(2, std::vector<std::int32_t>(1025, 7));
  messages.emplace_back(std::move(exact.request));
  messages.emplace_back(std::move(longer.request));
  pool.add_requests(std::move(messages));
  chunk_prefill(pool, pipelines, 1024);
  EXPECT_EQ(pool.pending_prefills[0].item.payload.input_ids.cols(), 1024u);
  EXPECT_EQ(pool.pending_prefills[1].item.payload.input_ids.cols(), 1024u);
  ASSERT_EQ(pool.chunked_samples.size(), 1u);
  EXPECT_EQ(pool.chunked_samples.at(2).remaining_input_ids.cols(), 1u);

  // The inferred chunk after c cached tokens: the first bucket with kv >= c.
  for (const auto& [cached, chunk] : {std::pair{1024u, 512u}, {1536u, 512u}, {1600u, 512u}}) {
    RequestPool p;
    auto [reply, answer] = base::async::oneshot<ForwardReply>();
    p.chunked_samples.emplace(
        9, ChunkedSample{std::move(reply), test::sample(9), I32Matrix(1, 5000), I32Matrix(1, cached)});
    chunk_prefill(p, pipelines, 1024);
    ASSERT_EQ(p.pending_decodes.size(), 1u);
    EXPECT_EQ(p.pending_decodes[0].item->payload.next_tokens.cols(), chunk) << cached;
    EXPECT_EQ(p.pending_decodes[0].item->payload.kv_indices.cols(), cached);
    EXPECT_FALSE(p.chunked_samples.at(9).output_placeholder.has_value());
    // In flight: no second continuation.
    chunk_prefill(p, pipelines, 1024);
    EXPECT_EQ(p.pending_decodes.size(), 1u);
  }
  // A long prefill of a sample that is being chunked already is a broken state.
  std::vector<RequestMessage> again;
  auto second = test::prefill_request(2, std::vector<std::int32_t>(1025, 7));
  again.emplace_back(std::move(second.request));
  pool.add_requests(std::move(again));
  EXPECT_EQ(panic_message([&] { chunk_prefill(pool, pipelines, 1024); }), "Duplicated chunked sample id: SampleId(2)");
}

// Each continuation is announced with the buckets it is sized by and the size they give, also
// when none fits, before the step stops.
TEST(ChunkedPrefill, EventsNameTheBucketsAndTheInferredSize) {
  const std::vector<PipelineInfo> pipelines{test::prefill_pipeline(1, 1, 1024), test::decode_pipeline(3, 1, 4096, 3584),
                                            test::decode_pipeline(2, 1, 2048, 1536)};
  const std::string target = "DEBUG velmora_generator::scheduler::scheduling_policy::gptj::common: ";
  const std::string buckets =
      "buckets: [Bucket { batch_size: 1, attention_size: 2048, kv_cache_size: 1536 }, Bucket { batch_size: 1, "
      "attention_size: 4096, kv_cache_size: 3584 }]";
  const base::log::LevelFilter level = base::log::max_level();
  base::log::set_max_level(base::log::LevelFilter::Debug);
  for (const auto& [cached, inferred] : {std::pair{1024u, "Some(512)"}, {3585u, "None"}}) {
    RequestPool pool;
    auto [reply, answer] = base::async::oneshot<ForwardReply>();
    pool.chunked_samples.emplace(
        9, ChunkedSample{std::move(reply), test::sample(9), I32Matrix(1, 100), I32Matrix(1, cached)});
    const test::RecordedEvents events;
    const std::string stop = panic_message([&] { chunk_prefill(pool, pipelines, 1024); });
    EXPECT_EQ(stop, cached == 1024u ? "<no panic>" : "no available bucket");
    EXPECT_EQ(events.lines(), (std::vector<std::string>{
                                  target + buckets,
                                  target + fmt::format("inferred chunk size: {}, explicit chunk size: 1024, existing "
                                                       "kv cache size: {}, remaining input len: 100",
                                                       inferred, cached),
                              }));
  }
  base::log::set_max_level(level);
}

TEST(SlotPlanning, BatchGroupsByDynamicProgramming) {
  const std::vector<std::uint64_t> s{2, 3, 4};
  EXPECT_EQ(choose_batch_groups(s, 2, 6), (std::vector<std::uint64_t>{3, 3}));
  EXPECT_EQ(choose_batch_groups(s, 2, 5), (std::vector<std::uint64_t>{2, 3}));
  const std::vector<std::uint64_t> t{1, 2, 4};
  EXPECT_EQ(choose_batch_groups(t, 2, 5), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(choose_batch_groups(t, 2, 4), (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(panic_message([&] { (void)choose_batch_groups(t, 2, 1); }), "No decode batches were chosen");
  EXPECT_EQ(panic_message([&] { (void)choose_batch_groups(t, 0, 9); }), "No decode batches were chosen");
  // 8 sizes over 64 slots: 1.2e9 combinations to enumerate, a small table here.
  const std::vector<std::uint64_t> many{1, 2, 4, 8, 16, 32, 64, 128};
  const std::vector<std::uint64_t> chosen = choose_batch_groups(many, 64, 1000);
  std::uint64_t total = 0;
  for (const std::uint64_t v : chosen) total += v;
  EXPECT_EQ(chosen.size(), 64u);
  EXPECT_EQ(total, 1000u);
}

TEST(SlotPlanning, TargetFillLevel) {
  struct Case {
    std::vector<std::uint64_t> levels;
    std::uint64_t volume;
    std::uint64_t target;
    std::vector<std::uint64_t> added;
  };
  const Case cases[] = {
      {{3, 0, 1}, 4, 3, {0, 3, 1}},
      {{0, 0, 0}, 4, 2, {2, 2, 0}},
      {{2, 2}, 3, 4, {2, 1}},
      {{0, 0}, 5, 3, {3, 2}},
      {{}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    const std::uint64_t target = target_fill_level(c.levels, c.volume);
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(fill_to_target(c.levels, target, c.volume), c.added);
  }
}

// Under a hold the pool learns of each reply at once while the reply itself waits: for
// send_held, or for the end of the hold when nobody took it. Without a hold it goes at once.
TEST(ReplyHold, HeldRepliesGoWhenSentOrWhenTheHoldEnds) {
  sprinter::Buffer buffer = *sprinter::Buffer::allocate(DType::F32, 3 * 4, sprinter::Device::host());
  const LogitsTensor logits = LogitsTensor::from_host_buffer(UntypedShapedTensor{{3, 1, 4}, 0, {}, buffer});
  const auto reply = [&](std::int32_t block) {
    return ForwardReply{logits.split_at(static_cast<std::uint64_t>(block - 7), 1), I32Matrix(1, 1, block)};
  };
  const auto block_of = [](base::async::OneshotReceiver<ForwardReply>& answer) -> std::int32_t {
    auto got = answer.try_recv();
    return got ? got->kv_indices.at(0, 0) : -1;
  };
  RequestPool pool;
  auto [taken_out, taken] = base::async::oneshot<ForwardReply>();
  auto [left_out, left] = base::async::oneshot<ForwardReply>();
  std::vector<HeldReply> held;
  {
    ReplyHold hold;
    deliver_output(std::move(taken_out), reply(7), pool, 1, 1);
    held = hold.take();
    deliver_output(std::move(left_out), reply(8), pool, 2, 1);
    EXPECT_EQ(block_of(taken), -1);
    EXPECT_EQ(block_of(left), -1);
    EXPECT_TRUE(pool.sent_to_frontend.contains(1) && pool.sent_to_frontend.contains(2));
  }
  EXPECT_EQ(block_of(left), 8);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(block_of(taken), -1);
  send_held(std::move(held[0]));
  EXPECT_EQ(block_of(taken), 7);
  auto [now_out, now] = base::async::oneshot<ForwardReply>();
  deliver_output(std::move(now_out), reply(9), pool, 3, 1);
  EXPECT_EQ(block_of(now), 9);
}

}  // namespace
}  // namespace generator
