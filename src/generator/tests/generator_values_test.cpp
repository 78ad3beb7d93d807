/*
 * Pins the exact text and values that the generator's small value types produce: parameter checks,
 * errors, model kinds and devices. Checks are run through helpers that turn a result into a
 * string, so one comparison covers both the verdict and the wording. Errors are tested in two
 * forms, the display text for readers and the debug text that names the variant. A reworded
 * message or a renamed variant therefore fails here, even if the behaviour is otherwise unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "generator/device.h"
#include "generator/dtype.h"
#include "generator/generator_error.h"
#include "generator/model_kind.h"
#include "generator/sampling_params.h"

namespace generator {
namespace {

// Folds the check's two outcomes into one string, so a table row can expect either "accepted" or a
// full message. The first limit is the largest decode batch, the second the vocabulary size.
std::string refusal(const SamplingParams& params, SampleLimits limits = {8, 32000}) {
  const auto checked = check_sampling_params(params, limits);
  return checked ? "accepted" : checked.error().display();
}

TEST(SamplingParamsCheck, RefusesWhatTheStrategiesCannotServe) {
  // Sets max_tokens before running the change, so a row starts from the defaults plus 16 tokens
  // and may still override any field.
  const auto with = [](auto change) {
    SamplingParams params;
    params.max_tokens = 16;
    change(params);
    return params;
  };
  const auto beams = [](std::int32_t best_of) {
    // Captures best_of by value because the returned lambda outlives this call.
    return [best_of](SamplingParams& p) {
      p.use_beam_search = true;
      p.best_of = best_of;
    };
  };
  struct Row {
    SamplingParams params;
    SampleLimits limits;
    std::string expected;
  };
  // Several rows sit on both sides of a limit. With a batch of 8, best_of 8 passes and 9 does not.
  // With best_of 4, a vocabulary of 536870911 gives 4 * 536870911 = 2147483644 candidates, still
  // below 2^31, while one more token gives exactly 2147483648 and is refused.
  const Row rows[] = {
      {with([](SamplingParams&) {}), {8, 32000}, "accepted"},
      {with([](SamplingParams& p) { p.best_of = 0; }),
       {8, 32000},
       "unsupported input: best_of must be at least 1 but got 0"},
      {with([](SamplingParams& p) { p.best_of = -3; }),
       {8, 32000},
       "unsupported input: best_of must be at least 1 but got -3"},
      {with(beams(8)), {8, 32000}, "accepted"},
      {with(beams(9)), {8, 32000}, "unsupported input: beam search with best_of 9 exceeds the largest decode batch 8"},
      {with(beams(4)), {8, 536870911}, "accepted"},
      {with(beams(4)),
       {8, 536870912},
       "unsupported input: beam search with best_of 4 over a vocabulary of 536870912 tokens reaches 2^31 candidates"},
      {with([&](SamplingParams& p) {
         beams(2)(p);
         // length_penalty stays at its default of 1 here, and that positive value is what
         // conflicts with never stopping early.
         p.early_stopping = EarlyStopping::Never;
       }),
       {8, 32000},
       "unsupported input: beam search stopping never with length_penalty 1 above 0"},
      {with([&](SamplingParams& p) {
         beams(2)(p);
         p.early_stopping = EarlyStopping::Never;
         // Zero is the boundary: only a penalty above 0 is refused together with Never.
         p.length_penalty = 0.0F;
       }),
       {8, 32000},
       "accepted"},
      {with([](SamplingParams& p) { p.top_p = 0.0F; }),
       {8, 32000},
       "unsupported input: top_p must be above 0 for random sampling but got 0"},
      // Greedy decoding never reads top_p.
      {with([](SamplingParams& p) {
         p.top_p = 0.0F;
         // A temperature of 0 selects greedy decoding; at the default of 1 the same top_p is
         // refused, as in the row before.
         p.temperature = 0.0F;
       }),
       {8, 32000},
       "accepted"},
  };
  for (const Row& row : rows) EXPECT_EQ(refusal(row.params, row.limits), row.expected);
}

TEST(SamplingParamsCheck, EosIdsBecomeIndices) {
  const std::int32_t ids[] = {2, 0};
  // Order is kept and 0 is a valid id, so only negative values are rejected.
  EXPECT_EQ(*eos_ids_to_indices(ids), (std::vector<std::uint32_t>{2, 0}));
  const std::int32_t negative[] = {2, -1};
  // One negative id fails the whole list, and the message quotes that id rather than its position.
  EXPECT_EQ(eos_ids_to_indices(negative).error().display(),
            "invalid configuration: Expected a non-negative ID for the EOS token but got -1");
  EXPECT_EQ(text(FinishReason::Length), "length");
  SamplingParams params;
  params.top_k = 4;
  // Also pins the defaults, since only top_k was set. Whole floats keep their ".0", and optional
  // fields print as Some(4) or None.
  EXPECT_EQ(fmt::format("{:?}", base::dbg(params)),
            "SamplingParams { num: 1, best_of: 1, repetition_penalty: 1.0, temperature: 1.0, top_p: 1.0, top_k: "
            "Some(4), min_p: 0.0, use_beam_search: false, length_penalty: 1.0, early_stopping: False, max_tokens: 0, "
            "min_tokens: 0, logprobs: None }");
}

TEST(GeneratorErrors, PrintTheirPrefixAndPayload) {
  using namespace generator_error;
  EXPECT_EQ(GeneratorError(EngineTerminated{}).display(), "engine terminated");
  // An empty message still leaves the prefix with its trailing space.
  EXPECT_EQ(GeneratorError(InternalError{""}).display(), "internal error: ");
  // Two types are called BadPipelineError: the one in generator_error is the GeneratorError
  // alternative that wraps the one in generator, hence the qualified names and the double braces.
  EXPECT_EQ(GeneratorError(generator_error::BadPipelineError{{BadPipelineKind::NoInputSupertask, {}, {}}}).display(),
            "invalid pipeline: No input supertask is present");
  EXPECT_EQ(
      GeneratorError(generator_error::BadPipelineError{{BadPipelineKind::BadPipelineName, "batch_size", {}}}).display(),
      "invalid pipeline: Bad pipeline name: batch_size");
  EXPECT_EQ(GeneratorError(generator_error::BackendError{{BackendErrorKind::CopyError, "short"}}).display(),
            "runtime error: fail to copy buffers: short");
  // Shown without the GeneratorError wrapper, the same kind of error has no "invalid pipeline: "
  // prefix.
  EXPECT_EQ(generator::BadPipelineError({BadPipelineKind::NonExistentInputTensor, "x", {}}).display(),
            "Non-existent input tensor 'x'");
  // The meaning of the two strings depends on the kind: here device then cause, for
  // UnsupportedTensorDataType the data type then the tensor name. Swapping them would still
  // compile.
  EXPECT_EQ(generator::BadPipelineError({BadPipelineKind::MoveToDevice, "Npu(0)", "busy"}).display(),
            "Failed to move buffers to Npu(0): busy");
  EXPECT_EQ(generator::BadPipelineError({BadPipelineKind::UnsupportedTensorDataType, "F64", "t"}).display(),
            "Unsupported data type F64 for tensor t");
  // resolve and backing_file build the error from another error, whose own text follows the
  // prefix.
  EXPECT_EQ(generator::BadPipelineError::resolve(ResolveError::UnsatisfiableTopology).display(),
            "Failed to resolve devices: Cannot satisfy a `topology` constraint");
  EXPECT_EQ(generator::BadPipelineError::backing_file(ParamError(param_error::ParamNotFound{"w"})).display(),
            "Backing file error: No tensor of the name w found in parameters");
}

TEST(GeneratorErrors, DebugFormsNameTheVariantAndItsPayload) {
  using namespace generator_error;
  const auto debug = [](const auto& value) { return fmt::format("{:?}", base::dbg(value)); };
  EXPECT_EQ(debug(GeneratorError(EngineTerminated{})), "EngineTerminated");
  EXPECT_EQ(debug(GeneratorError(UnsupportedInput{"x"})), R"(UnsupportedInput("x"))");
  EXPECT_EQ(debug(generator::BackendError{BackendErrorKind::CopyError, "short"}), R"(CopyError("short"))");
  // Wrapping nests in the debug form: the outer variant's name encloses the complete debug text of
  // the inner error.
  EXPECT_EQ(debug(GeneratorError(generator_error::BackendError{{BackendErrorKind::ForwardError, "f"}})),
            R"(BackendError(ForwardError("f")))");
  // Kinds without a payload print only their name; the unused strings do not appear.
  EXPECT_EQ(debug(generator::BadPipelineError{BadPipelineKind::NoInputSupertask, {}, {}}), "NoInputSupertask");
  EXPECT_EQ(debug(generator::BadPipelineError{BadPipelineKind::BadPipelineName, "batch_size", {}}),
            R"(BadPipelineName("batch_size"))");
  // Devices and data types print bare while causes and tensor names are quoted, so the two strings
  // of one error are not formatted alike.
  EXPECT_EQ(debug(generator::BadPipelineError{BadPipelineKind::MoveToDevice, "Npu(0)", "busy"}),
            R"(MoveToDevice { device: Npu(0), cause: "busy" })");
  EXPECT_EQ(debug(generator::BadPipelineError{BadPipelineKind::UnsupportedTensorDataType, "F64", "t"}),
            R"(UnsupportedTensorDataType(F64, "t"))");
  EXPECT_EQ(debug(ParamError(param_error::ParamTypeMismatch{})), "ParamTypeMismatch");
  EXPECT_EQ(debug(ParamError(param_error::ParamNotFound{"w"})), R"(ParamNotFound("w"))");
}

TEST(ModelKinds, ClassPathsAndAttentionKinds) {
  EXPECT_EQ(model_kind_from_qname("velmora_llm_models.gptj.symbolic.mlperf_submission.GPTJForCausalLM"),
            ModelKind::GptJ);
  EXPECT_EQ(model_kind_from_qname("velmora_llm_models.llama3.symbolic.benhal_specdec.LlamaForCausalLM"),
            ModelKind::Llama3SpecDec);
  // The path ends in a blank. An unrecognised name gives Other instead of an error.
  EXPECT_EQ(model_kind_from_qname("velmora_llm_models.llama.symbolic.mlperf_submission.LlamaForCausalLM "),
            ModelKind::Other);
  EXPECT_EQ(debug_text(attention_kind_of(ModelKind::Llama)),
            "DecoderOnlyPagedAttention(DecoderOnlyPagedAttention { prefill_mask_dim: Bool3d, decode_mask_dim: Bool2d, "
            "separate_shared_prompt_kv_indices_nbeam: None, prefill_output_include_softmax: false, "
            "decode_output_include_softmax: false })");
  // Searches for one field only, so changes to the other GptJ settings do not fail this line.
  EXPECT_NE(debug_text(attention_kind_of(ModelKind::GptJ)).find("separate_shared_prompt_kv_indices_nbeam: Some(4)"),
            std::string::npos);
  EXPECT_EQ(debug_text(attention_kind_of(ModelKind::BertQuestionAnswering)),
            "EncoderOnly(EncoderOnly { output: Unsplit })");
  EXPECT_EQ(debug_text(attention_kind_of(ModelKind::Other)), "Others");
}

TEST(Devices, EqualityAndOrder) {
  EXPECT_EQ(Device::npu(0, 0, 3), Device::npu(0, 0, 3));
  EXPECT_LT(Device::npu(0, 0, 3), Device::npu(0, 4, 7));
  // Ordering also holds across device kinds, with the CPU before an NPU whose numbers are all 0.
  EXPECT_LT(Device::cpu(), Device::npu(0, 0, 0));
  // Two abstract devices made from the same argument still differ, so equality cannot be inferred
  // from the argument; a copy has to be kept to refer to the same one.
  EXPECT_NE(Device::abstract(2), Device::abstract(2));
  EXPECT_EQ(sprinter::element_size(DType::BF16), 2u);
  EXPECT_EQ(sprinter::element_size(DType::U64), 8u);
}

}  // namespace
}  // namespace generator
