// Text forms of 32- and 64-bit floats. Every form is fixed to the character, so none of
// them goes through stream or fmt defaults:
//   debug    shortest round-trip digits, always a fractional part, exponent form when the
//            magnitude is at least 1e16 or non-zero below 1e-4: "1.0", "0.25", "-0.0",
//            "1e16", "1.5e-5", "NaN", "inf", "-inf".
//   display  shortest round-trip digits, never an exponent, integral values without a
//            fraction: "1", "-0", "0.1", "100000000000000000000", "0.0000001".
//   fixed    exactly `precision` fractional digits of the exact binary value, rounded half
//            to even, no exponent ("0.12" for 0.125 at precision 2, "-0.0"); this is the
//            debug and the display form alike once a precision is requested.
//   json     the shortest-float JSON number: plain while the decimal point falls within
//            16 digits (13 for float) and above 1e-5 (1e-6 for float), else exponent form:
//            "1.0", "1000.0", "0.00001", "1e-6", "1e16", "1.5e300". Non-finite values have
//            no JSON number form.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>

namespace base {

template <class F>
concept TextFloat = std::same_as<F, float> || std::same_as<F, double>;

template <TextFloat F>
void append_float_debug(std::string& out, F value);

template <TextFloat F>
void append_float_display(std::string& out, F value);

template <TextFloat F>
void append_float_fixed(std::string& out, F value, std::size_t precision);

// Appends nothing and returns false for NaN and the infinities.
template <TextFloat F>
[[nodiscard]] bool append_float_json(std::string& out, F value);

template <TextFloat F>
std::string float_debug_text(F value) {
  std::string out;
  append_float_debug(out, value);
  return out;
}

template <TextFloat F>
std::string float_display_text(F value) {
  std::string out;
  append_float_display(out, value);
  return out;
}

template <TextFloat F>
std::string float_fixed_text(F value, std::size_t precision) {
  std::string out;
  append_float_fixed(out, value, precision);
  return out;
}

template <TextFloat F>
std::optional<std::string> float_json_text(F value) {
  std::string out;
  if (!append_float_json(out, value)) return std::nullopt;
  return out;
}

extern template void append_float_debug(std::string&, float);
extern template void append_float_debug(std::string&, double);
extern template void append_float_display(std::string&, float);
extern template void append_float_display(std::string&, double);
extern template void append_float_fixed(std::string&, float, std::size_t);
extern template void append_float_fixed(std::string&, double, std::size_t);
extern template bool append_float_json(std::string&, float);
extern template bool append_float_json(std::string&, double);

}  // namespace base
