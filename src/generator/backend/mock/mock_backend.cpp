/*
 * Stands in for a real backend by handing out tensors with zero-element buffers and building
 * runnables that carry canned settings instead of a compiled program. For each segment,
 * build_segment_program reads the engine settings, checks them against the output layouts, and
 * adds two optional parts: a run-time estimate from the cost model and a toy model with a KV
 * store. That store sits in the group's scratch, so segments built with the same scratch share it.
 */
#include "generator/backend/mock/mock_backend.h"

#include <fmt/format.h>

#include "base/async/task.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/backend/device_handles.h"
#include "generator/backend/param_loading.h"
#include "generator/pipeline/device_rows.h"

namespace generator {

namespace {

constexpr std::string_view kMockTarget = "velmora_generator::backend::mock";

class ToyScratch final : public GroupScratch {
 public:
  std::shared_ptr<ToyKvStore> store;
};

// Takes the first device as representative of the pipeline. Both core bounds are inclusive: bytes
// 4 and 7 mean cores 4, 5, 6 and 7, so 7 - 4 + 1 = 4. A pipeline with no device, or whose first is
// no NPU, counts as 1.
std::uint64_t pe_count(const PipelineGraph& graph) {
  const std::vector<Device> devices = pipeline_devices(graph);
  if (devices.empty() || devices.front().kind() != Device::Kind::Npu) return 1;
  return static_cast<std::uint64_t>(devices.front().byte3() - devices.front().byte2()) + 1;
}

// Asks the cost model three times for each grid cell, once per layer position, and gives up at the
// first failed answer, so a partly filled map is never returned.
base::Result<EstimatedTimeMap, GeneratorError> estimate_times(const CostModel& cost_model, const MockEngineMeta& meta,
                                                              const PipelineDesc& desc, std::uint64_t num_pe,
                                                              std::uint64_t layers) {
  EstimatedTimeMap map;
  for (std::uint64_t m = 0; m < EstimatedTimeMap::kGrid; ++m) {
    for (std::uint64_t u = 0; u < EstimatedTimeMap::kGrid; ++u) {
      // Grid steps become ratios in 99ths: m = 33 asks for a prompt ratio of about 0.333.
      const double prompt = static_cast<double>(m) * (1.0 / 99.0);
      const double decode = static_cast<double>(u) * (1.0 / 99.0);
      std::uint64_t cycles[3] = {};
      for (std::uint64_t position = 0; position < 3; ++position) {
        auto answer = cost_model(cost_query(*meta.model_type, meta.beam_width, num_pe, meta.dma_throughput_per_pe, desc,
                                            position, prompt, decode));
        if (!answer) return base::unexpected(GeneratorError(generator_error::PythonRuntimeError{answer.error()}));
        cycles[position] = *answer;
      }
      // Cells are stored row by row, with the prompt step choosing the row. The caller must have
      // refused fewer than 4 layers, since the unsigned difference would wrap. The integer
      // division drops any remainder.
      map.micros[m * EstimatedTimeMap::kGrid + u] = (cycles[0] + cycles[2] + cycles[1] * (layers - 4)) / 1000;
    }
  }
  return map;
}

}  // namespace

// The query holds a pointer to desc, so desc must outlive it. For decode the batch is divided by
// the beam width, so a batch of 32 with 4 beams is asked as 8; prefill passes the batch size
// unchanged. The zero check guards that division.
CostQuery cost_query(MockModelType model, std::uint64_t beam_width, std::uint64_t num_pe,
                     std::uint64_t dma_throughput_per_pe, const PipelineDesc& desc, std::uint64_t position,
                     double prompt_ratio, double decode_ratio) {
  const bool decode = desc.phase == Phase::Decode;
  if (decode && beam_width == 0) base::panic("a decode pipeline cannot be estimated with beam width 0");
  static constexpr std::string_view kPositions[] = {"first", "mid", "last"};
  return CostQuery{model,
                   &desc,
                   cost_model_name(model),
                   decode ? "decode" : "prefill",
                   kPositions[std::min<std::uint64_t>(position, 2)],
                   decode ? desc.batch_size / beam_width : desc.batch_size,
                   desc.attn_size - desc.kv_cache_size,
                   desc.kv_cache_size,
                   desc.attn_size,
                   beam_width,
                   num_pe,
                   dma_throughput_per_pe,
                   prompt_ratio,
                   decode_ratio};
}

base::Result<void, BadPipelineError> MockBackend::fill_device_handles(PipelineGraph& graph) {
  fill_unbound_device_handles(graph);
  return {};
}

base::async::Task<base::Result<void, GeneratorError>> MockBackend::load_parameters(const ParamSources& sources,
                                                                                   SprinterBuilders& builders) {
  VL_TRACE(kMockTarget, "Mocking loading {} parameters from storages has started ...", sources.size());
  for (const auto& [source, uses] : sources) {
    for (const ParamUse& use : uses) {
      // No source is read: the mock keeps just the element type and allocates zero elements. The
      // name still has to be registered with the builder of each pipeline that uses it; a repeated
      // name replaces the earlier tensor.
      auto buffer = sprinter::Buffer::allocate(use.tensor->dtype, 0, sprinter::Device::host());
      if (!buffer) base::panic(fmt::format("a mock parameter cannot be allocated: {}", buffer.error()));
      builder_of(builders, use.pipeline_id)
          .params.insert_or_assign(*use.name, UntypedShapedTensor{{0}, 0, {}, *buffer});
    }
  }
  co_return base::Result<void, GeneratorError>{};
}

// Bad settings come back as errors rather than panics. The request and the scratch are references,
// so the caller must keep both alive until the task is done.
base::async::Task<base::Result<std::shared_ptr<Runnable>, GeneratorError>> MockBackend::build_segment_program(
    const SegmentProgramRequest& request, std::unique_ptr<GroupScratch>& scratch) {
  auto meta = read_mock_engine_meta();
  if (!meta) co_return base::unexpected(std::move(meta.error()));
  const PipelineGraph& graph = *request.graph;
  MockSegmentSetup setup{{}, request.phase_label, *meta, std::nullopt, samples_, std::nullopt, one_hot_};
  for (const TensorBinding& output : request.builder->output_entries) {
    const std::vector<std::uint64_t>& shape = output.layout.shape();
    // Later steps read shape.back() as the number of tokens, so an empty shape or a zero last axis
    // is refused first.
    if (shape.empty() || shape.back() == 0) {
      co_return base::unexpected(
          invalid_configuration(fmt::format("the mock's output {} has no vocabulary axis", output.tensor_id)));
    }
    // Token ids index the last axis from 0, so with 100 tokens the highest valid id is 99 and 100
    // is refused. A toy model is exempt from this check.
    if (!meta->toy_model && (kMockFillerToken >= shape.back() || meta->eos_token_id >= shape.back())) {
      co_return base::unexpected(invalid_configuration(
          fmt::format("the mock writes tokens {} and {} into the logits {} of {} tokens: both must lie below it",
                      kMockFillerToken, meta->eos_token_id, output.tensor_id, shape.back())));
    }
    setup.output_layouts.push_back(output.layout);
  }
  if (meta->model_type) {
    if (!cost_model_)
      co_return base::unexpected(invalid_configuration("the mock has no cost model to estimate its run times"));
    const std::uint64_t layers = request.num_layers.value_or(0);
    // A missing layer count becomes 0 and is refused here too, which protects the subtraction in
    // estimate_times.
    if (layers < 4) {
      co_return base::unexpected(invalid_configuration(fmt::format(
          "the mock's run-time estimate needs a model of at least 4 layers, the configuration names {}", layers)));
    }
    auto estimates = estimate_times(cost_model_, *meta, graph.desc, pe_count(graph), layers);
    if (!estimates) co_return base::unexpected(std::move(estimates.error()));
    setup.estimates = std::move(*estimates);
  }
  if (meta->toy_model) {
    auto weights = ToyWeights::load(toy_weights_of(*meta->toy_model, graph.desc.model_name));
    if (!weights) co_return base::unexpected(std::move(weights.error()));
    auto inputs = ToyInputs::find(request.builder->input_entries);
    if (!inputs) co_return base::unexpected(std::move(inputs.error()));
    for (const sprinter::TensorLayout& layout : setup.output_layouts) {
      // The weights' token count must equal the last axis of each output, because the two are
      // sized independently.
      if (layout.shape().back() != (*weights)->vocab) {
        co_return base::unexpected(invalid_configuration(fmt::format(
            "the toy model's weights have {} tokens, the logits {}", (*weights)->vocab, layout.shape().back())));
      }
    }
    // The first toy segment of a group creates the store and later ones find it. This comes after
    // the configuration checks, so a refused segment leaves an empty scratch empty.
    if (!scratch) {
      auto toy = std::make_unique<ToyScratch>();
      toy->store = std::make_shared<ToyKvStore>(kNumBlocks * meta->toy_model->block_size);
      scratch = std::move(toy);
    }
    // The scratch is held by its base type, so a scratch of another kind shows up here as null.
    auto* toy = dynamic_cast<ToyScratch*>(scratch.get());
    if (toy == nullptr) base::panic("the mock's group scratch holds no toy KV store");
    setup.toy = MockToy{std::move(*weights), toy->store, *inputs};
  }
  // Logged before the setup is moved into the runnable, which would leave nothing to print.
  VL_INFO(kMockTarget, "MockEngineMeta: {} for pipeline_alias {}", debug_text(*meta), alias_text(setup.alias));
  VL_TRACE(kMockTarget, "estimated time map in us:\n{}", debug_text(setup.estimates));
  co_return std::shared_ptr<Runnable>(std::make_shared<MockRunnable>(std::move(setup)));
}

// The tensor reports the full shape and strides of the layout, but its buffer has zero elements
// and always lies on the host, whatever device was asked for. Large caches thus cost no memory,
// and the elements must not be accessed through the layout.
UntypedShapedTensor MockBackend::alloc(const sprinter::TensorLayout& layout, DType dtype, const sprinter::Device&) {
  auto buffer = sprinter::Buffer::allocate(dtype, 0, sprinter::Device::host());
  if (!buffer) base::panic(fmt::format("a mock tensor cannot be allocated: {}", buffer.error()));
  return UntypedShapedTensor{layout.shape(), layout.base(), layout.strides(), std::move(*buffer)};
}

}  // namespace generator
