// Test support: decoder pipelines of a one-layer model for backend construction, with the
// tensor sets the model interfaces name, and safetensors files written by the test.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/testing/temp_dir.h"
#include "generator/backend/forward_pass.h"
#include "generator/hf_config.h"

namespace generator::test {

// The device of the pipelines: PEs 0 to 3 of chip 0.
inline constexpr Device kCard = Device::npu(0, 0, 3);
// This spans the same chip and PEs as kCard in the device type of sprinter, so a change to one
// range has to be made in the other.
inline const sprinter::Device kCardDevice = sprinter::NpuDevice{0, 0, 3};

inline constexpr const char* kLlama = "velmora_llm_models.llama.symbolic.mlperf_submission.LlamaForCausalLM";
inline constexpr const char* kBert = "velmora_llm_models.bert.symbolic.mlperf_submission.BertForQuestionAnswering";

// The constructor takes its arguments positionally and is not explicit, which lets a braced list
// such as {"input_ids", {1, attn}} stand for a whole spec in the input() and output() calls below.
// Leaving out the type gives I32, so the specs of masks and logits have to name theirs.
struct TensorSpec {
  TensorSpec(std::string n, std::vector<std::uint64_t> s, DType t = DType::I32, std::string o = {})
      : name(std::move(n)), shape(std::move(s)), dtype(t), origin(std::move(o)) {}
  std::string name;
  std::vector<std::uint64_t> shape;
  DType dtype = DType::I32;
  // The pipeline tensor the segment tensor stands for; the name itself when empty.
  std::string origin;
};

// One pipeline: an input supertask, one compute supertask on "d0" and an output supertask; every
// segment tensor is its own origin, KV-cache slices ("kv_<layer>_<selector>") of origins
// "past_key_values_<layer>_<selector>" of `kv_shape`.
struct PipelineBuilder {
  Pipeline pipeline;

  // The key "d0" is what the tensor slices and the compute supertask refer to, so it has to stay
  // the same in the constructor, add(), kv_cache() and build().
  PipelineBuilder(std::string name, Device device) {
    pipeline.name = std::move(name);
    pipeline.devices.emplace("d0", device);
  }
  PipelineBuilder& input(const TensorSpec& t) {
    add(t, true);
    return *this;
  }
  PipelineBuilder& output(const TensorSpec& t) {
    add(t, false);
    return *this;
  }
  // A parameter is read by the compute supertask but gets no metadata entry and stays out of
  // graph_inputs, since its content comes from `value` and not from the input supertask.
  PipelineBuilder& param(const TensorSpec& t, ParamValue value) {
    pipeline.tensors.insert_or_assign(t.name, TensorInfo{t.shape, t.dtype, std::move(value)});
    comp_inputs.push_back(t.name);
    return *this;
  }
  // Two slices are made per layer: layers = 1 gives kv_0_0 and kv_0_1, both of `kv_shape`, and
  // layers = 0 adds nothing. Like parameters they go to the compute supertask and not to
  // graph_inputs, but unlike parameters they do appear in the input metadata.
  PipelineBuilder& kv_cache(std::uint64_t layers, std::vector<std::uint64_t> kv_shape, DType dtype = DType::F16) {
    for (std::uint64_t layer = 0; layer < layers; ++layer) {
      for (int selector = 0; selector < 2; ++selector) {
        const std::string origin = fmt::format("past_key_values_{}_{}", layer, selector);
        const std::string slice = fmt::format("kv_{}_{}", layer, selector);
        pipeline.metadata.tensors.inputs.insert_or_assign(origin, llm_common::TensorMetadata{{0}, kv_shape, dtype});
        llm_common::Placements placements;
        // One pair per dimension, starting at 0, makes the slice cover its whole origin: {64, 4}
        // becomes (0, 64) and (0, 4).
        for (const std::uint64_t extent : kv_shape) placements.emplace_back(0, extent);
        pipeline.metadata.tensor_slices.inputs.insert_or_assign(
            llm_common::TensorId{slice}, llm_common::TensorSliceMetadata{placements, origin, dtype, "d0"});
        pipeline.tensors.insert_or_assign(slice, TensorInfo{kv_shape, dtype, {}});
        comp_inputs.push_back(slice);
      }
    }
    return *this;
  }
  // This has to be the last call on a builder. The supertasks copy the name lists as they stand,
  // so a tensor added later would belong to no supertask, and the pipeline itself is moved out.
  Pipeline build() {
    pipeline.supertasks.insert_or_assign("in", SuperTask{InputSuperTask{}, {}, graph_inputs});
    pipeline.supertasks.insert_or_assign(
        "comp", SuperTask{CompSuperTask{CompSuperTaskKind::EDF, nullptr, "d0"}, comp_inputs, comp_outputs});
    // The outputs of "comp" are the inputs of "out", which joins the two supertasks by tensor
    // name.
    pipeline.supertasks.insert_or_assign("out", SuperTask{OutputSuperTask{}, comp_outputs, {}});
    // The pipeline is a member and not a local variable, so without std::move the return would
    // copy it.
    return std::move(pipeline);
  }

