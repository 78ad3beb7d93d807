// The encoder policies over their own buffer pool, with forward results written by hand.
#include "generator/scheduler/bert_balancing_policy.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testing/panic_message.h"
#include "generator/scheduler/offline_bert_policy.h"
#include "generator/tests/event_recorder.h"
#include "generator/tests/scheduler_fixtures.h"

namespace generator {
namespace {

using base::testing::panic_message;

// The order is part of the tests: per_slot counts by position in this list, and the level checks
// expect policy.slots() in the same order.
const std::vector<sprinter::Device> kSlots{sprinter::NpuDevice{0, 0, 0}, sprinter::NpuDevice{0, 1, 1},
                                           sprinter::NpuDevice{0, 2, 2}};
// Three slots at this limit hold 15 requests between them, which the first test reaches exactly: 8
// still in flight plus 7 new ones.
const SchedulerConfig kLimit5{.npu_queue_limit = 5, .max_processing_samples = 64};

// Members are initialised in declaration order, and both the interface and the pool are built from
// models, so models has to stay first. A test creates its policy from these same models, so that
// the pipeline ids in its actions match the pool's.
struct BertRig {
  PreparedModels models;
  BertInterface interface;
  BufferPool pool;

  // slots is the number of buffer sets each device gets. The build result is dereferenced
  // unchecked, so the pipelines passed in must be ones the pool accepts.
  BertRig(std::vector<PipelineInfo> pipelines, std::vector<sprinter::Device> devices, std::uint64_t slots)
      : models{test::model_table(std::move(pipelines), std::move(devices), attention_kind::EncoderOnly{}),
               std::nullopt},
        interface(BertInterface::create(models)),
        pool(*BufferPool::build(models.models, slots)) {}
};

// Every token type is 1, so a 0 read back from token_type_ids cannot have come from the request:
// the policy must have cleared that element.
PendingRequest<BertForward> bert_request(std::vector<std::int32_t> ids) {
  std::vector<std::int32_t> types(ids.size(), 1);
  return make_request(SampleMetadata{}, RequestMetadata{}, BertForward{std::move(ids), std::move(types)});
}

// Just the request half is moved out. The reply half stays in pending at the same index, which is
// how a test later reads the answer to a given request. The requests left behind are moved-from,
// so a vector is good for one schedule call.
std::vector<RequestMessage> messages_of(std::vector<PendingRequest<BertForward>>& pending) {
  std::vector<RequestMessage> out;
  for (auto& p : pending) out.emplace_back(std::move(p.request));
  return out;
}

// The action's output buffer with value (row, column) = 10 x row + column, as its logits.
DecoderOutput written_output(const DecoderAction& action, const PipelineInfo& pipeline) {
  // The shape is the pipeline's whole output, not the request's part of it. Rows beyond the
  // request's tokens get values as well, so an answer that was not cut to its length shows up as
  // extra rows.
  const llm_common::TensorMetadata& meta = pipeline.metadata.tensors.outputs.at("logits");
  const sprinter::Buffer& buffer = action.buffers.outputs.at(0);
  UntypedShapedTensor tensor{meta.shape, 0, {}, buffer};
  LogitsTensor logits = LogitsTensor::from_host_buffer(tensor);
  const auto v = logits.view();
  for (std::uint64_t b = 0; b < v.shape[0]; ++b) {
    for (std::uint64_t r = 0; r < v.shape[1]; ++r) {
      // Batch row b adds 100. For batch row 0, position 2 and column 1 the value is 21, so an
      // answer cut from the wrong place is visible in its numbers.
      for (std::uint64_t c = 0; c < v.shape[2]; ++c) v.at({b, r, c}) = static_cast<float>(100 * b + 10 * r + c);
    }
  }
  return {std::move(logits), action.pipeline_id};
}

std::vector<std::uint64_t> per_slot(const std::vector<DecoderAction>& actions) {
  std::vector<std::uint64_t> counts(kSlots.size(), 0);
  // The index is the device's place in kSlots, so an action's device must be one of those three:
  // an unknown one would give index 3, past the end of counts.
  for (const DecoderAction& a : actions) counts[std::ranges::find(kSlots, a.device) - kSlots.begin()] += 1;
  return counts;
}

// One policy goes through several rounds of scheduling, and each round starts from the levels and
// the used buffers the one before left behind, so the steps depend on their order.
TEST(BalancingBert, AcceptsBatchOnePrefillsAndRaisesTheLeastLoadedSlots) {
  BertRig rig({test::bert_pipeline(1, 1, 8), test::bert_pipeline(2, 1, 4), test::bert_pipeline(3, 1, 8, 2, false),
               test::bert_pipeline(4, 2, 8)},
              kSlots, 5);
  // The optional lets the recorder be dropped and set up again, so that the warnings hold what
  // create logged and the later spans come from one schedule call.
  std::optional<test::RecordedEvents> events(std::in_place);
  auto policy = *BalancingBertScheduler::create(rig.models.models, kLimit5, attention_kind::EncoderOnly{});
  const std::vector<std::string> warnings = events->lines();
  events.reset();
  // Buckets come out by rising attention size, 4 before 8, though pipeline 1 was listed first.
  // Pipeline 3 is left out as no prefill, pipeline 4 because its batch size is 2.
  EXPECT_EQ(policy.buckets(), (std::vector<std::pair<PipelineId, std::uint64_t>>{{2, 4}, {1, 8}}));
  ASSERT_EQ(warnings.size(), 2U) << fmt::format("{}", fmt::join(warnings, "\n"));
  const std::string target = "WARN velmora_generator::scheduler::scheduling_policy::bert::balancing: ";
  const std::string rejected =
      "PipelineInfo { id: PipelineId(3), segments: [SegmentInfo { id: SegmentId(0) }], "
      "is_prefill: false, bucket: Bucket { batch_size: 1, attention_size: 8, "
      "kv_cache_size: 0 }, metadata: Metadata { tensors: MetadataTensors { inputs: {";
  // Only the start of the line is compared: 47 is the length of the sentence before the pipeline's
  // text. The tensor metadata in the middle is skipped, and the search below checks the names that
  // follow it.
  EXPECT_EQ(warnings[0].substr(0, target.size() + 47 + rejected.size()),
            target + "Non-prefill pipeline passed to BERT scheduler: " + rejected);
  EXPECT_NE(warnings[0].find(", input_names: [\"input_ids\", \"token_type_ids\", \"attention_mask\", "
                             "\"position_ids\"], output_names: [\"logits\"], estimated_cycle: None }"),
            std::string::npos)
      << warnings[0];
  EXPECT_EQ(
      warnings[1].substr(0, target.size() + 96),
      target + "Balancing BERT scheduler cannot use batch_size != 1 pipeline: PipelineInfo { id: PipelineId(4), ");

  // Eight requests over three empty slots: target 3, the longest first, each in the smallest
  // bucket that holds it.
  std::vector<PendingRequest<BertForward>> first;
  for (std::uint64_t len = 1; len <= 8; ++len) first.push_back(bert_request(std::vector<std::int32_t>(len, 7)));
  const base::log::LevelFilter level = base::log::max_level();
  // The level is a global setting, so the old value is read first and put back right after the
  // pass, before any assertion can leave the test.
  base::log::set_max_level(base::log::LevelFilter::Info);
  events.emplace();
  std::vector<DecoderAction> actions = policy.schedule(messages_of(first), rig.interface, rig.pool);
  base::log::set_max_level(level);
  const std::vector<std::string> spans = events->spans();
  events.reset();
  const std::string policy_name = " generator::scheduler::bert::balancing Generator 90100";
  // The 15 is the room for new work, three empty slots times the limit of 5. The levels start at
  // [0, 0, 0] with 8 requests to place.
  EXPECT_EQ(std::vector<std::string>(spans.begin(), spans.begin() + 3),
            (std::vector<std::string>{"telemetry_scheduler schedule" + policy_name + " 8 0",
                                      "telemetry_scheduler pack_requests 15" + policy_name,
                                      "telemetry_scheduler target_fill_level [0, 0, 0] 8" + policy_name}));
  // 8 over 3 slots rounds up to a target of 3, so two slots reach it and the last one gets the
  // remaining 2.
  EXPECT_EQ(per_slot(actions), (std::vector<std::uint64_t>{3, 3, 2}));
  std::vector<std::uint64_t> lengths;
  std::vector<PipelineId> pipelines;
  for (const DecoderAction& a : actions) {
    // A batch of one has a single route, whose count is the request's number of tokens. That tells
    // which request an action carries.
    lengths.push_back(a.meta.encoder->routes.at(0).count);
    pipelines.push_back(a.pipeline_id);
  }
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  // Lengths 8 down to 5 need the bucket of 8, while 4 still fits the bucket of 4 exactly.
  EXPECT_EQ(pipelines, (std::vector<PipelineId>{1, 1, 1, 1, 2, 2, 2, 2}));

  // Back to levels [3, 0, 1]; with limit 5 four packs give +0, +3, +1.
  const std::vector<PipelineInfo>& table = rig.models.models.at(0).pipelines;
  // Three of these four actions ran on slot 1 and one on slot 2, which takes the levels from [3,
  // 3, 2] to [3, 0, 1].
  for (std::size_t i : {3U, 4U, 5U, 7U}) {
    // The meta is moved while written_output reads the same action. Either order of evaluation
    // works, because written_output uses just the buffers and the pipeline id. Action 3 has 5
    // tokens and ran on pipeline 1, the others on pipeline 2, hence the choice of table entry.
    policy.handle_output(std::move(actions[i].meta),
                         written_output(actions[i], table[actions[i].pipeline_id == 1 ? 0 : 1]));
    // Policy and pool keep separate accounts: handle_output lowers the slot's level, but the
    // buffers come back through this call, with the permit the action was given.
    rig.pool.release_buffers({actions[i].pipeline_id, actions[i].device, actions[i].buffers.permit});
  }
  ASSERT_EQ(policy.slots()[0].level, 3U);
  ASSERT_EQ(policy.slots()[1].level, 0U);
  ASSERT_EQ(policy.slots()[2].level, 1U);
  std::vector<PendingRequest<BertForward>> second;
  for (int i = 0; i < 4; ++i) second.push_back(bert_request({1, 2}));
  // 4 new requests on top of 3 + 0 + 1 make 8, so the target is 3 again. This round is not
  // finished afterwards, so the slots go on at 3, 3 and 2.
  EXPECT_EQ(per_slot(policy.schedule(messages_of(second), rig.interface, rig.pool)),
            (std::vector<std::uint64_t>{0, 3, 1}));
  // All slots at the limit or beyond the pool: nothing more is packed, the rest waits.
  std::vector<PendingRequest<BertForward>> third;
  for (int i = 0; i < 20; ++i) third.push_back(bert_request({1}));
  // With levels 3, 3 and 2 under the limit of 5 there is room for 2 + 2 + 3 = 7 of the 20
  // requests, and 13 stay stored.
  EXPECT_EQ(policy.schedule(messages_of(third), rig.interface, rig.pool).size(), 7U);
  EXPECT_EQ(policy.stored(), 13U);
  // A call without new messages would also pack stored requests, but no slot has room until an
  // output is handled.
  EXPECT_TRUE(policy.schedule({}, rig.interface, rig.pool).empty());
}

// The pool hands out the set released last, so on this single device the three-token request lands
// in the buffers that still hold the four-token one.
TEST(BalancingBert, WritesTheWholeBucketAndAnswersWithTheRequestsRows) {
  BertRig rig({test::bert_pipeline(1, 1, 4, 2)}, {kSlots[0]}, 2);
  auto policy = *BalancingBertScheduler::create(rig.models.models, kLimit5, attention_kind::EncoderOnly{});
  std::vector<PendingRequest<BertForward>> pending;
  // Four tokens fill the bucket of 4, so every id, type and mask element of these buffers becomes
  // non-zero and anything left over from them can be recognised.
  pending.push_back(bert_request({5, 6, 7, 8}));
  std::vector<DecoderAction> first = policy.schedule(messages_of(pending), rig.interface, rig.pool);
  policy.handle_output(std::move(first[0].meta), written_output(first[0], rig.models.models.at(0).pipelines[0]));
  rig.pool.release_buffers({first[0].pipeline_id, first[0].device, first[0].buffers.permit});
  // The same buffers again, for a shorter request: every element past it is cleared.
  pending.clear();
  pending.push_back(bert_request({21, 22, 23}));
  pending.push_back(bert_request({31, 32}));
  {
    // Moving the reply into a local of this block destroys it at the closing brace. The request is
    // still scheduled, but nobody is left to receive its answer.
    const auto gone = std::move(pending.back().reply);
  }
  // The longer request is placed first, so actions[0] is the three-token one and takes the reused
  // set.
  std::vector<DecoderAction> actions = policy.schedule(messages_of(pending), rig.interface, rig.pool);
  ASSERT_EQ(actions.size(), 2U);
  const BertInputs inputs = rig.interface.bert_views(1, actions[0].buffers.inputs);
  const auto ids = inputs.input_ids.view();
  const auto types = inputs.token_type_ids.view();
  const auto mask = inputs.attention_mask.view();
  const auto positions = inputs.position_ids.view();
  for (std::uint64_t j = 0; j < 4; ++j) {
    // Without the clearing, index 3 would still read 8, the last token of the earlier request.
    EXPECT_EQ(ids.at({0, j}), j < 3 ? 21 + static_cast<std::int32_t>(j) : 0) << j;
    EXPECT_EQ(types.at({0, j}), j < 3 ? 1 : 0) << j;
    // Positions past the request are left unchecked, since the mask hides those places.
    if (j < 3) EXPECT_EQ(positions.at({0, j}), static_cast<std::int32_t>(j));
    // The mask is square: a 1 needs both its row and its column within the three tokens, which
    // makes 9 of the 16 elements 1.
    for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(mask.at({0, i, j}), i < 3 && j < 3 ? 1 : 0) << i << j;
  }
  // Recording starts here so that the comparison with exactly one line covers the two outputs and
  // nothing logged by scheduling.
  const test::RecordedEvents events;
  policy.handle_output(std::move(actions[0].meta), written_output(actions[0], rig.models.models.at(0).pipelines[0]));
  policy.handle_output(std::move(actions[1].meta), written_output(actions[1], rig.models.models.at(0).pipelines[0]));
  EXPECT_EQ(events.lines(), std::vector<std::string>{"ERROR velmora_generator::scheduler::scheduling_policy::bert::"
                                                     "balancing: failed to send forward output to requested task"});
  // try_recv does not wait, so the answer must already be there when handle_output returns. The
  // failed send for the other request is logged and leaves this one untouched.
  auto reply = pending[0].reply.try_recv();
  ASSERT_TRUE(reply);
  const auto rows = reply->view();
  // The pipeline wrote 4 rows of 2 columns, and the answer keeps one row per token. Its last
  // element is 10 x 2 + 1 = 21.
  ASSERT_EQ(rows.shape, (std::array<std::uint64_t, 2>{3, 2}));
  EXPECT_EQ(rows.at({2, 1}), 21.0F);
}

// Each wrong message costs one error line, in arrival order, and the pass goes on to the next one
// and ends with no actions.
TEST(BalancingBert, LogsAMessageOfAnotherKindInItsDebugTextAndDropsIt) {
  BertRig rig({test::bert_pipeline(1, 1, 4)}, {kSlots[0]}, 2);
  auto policy = *BalancingBertScheduler::create(rig.models.models, kLimit5, attention_kind::EncoderOnly{});
  const SampleMetadata seventh{7, WallTime{1700000000, 25}, std::nullopt};
  auto prefill =
      make_request(seventh, RequestMetadata{I32Matrix(1, 2, {4, 5}), false}, Prefill{I32Matrix(1, 3, {1, 2, 3})});
  auto decode = make_request(seventh, RequestMetadata{{}, true},
                             Decode{I32Matrix(2, 1, {8, 9}), I32Matrix(2, 3, {1, 2, 3, 4, 5, 6}), 2});
  std::vector<RequestMessage> messages;
  messages.emplace_back(std::move(prefill.request));
  messages.emplace_back(std::move(decode.request));
  // Complete is built without a reply half, so just the other two messages can be checked for a
  // disconnected sender below.
  messages.emplace_back(Complete{seventh, RequestMetadata{}});
  // The Complete line reuses this text without its field name and its trailing comma and space:
  // the substr below skips 17 characters at the front and drops 2 at the end, hence the size minus
  // 19.
  const std::string sample =
      "sample_metadata: SampleMetadata { id: SampleId(7), arrived_at: SystemTime { tv_sec: 1700000000, tv_nsec: 25 }, "
      "sampling_params: None }, ";
  const std::string error =
      "ERROR velmora_generator::scheduler::scheduling_policy::bert::balancing: Non-BERT request "
      "arrived to Balancing BERT scheduler: ";
  const test::RecordedEvents events;
  EXPECT_TRUE(policy.schedule(std::move(messages), rig.interface, rig.pool).empty());
  EXPECT_EQ(
      events.lines(),
      (std::vector<std::string>{
          error + "Prefill(Request { output: Sender { .. }, " + sample +
              "request_metadata: RequestMetadata { unused_kv_indices: [4, 5], is_draft: false }, payload: Prefill { "
              "input_ids: [[1, 2, 3]], shape=[1, 3], strides=[3, 1], layout=CFcf (0xf), const ndim=2 } })",
          error + "Decode(Request { output: Sender { .. }, " + sample +
              "request_metadata: RequestMetadata { unused_kv_indices: [], is_draft: true }, payload: Decode { "
              "next_tokens: [[8], [9]], shape=[2, 1], strides=[1, 1], layout=CFcf (0xf), const ndim=2, kv_indices: "
              "[[1, 2, 3], [4, 5, 6]], shape=[2, 3], strides=[3, 1], layout=Cc (0x5), const ndim=2, "
              "shared_prompt_length: 2 } })",
          error + "Complete(" + sample.substr(17, sample.size() - 19) +
              ", RequestMetadata { unused_kv_indices: [], is_draft: false })"}));
  // Dropped with its reply slot: the task that sent it hears of it.
  EXPECT_EQ(prefill.reply.try_recv().error(), base::async::TryRecvError::Disconnected);
  EXPECT_EQ(decode.reply.try_recv().error(), base::async::TryRecvError::Disconnected);

  // An encoder request prints its arrays as lists and no sampling parameters.
  const RequestMessage bert(bert_request({4, 5}).request);
  EXPECT_EQ(bert.debug_text(),
            "BertUnsplitForward(Request { output: Sender { .. }, sample_metadata: SampleMetadata { id: SampleId(0), "
            "arrived_at: SystemTime { tv_sec: 0, tv_nsec: 0 }, sampling_params: None }, request_metadata: "
            "RequestMetadata { unused_kv_indices: [], is_draft: false }, payload: BertForward { input_ids: [4, 5], "
            "shape=[2], strides=[1], layout=CFcf (0xf), const ndim=1, token_type_ids: [1, 1], shape=[2], "
            "strides=[1], layout=CFcf (0xf), const ndim=1 } })");
}

// A missing scheduler configuration comes back as an error the caller can handle. The wrong model
// kind, a request no bucket holds and an output without encoder routes are broken invariants and
// panic.
TEST(BalancingBert, BrokenInvariantsStop) {
  BertRig rig({test::bert_pipeline(1, 1, 4)}, {kSlots[0]}, 2);
  EXPECT_EQ(panic_message(
                [&] { (void)BalancingBertScheduler::create(rig.models.models, kLimit5, attention_kind::Others{}); }),
            "Balancing scheduler can only be use for encoder-only models");
  EXPECT_FALSE(BalancingBertScheduler::create(rig.models.models, std::nullopt, attention_kind::EncoderOnly{}));
  auto policy = *BalancingBertScheduler::create(rig.models.models, kLimit5, attention_kind::EncoderOnly{});
  std::vector<PendingRequest<BertForward>> pending;
  // One token more than the only bucket, of attention size 4, can hold.
  pending.push_back(bert_request({1, 2, 3, 4, 5}));
  EXPECT_EQ(panic_message([&] { (void)policy.schedule(messages_of(pending), rig.interface, rig.pool); }),
            "Cannot find pipeline bucket for BERT request of size 5");
  EXPECT_EQ(panic_message([&] { policy.handle_output(ForwardOutputMeta{}, DecoderOutput{}); }),
            "internal error: entered unreachable code: only 1seg models are supported");
}

TEST(OfflineBert, BatchesNewestFirstByAttentionSizeAndCutsEachRow) {
  // Pipelines 1 and 3 share attention size 4 but differ in batch size, 2 and 4, so the ids below
  // also show that a lone request gets the smaller batch.
  BertRig rig({test::bert_pipeline(1, 2, 4), test::bert_pipeline(2, 2, 8), test::bert_pipeline(3, 4, 4)}, {kSlots[0]},
              4);
  OfflineBertPolicy policy(rig.models.models, kLimit5, attention_kind::EncoderOnly{});
  EXPECT_EQ(policy.largest_attention(), 8U);
  // Attention sizes 4, 8, 4 in arrival order: the first batch takes the last (4) and stops at
  // the 8, which waits for the next batch.
  std::vector<PendingRequest<BertForward>> pending;
  pending.push_back(bert_request({1, 2}));
  pending.push_back(bert_request({1, 2, 3, 4, 5}));
  pending.push_back(bert_request({9, 8, 7}));
  std::vector<DecoderAction> actions = policy.schedule(messages_of(pending), rig.interface, rig.pool);
  ASSERT_EQ(actions.size(), 3U);
  EXPECT_EQ(actions[0].pipeline_id, 1U);
  // Routes are counted per request, not per batch row: this batch of 2 has one request and an
  // empty second row.
  EXPECT_EQ(actions[0].meta.encoder->routes.size(), 1U);
  EXPECT_EQ(actions[1].pipeline_id, 2U);
  // The two-token request has the attention size of the first batch but is not joined to it,
  // because the longer request stood between them.
  EXPECT_EQ(actions[2].pipeline_id, 1U);
  {
    const BertInputs inputs = rig.interface.bert_views(1, actions[0].buffers.inputs);
    const auto positions = inputs.position_ids.view();
    const auto mask = inputs.attention_mask.view();
    EXPECT_EQ(inputs.input_ids.view().at({0, 2}), 7);
    EXPECT_EQ(inputs.input_ids.view().at({0, 3}), 0);
    EXPECT_EQ(positions.at({0, 2}), 2);
    EXPECT_EQ(mask.at({0, 2, 2}), 1);
    EXPECT_EQ(mask.at({0, 3, 3}), 0);
    // Row 1 of the batch has no request, so even its first mask element has to be 0.
    EXPECT_EQ(mask.at({1, 0, 0}), 0);
  }
  policy.handle_output(std::move(actions[0].meta), written_output(actions[0], rig.models.models.at(0).pipelines[0]));
  // The first action carries the newest request, so its answer arrives at the last index of
  // pending.
  auto reply = pending[2].reply.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->shape(), (std::array<std::uint64_t, 2>{3, 2}));
  EXPECT_EQ(reply->view().at({2, 1}), 21.0F);
  std::vector<PendingRequest<BertForward>> longer;
  longer.push_back(bert_request(std::vector<std::int32_t>(9, 1)));
  EXPECT_EQ(panic_message([&] { (void)policy.schedule(messages_of(longer), rig.interface, rig.pool); }),
            "Some bucket must exist");
  std::vector<RequestMessage> decoder;
  // A decoder request is a broken invariant for this policy and panics, where the balancing policy
  // logs it and drops it.
  decoder.emplace_back(test::prefill_request(1, {1}).request);
  EXPECT_EQ(panic_message([&] { (void)policy.schedule(std::move(decoder), rig.interface, rig.pool); }),
            "internal error: entered unreachable code: unexpected scheduler request");
}

}  // namespace
}  // namespace generator
