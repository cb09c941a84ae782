// The text JavaScript's String(x) gives for a number, byte for byte. Index
// texts, column values and decoded map keys must equal what the JavaScript
// side renders, so every component renders floats through this one function.
#pragma once

#include <string>

namespace tavrin::codecs {

// Shortest round-trip digits laid out as ECMAScript Number::toString does
// with radix 10: "NaN", "0" for ±0, "Infinity", "1e+21", "1e-7", "0.000001".
// Never fails.
std::string js_number_to_string(double x);

// Appends the same text to `out` (no temporary string).
void append_js_number(std::string* out, double x);

// The shortest round-trip decimal digits of |x|: digits[0..count) (no
// leading or trailing zero) read as 0.d1d2...dk times 10^point.
// REQUIRES: x is finite and not zero.
struct ShortestDigits {
  char digits[24];
  int count;
  int point;
};
ShortestDigits shortest_digits(double x);

}  // namespace tavrin::codecs
