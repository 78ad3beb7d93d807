// Test support: stored forms of the stages of a tensor-unit stage chain, each with its required
// members only unless a test puts more in, and the stage chain itself as a list of members that
// a test can change, leave out or add to.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.h"
#include "base/testing/read_json_text.h"
#include "tu_record_fixtures.h"

namespace npu_ir::testing {

// The record read from its stored form; a failure to read is a test failure.
template <class T>
T read_stage(std::string_view json) {
  auto read = base::testing::read_json_text<T>(json);
  if (!read) ADD_FAILURE() << base::json::to_string(read.error()) << "\n" << json;
  return read ? std::move(*read) : T{};
}

// A buffer shape of the given partitioning and in-slice axes over an empty tail, e.g. R"({"tag": "None", "size": 2})".
inline std::string tagged_buffer_shape(std::string_view partitioning, std::string_view in_slice,
                                       uint64_t tail_alignment = 8) {
  return fmt::format(R"({{"partitioning_shape": {{"inner": [{}]}}, "in_slice_shape": {{"inner": [{}]}},
      "tail_shape": {{"inner": []}}, "tail_shape_alignment": {}}})",
                     partitioning, in_slice, tail_alignment);
}

// An axis labelled `label` of `size` elements in the tagged and in the strided form.
inline std::string labelled_axis(std::string_view label, uint64_t size) {
  return fmt::format(R"({{"tag": {{"Label": {{"inner": {{"inner": "{}"}}}}}}, "size": {}}})", label, size);
}
inline std::string labelled_strided_axis(std::string_view label, uint64_t size, uint64_t stride = 1) {
  return fmt::format(R"({{"tag": {{"Label": {{"inner": {{"inner": "{}"}}}}}}, "size": {}, "stride": {}}})", label, size,
                     stride);
}

// A strided buffer shape of the given partitioning and in-slice axes, the in-slice part at `base`.
inline std::string strided_buffer_shape(std::string_view partitioning, std::string_view in_slice, int64_t base = 0) {
  return fmt::format(R"({{"chip_shape": {{"axes": [], "base": 0}}, "cluster_shape": {{"axes": [], "base": 0}},
      "partitioning_shape": {{"axes": [{}], "base": 0}}, "in_slice_shape": {{"axes": [{}], "base": {}}},
      "tail_shape": {{"axes": [], "base": 0}}, "tail_shape_alignment": 8}})",
                     partitioning, in_slice, base);
}

// A global adder tree over [a=2, b=4, c=8] | [x=16, y=32] contracting `n` axes and promoting
// `promoted`; `rest` is appended to its members.
inline std::string global_adder_tree(uint64_t n, std::string_view rest = "", std::string_view promoted = "[]") {
  const std::string partitioning = fmt::format("{}, {}, {}", labelled_strided_axis("a", 2, 32),
                                               labelled_strided_axis("b", 4, 8), labelled_strided_axis("c", 8));
  const std::string in_slice =
      fmt::format("{}, {}", labelled_strided_axis("x", 16, 32), labelled_strided_axis("y", 32));
  return fmt::format(R"({{"input_shape": {}, "element_type": "Float32", "contraction_mode": "GatAdd",
      "num_contraction_axes": {}, "promoted_axes": {}{}}})",
                     strided_buffer_shape(partitioning, in_slice), n, promoted, rest);
}

inline std::string commit_unit() {
  return fmt::format(R"({{"input_shape": {0}, "input_element_type": "Float32", "conversion": "NoCommitConversion",
      "sliced_shape": {0}, "commit_in_size": 32, "output_shape": {0}, "output_tail_shape_alignment": 16,
      "execution_context": "Sub"}})",
                     kMultiShape);
}

// A plain axis labelled `label` (stride 1) of `size` elements in a multi-shape, with the alias
// labels given.
inline std::string multi_shape_axis(std::string_view label, uint64_t size, std::string_view aliases = "") {
  return fmt::format(R"({{"Axis": {{"kind": "Orig", "axis": {{"tag": {{"LabelStride": {{"label": {{"inner": "{}"}},
      "stride": 1}}}}, "offset": 0, "size": {}}}, "aliases": [{}]}}}})",
                     label, size, aliases);
}

