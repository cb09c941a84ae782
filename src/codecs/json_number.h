// JSON number tokens as values and as texts in messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::codecs {

// The double that a number token denotes (correctly rounded). A magnitude
// below the smallest subnormal gives a signed zero. Returns false when the
// magnitude overflows a double. REQUIRES: `token` is a JSON number token,
// or decimal text that differs from one only by digits missing on one side
// of the point (".5", "5.").
bool json_number_to_double(std::string_view token, double* out);

// The value of an unsigned integer token (digits only: no sign, fraction or
// exponent) that fits 64 bits; nullopt for any other token.
std::optional<uint64_t> json_unsigned_integer(std::string_view token);

// `x` in plain decimal notation, never with an exponent, using the shortest
// digits that read back to the same double: -5, 2.5, 0.0000001,
// 100000000000000000000 (for 1e20), -0 for negative zero.
// REQUIRES: x is finite.
std::string plain_decimal(double x);
void append_plain_decimal(std::string* out, double x);

// The text of a number token in messages: an integer token that fits a
// signed or unsigned 64-bit integer as written, any other token as the
// plain_decimal() of its double. REQUIRES: a token the parser accepted.
std::string number_token_text(std::string_view token);

// A number token as compact JSON output writes it: an integer token (no
// fraction, no exponent) that fits a signed or unsigned 64-bit integer as
// that integer in decimal ("-0" gives "0"); any other token as
// json_double_text() of its double. REQUIRES: a token the parser accepted.
std::string json_number_text(std::string_view token);

// A double as compact JSON output writes it, with the shortest digits that
// read back to it: plain notation while the decimal exponent d of the first
// significant digit is within -5..15, an integral value ending in ".0"
// ("1500.0", "0.00001", "-0.0"); otherwise the first digit, "." and the
// others if any, "e+" or "e-" and |d| ("1e+16", "1.5e-7").
// REQUIRES: x is finite.
std::string json_double_text(double x);
void append_json_double(std::string* out, double x);

}  // namespace tavrin::codecs
