#include "codecs/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "codecs/js_number_text.h"
#include "common/decimal.h"

namespace tavrin::codecs {

namespace {

// The token's value when it is m * 10^e with m <= 2^53 and |e| <= 22: m and
// 10^e are then exact doubles, and one multiplication or division of exact
// operands is correctly rounded. False for every other token (also one of
// more than 19 digits), which the general conversion then reads.
bool exact_decimal(std::string_view token, double* out) {
  static constexpr double kPow10[] = {
      1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr uint64_t kMaxMantissa = uint64_t{1} << 53;
  constexpr int kMaxDigits = 19;  // 10^19 - 1 still fits 64 bits
  const size_t n = token.size();
  size_t i = token[0] == '-' ? 1 : 0;
  uint64_t m = 0;
  int digits = 0;
  int exponent = 0;
  for (; i < n && is_ascii_digit(token[i]); ++i, ++digits)
    m = m * 10 + static_cast<uint64_t>(token[i] - '0');
  if (i < n && token[i] == '.') {
    for (++i; i < n && is_ascii_digit(token[i]); ++i, ++digits, --exponent)
      m = m * 10 + static_cast<uint64_t>(token[i] - '0');
  }
  if (digits > kMaxDigits || m > kMaxMantissa) return false;
  if (i < n) {  // 'e' or 'E', a sign, digits
    ++i;
    const bool negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    if (n - i > 3) return false;
    int e = 0;
    for (; i < n; ++i) e = e * 10 + (token[i] - '0');
    exponent += negative ? -e : e;
  }
  double v = static_cast<double>(m);
  if (m != 0) {
    if (exponent < -22 || exponent > 22) return false;
    v = exponent < 0 ? v / kPow10[-exponent] : v * kPow10[exponent];
  }
  *out = token[0] == '-' ? -v : v;
  return true;
}

}  // namespace

std::optional<uint64_t> json_unsigned_integer(std::string_view token) {
  if (token.empty()) return std::nullopt;
  for (char c : token)
    if (!is_ascii_digit(c)) return std::nullopt;
  uint64_t v = 0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), v);
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

bool json_number_to_double(std::string_view token, double* out) {
  if (exact_decimal(token, out)) return true;
  const char* begin = token.data();
  const char* end = begin + token.size();
  double value = 0;
  const auto res = std::from_chars(begin, end, value);
  if (res.ec == std::errc()) {
    *out = value;
    return true;
  }
  // Out of range: tell overflow from underflow by the decimal exponent of
  // the first significant digit.
  const bool negative = token.front() == '-';
  size_t i = negative ? 1 : 0;
  int64_t int_digits = 0;     // significant digits before the point
  int64_t leading_zeros = 0;  // zeros after the point before a digit
  bool seen_significant = false;
  for (; i < token.size() && is_ascii_digit(token[i]); ++i) {
    if (token[i] != '0') seen_significant = true;
    if (seen_significant) ++int_digits;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_ascii_digit(token[i]); ++i) {
      if (token[i] != '0') seen_significant = true;
      if (!seen_significant) ++leading_zeros;
    }
  }
  int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool exp_negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    for (; i < token.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  const int64_t magnitude =
      (int_digits > 0 ? int_digits : -leading_zeros) + exponent;
  if (magnitude > 0) return false;
  *out = negative ? -0.0 : 0.0;
  return true;
}

namespace {

// Integral values below 2^53 in magnitude: their digits come straight from
// the integer, no shortest-digit search needed.
constexpr double kExactIntegers = 9007199254740992.0;

bool append_small_integer(std::string* out, double x) {
  if (!(std::fabs(x) < kExactIntegers) || x != std::trunc(x)) return false;
  if (x == 0) {
    out->append(std::signbit(x) ? "-0" : "0");
    return true;
  }
  char buf[24];
  out->append(buf, std::to_chars(buf, buf + sizeof buf,
                                 static_cast<int64_t>(x))
                       .ptr);
  return true;
}

// |x| in plain notation from its shortest digits.
void append_plain_digits(std::string* out, const ShortestDigits& d) {
  const char* digits = d.digits;
  const int k = d.count;
  const int point = d.point;  // digits before the decimal point
  if (point <= 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-point), '0');
    out->append(digits, k);
  } else if (point >= k) {
    out->append(digits, k);
    out->append(static_cast<size_t>(point - k), '0');
  } else {
    out->append(digits, point);
    out->push_back('.');
    out->append(digits + point, k - point);
  }
}

