/*
 * Builds model interfaces from small hand-made pipelines and checks what they record, which inputs
 * they refuse and which views they hand out. The fixtures fix the names and order of a pipeline's
 * inputs, models_of wraps pipelines into prepared models for one device, and each test then
 * creates an interface and compares positions, buffer storage or panic text. Names, attention kind
 * and duplicate pipeline ids are refused by create itself. The rank of a decode mask is checked
 * later, when views are asked for by pipeline id.
 */
#include "generator/model_interface/model_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "generator/tests/prepared_model_fixtures.h"
#include "generator/tests/scheduler_fixtures.h"

namespace generator {
namespace {

using base::testing::panic_message;
using test::NamedTensor;
using T = DType;

const sprinter::Device kInterfaceDevice = sprinter::NpuDevice{0, 0, 0};

const AttentionKind kEncoder = attention_kind::EncoderOnly{};
const AttentionKind kLlama = attention_kind::DecoderOnlyPagedAttention{};
// Differs from kLlama in the decode mask alone, and that is enough: DecoderOnlyInterface refuses
// this kind while DecoderOnlyDraftTargetInterface accepts it.
const AttentionKind kLlama3d = attention_kind::DecoderOnlyPagedAttention{{.decode_mask_dim = MaskDim::Bool3d}};

const std::vector<NamedTensor> kLogits{{"logits", {1, 1, 16}}};

// The inputs are deliberately not in the order in which the interface records them, so a position
// looked up by name can be told from one that merely counts up.
PipelineInfo bert_pipeline() {
  return test::pipeline_of(1,
                           {{"position_ids", {1, 8}, T::I32},
                            {"input_ids", {1, 8}, T::I32},
                            {"attention_mask", {1, 8, 8}, T::Bool},
                            {"token_type_ids", {1, 8}, T::I32}},
                           kLogits);
}

// One decode step of batch 1 over 8 positions. The tests edit input_names by index, so the order
// matters here: entry 0 has to stay input_ids and entry 1 attention_mask for their messages to
// hold.
PipelineInfo decode_pipeline(PipelineId id) {
  PipelineInfo info = test::pipeline_of(id,
                                        {{"input_ids", {1, 1}, T::I32},
                                         {"attention_mask", {1, 8}, T::Bool},
                                         {"position_ids", {1, 1}, T::I32},
                                         {"past_valid_key_indices", {8}, T::I32},
                                         {"past_valid_value_indices", {8}, T::I32},
                                         {"new_key_location", {1, 1}, T::I32},
                                         {"new_value_location", {1, 1}, T::I32}},
                                        kLogits);
  // These go into the metadata only and get no entry in input_names. The last one has text on both
  // sides of the KV pattern, so a match anchored at either end would count it as an ordinary
  // tensor and break the arity check.
  for (const char* kv : {"past_key_values_0_0", "past_key_values_0_1", "x_past_key_values_3_1_y"}) {
    info.metadata.tensors.inputs[kv] = {};
  }
  return info;
}

// Leaves the draft models empty; a test that needs a draft sets draft_models on the result
// afterwards.
PreparedModels models_of(std::vector<PipelineInfo> pipelines, const AttentionKind& attention) {
  return {test::model_table(std::move(pipelines), {kInterfaceDevice}, attention), std::nullopt};
}

using test::input_buffers;

TEST(ModelInterface, BertRecordsPositionsAndViewsThem) {
  const PipelineInfo pipeline = bert_pipeline();
  const BertInterface interface = BertInterface::create(models_of({pipeline}, kEncoder));
  // The array has nine slots and BERT's four come first, in the order input_ids, token_type_ids,
  // attention_mask, position_ids. With bert_pipeline's order that gives 1, 3, 2, 0: input_ids is
  // the pipeline's second input, position_ids its first.
  const std::array<std::uint32_t, 9>& at = interface.positions(1).inputs;
  EXPECT_EQ(std::vector<std::uint32_t>(at.begin(), at.begin() + 4), (std::vector<std::uint32_t>{1, 3, 2, 0}));
  std::vector<UntypedShapedTensor> buffers = input_buffers(pipeline);
  // The call below consumes the buffers, so a copy is kept; it refers to the same storage, which
  // lets the checks prove that each view points at the original buffer.
  const std::vector<UntypedShapedTensor> kept = buffers;
  const BertInputs views = interface.bert_views(1, std::move(buffers));
  EXPECT_EQ(views.input_ids.buffer().storage(), kept[1].buffer.storage());
  EXPECT_EQ(views.token_type_ids.buffer().storage(), kept[3].buffer.storage());
  EXPECT_EQ(views.position_ids.buffer().storage(), kept[0].buffer.storage());
  // The table holds pipeline id 1 only, so id 2 fails at the lookup although the buffers
  // themselves fit.
  EXPECT_EQ(panic_message([&] { (void)interface.bert_views(2, input_buffers(pipeline)); }), "no entry found for key");
}

TEST(ModelInterface, NameChecksStopConstruction) {
  struct Case {
    const char* what;
    // A plain function pointer suffices because the edits capture nothing.
    void (*edit)(PipelineInfo&);
    std::string message;
  };
  // Each edit breaks one rule of an otherwise valid pipeline. Doubling input_ids in place of
  // attention_mask keeps seven names but leaves six distinct ones, hence left 6 and right 7. The
  // key past_key_values_a_1 has a letter where the KV names have a number, so it is counted as a
  // tensor of its own.
  const std::vector<Case> cases{
      {"case", [](PipelineInfo& p) { p.input_names[0] = "Input_ids"; }, "invalid input tensor detected: Input_ids"},
      {"empty", [](PipelineInfo& p) { p.input_names[1] = ""; }, "pipeline IO tensor name shouldn't be empty"},
      {"twice", [](PipelineInfo& p) { p.input_names[1] = "input_ids"; },
       "assertion `left == right` failed: deduped tensor names doesn't match with expected arity - [\"input_ids\", "
       "\"input_ids\", \"position_ids\", \"past_valid_key_indices\", \"past_valid_value_indices\", "
       "\"new_key_location\", \"new_value_location\"]\n  left: 6\n right: 7"},
      {"short", [](PipelineInfo& p) { p.input_names.pop_back(); }, "assertion `left == right` failed: tensor names"},
      {"counted", [](PipelineInfo& p) { p.metadata.tensors.inputs["past_key_values_a_1"] = {}; },
       "assertion `left == right` failed: tensors metadata doesn't match with expected arity - "},
      {"second output", [](PipelineInfo& p) { p.output_names.push_back("hidden"); },
       "assertion `left == right` failed: tensor names doesn't match with expected arity - [\"logits\", \"hidden\"]"},
  };
  for (const Case& c : cases) {
    // A fresh pipeline for each case keeps one edit from leaking into the next.
    PipelineInfo pipeline = decode_pipeline(1);
    c.edit(pipeline);
    const std::string message =
        panic_message([&] { (void)DecoderOnlyInterface::create(models_of({pipeline}, kLlama)); });
    // Only the beginning is compared, so an expected text may stop before the part that lists
    // names or numbers.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.what;
  }
  // The KV-cache names of the fixture, x_past_key_values_3_1_y included, are not counted.
  EXPECT_NO_THROW((void)DecoderOnlyInterface::create(models_of({decode_pipeline(1)}, kLlama)));
}

TEST(ModelInterface, AttentionKindPicksTheInterface) {
  const std::vector<PipelineInfo> pipelines{decode_pipeline(1)};
  EXPECT_EQ(panic_message([&] { (void)DecoderOnlyInterface::create(models_of(pipelines, kLlama3d)); }),
            "incompatible model interface - not a generative model: DecoderOnlyPagedAttention(DecoderOnlyPagedAttention "
            "{ prefill_mask_dim: Bool3d, decode_mask_dim: Bool3d, separate_shared_prompt_kv_indices_nbeam: None, "
            "prefill_output_include_softmax: false, decode_output_include_softmax: false })");
  EXPECT_NO_THROW((void)DecoderOnlyDraftTargetInterface::create(models_of(pipelines, kLlama3d)));
  // The first 55 characters are exactly the fixed text up to and including the space after the
  // colon; the printed attention kind that follows is left out.
  EXPECT_EQ(panic_message([&] { (void)DecoderOnlyMlperfBeamInterface::create(models_of(pipelines, kLlama)); })
                .substr(0, 55),
            "incompatible model interface - not a generative model: ");
  EXPECT_EQ(panic_message([&] { (void)BertInterface::create(models_of(pipelines, attention_kind::Others{})); }),
            "incompatible model interface - not a bert-unsplit model: Others");
}

TEST(ModelInterface, DraftPipelinesSitBesideTheTarget) {
  PreparedModels models = models_of({decode_pipeline(1)}, kLlama3d);
  // Target and draft tables share one id space, so a draft that also uses id 1 clashes with the
  // target.
  models.draft_models = test::model_table({decode_pipeline(1)}, {kInterfaceDevice});
  EXPECT_EQ(panic_message([&] { (void)DecoderOnlyDraftTargetInterface::create(models); }), "duplicated pipeline id");

  // Id 10 keeps the draft apart from the target's 1, and the same models are then accepted.
  models.draft_models = test::model_table({decode_pipeline(10)}, {kInterfaceDevice});
  const DecoderOnlyDraftTargetInterface interface = DecoderOnlyDraftTargetInterface::create(models);
  // The same two-dimensional mask serves the draft's decode and not the target's.
  const InputViews draft = interface.input_views(10, input_buffers(decode_pipeline(10)));
  EXPECT_TRUE(std::holds_alternative<DecodeInputs>(draft));
  // create took this pipeline without complaint; its mask of shape {1, 8} is found to lack a
  // dimension only when the target's views are built.
  EXPECT_EQ(panic_message([&] { (void)interface.input_views(1, input_buffers(decode_pipeline(1))); }),
            "ShapedTensor conversion ndim mismatch");
  // Sixteen floats are what the shape {1, 1, 16} claimed for the view below needs.
  const auto logits = *sprinter::Buffer::allocate(T::F32, 16, sprinter::Device::host());
  EXPECT_EQ(interface.logits_view(10, std::vector<UntypedShapedTensor>{{{1, 1, 16}, 0, {}, logits}}).shape(), (std::array<std::uint64_t, 3>{1, 1, 16}));
}

}  // namespace
}  // namespace generator
