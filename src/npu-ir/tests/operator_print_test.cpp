/*
 * Compares the printed text of operators with exact expected strings. Operators built in code
 * check how a name is laid out and how the {:?} form differs from the {} form. Options read from
 * JSON check the parameters shown for the kinds in the table. Both tests walk a local table of
 * inputs and expected texts and share no state, so a new case is a new row. Line breaks, blanks
 * and trailing newlines are part of what is compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "operator_test_support.h"

namespace npu_ir {
namespace {

using namespace testing;

// The name is cut in front of each slash: the first piece follows "name: " and every later piece
// goes on a line of its own, indented and keeping its slash. For "a//b" the pieces are "a", "/"
// and "/b", so an empty piece still gets its line. An empty name leaves the label with nothing
// after it, and a trailing slash gives a last line with only the slash.
TEST(OperatorPrinting, NameOnePieceALine) {
  const struct {
    std::string_view name;
    std::string_view printed;
  } cases[] = {
      {"model/layer1/add", "Noop\nname: model\n  /layer1\n  /add\n"},
      {"", "Noop\nname: \n"},
      {"a/", "Noop\nname: a\n  /\n"},
      {"a//b", "Noop\nname: a\n  /\n  /b\n"},
  };
  for (const auto& c : cases) {
    // The name is copied into a string because the table holds views, which do not convert to
    // std::string implicitly.
    const Operator op{std::string(c.name), op::Noop{TensorIndex{3}, TensorIndex{4}}};
    EXPECT_EQ(fmt::format("{}", op), c.printed);
  }
  // The {:?} form keeps the name whole and quoted and shows the tensor indices, which the {} form
  // leaves out.
  EXPECT_EQ(fmt::format("{:?}", Operator{"n", op::Noop{TensorIndex{3}, TensorIndex{4}}}),
            R"(Operator { name: "n", option: Noop { input: TensorIndex(3), output: TensorIndex(4) } })");
}

// The printed form is a choice of parameters and not a dump of the record. Tensor indices are
// mostly left out, as for View, which prints just its offset. LowLevelTypecast prints as
// "Typecast", and SymSparseSelect adds nothing after the ModelRewriter line. Number formats differ
// between kinds too: a clipping minimum of -1 prints as -1 for Conv2d and as -1.0 for BcqConv.
// Some kinds end with a newline and others do not, so an expected text should not be copied from
// one kind to another.
TEST(OperatorPrinting, PrintedFormsOfTheKindsWithParameters) {
  // In the sparse patterns an axis prints as its label and size, followed by a range if it has
  // one: pattern_axis("q", 128, 64, 32) gives q=128[64..96], since 64 + 32 = 96, while
  // pattern_axis("k", 128) gives just k=128. The number after the last slash is valid_len, and a
  // dash stands there when it is absent. The SparseSelect row leaves out two members that are
  // printed all the same, with valid_count_tile_size 1 and a ratio of mean 0.5. A limit with a
  // third element, [N, 4, 9], prints just the pair.
  const struct {
    // An owning string, because the rows made with fmt::format would leave a view pointing at a
    // destroyed temporary. Such rows need doubled braces and the plain raw strings do not; the
    // attention row numbers its places so that {0} can be used twice.
    std::string json;
    // A view is enough here, since the expected texts are literals and last for the whole program.
    std::string_view printed;
  } cases[] = {
      {R"({"Conv2d": {"input": 0, "filter": 1, "bias": 2, "output": 3,
          "padding": {"top": 0, "left": 0, "bottom": 0, "right": 0}, "stride": {"height": 1, "width": 1},
          "dilation": {"height": 1, "width": 1}, "clipping": {"min": -1, "max": 6}, "groups": 1}})",
       "Conv2d\nPadding { top: 0, left: 0, bottom: 0, right: 0 }\nstride: (H: 1, W: 1), dilation: (H: 1, W: 1),\n"
       "clipping: (Min: -1, Max: 6),\ngroups: 1"},
      {R"({"Conv": {"input": 0, "filter": 1, "bias": 2, "output": 3, "general_padding": [{"begin": 0, "end": 1}],
          "general_stride": [1, 2], "general_dilation": [1], "clipping": {"min": 0.25, "max": 6}, "groups": 2}})",
       "Conv\n[GeneralPadding { begin: 0, end: 1 }]\nstride: [1, 2], dilation: [1],\nclipping: (Min: 0.25, Max: 6),\n"
       "groups: 2"},
      {R"({"BcqConv": {"input": 0, "binary_weight": 1, "weight": 2, "bias": 3, "output": 4, "paddings": [[1, 1]],
          "strides": [1], "dilations": [], "clipping": {"min": -1, "max": 6}, "groups": 1}})",
       "BcqConv\npaddings: [(1, 1)]\nstrides: [1]\ndilations: []\nclipping: Clipping { min: -1.0, max: 6.0 }\n"
       "groups: 1"},
      // Programs and instructions print in the text form of the vector-ops language.
      {R"({"LowLevelBinaryOp": {"lhs": 0, "rhs": 1, "vrfs": [], "output": 2,
          "lhs_pre_process": {"inputs": [0], "insts": [{"def": 3, "source": "",
            "expr": {"Unary": {"operator": "Exp", "operand": {"Tensor": 0}}}}]},
          "rhs_pre_process": {"inputs": [], "insts": []},
          "bin_op": {"def": 4, "source": "", "expr": {"Binary": {"operator": "AddF", "lhs": {"Tensor": 3},
            "rhs": {"ConstFloat": {"inner": 0.5}}}}},
          "post_process": {"inputs": [4], "insts": [{"def": 5, "source": "",
            "expr": {"Conversion": {"conversion": {"FpToFxp": {"int_width": 16}}, "operand": {"Tensor": 4}}}}]}}})",
       "LowLevelBinaryOp\nlhs_pre_process: %3 = exp %0\n\nrhs_pre_process: \nbin_op: %4 = %3 + f0.5\n\n"
       "post_process: %5 = %4 to_i16\n"},
      {R"({"LowLevelTypecast": {"input": 0, "output": 1}})", "Typecast"},
      {R"({"SplitOperation": {"inputs": [], "outputs": [], "operation": "Join"}})",
       "SplitOperation: SplitOperation::Join\n"},
      {R"({"View": {"input": 0, "output": 1, "offset_in_bytes": 64}})", "View\noffset: 64B"},
      {R"({"Coalesce": {"inputs": [], "output": 1, "offset": [0, 4], "limits": [], "safe": false}})",
       "Coalesce(safe=false)\noffset: [0, 4]"},
      {R"({"Gather": {"input": 0, "indices": 1, "output": 2, "axis": 300, "sparsity": null}})",
       "Gather\naxis: 300\nsparsity: None"},
      {R"({"Concatenation": {"inputs": [1, 2], "output": 3, "axis": 255}})", "Concatenation\naxis: 255"},
      {R"({"LowLevelJoin": {"inputs": [], "output": 3, "axis": 1}})", "LowLevelJoin\naxis: 1\n"},
      {R"({"LowLevelUnlower": {"input": 0, "output": 1, "limits": [[{"inner": "N"}, 4, 9]]}})",
       "LowLevelUnlower\nlimits:[(AxisTagLabel { inner: \"N\" }, 4)]"},
      {R"({"LowLevelMask": {"input": 0, "output": 1, "ranges_per_cluster": [[0, 4]], "pad_value": {"Custom": 255}}})",
       "LowLevelMask\nranges_per_cluster: [(0, 4)]\npad_value: Custom(0xff)"},
      {R"({"LowLevelSplit": {"input": 0, "output": 1, "offset": 3, "axis": 2}})", "LowLevelSplit:\naxis: 2, offset: 3"},
      // The pad value in its text form, the list inside the tuple named after it.
      {R"({"LowLevelLastMask": {"input": 0, "output": 1, "pad_info": {"pad_value": {"Custom": 255},
          "pad_axis_infos": [{"offset": 0, "size": 4, "slices_to_pad": {"start": 0, "end": 2}}]}}})",
       "LowLevelLastMask\npad_info: PadInfo { pad_value: Custom(0xff), pad_axis_infos: PadAxisInfos([PadAxisInfo { "
       "offset: 0, size: 4, slices_to_pad: 0..2 }]) }"},
      {R"({"LowLevelLastMask": {"input": 0, "output": 1, "pad_info": {"pad_value": "Min", "pad_axis_infos": []}}})",
       "LowLevelLastMask\npad_info: PadInfo { pad_value: Min, pad_axis_infos: PadAxisInfos([]) }"},
      {R"({"HaloExchange": {"input": 0, "output": 1, "original_axis_size": 9, "lowered_slide": {"frame_per_partition": 4,
          "stride": 1, "window": 3, "dilation": 1, "lpad": 0, "rpad": 0}}})",
       "HaloExchange\nlowered_slide: LoweredSlide { frame_per_partition: 4, stride: 1, window: 3, dilation: 1, "
       "lpad: 0, rpad: 0 }, original_axis_size: 9"},
      {R"({"LowLevelTrim": {"input": 0, "output": 1, "axis": "Broadcast", "valid_size": 7, "mask_value": 0.25}})",
       "LowLevelTrim\naxis: Broadcast\nvalid_size: 7\nmask_value: 0.25"},
      {R"({"Einsum": {"inputs": [], "output": 0, "input_equations": ["ij", "j\"k"], "output_equation": "ik",
          "bias_opt": null, "bias_equation": ""}})",
       "Einsum\ninput_equations: [\"ij\", \"j\\\"k\"]\noutput_equation: \"ik\""},
      {R"({"SingleDimRepartition": {"input": 0, "output": 1, "axis": {"inner": "seq"}, "original_axis_size": 8}})",
       "SingleDimRepartition\naxis: seq, original_axis_size: 8"},
      {R"({"ChipShuffle": {"input": 0, "output": 1, "source_chips": [1, 0]}})",
       "ChipShuffle\nsource_chips: [ChipIndex(1), ChipIndex(0)]"},
      {R"({"Repeat": {"inputs": [], "outputs": [], "repeat_count": 3, "inner_sparsities": [],
          "inner": {"tensors": {"inner": {}}, "inputs": [], "outputs": [], "hidden_outputs": [],
                    "operators": {"operators": {}, "next_operator_index": 0}}}})",
       "Repeat 3 times\ninner sparse patterns:[]"},
      {fmt::format(R"({{"Repeat": {{"inputs": [], "outputs": [], "repeat_count": 1, "inner_sparsities": [
            {{"Sparse": {{"valid_pattern": {{"FullSquare": {{"axis1": {}, "axis2": {}}}}}, "batch_axes": [{}, {}],
                        "valid_len": 7}}}}],
          "inner": {{"tensors": {{"inner": {{}}}}, "inputs": [], "outputs": [], "hidden_outputs": [],
                    "operators": {{"operators": {{}}, "next_operator_index": 0}}}}}}}})",
                   pattern_axis("q", 128, 64, 32), pattern_axis("k", 128), pattern_axis("b", 4),
                   pattern_axis("h", 8, 0, 4)),
       "Repeat 1 times\ninner sparse patterns:[\n    FullSquare(q=128[64..96], k=128)/batches:[b=4, h=8[0..4]]/7,\n]"},
      {fmt::format(R"({{"AttentionKernel": {{"query": 1, "key": 2, "mask": 3, "value": 4, "output": 5,
          "qk_qparams": [], "qkv_qparams": [], "qk_einsum": {0}, "mask_by_where": true,
          "mask_tagged_shape": {{"inner": [{{"tag": {{"Label": {{"inner": {{"inner": "q"}}}}}}, "size": 128}},
                                           {{"tag": "Broadcast", "size": 1}}]}},
          "key_sequence_label": {{"inner": "kv"}}, "scale": 0.125, "qkv_einsum": {0},
          "sparsity": {{"Sparse": {{"valid_pattern": {{"CausalSquare": {{"axis1": {1}, "axis2": {2}}}}}}}}}}}}})",
                   kEmptyKernel, pattern_axis("q", 128), pattern_axis("k", 128)),
       "AttentionKernel(mask_by_where: true, mask_tagged_shape: [q=128, Broadcast=1], key: kv)\n"
       "sparsity: CausalSquare(q=128, k=128)/batches:[]/-"},
      {R"({"ModelRewriter": {"inputs": [1], "output": 2, "inner": {"SparseSelect": {"indices": [7], "axis": 1,
          "dummy_index": -1, "index_group_size": 4}}}})",
       "ModelRewriter\nSparseSelect\n indices: [TensorIndex(7)]\n axis: 1\n dummy_index: -1\n index_group_size: 4\n "
       "valid_count_tile_size: 1\n sparse_ratio: SparseRatio { mean: 0.5, sigma: 0.15, sorted: true }"},
      {R"({"ModelRewriter": {"inputs": [], "output": 2, "inner": {"SymSparseSelect": {"indices": [], "axis": 1,
          "dummy_index": 0, "index_group_size": {"Const": 8}}}}})",
       "ModelRewriter\n"},
      {R"({"ModelRewriter": {"inputs": [], "output": 2, "inner": {"GatherI32": {"dim": -1, "sparse_grad": true}}}})",
       "ModelRewriter\nGatherI32\n - dim: -1\n - sparse_grad: true"},
      {R"({"ModelRewriter": {"inputs": [], "output": 2, "inner": {"ValidCount": {"valid_count_tensors": [5, 6],
          "sparse_axes": [0, 2]}}}})",
       "ModelRewriter\nValidCount\n - valid_count_tensors: [TensorIndex(5), TensorIndex(6)]\n - sparse_axes: [0, 2]"},
  };
  for (const auto& c : cases) {
    // Adds the row's JSON to a failure message, which would otherwise show just the two printed
    // texts.
    SCOPED_TRACE(c.json);
    // Each row holds the option alone, without an operator around it, so no name line appears in
    // the expected text.
    EXPECT_EQ(fmt::format("{}", option(c.json)), c.printed);
  }
}

}  // namespace
}  // namespace npu_ir
