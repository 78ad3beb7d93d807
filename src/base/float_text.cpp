#include "base/float_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace base {
namespace {

// The shortest digit string that reads back to the value: |value| = digits x 10^exponent,
// without trailing zeros ("0" for zero).
struct ShortestDecimal {
  bool negative = false;
  std::array<char, std::numeric_limits<double>::max_digits10> digits{};
  int digit_count = 0;
  int exponent = 0;

  std::string_view digit_text() const { return {digits.data(), std::size_t(digit_count)}; }
  // Position of the decimal point after the first digit: 10^(point-1) <= |value| < 10^point.
  int point() const { return digit_count + exponent; }
};

// Takes the digits of the shortest scientific form "-d.ddde-XX" of a finite value.
template <TextFloat F>
ShortestDecimal decompose(F value) {
  // Room for the longest form, "-1.7976931348623157e+308".
  std::array<char, 32> text;
  const char* const end =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::scientific).ptr;
  const char* at = text.data();
  ShortestDecimal decimal;
  if (*at == '-') {
    decimal.negative = true;
    ++at;
  }
  for (; *at != 'e'; ++at) {
    if (*at != '.') decimal.digits[decimal.digit_count++] = *at;
  }
  ++at;
  if (*at == '+') ++at;
  int scientific_exponent = 0;
  std::from_chars(at, end, scientific_exponent);
  decimal.exponent = scientific_exponent - (decimal.digit_count - 1);
  return decimal;
}

bool append_non_finite(std::string& out, TextFloat auto value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    return false;
  }
  return true;
}

// The decimal point positions (ShortestDecimal::point) written in plain decimal; the
// others take the exponent form.
struct PlainRange {
  int min_point;
  int max_point;
};

constexpr PlainRange always_plain{std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};

void append_plain(std::string& out, const ShortestDecimal& decimal, bool force_fraction) {
  const std::string_view digits = decimal.digit_text();
  const int point = decimal.point();
  if (point <= 0) {
    out += "0.";
    out.append(std::size_t(-point), '0');
    out += digits;
  } else if (point >= decimal.digit_count) {
    out += digits;
    out.append(std::size_t(point - decimal.digit_count), '0');
    if (force_fraction) out += ".0";
  } else {
    out += digits.substr(0, std::size_t(point));
    out += '.';
    out += digits.substr(std::size_t(point));
  }
}

void append_exponent_form(std::string& out, const ShortestDecimal& decimal) {
  const std::string_view digits = decimal.digit_text();
  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  std::array<char, 8> exponent;
  out.append(exponent.data(),
             std::to_chars(exponent.data(), exponent.data() + exponent.size(), decimal.point() - 1).ptr);
}

template <TextFloat F>
void append_shortest(std::string& out, F value, PlainRange plain, bool force_fraction) {
  const ShortestDecimal decimal = decompose(value);
  if (decimal.negative) out += '-';
  const int point = decimal.point();
  if (point >= plain.min_point && point <= plain.max_point) {
    append_plain(out, decimal, force_fraction);
  } else {
    append_exponent_form(out, decimal);
  }
}

}  // namespace

template <TextFloat F>
void append_float_debug(std::string& out, F value) {
  // Plain from 1e-4 up to below 1e16. Zero has point 1, so it always stays plain.
  constexpr PlainRange debug_plain{-3, 16};
  if (!append_non_finite(out, value)) append_shortest(out, value, debug_plain, true);
}

template <TextFloat F>
void append_float_display(std::string& out, F value) {
  if (!append_non_finite(out, value)) append_shortest(out, value, always_plain, false);
}

template <TextFloat F>
void append_float_fixed(std::string& out, F value, std::size_t precision) {
  if (append_non_finite(out, value)) return;
  // The exact binary value has at most this many fractional digits; further ones are zeros.
  constexpr std::size_t exact_fraction_digits = std::numeric_limits<F>::digits - std::numeric_limits<F>::min_exponent;
  const std::size_t digits = std::min(precision, exact_fraction_digits);
  // Sign, integral digits, point and fraction.
  const std::size_t capacity = 1 + (std::numeric_limits<F>::max_exponent10 + 1) + 1 + digits;
  const std::size_t start = out.size();
  out.resize(start + capacity);
  const char* const end =
      std::to_chars(out.data() + start, out.data() + out.size(), value, std::chars_format::fixed, int(digits)).ptr;
  out.resize(std::size_t(end - out.data()));
  out.append(precision - digits, '0');
}

template <TextFloat F>
bool append_float_json(std::string& out, F value) {
  if (!std::isfinite(value)) return false;
  constexpr PlainRange json_plain = std::same_as<F, double> ? PlainRange{-4, 16} : PlainRange{-5, 13};
  append_shortest(out, value, json_plain, true);
  return true;
}

template void append_float_debug(std::string&, float);
template void append_float_debug(std::string&, double);
template void append_float_display(std::string&, float);
template void append_float_display(std::string&, double);
template void append_float_fixed(std::string&, float, std::size_t);
template void append_float_fixed(std::string&, double, std::size_t);
template bool append_float_json(std::string&, float);
template bool append_float_json(std::string&, double);

}  // namespace base
