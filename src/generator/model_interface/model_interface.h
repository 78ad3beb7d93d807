// The model interfaces: checked once, when the engine is built, that every pipeline's input and
// output names are exactly the tensors the model's forward pass expects (KV-cache tensors
// aside), with where each sits in the pipeline's lists; at run time, a pipeline's laid-out host
// buffers turned into typed, write-locked views by pipeline id, without comparing names.
//
//   interface           accepted attention kind                                  decode inputs
//   BertInterface       EncoderOnly                                              (BertInputs)
//   DecoderOnlyInterface           paged, masks 3d/2d, no shared prompt indices  DecodeInputs
//   DecoderOnlyDraftTargetInterface paged, masks 3d/3d, no shared prompt indices TargetDecodeInputs
//                                   (its draft pipelines: DecodeInputs)
//   DecoderOnlyMlperfBeamInterface paged, masks 3d/2d, shared prompt indices     BeamDecodeInputs
//
// Prefill pipelines of the decoders read PrefillInputs; every pipeline writes `logits`. Every
// failure is a broken invariant of the artifact or the scheduler and stops with a Panic.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/reflect.h"
#include "generator/backend/prepared_model.h"
#include "generator/model_interface/input_sets.h"

namespace generator {

VL_ENUM_CLASS(InputKind, uint8_t, Bert, Prefill, Decode, TargetDecode, BeamDecode)

// Where one pipeline's expected tensors sit: per field of its input set (in field order), the
// position in input_names; and the position of `logits` in output_names.
struct PipelineIoPositions {
  InputKind kind = InputKind::Bert;
  std::array<std::uint32_t, 9> inputs{};
  std::uint32_t logits = 0;
};

// What the four interfaces share: the table of positions by pipeline id and the logits view.
class PipelineIoTable {
 public:
  // Unknown ids stop with "no entry found for key".
  LogitsTensor logits_view(PipelineId id, std::span<const UntypedShapedTensor> outputs) const;
  const PipelineIoPositions& positions(PipelineId id) const;

 protected:
  boost::unordered_flat_map<PipelineId, PipelineIoPositions> pipelines_;
};

// The decoder interfaces' views: the variant of the kind recorded for the pipeline.
class DecoderInterface : public PipelineIoTable {
 public:
  // Views of `inputs`, which keep their windows: the views lock the same storage.
  InputViews input_views(PipelineId id, std::span<const UntypedShapedTensor> inputs) const;
  // The interface's name in diagnostics, such as "decoder_only".
  std::string_view name() const noexcept { return name_; }

 protected:
  std::string_view name_;
};

// A DecoderInterface only so that the scheduler loop's action provider holds it like the
// others; its pipelines are all of the Bert kind, which the decoder views refuse.
class BertInterface : public DecoderInterface {
 public:
  static BertInterface create(const PreparedModels& models);
  BertInputs bert_views(PipelineId id, std::span<const UntypedShapedTensor> inputs) const;
};

class DecoderOnlyInterface : public DecoderInterface {
 public:
  static DecoderOnlyInterface create(const PreparedModels& models);
};

// Holds the draft model's pipelines beside the target's when there is a draft model (an id
// of both stops with "duplicated pipeline id"); without one it serves chunked prefill.
class DecoderOnlyDraftTargetInterface : public DecoderInterface {
 public:
  static DecoderOnlyDraftTargetInterface create(const PreparedModels& models);
};

class DecoderOnlyMlperfBeamInterface : public DecoderInterface {
 public:
  static DecoderOnlyMlperfBeamInterface create(const PreparedModels& models);
};

}  // namespace generator
