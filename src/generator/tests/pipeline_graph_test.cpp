/*
 * Builds small pipelines in memory and checks how they are turned into an execution plan.
 * PipelineFixture lays down the frame, an input supertask that yields x and an output supertask
 * that takes y; a test adds the supertasks between them and passes the pipeline to
 * build_pipeline_graph, which returns the order, the tensor placements and the send/receive pairs.
 * Bad input shows itself in two ways, as a returned error or as a panic, and the tests tell them
 * apart. The remaining tests cover the helpers for KV-cache layers, devices, device rows, batch
 * sizes and shapes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "generator/pipeline/bucket_queries.h"
#include "generator/pipeline/device_resolution.h"
#include "generator/pipeline/device_rows.h"
#include "generator/pipeline/past_key_values.h"
#include "generator/pipeline/pipeline_graph.h"
#include "generator/pipeline/placements.h"
#include "generator/pipeline/shape_utilities.h"

namespace generator {
namespace {

using Names = std::vector<std::string>;

// A decode pipeline on the device "d0" (npu 0, PEs 0-3) with an input and an output supertask
// that tests fill with compute and communication supertasks.
struct PipelineFixture {
  Pipeline pipeline;

  PipelineFixture() {
    // The name is parsed: b1 becomes the batch size of 1 checked below, and with x in place of kv0
    // the build fails for want of a phase.
    pipeline.name = "m-kv0-b1-attn8";
    pipeline.devices.emplace("d0", Device::npu(0, 0, 3));
    pipeline.devices.emplace("d1", Device::npu(1, 0, 3));
    supertask("in", {InputSuperTask{}}, {}, {"x"});
    supertask("out", {OutputSuperTask{}}, {"y"}, {});
  }
  void supertask(const std::string& name, SuperTaskKind kind, Names inputs, Names outputs) {
    for (const Names* names : {&inputs, &outputs}) {
      // try_emplace leaves a tensor that already exists untouched, so the supertask that writes a
      // tensor and the one that reads it share one entry, and a value set on it earlier survives.
      for (const std::string& tensor : *names) pipeline.tensors.try_emplace(tensor, TensorInfo{{2, 3}, DType::F32, {}});
    }
    pipeline.supertasks.insert_or_assign(name, SuperTask{std::move(kind), std::move(inputs), std::move(outputs)});
  }
  void comp(const std::string& name, Names inputs, Names outputs, std::string device = "d0") {
    supertask(name, CompSuperTask{CompSuperTaskKind::EDF, nullptr, std::move(device)}, std::move(inputs),
              std::move(outputs));
  }
  void comm(const std::string& name, const std::string& group, CommOp op, Names inputs, Names outputs,
            std::string device) {
    // The group ties the ends of a transfer together: supertasks of one group are partners even
    // though no tensor joins them.
    supertask(name, CommSuperTask{group, std::move(device), 0, std::move(op)}, std::move(inputs), std::move(outputs));
  }
  void kv_input(const std::string& name, DType dtype = DType::F16) {
    pipeline.metadata.tensors.inputs.insert_or_assign(name, llm_common::TensorMetadata{{0}, {1, 8}, dtype});
  }
  void kv_slice(const std::string& name, const std::string& origin, std::string device = "d0") {
    // The slice refers to its whole tensor by name, and the layer is read from that name, not from
    // the slice's own.
    pipeline.metadata.tensor_slices.inputs.insert_or_assign(
        llm_common::TensorId{name}, llm_common::TensorSliceMetadata{{{0, 1}, {0, 8}}, origin, DType::F16, device});
  }
};

using base::testing::panic_message;

TEST(PipelineGraph, WalksFromTheRootAlongConsumers) {
  PipelineFixture f;
  f.comp("a", {"x"}, {"t"});
  f.comp("b", {"t"}, {"y"});
  const auto graph = build_pipeline_graph(f.pipeline);
  ASSERT_TRUE(graph) << graph.error().display();
  // The input and output supertasks only bound the walk and do not appear in the order.
  EXPECT_EQ(graph->order, (Names{"a", "b"}));
  EXPECT_EQ(*graph->input_tensors, Names{"x"});
  EXPECT_EQ(*graph->output_tensors, Names{"y"});
  EXPECT_EQ(graph->desc.batch_size, 1u);
  EXPECT_EQ(graph->devices.size(), 2u);
  EXPECT_EQ(graph->placed_tensors.at("t").numel, 6u);
  // A plain intermediate stays on the host placement even though the supertasks around it run on
  // d0, unlike the parameters and KV slices tested further down.
  EXPECT_EQ(graph->placed_tensors.at("t").device, Device::cpu());
}

TEST(PipelineGraph, SendAndRecvOnTwoDevicesPairTheirTensors) {
  PipelineFixture f;
  f.comp("a", {"x"}, {"t"});
  f.comm("send", "g", comm_op::Send{}, {"t"}, {}, "d0");
  f.comm("recv", "g", comm_op::Recv{}, {}, {"u"}, "d1");
  f.comp("b", {"u"}, {"y"}, "d1");
  // Holding a value makes u a parameter, and that is what places it on d1, which is npu 1.
  f.pipeline.tensors.at("u").value = ParamValue{};
  const auto graph = build_pipeline_graph(f.pipeline);
  ASSERT_TRUE(graph) << graph.error().display();
  // recv has no input tensor; the walk gets from send to it through the group.
  EXPECT_EQ(graph->order, (Names{"a", "send", "recv", "b"}));
  ASSERT_EQ(graph->comm_map.size(), 1u);
  EXPECT_EQ(graph->comm_map.at("t"), "u");
  EXPECT_EQ(graph->placed_tensors.at("u").device, Device::npu(1, 0, 3));
  EXPECT_EQ(pipeline_devices(*graph), (std::vector<Device>{Device::npu(0, 0, 3), Device::npu(1, 0, 3)}));
}

TEST(PipelineGraph, WalksDepthFirstInOutputOrder) {
  PipelineFixture f;
  f.comp("a", {"x"}, {"t1", "t2"});
  f.comp("b", {"t1"}, {"t3"});
  f.comp("d", {"t3"}, {"y"});
  // Both branches end in y, so the output supertask is met twice without being taken for a cycle.
  // Going breadth first would put c before d.
  f.comp("c", {"t2"}, {"y"});
  const auto graph = build_pipeline_graph(f.pipeline);
  ASSERT_TRUE(graph) << graph.error().display();
  EXPECT_EQ(graph->order, (Names{"a", "b", "d", "c"}));
}

// A chain far longer than a thread's stack would hold as one frame per supertask.
TEST(PipelineGraph, ChainsOfAnyLengthAreWalked) {
  for (const std::size_t length : {std::size_t{100}, std::size_t{10'500}}) {
    PipelineFixture f;
    for (std::size_t i = 0; i < length; ++i) {
      f.comp("c" + std::to_string(i), {i == 0 ? "x" : "t" + std::to_string(i)},
             {i + 1 == length ? "y" : "t" + std::to_string(i + 1)});
    }
    const auto graph = build_pipeline_graph(f.pipeline);
    ASSERT_TRUE(graph) << graph.error().display();
    ASSERT_EQ(graph->order.size(), length);
    EXPECT_EQ(graph->order.front(), "c0");
    EXPECT_EQ(graph->order.back(), "c" + std::to_string(length - 1));
  }
}

TEST(PipelineGraph, MalformedGraphsFailOrStopWithTheirTexts) {
  {
    PipelineFixture f;  // a diamond: b is reached from a twice
    // Both tensors lead to b, and a second arrival at a compute supertask is treated as a possible
    // cycle, by a panic and not by an error.
    f.comp("a", {"x"}, {"t1", "t2"});
    f.comp("b", {"t1", "t2"}, {"y"});
    EXPECT_EQ(panic_message([&] { (void)build_pipeline_graph(f.pipeline); }),
              "internal error: entered unreachable code: m-kv0-b1-attn8 may have a cyclic dependency.");
  }
  {
    PipelineFixture f;
    f.comp("a", {"x"}, {"t"});
    f.comm("reduce", "g", comm_op::Reduce{ReduceOp::Sum, "d1"}, {"t"}, {}, "d0");
    f.comm("recv", "g", comm_op::Recv{}, {}, {"y"}, "d1");
    EXPECT_EQ(panic_message([&] { (void)build_pipeline_graph(f.pipeline); }), "not yet implemented: CommOp::Reduce(g)");
  }
  {
    PipelineFixture f;
    f.comp("a", {"x"}, {"y"});
    f.comp("b", {"x"}, {"z"});
    EXPECT_NE(panic_message([&] { (void)build_pipeline_graph(f.pipeline); }).find("multiple root supertasks found"),
              std::string::npos);
  }
  // Each edit gets a fresh fixture. The lambdas capture nothing, so they convert to plain function
  // pointers; the errors here are returned, not panicked.
  const struct {
    const char* what;
    void (*edit)(PipelineFixture&);
    const char* error;
  } failures[] = {
      {"no supertasks", [](PipelineFixture& f) { f.pipeline.supertasks.clear(); }, "No input supertask is present"},
      {"no output", [](PipelineFixture& f) { f.pipeline.supertasks.erase("out"); }, "No output supertask is present"},
      {"unknown device", [](PipelineFixture& f) { f.comp("a", {"x"}, {"y"}, "d9"); }, "Non-existent device ID d9"},
      {"unknown tensor",
       [](PipelineFixture& f) {
         f.comp("a", {"x"}, {"y"});
         f.pipeline.tensors.erase("y");
       },
       "Non-existent tensor ID y"},
      {"huge tensor",
       [](PipelineFixture& f) {
         f.comp("a", {"x"}, {"y"});
         // 2^32 * 2^32 is 2^64, one more than a 64-bit count can hold.
         f.pipeline.tensors.at("y").shape = {1ull << 32, 1ull << 32};
       },
       "Tensor y is too large"},
      {"bad name",
       [](PipelineFixture& f) {
         f.comp("a", {"x"}, {"y"});
         f.pipeline.name = "m-x-b4-attn512";
       },
       "Bad pipeline name: phase is missing"},
      {"send to a gather",
       [](PipelineFixture& f) {
         f.comp("a", {"x"}, {"t"});
         f.comm("send", "g", comm_op::Send{}, {"t"}, {}, "d0");
         f.comm("gather", "g", comm_op::Gather{0, "d0"}, {}, {"y"}, "d1");
       },
       "Bad communication group g, assumed to be send/receive"},
  };
  for (const auto& c : failures) {
    PipelineFixture f;
    c.edit(f);
    const auto graph = build_pipeline_graph(f.pipeline);
    ASSERT_FALSE(graph) << c.what;
    EXPECT_EQ(graph.error().display(), c.error) << c.what;
  }
}

TEST(PipelineGraph, PlacesParametersAndKvSlicesOnTheirDeviceAndFiltersKvNames) {
  PipelineFixture f;
  f.comp("a", {"x", "w", "kv"}, {"y"});
  f.pipeline.tensors.at("w").value = ParamValue{};
  // The slice name matches the tensor kv, which is how the graph knows to put it on a device; x is
  // neither a slice nor a parameter and stays on the host.
  f.kv_slice("kv", "past_key_values_0_0");
  // Added out of order and with a cache name among them: the expected list is sorted and has lost
  // that name. It comes from the metadata, so the tensor x is not in it.
  for (const char* name : {"c", "past_key_values_0_0", "ba", "b"}) f.kv_input(name);
  const auto graph = build_pipeline_graph(f.pipeline);
  ASSERT_TRUE(graph) << graph.error().display();
  EXPECT_EQ(graph->placed_tensors.at("w").device, Device::npu(0, 0, 3));
  EXPECT_EQ(graph->placed_tensors.at("kv").device, Device::npu(0, 0, 3));
  EXPECT_EQ(graph->placed_tensors.at("x").device, Device::cpu());
  EXPECT_EQ(graph->input_names, (Names{"b", "ba", "c"}));
  EXPECT_EQ(supertasks_of_kind({"in", "a", "out"}, f.pipeline.supertasks).size(), 1u);
  EXPECT_EQ(panic_message([&] { (void)supertasks_of_kind({"zz"}, f.pipeline.supertasks); }),
            "No such supertask: SuperTaskId(\"zz\")");
}

TEST(PastKeyValues, LayersFromTheInputNamesBoundedByTheModel) {
  PipelineFixture f;
  f.kv_input("past_key_values_5_0");
  f.kv_input("past_key_values_5_1");
  f.kv_slice("s0", "past_key_values_5_0");
  // The last number picks the side: 0 goes to the keys, and 7 goes to the values here. Layer 2 has
  // a slice but no input of its own.
  f.kv_slice("s1", "past_key_values_2_7", "d1");
  const auto kv = past_key_values(f.pipeline, 32);
  ASSERT_TRUE(kv) << kv.error().display();
  // The highest layer among the inputs is 5, so there are six entries, 0 to 5, and not the model's
  // 32. Layers without slices keep an empty entry, so the index remains the layer number.
  ASSERT_EQ(kv->keys.size(), 6u);
  for (int layer = 0; layer < 5; ++layer) EXPECT_TRUE(kv->keys[layer].empty()) << layer;
  ASSERT_EQ(kv->keys[5].size(), 1u);
  EXPECT_EQ(kv->keys[5][0].device, Device::npu(0, 0, 3));
  ASSERT_EQ(kv->values[2].size(), 1u);
  EXPECT_EQ(kv->values[2][0].device, Device::npu(1, 0, 3));
  EXPECT_EQ(past_key_values_dtype(f.pipeline), DType::F16);

  // A model of 5 layers has layers 0 to 4, so layer 5 is refused.
  EXPECT_FALSE(past_key_values(f.pipeline, 5));
  // As the tables reach up to the highest named layer, the bound is also what keeps this name from
  // asking for four billion entries.
  f.kv_input("past_key_values_4000000000_0");
  const auto huge = past_key_values(f.pipeline, 32);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display(),
            "Failed to build pipeline: KV-cache name past_key_values_4000000000_0 names layer 4000000000 of a model "
            "of 32 layers");
  // Removed so that the next failure can come from the new name alone, whose layer is too large
  // for 64 bits.
  f.pipeline.metadata.tensors.inputs.erase("past_key_values_4000000000_0");
  f.kv_input("past_key_values_99999999999999999999_0");
  EXPECT_FALSE(past_key_values(f.pipeline, 32));
}

TEST(PastKeyValues, BrokenMetadataStops) {
  PipelineFixture f;
  f.kv_input("input_ids");
  EXPECT_EQ(panic_message([&] { (void)past_key_values(f.pipeline, 4); }),
            "No past key values found in pipeline inputs");
  EXPECT_EQ(panic_message([&] { (void)past_key_values_dtype(f.pipeline); }),
            "No past key values found in pipeline inputs");
  f.kv_input("past_key_values_0_0", DType::F16);
  f.kv_input("past_key_values_0_1", DType::BF16);
  EXPECT_EQ(panic_message([&] { (void)past_key_values_dtype(f.pipeline); }),
            "Past key values must have the same dtype");
  f.kv_slice("s", "past_key_values_0_0", "d7");
  EXPECT_EQ(panic_message([&] { (void)past_key_values(f.pipeline, 4); }), "no entry found for key");
}

TEST(DeviceResolution, ConstraintsOfHostDevicesOnly) {
  const auto resolve = [](std::map<std::string, Device> devices, std::vector<std::string> keys) {
    std::vector<TopologyConstraint> constraints;
    // No keys means no constraint at all, not an empty one; otherwise one constraint lists the
    // keys along a single dimension.
    if (!keys.empty()) constraints.push_back(TopologyConstraint{{keys.size()}, keys});
    return resolve_devices(devices, constraints);
  };
  const std::map<std::string, Device> hosts{{"a", Device::cpu()}, {"b", Device::cpu(1)}};
  EXPECT_TRUE(resolve(hosts, {"a", "b"}));
  EXPECT_EQ(resolve(hosts, {"a", "a"}).error(), ResolveError::DuplicateTopologyDevice);
  EXPECT_EQ(resolve(hosts, {"a", "z"}).error(), ResolveError::UnknownTopologyDevice);
  EXPECT_EQ(resolve({{"a", Device::cpu()}, {"n", Device::npu(0, 0, 0)}}, {"a", "n"}).error(),
            ResolveError::MixedTopologyDeviceKinds);
  // Refused without any constraint: an abstract device fails by itself and shares its error with
  // an unknown name.
  EXPECT_EQ(resolve({{"a", Device::abstract(2)}}, {}).error(), ResolveError::UnknownTopologyDevice);

  Pipeline pipeline;
  for (const char* key : {"dev2", "dev10", "dev1"}) pipeline.devices.emplace(key, Device::cpu());
  const auto sorted = pipeline.sorted_resolved_devices();
  ASSERT_TRUE(sorted);
  // The keys are ordered as text, so dev10 comes before dev2.
  EXPECT_EQ((*sorted)[0].first, "dev1");
  EXPECT_EQ((*sorted)[1].first, "dev10");
  EXPECT_EQ((*sorted)[2].first, "dev2");
}

TEST(DeviceRows, SortMergeAndGrid) {
  const Device a = Device::npu(0, 0, 3), b = Device::npu(1, 0, 3), c = Device::npu(0, 4, 7), d = Device::npu(1, 4, 7);
  const std::vector<DeviceRow> rows{{{a, b}}};
  const std::vector<DeviceRow> more{{{a, b}}, {{c, d}}};
  EXPECT_EQ(merge_device_rows(rows, more), more);
  EXPECT_EQ(device_row_text(rows[0]), "DeviceRow([Device::npu_fused(0, 0..=3), Device::npu_fused(1, 0..=3)])");
  EXPECT_EQ(device_row_text(DeviceRow{}), "DeviceRow([])");
  EXPECT_EQ(device_debug_text(Device::cpu(2, 1)), "Device::cpu_indexed(2) /*flags=1*/");
  EXPECT_EQ(device_debug_text(Device::npu(0, 3, 3)), "Device::npu(0, 3)");

  const std::vector<ChipDevices> grid = device_grid(rows);
  // One row over two chips gives two entries, each with its own devices and the other chip's as
  // peers.
  ASSERT_EQ(grid.size(), 2u);
  EXPECT_EQ(grid[0].devices, std::vector<Device>{a});
  EXPECT_EQ(grid[0].peers.at(0).second, std::vector<Device>{b});
  EXPECT_EQ(grid[1].peers.at(0).second, std::vector<Device>{a});
  const std::vector<DeviceRow> with_host{{{a, Device::cpu()}}};
  EXPECT_EQ(panic_message([&] { (void)device_grid(with_host); }),
            "Only NPU devices are allowed in the device grid for now");
}

