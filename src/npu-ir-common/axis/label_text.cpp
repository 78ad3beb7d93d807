/*
 * Takes label texts apart at '/' and '+' by scanning string views, without allocating. Views
 * returned here point into the caller's text and live no longer than it does.
 */
#include "npu-ir-common/axis/label_text.h"

namespace npu_ir_common {

namespace {

bool has_plus(std::string_view text) { return text.find('+') != std::string_view::npos; }

// Longer than one byte and ending with the suffix.
bool ends_with_suffix(std::string_view text, std::string_view suffix) {
  return text.size() > 1 && text.ends_with(suffix);
}

}  // namespace

// Without a '/' find gives npos, and substr then keeps the whole text; "a/o/i" gives "a".
std::string_view base_label(std::string_view text) { return text.substr(0, text.find('/')); }

bool same_base_label(std::string_view x, std::string_view y) {
  return !has_plus(x) && !has_plus(y) && base_label(x) == base_label(y);
}

bool label_segments_prefix(std::string_view x, std::string_view y) {
  if (has_plus(x) || has_plus(y)) return false;
  while (true) {
    const std::size_t x_end = x.find('/');
    const std::size_t y_end = y.find('/');
    if (x.substr(0, x_end) != y.substr(0, y_end)) return false;
    // Testing x first makes equal texts count as a prefix. "a/o" is a prefix of "a/o/i" but not of
    // "a", and "a" is not one of "ab".
    if (x_end == std::string_view::npos) return true;
    if (y_end == std::string_view::npos) return false;
    x.remove_prefix(x_end + 1);
    y.remove_prefix(y_end + 1);
  }
}

bool is_f_w_pair(std::string_view x, std::string_view y) {
  // Just the first segment and the ending count, so "x/a/f" pairs with "x/b/w".
  if (base_label(x) != base_label(y)) return false;
  return (ends_with_suffix(x, "/f") && ends_with_suffix(y, "/w")) ||
         (ends_with_suffix(x, "/w") && ends_with_suffix(y, "/f"));
}

bool is_dummy_label(std::string_view text) { return text.size() >= 5 && text.starts_with("dummy"); }

}  // namespace npu_ir_common
