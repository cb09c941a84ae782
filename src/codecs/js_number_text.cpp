/*
 * Renders a double as JavaScript number text: NaN, zero and infinities are written directly, and
 * for the rest shortest_digits yields the digits and point position from which append_js_number
 * picks a plain, fractional or exponent layout.
 */
#include "codecs/js_number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tavrin::codecs {

ShortestDigits shortest_digits(double x) {
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(x),
                           std::chars_format::scientific);
  const char* e =
      static_cast<const char*>(std::memchr(sci, 'e', res.ptr - sci));
  ShortestDigits out;
  out.count = 0;
  for (const char* p = sci; p < e; ++p)
    if (*p != '.') out.digits[out.count++] = *p;
  int exponent = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus is stepped over.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exponent);
  // Scientific form has one digit before the point, 0.d1d2 has none: 1.5 gives digits 15 and point
  // 1.
  out.point = exponent + 1;
  return out;
}

void append_js_number(std::string* out, double x) {
  if (std::isnan(x)) {
    out->append("NaN");
    return;
  }
  // Catches -0 too, before a sign could be written.
  if (x == 0) {
    out->push_back('0');
    return;
  }
  if (std::isinf(x)) {
    out->append(x < 0 ? "-Infinity" : "Infinity");
    return;
  }
  if (x < 0) out->push_back('-');

  const ShortestDigits d = shortest_digits(x);
  const char* digits = d.digits;
  const int k = d.count;
  const int n = d.point;

  // 1e20 has k=1, n=21 and gets 20 zeros; 1e21 has n=22 and falls to the exponent form.
  if (k <= n && n <= 21) {
    out->append(digits, k);
    out->append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out->append(digits, n);
    out->push_back('.');
    out->append(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-n), '0');
    out->append(digits, k);
  } else {
    out->push_back(digits[0]);
    if (k > 1) {
      out->push_back('.');
      out->append(digits + 1, k - 1);
    }
    out->push_back('e');
    out->push_back(n - 1 >= 0 ? '+' : '-');
    char exp[8];
    auto er = std::to_chars(exp, exp + sizeof exp, std::abs(n - 1));
    out->append(exp, er.ptr);
  }
}

std::string js_number_to_string(double x) {
  std::string out;
  append_js_number(&out, x);
  return out;
}

}  // namespace tavrin::codecs