// Values below 10^9 in magnitude with at most three decimals (prices,
// measures): the fewest decimals k whose integer r = x * 10^k reads back as
// x. With these bounds the product is within far less than 0.5 of r, so no
// shorter text is missed, and one text at most has k decimals.
bool append_few_decimals(std::string* out, double x) {
  if (!(std::fabs(x) < 1e9)) return false;
  constexpr double kScales[] = {10.0, 100.0, 1000.0};
  for (int k = 1; k <= 3; ++k) {
    const double scale = kScales[k - 1];
    const long long r = std::llround(x * scale);
    if (static_cast<double>(r) / scale != x) continue;
    char buf[32];
    char* end = std::to_chars(buf, buf + sizeof buf, r < 0 ? -r : r).ptr;
    const int digits = static_cast<int>(end - buf);
    if (std::signbit(x)) out->push_back('-');
    if (digits <= k) {
      out->append("0.");
      out->append(static_cast<size_t>(k - digits), '0');
      out->append(buf, end);
    } else {
      out->append(buf, static_cast<size_t>(digits - k));
      out->push_back('.');
      out->append(end - k, static_cast<size_t>(k));
    }
    return true;
  }
  return false;
}

// Non-integral values below 2^53 in magnitude whose shortest text in the
// host's shortest form (fixed or scientific, whichever is shorter) is fixed:
// that text has the shortest digits in plain notation. False, with nothing
// appended, otherwise.
bool append_short_fixed(std::string* out, double x) {
  if (!(std::fabs(x) < kExactIntegers)) return false;
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, x);
  if (std::memchr(buf, 'e', static_cast<size_t>(res.ptr - buf)) != nullptr)
    return false;
  out->append(buf, res.ptr);
  return true;
}

}  // namespace

void append_plain_decimal(std::string* out, double x) {
  if (append_small_integer(out, x)) return;
  if (append_few_decimals(out, x)) return;
  if (append_short_fixed(out, x)) return;
  if (std::signbit(x)) out->push_back('-');
  append_plain_digits(out, shortest_digits(x));
}

std::string plain_decimal(double x) {
  std::string out;
  append_plain_decimal(&out, x);
  return out;
}

std::string number_token_text(std::string_view token) {
  const bool integer = token.find_first_of(".eE") == std::string_view::npos;
  if (integer) {
    const char* end = token.data() + token.size();
    if (token.front() == '-') {
      int64_t v;
      if (std::from_chars(token.data(), end, v).ec == std::errc())
        return std::string(token);
    } else {
      uint64_t v;
      if (std::from_chars(token.data(), end, v).ec == std::errc())
        return std::string(token);
    }
  }
  double d = 0;
  json_number_to_double(token, &d);  // the parser refused overflowing tokens
  return plain_decimal(d);
}

std::string json_number_text(std::string_view token) {
  if (token.find_first_of(".eE") == std::string_view::npos) {
    const char* end = token.data() + token.size();
    char buf[24];
    if (token.front() == '-') {
      int64_t v;
      if (std::from_chars(token.data(), end, v).ec == std::errc())
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    } else {
      uint64_t v;
      if (std::from_chars(token.data(), end, v).ec == std::errc())
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    }
  }
  double d = 0;
  json_number_to_double(token, &d);  // the parser refused overflowing tokens
  return json_double_text(d);
}

void append_json_double(std::string* out, double x) {
  // Integral values below 10^15 are plain integers with ".0".
  if (std::fabs(x) < 1e15 && append_small_integer(out, x)) {
    out->append(".0");
    return;
  }
  if (std::fabs(x) >= 1e-5 && append_few_decimals(out, x)) return;
  // Values from 10^-5 on whose short form is plain already.
  const size_t start = out->size();
  if (std::fabs(x) >= 1e-5 && append_short_fixed(out, x)) {
    if (out->find('.', start) == std::string::npos) out->append(".0");
    return;
  }
  if (std::signbit(x)) out->push_back('-');
  const ShortestDigits d = shortest_digits(x);
  const int exponent = d.point - 1;
  if (exponent < -5 || exponent > 15) {
    out->push_back(d.digits[0]);
    if (d.count > 1) {
      out->push_back('.');
      out->append(d.digits + 1, d.count - 1);
    }
    out->append(exponent < 0 ? "e-" : "e+");
    char buf[8];
    out->append(buf, std::to_chars(buf, buf + sizeof buf,
                                   exponent < 0 ? -exponent : exponent)
                         .ptr);
    return;
  }
  append_plain_digits(out, d);
  if (d.point >= d.count) out->append(".0");
}

std::string json_double_text(double x) {
  std::string out;
  append_json_double(&out, x);
  return out;
}

}  // namespace tavrin::codecs
