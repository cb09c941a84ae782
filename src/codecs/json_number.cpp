#include "codecs/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "codecs/js_number_text.h"

namespace tavrin::codecs {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<uint64_t> json_unsigned_integer(std::string_view token) {
  if (token.empty()) return std::nullopt;
  for (char c : token)
    if (!is_digit(c)) return std::nullopt;
  uint64_t v = 0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), v);
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

bool json_number_to_double(std::string_view token, double* out) {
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
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0') seen_significant = true;
    if (seen_significant) ++int_digits;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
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

std::string plain_decimal(double x) {
  std::string out;
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) {
    out.push_back('0');
    return out;
  }
  const ShortestDigits d = shortest_digits(x);
  const char* digits = d.digits;
  const int k = d.count;
  const int point = d.point;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, k);
  } else if (point >= k) {
    out.append(digits, k);
    out.append(static_cast<size_t>(point - k), '0');
  } else {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, k - point);
  }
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

std::string json_double_text(double x) {
  std::string out;
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) {
    out.append("0.0");
    return out;
  }
  const ShortestDigits d = shortest_digits(x);
  const int exponent = d.point - 1;
  if (exponent < -5 || exponent > 15) {
    out.push_back(d.digits[0]);
    if (d.count > 1) {
      out.push_back('.');
      out.append(d.digits + 1, d.count - 1);
    }
    out.append(exponent < 0 ? "e-" : "e+");
    char buf[8];
    out.append(buf, std::to_chars(buf, buf + sizeof buf,
                                  exponent < 0 ? -exponent : exponent)
                        .ptr);
    return out;
  }
  out.append(plain_decimal(std::fabs(x)));
  if (d.point >= d.count) out.append(".0");
  return out;
}

}  // namespace tavrin::codecs
