#include "npu-ir-common/axis/anonym_kind.h"

#include <array>

namespace npu_ir_common {

std::string_view anonym_text(AnonymKind kind) {
  static constexpr std::array<std::string_view, 19> kTexts = {"SPLIT",
                                                              "CHIP",
                                                              "CL",
                                                              "P",
                                                              "H",
                                                              "T",
                                                              "merge_range",
                                                              "from_tagged_shape",
                                                              "self_projection",
                                                              "gather",
                                                              "set_conversion",
                                                              "fill_padding_last_axis",
                                                              "fill_padding_last_axis_valid_count_axis",
                                                              "align_up",
                                                              "dma",
                                                              "dma_tail",
                                                              "reshape",
                                                              "broadcast",
                                                              "dummy"};
  return kTexts.at(static_cast<std::size_t>(kind));
}

}  // namespace npu_ir_common