TEST(DeviceRows, OrderByFirstDeviceKeepsTies) {
  const Device host = Device::cpu(0, 0), early = Device::npu(0, 0, 3), late = Device::npu(0, 4, 7);
  std::vector<DeviceRow> rows{{{late, early}}, {{early, late}}, {{early}}, {{host, late}}, {{Device::npu(0, 0, 7)}}};
  sort_device_rows(rows);
  // The first device decides alone: {early, late} and {early} tie and keep their given order. The
  // host device leads, then PEs 0-3, 0-7 and 4-7, by start and then by end.
  const std::vector<DeviceRow> sorted{{{host, late}}, {{early, late}}, {{early}}, {{Device::npu(0, 0, 7)}},
                                      {{late, early}}};
  EXPECT_EQ(rows, sorted);
  std::vector<DeviceRow> empty{{{early}}, {}};
  EXPECT_EQ(panic_message([&] { sort_device_rows(empty); }),
            "index out of bounds: the len is 0 but the index is 0");
}

TEST(BucketQueries, DistinctInFirstOrder) {
  const auto bucket = [](bool prefill, std::uint64_t batch, std::uint64_t attn) {
    return PipelineInfo{.is_prefill = prefill, .bucket = {batch, attn, 0}};
  };
  const std::vector<PipelineInfo> pipelines{bucket(false, 8, 64), bucket(true, 2, 64),  bucket(false, 9, 128),
                                              bucket(false, 4, 64), bucket(false, 8, 64), bucket(true, 1, 128)};
  EXPECT_EQ(decode_batch_sizes(pipelines), (std::vector<std::uint64_t>{8, 9, 4}));
  EXPECT_EQ(prefill_batch_sizes(pipelines), (std::vector<std::uint64_t>{2, 1}));
  // Each decode size is divided by the request's size, rounding down, and repeats are dropped: 8,
  // 9 and 4 over 2 give 4, 4 and 2, so {4, 2}. Over 16 they all give 0, and 0 itself is refused as
  // a divisor.
  EXPECT_EQ(*decode_request_batch_sizes(pipelines, 2), (std::vector<std::uint64_t>{4, 2}));
  EXPECT_EQ(*decode_request_batch_sizes(pipelines, 16), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(*decode_request_batch_sizes(pipelines, std::nullopt), decode_batch_sizes(pipelines));
  EXPECT_FALSE(decode_request_batch_sizes(pipelines, 0));
  // Unlike the queries above, this one keeps repeats and mixes prefill with decode.
  EXPECT_EQ(batch_sizes_with_attention_size(pipelines, 64), (std::vector<std::uint64_t>{8, 2, 4, 8}));
  EXPECT_TRUE(decode_batch_sizes({}).empty());
}

TEST(ShapeUtilities, CountsMasksAndPlacements) {
  EXPECT_EQ(shape_element_count(std::vector<std::uint64_t>{2, 3, 4}), 24u);
  EXPECT_EQ(shape_element_count(std::vector<std::uint64_t>{1ull << 32, 1ull << 32}), std::nullopt);
  EXPECT_EQ(shape_element_count({}), 1u);
  const std::vector<std::int32_t> tokens{11, 12, 13, 14};
  // Just the value 1 keeps a token: the 2 over token 14 drops it.
  EXPECT_EQ(prompt_tokens_by_mask(tokens, std::vector<std::uint8_t>{1, 1, 0, 2}), (std::vector<std::int32_t>{11, 12}));
  // A mask shorter than the prompt ends it; token 14 has no entry and is left out.
  EXPECT_EQ(prompt_tokens_by_mask(tokens, std::vector<std::uint8_t>{1, 0, 1}), (std::vector<std::int32_t>{11, 13}));
  TensorMetadataMap table;
  for (const char* name : {"input_ids", "past_key_values_0_1", "attention_mask"}) table[name] = {};
  std::vector<std::string> names = non_kv_cache_names(table);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{"attention_mask", "input_ids"}));

  const llm_common::Placements placements{{0, 2}, {0, 4096}};
  EXPECT_EQ(placement_extents(placements), (std::vector<std::uint64_t>{2, 4096}));
  EXPECT_EQ(placement_element_count(placements), 8192u);
  EXPECT_EQ(placement_element_count({}), 1u);
  // A range that ends before it starts, 5 to 3, gives no extents at all.
  EXPECT_EQ(placement_extents({{5, 3}}), std::nullopt);
}

}  // namespace
}  // namespace generator
