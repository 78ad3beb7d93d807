#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>

#include "operator_test_support.h"

namespace npu_ir {
namespace {

using namespace testing;

// The payload record of one kind, read from the smallest stored form of its fields.
template <class Payload>
std::string minimal_operator() {
  return fmt::format("{{\"name\":\"model/op\",\"option\":{{\"{}\":{}}}}}", base::reflect::record_name<Payload>(),
                     minimal_json<Payload>());
}

TEST(Operator, EveryKindReadsFromItsSmallestFormAndPrints) {
  std::size_t kinds = 0;
  [&]<class... Payloads>(std::type_identity<std::tuple<Payloads...>>) {
    (([&] {
       const std::string json = minimal_operator<Payloads>();
       SCOPED_TRACE(json);
       const Operator op = read_ok<Operator>(json);
       EXPECT_EQ(op.option.index(), kinds);
       EXPECT_NE(op.option.template get_if<Payloads>(), nullptr);
       EXPECT_EQ(op.option.name(), base::reflect::record_name<Payloads>());
       const std::string printed = fmt::format("{}", op);
       const std::string_view form = kOperatorKinds[kinds].printed_form;
       EXPECT_TRUE(printed.starts_with(form.substr(0, form.find_first_of("{:\n (")))) << printed;
       EXPECT_TRUE(printed.ends_with("\nname: model\n  /op\n")) << printed;
       EXPECT_TRUE(fmt::format("{:?}", op.option).starts_with(op.option.name())) << fmt::format("{:?}", op.option);
       const Operator copy = op;
       EXPECT_EQ(copy, op);
       ++kinds;
     }()),
     ...);
  }(std::type_identity<OperatorOption::PayloadList>{});
  EXPECT_EQ(kinds, 79U);
}

// Float fields compare by their bits: a NaN read from a model equals its copies, and the
// signed zeros differ.
TEST(Operator, FloatFieldsCompareByTheirBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  op::Conv conv;
  conv.clipping = {nan, 6.0};
  npu_ir_aten::aten::NativeLayerNorm norm;
  norm.eps = nan;
  npu_ir_aten::aten::UpsampleNearest2dVec upsample;
  upsample.scale_factors = std::vector<double>{2.0, nan};
  npu_ir_aten::aten::AddTensor add;
  add.alpha = npu_ir_aten::ScalarFloat{nan};
  op::Gather gather;
  gather.sparsity = npu_ir_common::sparse_axis::Sparsity{};
  gather.sparsity->sparse_ratio.mean = std::numeric_limits<float>::quiet_NaN();
  const std::vector<OperatorOption> options = {
      OperatorOption(conv),
      OperatorOption(op::Aten{{}, {}, npu_ir_aten::AtenOp(norm)}),
      OperatorOption(op::Aten{{}, {}, npu_ir_aten::AtenOp(upsample)}),
      OperatorOption(op::Aten{{}, {}, npu_ir_aten::AtenOp(add)}),
      OperatorOption(gather),
  };
  for (const OperatorOption& option : options) {
    const Operator original{"model/op", option};
    const Operator copy = original;
    EXPECT_EQ(copy, original) << option.name();
  }
  op::Conv negative_zero = conv;
  conv.clipping.min = 0.0;
  negative_zero.clipping.min = -0.0;
  EXPECT_NE(OperatorOption(conv), OperatorOption(negative_zero));
}

TEST(Operator, ReadsTheOperatorRecord) {
  const Operator op = read_ok<Operator>(R"({"name": "a", "id": 7, "option": {"Noop": {"input": 1, "output": 2}}})");
  EXPECT_EQ(op, (Operator{"a", op::Noop{TensorIndex{1}, TensorIndex{2}}}));
  EXPECT_EQ(read_ok<Operator>(R"({"name": "", "option": {"Noop": {"input": 1, "output": 2}}})").name, "");
  // Of two kind names the one declared first wins, whatever the document order.
  EXPECT_EQ(option(R"({"Reshape": {"input": 1, "output": 2}, "Noop": {"input": 5, "output": 6}})"),
            OperatorOption(op::Noop{TensorIndex{5}, TensorIndex{6}}));
}

TEST(Operator, ReadErrors) {
  const struct {
    std::string_view json;
    ReadError error;
  } cases[] = {
      {R"({"name": "a", "option": "Noop"})", fields({{"option", re::MissingVariantContent{}}})},
      {R"({"name": "a", "option": "noop"})", fields({{"option", re::UnknownVariant{}}})},
      {R"({"name": "a", "option": {}})", fields({{"option", re::UnknownVariant{}}})},
      {R"({"name": "a", "option": [] })", fields({{"option", wrong_kind("enum variant")}})},
      {R"({"name": "a", "option": {"Noop": [1, 2]}})", fields({{"option", wrong_kind("object")}})},
      {R"({"name": "a", "option": {"Noop": null}})", fields({{"option", wrong_kind("object")}})},
      {R"({"name": "a", "option": {"Noop": {}}})",
       fields({{"option", fields({{"input", re::MissingMember{}}, {"output", re::MissingMember{}}})}})},
      {R"({"name": "a", "option": {"Noop": {"input": -1, "output": 2.5}}})",
       fields({{"option", fields({{"input", re::OutOfRange{}}, {"output", re::NoConversion{}}})}})},
      {R"({"option": 5})", fields({{"name", re::MissingMember{}}, {"option", wrong_kind("enum variant")}})},
      {R"([1])", wrong_kind("object")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(base::testing::read_json_text_error<Operator>(c.json), c.error);
  }
}

// Payload fields that fail, each under its key inside the option's field errors.
TEST(OperatorOption, FieldErrorsOfThePayloads) {
  const auto under = [](std::string key, ReadError error) { return fields({{std::move(key), std::move(error)}}); };
  const std::string conv2d_rest =
      R"("input": 0, "filter": 1, "bias": 2, "output": 3, "padding": {"top": 0, "left": 0, "bottom": 0, "right": 0},
         "stride": {"height": 1, "width": 1}, "dilation": {"height": 1, "width": 1}, "groups": 1)";
  const struct {
    std::string json;
    ReadError error;
  } cases[] = {
      {R"({"Concatenation": {"inputs": [1], "output": 3, "axis": 256}})", under("axis", re::OutOfRange{})},
      {R"({"Concatenation": {"inputs": [1], "output": 3, "axis": -1}})", under("axis", re::OutOfRange{})},
      {R"({"Slice": {"input": 1, "output": 2, "offset": [1.5], "steps": [9223372036854775808]}})",
       fields({{"offset", re::NoConversion{}}, {"steps", re::OutOfRange{}}})},
      {R"({"Coalesce": {"inputs": [], "output": 1, "offset": [], "limits": [[[{"inner": "N"}]]], "safe": 1}})",
       fields({{"limits", wrong_kind("an array of length 2")}, {"safe", wrong_kind("bool")}})},
      {R"({"Gather": {"input": 1, "indices": 2, "output": 3, "axis": 300}})", under("sparsity", re::MissingMember{})},
      {R"({"LowLevelMask": {"input": 1, "output": 2, "ranges_per_cluster": [[0]], "pad_value": "Custom"}})",
       fields(
           {{"ranges_per_cluster", wrong_kind("an array of length 2")}, {"pad_value", re::MissingVariantContent{}}})},
      {R"({"LowLevelTrim": {"input": 1, "output": 2, "axis": 3, "valid_size": -1}})",
       fields({{"axis", wrong_kind("enum variant")},
               {"valid_size", re::OutOfRange{}},
               {"mask_value", re::MissingMember{}}})},
      {R"({"SingleDimRepartition": {"input": 1, "output": 2, "axis": "N", "original_axis_size": 4}})",
       under("axis", wrong_kind("object"))},
      {R"({"ClusterSync": {"input": 0, "output": 1, "buffer_type": "Hbm"}})",
       under("buffer_type", re::UnknownVariant{})},
      {R"({"ChipShuffle": {"input": 0, "output": 1, "source_chips": 3}})", under("source_chips", wrong_kind("array"))},
      {R"({"DmaCommand": {"input": 0, "shared_input": null, "output": 1, "inner": []}})",
       under("inner", wrong_kind("object"))},
      {R"({"DmaCommandGather": {"input": 0, "indices": 1, "sparsity": null, "shared_input": null, "output": 2,
           "dma_request": [[{"chip": 0, "cluster": 0, "pe": 0}, {}, {}]], "is_last": 1, "read_ratio": "0.1",
           "sparse_ratio": 0}})",
       fields({{"dma_request", wrong_kind("an array of length 4")},
               {"is_last", wrong_kind("bool")},
               {"read_ratio", wrong_kind("number")}})},
      {"{\"Conv2d\": {" + conv2d_rest + "}}", under("clipping", re::MissingMember{})},
      {"{\"Conv2d\": {" + conv2d_rest + R"(, "clipping": {"min": "a", "max": 6}}})",
       under("clipping", under("min", wrong_kind("number")))},
      {R"({"LowLevelTuContraction": {"input": 0, "filter": 1, "vrfs": [], "output": 2, "inner": )" +
           minimal_json<TuContractionAxes>() + R"(,
           "tail_padding": [0], "reduce_mode": "Sum", "slidings": [["None", [1, 2, 3]]], "vector_ops": null,
           "acc_major_mode": {"RowMajor": null}, "input_zero_point": {"Constant": 2147483648},
           "filter_zero_point": "Tensor", "segment_info": {"separate_vector_ops": false, "segments": []}}})",
       fields({{"tail_padding", wrong_kind("an array of length 2")},
               {"reduce_mode", re::UnknownVariant{}},
               {"slidings", wrong_kind("an array of length 4")},
               {"input_zero_point", re::OutOfRange{}},
               {"filter_zero_point", re::MissingVariantContent{}}})},
      // The post-processing program is required, unlike the optional program of a contraction.
      {R"({"LowLevelBinaryOp": {"lhs": 0, "rhs": 1, "vrfs": [], "output": 2, "lhs_pre_process": {"inputs": [0],
           "insts": []}, "rhs_pre_process": {"inputs": []}, "bin_op": {"def": 1, "expr": {"Identity": {"Tensor": 0}}},
           "post_process": null}})",
       fields({{"rhs_pre_process", under("insts", re::MissingMember{})},
               {"bin_op", under("source", re::MissingMember{})},
               {"post_process", wrong_kind("object")}})},
      {R"({"ScheduledSubGraph": {"inputs": [], "outputs": [], "input_buffer_types": ["Sram", "dram"],
           "output_buffer_types": [], "reserved_area": [], "inner_scheduled_operators": [], "inner_tensors": {"inner": {"x": {}}},
           "inner_allocs": {}, "inner_lifetimes": [], "inner_inputs": [], "inner_outputs": [],
           "subgraph_id": null, "inner_cycles": 0}})",
       fields({{"input_buffer_types", re::UnknownVariant{}},
               {"reserved_area", wrong_kind("map")},
               {"inner_tensors", fields({{"inner", wrong_kind("key")}})},
               {"subgraph_id", wrong_kind("unsigned integer")}})},
      {R"({"Einsum": {"inputs": [], "output": 0, "input_equations": ["ij", 3], "output_equation": "i",
           "bias_opt": null}})",
       fields({{"input_equations", wrong_kind("string")}, {"bias_equation", re::MissingMember{}}})},
      // The option a `MorvanthCommandSpec` wraps is read by the same rules.
      {R"({"MorvanthCommandSpec": {"trf_mode": "Half", "inner": {"Noop": {"input": 1}}}})",
       fields({{"trf_mode", re::UnknownVariant{}}, {"inner", under("output", re::MissingMember{})}})},
      // A sub-graph's own errors, under "inner".
      {R"({"Repeat": {"inputs": [], "outputs": [], "repeat_count": 0, "inner_sparsities": [],
           "inner": {"tensors": {"inner": {}}, "inputs": [-1], "outputs": [], "operators": 4}}})",
       under("inner", fields({{"inputs", re::OutOfRange{}},
                              {"operators", wrong_kind("object")},
                              {"hidden_outputs", re::MissingMember{}}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(base::testing::read_json_text_error<OperatorOption>(c.json), c.error);
  }
}

TEST(OperatorOption, ValuesOfThePayloads) {
  // The modes of a contraction read from a name or from the key of an object.
  const OperatorOption contraction = option(
      R"({"LowLevelTuContraction": {"input": 0, "filter": 1, "vrfs": [], "output": 2, "inner": )" +
      minimal_json<TuContractionAxes>() + R"(, "tail_padding": [0, 0], "reduce_mode": {"Max": {}}, "slidings": [],
      "vector_ops": null, "acc_major_mode": "ColMajor", "input_zero_point": "None", "filter_zero_point": "None",
      "segment_info": {"separate_vector_ops": false, "segments": []}}})");
  const auto& c = *contraction.get_if<op::LowLevelTuContraction>();
  EXPECT_EQ(c.reduce_mode, tensor_kernel::ReduceKind::Max);
  EXPECT_EQ(c.acc_major_mode, AccMajorMode::ColMajor);

  const OperatorOption trim =
      option(R"({"LowLevelTrim": {"input": 1, "output": 2, "axis": "Broadcast", "valid_size": 18446744073709551615,
                                  "mask_value": -1e40}})");
  const auto& t = *trim.get_if<op::LowLevelTrim>();
  EXPECT_EQ(t.valid_size, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(std::isinf(t.mask_value) && t.mask_value < 0);

  const OperatorOption sync = option(R"({"ClusterSync": {"input": 0, "output": 1, "buffer_type": {"Sram": null}}})");
  EXPECT_EQ(sync.get_if<op::ClusterSync>()->buffer_type, BufferType::Sram);

  const OperatorOption scheduled =
      option(R"({"ScheduledSubGraph": {"inputs": [1], "outputs": [], "input_buffer_types": [],
      "output_buffer_types": [], "reserved_area": {"Sram": 7, "Dram": 5},
      "inner_scheduled_operators": [{"name": "x", "option": {"Cast": {"input": 1, "output": 2}}}],
      "inner_tensors": {"inner": {}},
      "inner_allocs": {"7": {"tensor_index": 7, "size": 1, "begin": 0, "end": 1, "area": {"areas": [], "page_size": 4}},
                       "3": {"tensor_index": 3, "size": 1, "begin": 0, "end": null,
                             "area": {"areas": [[7, [0, 4095]]], "page_size": 4096}}},
      "inner_lifetimes": [{"begin": 0, "end": 2}], "inner_inputs": [], "inner_outputs": [],
      "subgraph_id": 9, "inner_cycles": 100}})");
  const auto& s = *scheduled.get_if<op::ScheduledSubGraph>();
  EXPECT_EQ(s.inner_allocs->begin()->first, TensorIndex{3});
  EXPECT_EQ(fmt::format("{:?}", s.inner_allocs->begin()->second),
            "TensorAlloc { tensor_index: TensorIndex(3), size: 1, begin: 0, end: None, area: PhysicalArea { areas: "
            "[(PhysicalPageNumber(7), AddressInterval(Interval { lb: 0, ub: 4095 }))], page_size: 4096 } }");
  EXPECT_EQ(s.inner_allocs->rbegin()->second.area, (PhysicalArea{{}, 4}));
  EXPECT_EQ(s.inner_scheduled_operators->at(0).option.name(), "Cast");
  EXPECT_EQ(fmt::format("{}", scheduled),
            "ScheduledSubGraph (id: 9, reserved_area: {Dram: TensorIndex(5), Sram: TensorIndex(7)})");

  const OperatorOption gather =
      option(R"({"DmaCommandGather": {"input": 0, "indices": 1, "sparsity": null,
      "shared_input": null, "output": 2, "is_last": true, "read_ratio": 0.1, "sparse_ratio": 1,
      "dma_request": [[{"chip": 0, "cluster": 1, "pe": 2}, )" +
             minimal_json<npu_config::SequencerIndirect>() + R"(, {"axes": [], "base": -4}, null, "ignored"],
      [{"chip": 0, "cluster": 1, "pe": 2}, )" +
             minimal_json<npu_config::SequencerIndirect>() + R"(, {"axes": [], "base": 0}, )" +
             minimal_json<DmaDescriptor>() + R"(]]}})");
  const auto& g = *gather.get_if<op::DmaCommandGather>();
  EXPECT_EQ(g.read_ratio, 0.1F);
  ASSERT_EQ(g.dma_request.size(), 2U);
  EXPECT_EQ(std::get<2>(g.dma_request[0]).base, -4);
  EXPECT_FALSE(std::get<3>(g.dma_request[0]).has_value());
  ASSERT_TRUE(std::get<3>(g.dma_request[1]).has_value());
  EXPECT_EQ(fmt::format("{}", *std::get<3>(g.dma_request[1])),
            "axis=None=0 batch=n desc_idx(src,dst)=0,0 offset(batch,sparse)=0,0");
}

