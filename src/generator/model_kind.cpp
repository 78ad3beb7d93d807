/*
 * Maps a model's class path to a kind, and the kind to the attention structure it runs with. A
 * name missing from the table becomes ModelKind::Other and then attention_kind::Others, so an
 * unknown model is no error here; the model interfaces are what refuse it.
 */
#include "generator/model_kind.h"

#include <array>

#include "base/debug.h"

namespace generator {

namespace {

struct QualifiedModel {
  std::string_view qname;
  ModelKind kind;
};

// The count has to match the rows: with a larger one the array would end in zero-initialised rows,
// whose empty qname an empty name would match.
constexpr std::array<QualifiedModel, 9> kQualifiedModels = {{
    {"velmora_llm_models.gptj.symbolic.mlperf_submission.GPTJForCausalLM", ModelKind::GptJ},
    {"velmora_llm_models.gptj.symbolic.mlperf_submission_slice.GPTJForCausalLM", ModelKind::GptJ},
    {"velmora_llm_models.bert.symbolic.mlperf_submission.BertForQuestionAnswering", ModelKind::BertQuestionAnswering},
    {"velmora_llm_models.llama.symbolic.mlperf_submission.LlamaForCausalLM", ModelKind::Llama},
    {"velmora_llm_models.llama.symbolic.mlperf_submission_slice.LlamaForCausalLM", ModelKind::Llama},
    {"velmora_llm_models.llama3.symbolic.mlperf_submission.LlamaForCausalLM", ModelKind::Llama},
    {"velmora_llm_models.llama3.symbolic.mlperf_submission_slice.LlamaForCausalLM", ModelKind::Llama},
    {"velmora_llm_models.llama3.symbolic.benhal_specdec.LlamaForCausalLM", ModelKind::Llama3SpecDec},
    {"velmora_llm_models.llama3.symbolic.benhal_specdec_slice_integrated.LlamaForCausalLM", ModelKind::Llama3SpecDec},
}};

}  // namespace

ModelKind model_kind_from_qname(std::string_view qname) {
  for (const QualifiedModel& model : kQualifiedModels) {
    if (model.qname == qname) return model.kind;
  }
  return ModelKind::Other;
}

AttentionKind attention_kind_of(ModelKind kind) {
  using attention_kind::Others;
  // One softmax flag sets both the prefill and the decode option, and the prefill mask is
  // three-dimensional for every decoder. GptJ becomes {Bool3d, Bool2d, 4, true, true}.
  const auto decoder = [](MaskDim decode, std::optional<std::uint64_t> nbeam, bool softmax) {
    return attention_kind::DecoderOnlyPagedAttention{{MaskDim::Bool3d, decode, nbeam, softmax, softmax}};
  };
  switch (kind) {
    case ModelKind::GptJ: return decoder(MaskDim::Bool2d, 4, true);
    case ModelKind::BertQuestionAnswering: return attention_kind::EncoderOnly{{EncoderOutput::Unsplit}};
    case ModelKind::Llama: return decoder(MaskDim::Bool2d, std::nullopt, false);
    case ModelKind::Llama3SpecDec: return decoder(MaskDim::Bool3d, std::nullopt, false);
    case ModelKind::Other: return Others{};
  }
  return Others{};
}

std::string debug_text(const AttentionKind& kind) { return fmt::format("{:?}", base::dbg(kind)); }

}  // namespace generator
