// Test support: small stored forms of the records inside tensor-unit commands and of
// vector-engine passes, with one part replaceable where a test needs it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace npu_ir::testing {

inline constexpr std::string_view kMultiShape =
    R"({"shape": [["InSlice", []]], "packing": {"map": []}, "tail_alignment": 8,
        "calculation_buffer_config": "NoConfig"})";

// A buffer shape of one in-slice axis of `size` elements.
inline std::string buffer_shape(uint64_t size = 3) {
  return fmt::format(R"({{"partitioning_shape": {{"inner": []}},
      "in_slice_shape": {{"inner": [{{"tag": "None", "size": {}}}]}}, "tail_shape": {{"inner": []}},
      "tail_shape_alignment": 8}})",
                     size);
}

inline std::string sequencer_json(std::string_view element_type = "RawInt8", uint64_t size = 3) {
  return fmt::format(R"({{"source_shape": {}, "element_type": "{}", "projection": {{"axes": [], "base": 0}},
      "target_tail_shape_alignment": 8}})",
                     buffer_shape(size), element_type);
}

// A fetch sequencer with only its required members, `rest` appended to them.
inline std::string fetch_sequencer(std::string_view rest = "", std::string_view element_type = "RawInt8",
                                   uint64_t size = 3) {
  return fmt::format(R"({{"sequencer": {}, "buffer": null, "fetch_mode": "TensorLoop"{}}})",
                     sequencer_json(element_type, size), rest);
}

inline std::string fetch_network() {
  return fmt::format(R"({{"input_shape": {0}, "packed_input_shape": {{"shape": {0}}}, "element_type": "RawInt8",
      "num_channels": 1, "broadcast_kind": "Direct", "packet_volume": 8, "flit_aligned_packet_volume": 0,
      "broadcasted_shape": {0}, "output_shape": {0}, "auto_merge": false}})",
                     kMultiShape);
}

inline std::string write_to_register_file() {
  return fmt::format(R"({{"register_file_type": "TensorRegisterFile", "source_shape": {}, "element_type": "RawInt8",
      "data_offset": 0, "rf_offset": 0, "rf_size": 256, "write_flits_per_period": 4,
      "write_valid_flits_per_period": 3, "interleaving_flit_count": 2, "flit_size": 32}})",
                     kMultiShape);
}

// A tensor register-file load whose fetch sequencer reads `size` elements of `element_type`;
// `rest` is appended to its members.
inline std::string load_tensor_register_file(std::string_view rest = "", std::string_view element_type = "RawInt8",
                                             uint64_t size = 3) {
  return fmt::format(R"({{"load_register_file": {{"fetch_sequencer": {}, "fetch_network": {}, "write_to_rf": {},
      "buffer": null}}, "output_shape": {}{}}})",
                     fetch_sequencer("", element_type, size), fetch_network(), write_to_register_file(), kMultiShape,
                     rest);
}

// A vector-engine pass of one node, with its branch settings and operand shapes put in.
inline std::string ve_pass(std::string_view gen_branch, std::string_view aug_branch,
                           std::string_view rhs_shapes = "[]") {
  return fmt::format(R"({{"input_shape": {0}, "input_element_type": "Float32", "rhs_shapes": {3},
      "branch_log_shape": null, "cache_shape": null, "cache_element_type": null, "cache_size_in_8way": 2,
      "original_shape": {{"inner": []}}, "output_shape": {0}, "output_element_type": null,
      "nodes": [{{"alu_id": 3, "pass_op": {{"Concat": {{"mode": "Bypass"}}}}, "branches": []}}],
      "gen_branch": {1}, "aug_branch": {2}, "write_log": false, "is_split_concat_noop": false, "num_branch_ids": 1,
      "is_valid_count_simulated_by_branch": false, "cache_write_back_option": "WithoutWriteBack"}})",
                     kMultiShape, gen_branch, aug_branch, rhs_shapes);
}

// That pass bound to external input 0 and internal value 1; `branch_log` is the member
// "branch_log" with its value and a comma, or nothing.
inline std::string bound_pass(std::string_view branch_log) {
  return fmt::format(R"({{"ve_pass": {}, "lhs": {{"External": 0}}, "rhs_map": {{"vrfs": [{{"Internal": 1}}],
      "scalar_reg_srams": []}}, {} "interleaving_group_0_operand": null, "input_shape": null, "output_shape": null}})",
                     ve_pass(R"("WithNone")", R"("WithNone")"), branch_log);
}

}  // namespace npu_ir::testing
