// The kind of model the engine serves, derived from the generator configuration's
// `model_qname`, and the attention structure that follows from it: which model interfaces
// and scheduling policies may drive the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/reflect.h"

namespace generator {

VL_ENUM_CLASS(ModelKind, uint8_t, GptJ, BertQuestionAnswering, Llama, Llama3SpecDec, Other)

// The kind of one of nine class paths, compared whole and byte for byte; `Other` for any other.
ModelKind model_kind_from_qname(std::string_view qname);

VL_ENUM_CLASS(MaskDim, uint8_t, Bool2d, Bool3d)
VL_ENUM_CLASS(EncoderOutput, uint8_t, Unsplit)

struct DecoderOnlyPagedAttention {
  MaskDim prefill_mask_dim = MaskDim::Bool3d;
  MaskDim decode_mask_dim = MaskDim::Bool2d;
  // The beams of each request, when the prompt's KV-cache indices that they share are an
  // input of their own.
  std::optional<std::uint64_t> separate_shared_prompt_kv_indices_nbeam;
  bool prefill_output_include_softmax = false;
  bool decode_output_include_softmax = false;
  friend bool operator==(const DecoderOnlyPagedAttention&, const DecoderOnlyPagedAttention&) = default;
};
VL_RECORD(DecoderOnlyPagedAttention, "DecoderOnlyPagedAttention", prefill_mask_dim, decode_mask_dim,
          separate_shared_prompt_kv_indices_nbeam, prefill_output_include_softmax, decode_output_include_softmax)

struct EncoderOnly {
  EncoderOutput output = EncoderOutput::Unsplit;
  friend bool operator==(const EncoderOnly&, const EncoderOnly&) = default;
};
VL_RECORD(EncoderOnly, "EncoderOnly", output)

namespace attention_kind {
// The variants, rendered with their payload in parentheses: DecoderOnlyPagedAttention(...).
struct DecoderOnlyPagedAttention {
  generator::DecoderOnlyPagedAttention options;
  friend bool operator==(const DecoderOnlyPagedAttention&, const DecoderOnlyPagedAttention&) = default;
};
VL_TUPLE_RECORD(DecoderOnlyPagedAttention, "DecoderOnlyPagedAttention", options)
struct EncoderOnly {
  generator::EncoderOnly options;
  friend bool operator==(const EncoderOnly&, const EncoderOnly&) = default;
};
VL_TUPLE_RECORD(EncoderOnly, "EncoderOnly", options)
struct Others {
  friend bool operator==(const Others&, const Others&) = default;
};
VL_RECORD(Others, "Others")
}  // namespace attention_kind

using AttentionKind =
    std::variant<attention_kind::DecoderOnlyPagedAttention, attention_kind::EncoderOnly, attention_kind::Others>;

// The one table from model kinds to attention kinds.
AttentionKind attention_kind_of(ModelKind kind);

// "DecoderOnlyPagedAttention(DecoderOnlyPagedAttention { prefill_mask_dim: Bool3d, ... })",
// "EncoderOnly(EncoderOnly { output: Unsplit })", "Others".
std::string debug_text(const AttentionKind& kind);

}  // namespace generator
