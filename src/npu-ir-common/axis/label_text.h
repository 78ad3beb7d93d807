// Conventions of axis label texts. '/' separates segments and the base label is the text
// before the first '/'; "/f" and "/w" mark the two axes of a sliding-window split, "/o" and
// "/i" the outer and inner axes of a factor split; '+' joins the labels of merged axes, and
// labels that contain '+' never count as having the same base label; a label starting with
// "dummy" marks a dummy axis.
#pragma once

#include <string_view>

namespace npu_ir_common {

// The text before the first '/', or the whole text.
std::string_view base_label(std::string_view text);
// Neither text contains '+' and their base labels are equal.
bool same_base_label(std::string_view x, std::string_view y);
// Neither text contains '+' and the '/'-segments of x equal the first segments of y.
bool label_segments_prefix(std::string_view x, std::string_view y);
// Equal base labels, one ending with "/f" and the other with "/w".
bool is_f_w_pair(std::string_view x, std::string_view y);
// At least five bytes long and starting with "dummy".
bool is_dummy_label(std::string_view text);

}  // namespace npu_ir_common
