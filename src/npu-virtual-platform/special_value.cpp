#include "npu-virtual-platform/special_value.h"

namespace npu_virtual_platform {

namespace {

// The sign of a product: the exclusive or of the factors' signs, or + where the table says so.
enum class ProductSign : uint8_t { Xor, Positive };

struct ProductRule {
  SpecialClass special_class;
  ProductSign sign;
};

using C = SpecialClass;
constexpr ProductSign X = ProductSign::Xor;
constexpr ProductSign P = ProductSign::Positive;

// Rows: the class of the lhs factor; columns: the class of the rhs factor (Zero, Finite,
// Infinity, NaN).
constexpr ProductRule kZeroWins[4][4] = {
    {{C::Zero, X}, {C::Zero, X}, {C::Zero, X}, {C::Zero, P}},
    {{C::Zero, X}, {C::Finite, X}, {C::Infinity, X}, {C::NaN, P}},
    {{C::Zero, X}, {C::Infinity, X}, {C::Infinity, X}, {C::NaN, P}},
    {{C::Zero, P}, {C::NaN, P}, {C::NaN, P}, {C::NaN, P}},
};
constexpr ProductRule kIeee[4][4] = {
    {{C::Zero, X}, {C::Zero, X}, {C::NaN, X}, {C::NaN, P}},
    {{C::Zero, X}, {C::Finite, X}, {C::Infinity, X}, {C::NaN, P}},
    {{C::NaN, X}, {C::Infinity, X}, {C::Infinity, X}, {C::NaN, P}},
    {{C::NaN, P}, {C::NaN, P}, {C::NaN, P}, {C::NaN, P}},
};

}  // namespace

SpecialValue product_special_value(SpecialValue lhs, SpecialValue rhs, bool ieee) {
  const auto row = static_cast<size_t>(lhs.special_class());
  const auto column = static_cast<size_t>(rhs.special_class());
  const ProductRule rule = ieee ? kIeee[row][column] : kZeroWins[row][column];
  return SpecialValue::of(rule.special_class, rule.sign == ProductSign::Xor && lhs.negative() != rhs.negative());
}

}  // namespace npu_virtual_platform
