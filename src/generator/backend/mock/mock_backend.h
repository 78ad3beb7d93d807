// The mock backend ("mock_backend_v2"): backend construction without devices. Nothing is
// opened, NPU devices stay plain ids, parameters are placeholders of no data, 580000 KV-cache
// blocks fit, cache tensors take no memory and every segment is a MockRunnable, configured by
// the MockEngineMeta that MOCK_ENGINE_META_PATH names (read anew for every segment). With a
// model type each segment's run times come from the cost model, asked 3 times at each point of
// a 100 x 100 grid of sparse ratios; with a toy model, each device group keeps one KV store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "generator/backend/backend_form.h"
#include "generator/backend/mock/mock_runnable.h"

namespace generator {

// One question to the cost model: the model, phase and position names and the keyword values,
// with the model type and the pipeline they were made from (for the cost model's log).
struct CostQuery {
  MockModelType model_type = MockModelType::Gptj;
  // The pipeline asked about, borrowed as the texts are, for the question's trace.
  const PipelineDesc* desc = nullptr;
  std::string_view model;
  std::string_view phase;
  std::string_view position;
  std::uint64_t batch = 0;
  std::uint64_t seq_len = 0;
  std::uint64_t kv_cache_len = 0;
  std::uint64_t kv_comp_len = 0;
  std::uint64_t beam_width = 0;
  std::uint64_t num_pe = 0;
  std::uint64_t dma_throughput_per_pe = 0;
  double prompt_sparse_ratio = 0;
  double decode_sparse_ratio = 0;
};

// The cycles of a query, or the cost model's failure as text.
using CostModel = std::function<base::Result<std::uint64_t, std::string>(const CostQuery&)>;

// The query of a pipeline at one position (0 "first", 1 "mid", else "last"): a decode
// pipeline's batch divided by the beam width (which must not be 0).
CostQuery cost_query(MockModelType model, std::uint64_t beam_width, std::uint64_t num_pe,
                     std::uint64_t dma_throughput_per_pe, const PipelineDesc& desc, std::uint64_t position,
                     double prompt_ratio, double decode_ratio);

class MockBackend final : public BackendForm {
 public:
  static constexpr std::uint64_t kNumBlocks = 580000;

  // Without a cost model a model type in the metadata is InvalidConfiguration.
  explicit MockBackend(CostModel cost_model = nullptr)
      : cost_model_(std::move(cost_model)),
        samples_(std::make_shared<SampleBook>()),
        one_hot_(std::make_shared<OneHotWrites>()) {}

  std::string_view name() const override { return "mock_backend_v2"; }
  base::Result<void, GeneratorError> open_devices(std::span<const DeviceRow>) override { return {}; }
  base::Result<void, BadPipelineError> fill_device_handles(PipelineGraph& graph) override;
  // A placeholder of shape [0] and no data per use; logs at TRACE "Mocking loading {}
  // parameters from storages has started ...".
  base::async::Task<base::Result<void, GeneratorError>> load_parameters(const ParamSources& sources,
                                                                       SprinterBuilders& builders) override;
  // InvalidConfiguration for metadata that cannot serve the segment (tokens not below the
  // vocabulary, fewer than 4 layers for the estimate, a toy model that does not fit), and
  // PythonRuntimeError for a failing cost model.
  base::async::Task<base::Result<std::shared_ptr<Runnable>, GeneratorError>> build_segment_program(
      const SegmentProgramRequest& request, std::unique_ptr<GroupScratch>& scratch) override;
  std::uint64_t num_blocks(const KvBytesPerBlock&) override { return kNumBlocks; }
  UntypedShapedTensor alloc(const sprinter::TensorLayout& layout, DType dtype, const sprinter::Device&) override;

  // The samples the backend's segments are counting.
  const SampleBook& samples() const { return *samples_; }

 private:
  CostModel cost_model_;
  std::shared_ptr<SampleBook> samples_;
  std::shared_ptr<OneHotWrites> one_hot_;
};

}  // namespace generator