TEST(OperatorOption, NameIsTheKindsStoredName) {
  const OperatorOption identity = option(R"({"TensorDmaIdentityUsingSramAndScratchPad": {"input": 0, "output": 1}})");
  EXPECT_EQ(identity.name(), "TensorDmaIdentityUsingSramAndScratchPad");
  EXPECT_EQ(identity.name().size(), 39U);
  EXPECT_EQ(fmt::format("{}", identity), "TensorDmaIdentity");
}

}  // namespace
}  // namespace npu_ir

namespace npu_ir {
namespace {

using namespace testing;

TEST(GraphParts, ReadsTheFiveKeysInLookupOrder) {
  const GraphParts graph = read_ok<GraphParts>(R"({"hidden_outputs": [], "logger": 1, "producer_map": {},
      "operators": {"operators": {"7": {"name": "b", "option": {"Cast": {"input": 3, "output": 1}}},
                                  "2": {"name": "a", "option": {"Noop": {"input": 1, "output": 2}}},
                                  "7": {"name": "c", "option": {"Cast": {"input": 3, "output": 4}}}},
                    "next_operator_index": 1},
      "inputs": [3, 3, 1], "outputs": [18446744073709551615], "tensors": {"inner": {}}})");
  EXPECT_EQ(graph.inputs, (std::vector<TensorIndex>{{3}, {3}, {1}}));
  EXPECT_EQ(graph.outputs, std::vector<TensorIndex>{{std::numeric_limits<uint64_t>::max()}});
  // Document order; a repeated index replaces the earlier operator in its place.
  ASSERT_EQ(graph.operators.operators.size(), 2U);
  EXPECT_EQ(graph.operators.operators.begin()->first, OperatorIndex{7});
  EXPECT_EQ(graph.operators.operators.find(OperatorIndex{7})->name, "c");
  EXPECT_EQ(graph.operators.next_operator_index, 1U);