 private:
  // A tensor is entered in three maps: the metadata under its origin, the slice and the pipeline
  // tensor under its own name. A repeated key replaces the former entry, so the last of two specs
  // with one origin decides the origin's shape and type.
  void add(const TensorSpec& t, bool is_input) {
    auto& tensors = is_input ? pipeline.metadata.tensors.inputs : pipeline.metadata.tensors.outputs;
    auto& slices = is_input ? pipeline.metadata.tensor_slices.inputs : pipeline.metadata.tensor_slices.outputs;
    const std::string& origin = t.origin.empty() ? t.name : t.origin;
    tensors.insert_or_assign(origin, llm_common::TensorMetadata{{0}, t.shape, t.dtype});
    llm_common::Placements placements;
    for (const std::uint64_t extent : t.shape) placements.emplace_back(0, extent);
    slices.insert_or_assign(llm_common::TensorId{t.name}, llm_common::TensorSliceMetadata{placements, origin, t.dtype, "d0"});
    pipeline.tensors.insert_or_assign(t.name, TensorInfo{t.shape, t.dtype, {}});
    (is_input ? graph_inputs : comp_outputs).push_back(t.name);
    // An input is listed twice because the input supertask yields it and the compute supertask
    // reads it.
    if (is_input) comp_inputs.push_back(t.name);
  }

