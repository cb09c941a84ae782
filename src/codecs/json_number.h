// JSON number tokens as values and as texts in messages.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::codecs {

// The double that a number token denotes (correctly rounded). A magnitude
// below the smallest subnormal gives a signed zero. Returns false when the
// magnitude overflows a double. REQUIRES: `token` is a JSON number token.
bool json_number_to_double(std::string_view token, double* out);

// `x` in plain decimal notation, never with an exponent, using the shortest
// digits that read back to the same double: -5, 2.5, 0.0000001,
// 100000000000000000000 (for 1e20), -0 for negative zero.
// REQUIRES: x is finite.
std::string plain_decimal(double x);

// The text of a number token in messages: an integer token that fits a
// signed or unsigned 64-bit integer as written, any other token as the
// plain_decimal() of its double. REQUIRES: a token the parser accepted.
std::string number_token_text(std::string_view token);

}  // namespace tavrin::codecs