// A multi-shape of the given partitioning and in-slice axes.
inline std::string multi_shape(std::string_view partitioning, std::string_view in_slice) {
  return fmt::format(R"({{"shape": [["Partitioning", [{}]], ["InSlice", [{}]]], "packing": {{"map": []}},
      "tail_alignment": 8, "calculation_buffer_config": "NoConfig"}})",
                     partitioning, in_slice);
}

// A multi-shape of one in-slice axis of `size` elements labelled "i".
inline std::string in_slice_multi_shape(uint64_t size) {
  return fmt::format(R"({{"shape": [["InSlice", [{}]]], "packing": {{"map": []}}, "tail_alignment": 8,
      "calculation_buffer_config": "NoConfig"}})",
                     multi_shape_axis("i", size));
}

inline std::string cast_compaction(std::string_view output_element_type, uint64_t count, uint64_t size = 8) {
  return fmt::format(R"({{"input_shape": {}, "output_element_type": "{}", "compaction_count": {}}})",
                     in_slice_multi_shape(size), output_element_type, count);
}

// A vector engine of `operation` over `input_shape`; `rest` holds the members from "clip" on.
inline std::string vector_engine(std::string_view operation, std::string_view input_shape,
                                 std::string_view rest = R"("clip": "None", "quantization_parameters": "None",
                                     "morvanth_alu": "None")",
                                 std::string_view register_file = R"("None")",
                                 std::string_view element_type = R"("RawInt32")") {
  return fmt::format(R"({{"input_shape": {}, "element_type": {}, "register_file": {}, "operation": "{}", {}}})",
                     input_shape, element_type, register_file, operation, rest);
}

inline std::string local_vector_reduce_tree(std::string_view rest = "") {
  return fmt::format(R"({{"input_shape": {}, "original_shape": {{"inner": []}}, "element_type": "Float32",
      "contraction_mode": "LvAdd"{}}})",
                     buffer_shape(), rest);
}

inline std::string transpose_engine() {
  return fmt::format(R"({{"input_shape": {0}, "sliced_shape": {0}, "output_shape": {0}, "element_type": "Bfloat16",
      "fetch_in_cols": 8, "fetch_in_rows": 2, "fetch_out_rows": 4, "te_valid_length_multiple": 1}})",
                     kMultiShape);
}

using Members = std::vector<std::pair<std::string, std::string>>;

// The required members of a stage chain, every optional stage null.
inline Members tensor_unit_members() {
  return {{"fetch_sequencer", fetch_sequencer()},
          {"fetch_network", fetch_network()},
          {"load_tensor_register_file", "null"},
          {"operation_unit", "null"},
          {"global_adder_tree", "null"},
          {"vector_register_file_unit", "null"},
          {"vector_engine", "null"},
          {"local_vector_reduce_tree", "null"},
          {"cast_compaction", "null"},
          {"transpose_engine", "null"},
          {"commit_unit", commit_unit()},
          {"output_shape", buffer_shape()},
          {"gat_after_ve", "true"},
          {"context", R"({"Main": {"dual_channel": true}})"},
          {"write_to_tensor_register_file", R"("None")"}};
}

inline Members with_member(Members members, std::string_view key, std::string value) {
  const auto found = std::ranges::find(members, key, &std::pair<std::string, std::string>::first);
  if (found == members.end()) {
    members.emplace_back(key, std::move(value));
  } else {
    found->second = std::move(value);
  }
  return members;
}

inline Members without_member(Members members, std::string_view key) {
  std::erase_if(members, [&](const auto& member) { return member.first == key; });
  return members;
}

inline std::string object_of(const Members& members) {
  std::string text = "{";
  for (const auto& [key, value] : members) text += fmt::format("{}\"{}\": {}", text.size() > 1 ? ", " : "", key, value);
  return text + "}";
}

}  // namespace npu_ir::testing