  std::vector<std::string> graph_inputs;
  // This holds the graph inputs, parameters and KV-cache slices in the order of the builder calls.
  std::vector<std::string> comp_inputs;
  std::vector<std::string> comp_outputs;
};

// The prefill pipeline "<model>-kv0-b1-attn<attn>" and the decode pipeline
// "<model>-kv<attn - 1>-b<batch>-attn<attn>" of the decoder interface, logits of `vocab`.
inline Pipeline prefill_pipeline(std::string model, std::uint64_t attn, std::uint64_t vocab, Device device,
                                 std::uint64_t layers = 1, std::vector<std::uint64_t> kv_shape = {64, 4}) {
  // Nothing is cached at prefill, so the key and value locations cover all `attn` positions, while
  // the logits hold a single position.
  return PipelineBuilder(fmt::format("{}-kv0-b1-attn{}", model, attn), device)
      .input({"input_ids", {1, attn}})
      .input({"causal_mask", {1, attn, attn}, DType::Bool})
      .input({"position_ids", {1, attn}})
      .input({"new_key_location", {1, attn}})
      .input({"new_value_location", {1, attn}})
      .kv_cache(layers, std::move(kv_shape))
      .output({"logits", {1, 1, vocab}, DType::F32})
      .build();
}

inline Pipeline decode_pipeline(std::string model, std::uint64_t batch, std::uint64_t attn, std::uint64_t vocab,
                                Device device, std::uint64_t layers = 1, std::vector<std::uint64_t> kv_shape = {64, 4}) {
  // One of the `attn` mask columns belongs to the new token and the others to cached ones. With
  // batch = 4 and attn = 8 the name says kv7 and the flat past index tensors hold 4 * 7 = 28
  // entries. `attn` must be at least 1, since attn - 1 is unsigned and would wrap at 0.
  return PipelineBuilder(fmt::format("{}-kv{}-b{}-attn{}", model, attn - 1, batch, attn), device)
      .input({"input_ids", {batch, 1}})
      .input({"attention_mask", {batch, attn}, DType::Bool})
      .input({"position_ids", {batch, 1}})
      .input({"past_valid_key_indices", {batch * (attn - 1)}})
      .input({"past_valid_value_indices", {batch * (attn - 1)}})
      .input({"new_key_location", {batch, 1}})
      .input({"new_value_location", {batch, 1}})
      .kv_cache(layers, std::move(kv_shape))
      .output({"logits", {batch, 1, vocab}, DType::F32})
      .build();
}

// The doubled braces are fmt's escape for literal ones: layers = 2 gives {"num_hidden_layers": 2}.
// The result is dereferenced without a check, so the text must stay one that the parser accepts.
inline HfConfig hf_config(std::uint64_t layers) { return *HfConfig::parse(fmt::format(R"({{"num_hidden_layers": {}}})", layers)); }

inline llm_common::GeneratorConfig generator_config(const char* qname = kLlama) {
  llm_common::GeneratorConfig config;
  config.model_qname = qname;
  return config;
}

// The backend of the pipelines, built on a runtime of two threads.
inline base::Result<Backend, GeneratorError> build_backend(BackendForm& form, std::span<const Pipeline> pipelines,
                                                           const HfConfig& hf, const llm_common::GeneratorConfig& config,
                                                           std::uint64_t queue_limit = 2) {
  // Being static, the runtime is started by the first call, shared by later ones and still there
  // after the function returns, when the caller holds the backend.
  static base::async::Runtime runtime(2);
  // The pipelines, `hf` and `config` are passed on as a span and pointers, so they must stay alive
  // at least until block_on returns.
  return base::async::block_on(runtime, Backend::create(form, ModelPipelines{pipelines, &hf, &config}, std::nullopt,
                                                        queue_limit));
}

// A safetensors file of the named tensors (dtype text, shape, bytes), in order.
struct StoredTensor {
  std::string name;
  // The text goes into the header unchecked, and neither `shape` nor this type is compared with
  // the size of `bytes`.
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::string bytes;
};

// Offsets count from the start of the data, not of the file, and leave no gaps: tensors of 8 and 4
// bytes get [0, 8] and [8, 12]. Names are not escaped, so they must not contain quotes or
// backslashes. An empty list gives the header {} and no data.
inline std::string write_safetensors(const base::testing::TempDir& dir, const std::string& name,
                                     const std::vector<StoredTensor>& tensors) {
  std::string header = "{";
  std::string data;
  for (const StoredTensor& t : tensors) {
    header += fmt::format(R"({}"{}": {{"dtype": "{}", "shape": [{}], "data_offsets": [{}, {}]}})",
                          header.size() > 1 ? ", " : "", t.name, t.dtype, fmt::join(t.shape, ", "), data.size(),
                          data.size() + t.bytes.size());
    // The bytes are appended after the header entry is made, because the entry takes data.size()
    // as the tensor's beginning.
    data += t.bytes;
  }
  header += "}";
  std::string file(8, '\0');
  // The length is stored lowest byte first: a header of 300 bytes gives 0x2c, 0x01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
  return dir.write(name, file + header + data);
}

template <class T>
std::string bytes_of(const std::vector<T>& values) {
  // The elements are copied in the host's byte order, which agrees with the little-endian format
  // on little-endian hosts. T has to be trivially copyable for the memcpy to be valid.
  std::string bytes(values.size() * sizeof(T), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

}  // namespace generator::test