  const struct {
    std::string_view json;
    ReadError error;
  } errors[] = {
      {"{}", fields({{"tensors", re::MissingMember{}},
                     {"inputs", re::MissingMember{}},
                     {"outputs", re::MissingMember{}},
                     {"operators", re::MissingMember{}},
                     {"hidden_outputs", re::MissingMember{}}})},
      {"[]", wrong_kind("object")},
      {R"({"tensors": {"inner": {}}, "inputs": [0, -1], "outputs": [2.0], "hidden_outputs": 2,
           "operators": {"operators": [], "next_operator_index": -1}})",
       fields({{"inputs", re::OutOfRange{}},
               {"outputs", re::NoConversion{}},
               {"operators", fields({{"operators", wrong_kind("map")}, {"next_operator_index", re::OutOfRange{}}})},
               {"hidden_outputs", wrong_kind("array")}})},
      {R"({"tensors": {"inner": {"0": {}}}, "inputs": [], "outputs": [], "hidden_outputs": [],
           "operators": {"operators": {}, "next_operator_index": 0}})",
       fields({{"tensors", fields({{"inner", fields({{"shape", re::MissingMember{}},
                                                     {"element_type", re::MissingMember{}},
                                                     {"buffer", re::MissingMember{}},
                                                     {"name", re::MissingMember{}},
                                                     {"source", re::MissingMember{}},
                                                     {"buffer_type", re::MissingMember{}}})}})}})},
      {R"({"tensors": 1, "inputs": ["2"], "outputs": [], "hidden_outputs": [],
           "operators": {"operators": {"0": {"name": "a", "option": "Noop"}}, "next_operator_index": 0}})",
       fields({{"tensors", wrong_kind("object")},
               {"inputs", wrong_kind("unsigned integer")},
               {"operators", fields({{"operators", fields({{"option", re::MissingVariantContent{}}})}})}})},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(base::testing::read_json_text_error<GraphParts>(c.json), c.error);
  }
}

}  // namespace
}  // namespace npu_ir
