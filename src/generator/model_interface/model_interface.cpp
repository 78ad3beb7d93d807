/*
 * Turns tensor names into numbers once and works with the numbers from then on. Each create
 * function takes the first model of the table, checks its attention kind and runs every pipeline
 * through match_io_names, which yields one position per field; the view functions later use a
 * field number to find that position, and the position to pick a buffer. The name lists, the field
 * numbers in the view functions and the member order of the input records therefore have to change
 * together.
 */
#include "generator/model_interface/model_interface.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/pipeline/kv_names.h"

namespace generator {

namespace {

using FieldNames = std::span<const std::string_view>;

// The field names of each input set, in field order (the order of the records' fields).
constexpr std::string_view kBertFields[] = {"input_ids", "token_type_ids", "attention_mask", "position_ids"};
constexpr std::string_view kPrefillFields[] = {"input_ids", "causal_mask", "position_ids", "new_key_location",
                                               "new_value_location"};
// Serves Decode and TargetDecode alike: the names are the same and only the rank of attention_mask
// differs, which input_views settles by the recorded kind.
constexpr std::string_view kDecodeFields[] = {"input_ids",          "attention_mask",          "position_ids",
                                              "past_valid_key_indices", "past_valid_value_indices",
                                              "new_key_location",   "new_value_location"};
// These nine names are the longest list and fill the whole position array. A tenth would be
// written past its end, so the array size in match_io_names and PipelineIoPositions has to grow
// with this list.
constexpr std::string_view kBeamDecodeFields[] = {
    "input_ids",        "attention_mask",     "position_ids", "past_valid_key_prompt_indices",
    "past_valid_key_decode_indices", "past_valid_value_prompt_indices", "past_valid_value_decode_indices",
    "new_key_location", "new_value_location"};
constexpr std::string_view kLogitsFields[] = {"logits"};

FieldNames fields_of(InputKind kind) {
  switch (kind) {
    case InputKind::Bert: return kBertFields;
    case InputKind::Prefill: return kPrefillFields;
    case InputKind::Decode:
    case InputKind::TargetDecode: return kDecodeFields;
    case InputKind::BeamDecode: return kBeamDecodeFields;
  }
  base::panic_unreachable();
}

// The position of every field in `names`, checked against the metadata's keys: as many
// non-KV-cache tensors as fields, as many distinct names, each a field's name.
std::array<std::uint32_t, 9> match_io_names(const std::vector<std::string>& names,
                                            const llm_common::StringMap<llm_common::TensorMetadata>& metadata,
                                            FieldNames fields) {
  std::vector<std::string> counted;
  for (const auto& [key, tensor] : metadata) {
    if (!is_past_key_values_name(key)) counted.push_back(key);
  }
  if (counted.size() != fields.size()) {
    base::panic_assert_eq_failed(fmt::format("{}", counted.size()), fmt::format("{}", fields.size()),
                                 fmt::format("tensors metadata doesn't match with expected arity - {:?}", base::dbg(counted)));
  }
  if (names.size() != fields.size()) {
    base::panic_assert_eq_failed(fmt::format("{}", names.size()), fmt::format("{}", fields.size()),
                                 fmt::format("tensor names doesn't match with expected arity - {:?}", base::dbg(names)));
  }
  // Sorting first is what lets std::unique, which drops only adjacent equals, count the distinct
  // names. The views point into `names`, so the panic text still shows the names in their own
  // order.
  std::vector<std::string_view> distinct(names.begin(), names.end());
  std::sort(distinct.begin(), distinct.end());
  const auto unique = static_cast<std::size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
  if (unique != fields.size()) {
    base::panic_assert_eq_failed(
        fmt::format("{}", unique), fmt::format("{}", fields.size()),
        fmt::format("deduped tensor names doesn't match with expected arity - {:?}", base::dbg(names)));
  }
  // Entries past the last field stay 0 and mean nothing, such as entries 4 to 8 for Bert, so
  // readers must go by the kind's field count.
  std::array<std::uint32_t, 9> positions{};
  // With as many names as fields, no duplicates and every name found in `fields`, each field gets
  // exactly one position. For the Bert names in the order position_ids, input_ids, attention_mask,
  // token_type_ids the result starts 1, 3, 2, 0: field 0, input_ids, sits at position 1.
  for (std::size_t position = 0; position < names.size(); ++position) {
    const std::string& name = names[position];
    if (name.empty()) base::panic("pipeline IO tensor name shouldn't be empty");
    const auto field = std::find(fields.begin(), fields.end(), name);
    if (field == fields.end()) base::panic(fmt::format("invalid input tensor detected: {}", name));
    positions[static_cast<std::size_t>(field - fields.begin())] = static_cast<std::uint32_t>(position);
  }
  return positions;
}

PipelineIoPositions pipeline_io_positions(const PipelineInfo& pipeline, InputKind kind) {
  PipelineIoPositions io{kind, match_io_names(pipeline.input_names, pipeline.metadata.tensors.inputs, fields_of(kind)),
                         0};
  // The output list must hold the one name `logits`, so element 0 is the only meaningful entry,
  // and it is 0 for any pipeline that passes.
  io.logits = match_io_names(pipeline.output_names, pipeline.metadata.tensors.outputs, kLogitsFields)[0];
  return io;
}

// The first entry of a table; an empty table is a broken invariant.
const PreparedModel& first_prepared_model(const ModelTable& table) {
  // The reference returned points into the table, so the table has to outlive its use. Which entry
  // comes first is up to the table's own iteration order.
  if (table.empty()) base::panic("a model interface needs a model table entry");
  return table.begin()->second;
}

// Whether the paged-attention model has these masks and shares the prompt's indices or not.
bool is_paged_attention(const AttentionKind& kind, MaskDim decode_mask, bool shared_prompt_indices) {
  // get_if gives null for the other attention kinds, so the null test has to stay ahead of the
  // reads through `paged`. Only the presence of a beam count is compared, not its value: a model
  // with 4 beams counts as sharing the prompt's indices.
  const auto* paged = std::get_if<attention_kind::DecoderOnlyPagedAttention>(&kind);
  return paged != nullptr && paged->options.prefill_mask_dim == MaskDim::Bool3d &&
         paged->options.decode_mask_dim == decode_mask &&
         paged->options.separate_shared_prompt_kv_indices_nbeam.has_value() == shared_prompt_indices;
}

// The positions of every pipeline, a later one of an id replacing the earlier.
boost::unordered_flat_map<PipelineId, PipelineIoPositions> decoder_positions(const PreparedModel& model,
                                                                             InputKind decode_kind) {
  boost::unordered_flat_map<PipelineId, PipelineIoPositions> positions;
  for (const PipelineInfo& pipeline : model.pipelines) {
    positions.insert_or_assign(pipeline.id,
                               pipeline_io_positions(pipeline, pipeline.is_prefill ? InputKind::Prefill : decode_kind));
  }
  return positions;
}

// The positions of the first model's pipelines, once its attention kind is the paged attention
// with these masks and with or without shared prompt indices.
boost::unordered_flat_map<PipelineId, PipelineIoPositions> generative_model_positions(const PreparedModels& models,
                                                                                      MaskDim decode_mask,
                                                                                      bool shared_prompt_indices,
                                                                                      InputKind decode_kind) {
  const PreparedModel& model = first_prepared_model(models.models);
  // Checked before the names, so a model of the wrong kind stops with its attention kind in the
  // message and not with a mismatch of tensor names.
  if (!is_paged_attention(model.attention, decode_mask, shared_prompt_indices)) {
    base::panic(fmt::format("incompatible model interface - not a generative model: {}", debug_text(model.attention)));
  }
  return decoder_positions(model, decode_kind);
}

// The typed view of the tensor at `position`.
template <class T, std::size_t R>
ShapedTensor<T, R> take_view(std::span<const UntypedShapedTensor> tensors, std::uint32_t position) {
  // The position was derived from the pipeline's name list, not from this call's buffers, so a
  // span that is too short has to be caught here; indexing a span is not guaranteed to check.
  if (position >= tensors.size()) {
    base::panic_index_out_of_bounds(fmt::format("{}", tensors.size()), fmt::format("{}", position));
  }
  return ShapedTensor<T, R>::from_host_buffer(tensors[position]);
}

}  // namespace

// The reference points into a flat map, which moves its elements when it grows, so it holds only
// while the table is left unchanged.
const PipelineIoPositions& PipelineIoTable::positions(PipelineId id) const {
  const auto found = pipelines_.find(id);
  if (found == pipelines_.end()) base::panic_no_entry_for_key();
  return found->second;
}

LogitsTensor PipelineIoTable::logits_view(PipelineId id, std::span<const UntypedShapedTensor> outputs) const {
  return take_view<float, 3>(outputs, positions(id).logits);
}

BertInterface BertInterface::create(const PreparedModels& models) {
  const PreparedModel& model = first_prepared_model(models.models);
  if (!std::holds_alternative<attention_kind::EncoderOnly>(model.attention)) {
    base::panic(
        fmt::format("incompatible model interface - not a bert-unsplit model: {}", debug_text(model.attention)));
  }
  BertInterface interface;
  interface.name_ = "bert";
  for (const PipelineInfo& pipeline : model.pipelines) {
    interface.pipelines_.insert_or_assign(pipeline.id, pipeline_io_positions(pipeline, InputKind::Bert));
  }
  return interface;
}

BertInputs BertInterface::bert_views(PipelineId id, std::span<const UntypedShapedTensor> inputs) const {
  const std::array<std::uint32_t, 9>& at = positions(id).inputs;
  return {take_view<std::int32_t, 2>(inputs, at[0]), take_view<std::int32_t, 2>(inputs, at[1]),
          take_view<bool, 3>(inputs, at[2]), take_view<std::int32_t, 2>(inputs, at[3])};
}

InputViews DecoderInterface::input_views(PipelineId id, std::span<const UntypedShapedTensor> inputs) const {
  const PipelineIoPositions& io = positions(id);
  const std::array<std::uint32_t, 9>& at = io.inputs;
  // `field` numbers the kind's name list, not the buffers: if at[0] is 1, tokens(0) views
  // inputs[1].
  const auto tokens = [&](std::size_t field) { return take_view<std::int32_t, 2>(inputs, at[field]); };
  const auto indices = [&](std::size_t field) { return take_view<std::int32_t, 1>(inputs, at[field]); };
  switch (io.kind) {
    case InputKind::Prefill:
      return PrefillInputs{tokens(0), take_view<bool, 3>(inputs, at[1]), tokens(2), tokens(3), tokens(4)};
    case InputKind::Decode:
      return DecodeInputs{tokens(0), take_view<bool, 2>(inputs, at[1]), tokens(2), indices(3), indices(4), tokens(5),
                          tokens(6)};
    case InputKind::TargetDecode:
      return TargetDecodeInputs{tokens(0),  take_view<bool, 3>(inputs, at[1]), tokens(2), indices(3), indices(4),
                                tokens(5), tokens(6)};
    // Four index lists here against two in the other decode kinds, so the new key and value
    // locations move from fields 5 and 6 to 7 and 8.
    case InputKind::BeamDecode:
      return BeamDecodeInputs{tokens(0),  take_view<bool, 2>(inputs, at[1]), tokens(2), indices(3), indices(4),
                              indices(5), indices(6), tokens(7), tokens(8)};
    case InputKind::Bert: break;
  }
  base::panic_unreachable("a decoder pipeline with BERT inputs");
}

DecoderOnlyInterface DecoderOnlyInterface::create(const PreparedModels& models) {
  DecoderOnlyInterface interface;
  interface.name_ = "decoder_only";
  // Of the kinds attention_kind_of builds, Llama passes here; GptJ is refused for its beam count
  // and Llama3SpecDec for its three-dimensional decode mask.
  interface.pipelines_ = generative_model_positions(models, MaskDim::Bool2d, false, InputKind::Decode);
  return interface;
}

DecoderOnlyDraftTargetInterface DecoderOnlyDraftTargetInterface::create(const PreparedModels& models) {
  DecoderOnlyDraftTargetInterface interface;
  interface.name_ = "decoder_only_draft_target";
  interface.pipelines_ = generative_model_positions(models, MaskDim::Bool3d, false, InputKind::TargetDecode);
  if (!models.draft_models) {
    VL_DEBUG("velmora_generator::model_interface::decoder_only_draft_target", "Interface is for chunked prefill");
    return interface;
  }
  for (auto& [id, io] : decoder_positions(first_prepared_model(*models.draft_models), InputKind::Decode)) {
    // emplace leaves an existing entry alone and reports false, so an id used by both models is
    // noticed; insert_or_assign would silently replace the target's positions with the draft's.
    if (!interface.pipelines_.emplace(id, io).second) base::panic("duplicated pipeline id");
  }
  return interface;
}

DecoderOnlyMlperfBeamInterface DecoderOnlyMlperfBeamInterface::create(const PreparedModels& models) {
  DecoderOnlyMlperfBeamInterface interface;
  interface.name_ = "decoder_only_mlperf_beam";
  // Of the kinds attention_kind_of builds, GptJ alone fits: a two-dimensional decode mask together
  // with a beam count.
  interface.pipelines_ = generative_model_positions(models, MaskDim::Bool2d, true, InputKind::BeamDecode);
  return interface;
}

}  // namespace generator
