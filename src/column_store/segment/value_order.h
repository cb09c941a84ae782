// The value orders of columns: signed order for numbers, IEEE 754
// totalOrder for floats, unsigned byte order of the UTF-8 text for texts
// (a proper prefix first). Rows compare by value, then by entity int. A
// flush writes segment rows in this order and the reads rely on it.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

namespace tavrin::column_store {

// The unsigned key whose order is totalOrder: negative NaNs, -inf,
// negatives, -0, +0, positives, +inf, positive NaNs. Invertible.
inline uint64_t float_order_key(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}
inline double float_from_order_key(uint64_t key) {
  return std::bit_cast<double>((key >> 63) ? key & ~(uint64_t{1} << 63)
                                           : ~key);
}
// The unsigned key whose order is signed order.
inline uint64_t numeric_order_key(int64_t v) {
  return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
}
inline int64_t numeric_from_order_key(uint64_t key) {
  return static_cast<int64_t>(key ^ (uint64_t{1} << 63));
}

// Value order of each kind, as a less-than.
inline bool value_less(int64_t a, int64_t b) { return a < b; }
inline bool value_less(double a, double b) {
  return float_order_key(a) < float_order_key(b);
}
// std::string_view compares as unsigned bytes (char_traits<char>).
inline bool value_less(std::string_view a, std::string_view b) {
  return a < b;
}

// Same value in the order (bit for bit for floats).
inline bool value_same(int64_t a, int64_t b) { return a == b; }
inline bool value_same(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}
inline bool value_same(std::string_view a, std::string_view b) {
  return a == b;
}

}  // namespace tavrin::column_store
