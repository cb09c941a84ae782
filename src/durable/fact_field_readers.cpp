/*
 * Converts single wire values into the plain types of the records, checking kind and range before
 * each cast. Numbers may arrive as Int, Int64 or F64, and the integer readers accept all three
 * where the value is whole and in range. Each reader returns the value or a refusal, and on
 * refusal leaves its input untouched. The safe reader builds on the unsigned one, and the vector
 * reader uses the safe one for the generation of a reference.
 */
#include "durable/fact_field_readers.h"

#include <cmath>

namespace tavrin::durable {
namespace {

// Indexed by a 4-bit value, so 0xa7 becomes "a7".
constexpr char kHexDigits[] = "0123456789abcdef";

// Joins the two parts as they are, so `rest` has to bring its own leading space.
GenerationLogError labelled(std::string_view label, std::string_view rest) {
  std::string text(label);
  text += rest;
  return GenerationLogError::refusal(std::move(text));
}

// An integral F64 within [0, max]; NaN fails every comparison.
bool integral_in_range(double x, double max) {
  // Infinity fails the upper bound and 3.5 fails the trunc test, so a value that passes can be
  // cast to an integer type holding `max` without loss.
  return x >= 0 && x <= max && std::trunc(x) == x;
}

}  // namespace

FieldResult<uint8_t> read_u8_field(const WireValue& v, std::string_view label) {
  switch (v.kind()) {
    case WireKind::kInt:
      // The range is tested on the wide value; casting first would wrap 256 to 0. A value out of
      // range breaks out to the shared refusal below.
      if (v.as_int() >= 0 && v.as_int() <= 255)
        return static_cast<uint8_t>(v.as_int());
      break;
    case WireKind::kInt64:
      if (v.as_int64() >= 0 && v.as_int64() <= 255)
        return static_cast<uint8_t>(v.as_int64());
      break;
    case WireKind::kF64:
      if (integral_in_range(v.as_f64(), 255))
        return static_cast<uint8_t>(v.as_f64());
      break;
    default:
      break;
  }
  return labelled(label, " is not a u8");
}

FieldResult<uint64_t> read_unsigned_field(const WireValue& v,
                                          std::string_view label) {
  switch (v.kind()) {
    case WireKind::kInt:
      if (v.as_int() >= 0) return static_cast<uint64_t>(v.as_int());
      break;
    case WireKind::kInt64:
      // The accessor yields a 128-bit value, so numbers from 2^63 to 2^64 - 1 compare as positive
      // and fit the result.
      if (v.as_int64() >= 0) return static_cast<uint64_t>(v.as_int64());
      break;
    case WireKind::kF64:
      // The bound is tighter than for integers because from 2^53 on a double no longer tells
      // neighbouring integers apart. An F64 of 9007199254740992 is refused here, while the same
      // number as Int64 passes.
      if (integral_in_range(v.as_f64(), static_cast<double>(kMaxSafeInteger)))
        return static_cast<uint64_t>(v.as_f64());
      break;
    default:
      break;
  }
  return labelled(label, " is not an unsigned integer");
}

FieldResult<uint64_t> read_safe_unsigned_field(const WireValue& v,
                                               std::string_view label) {
  auto value = read_unsigned_field(v, label);
  if (!value) return value;
  // Reached only by integer kinds, since the F64 branch has already applied this limit under the
  // other message.
  if (*value > kMaxSafeInteger) {
    std::string rest(" ");
    rest += std::to_string(*value);
    rest += " exceeds Number.MAX_SAFE_INTEGER";
    return labelled(label, rest);
  }
  return value;
}

FieldResult<std::string> read_string_field(WireValue&& v,
                                           std::string_view label) {
  if (v.kind() != WireKind::kStr) return labelled(label, " is not a string");
  return std::move(v.as_str());
}

std::string format_uuid_text(const uint8_t bytes[16]) {
  // The hyphens are in place from the start; the loop only steps over them. Bytes 0 to 3 fill
  // places 0 to 7, then i = 4 moves `out` from 8 to 9. The last byte lands on places 34 and 35.
  std::string text(36, '-');
  size_t out = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++out;  // keep the hyphen
    text[out++] = kHexDigits[bytes[i] >> 4];
    text[out++] = kHexDigits[bytes[i] & 0x0f];
  }
  return text;
}

FieldResult<std::string> read_bin16_id_field(const WireValue& v,
                                             std::string_view label) {
  if (v.kind() != WireKind::kBin || v.as_bin().size() != 16)
    return labelled(label, " is not a bin16 id");
  return format_uuid_text(v.as_bin().data());
}

FieldResult<std::string> read_bin32_hash_field(const WireValue& v) {
  if (v.kind() != WireKind::kBin || v.as_bin().size() != 32)
    return GenerationLogError::refusal("blob hash is not bin32");
  std::string text(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    text[2 * i] = kHexDigits[v.as_bin()[i] >> 4];
    text[2 * i + 1] = kHexDigits[v.as_bin()[i] & 0x0f];
  }
  return text;
}

FieldResult<VectorLeg> read_vector_leg_field(const WireValue& v,
                                             std::string_view label) {
  VectorLeg leg;
  if (v.is_nil()) return leg;
  if (v.kind() != WireKind::kArray)
    return labelled(label, " has a malformed vector leg");
  const WireArray& items = v.as_array();
  // Only this exact shape is a reference. ["ref"] or ["ref", 1, 2] falls through to the inline
  // branch and fails there at element 0, which is not a number; [1, 2] is an inline vector of two.
  if (items.size() == 2 && items[0].kind() == WireKind::kStr &&
      items[0].as_str() == "ref") {
    std::string ref_label(label);
    ref_label += " sameAsGeneration";
    auto generation = read_safe_unsigned_field(items[1], ref_label);
    if (!generation) return std::move(generation).error();
    leg.kind = VectorLeg::Kind::kRef;
    leg.ref_generation = *generation;
    return leg;
  }
  leg.kind = VectorLeg::Kind::kInline;
  // An empty array gives an inline leg with no values, which stays distinct from the leg that nil
  // gives.
  leg.values.resize(items.size());
  double* out = leg.values.data();
  for (size_t i = 0; i < items.size(); ++i) {
    const WireValue& item = items[i];
    switch (item.kind()) {
      case WireKind::kF64:
        out[i] = item.as_f64();
        break;
      case WireKind::kInt:
        out[i] = static_cast<double>(item.as_int());
        break;
      case WireKind::kInt64: {
        const WireInt128 x = item.as_int64();
        // Non-negative values go through uint64_t so that those from 2^63 up keep their sign;
        // negative ones go through int64_t. Magnitudes above 2^53 may be rounded to a nearby
        // double.
        out[i] = x >= 0 ? static_cast<double>(static_cast<uint64_t>(x))
                        : static_cast<double>(static_cast<int64_t>(x));
        break;
      }
      default:
        return labelled(
            label, " vector element " + std::to_string(i) + " is not a number");
    }
  }
  return leg;
}

}  // namespace tavrin::durable
