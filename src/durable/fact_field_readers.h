// Readers of the typed fields of generation-log records. Each takes one
// decoded wire value and the field's label, and yields the field or a
// message-kind error whose text begins with the label, such as
// "recordType is not a u8". Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/wire_value.h"
#include "common/status.h"
#include "durable/fact_record.h"
#include "durable/generation_log_error.h"

namespace tavrin::durable {

template <class T>
using FieldResult = Result<T, GenerationLogError>;

// The largest integer a JavaScript number holds exactly (2^53 - 1).
inline constexpr uint64_t kMaxSafeInteger = 9007199254740991ull;

// Int or Int64 in 0..255, or an integral finite F64 in that range (-0.0 is
// 0). "<label> is not a u8".
FieldResult<uint8_t> read_u8_field(const WireValue& v, std::string_view label);

// Int >= 0, Int64 in 0..2^64-1, or an integral F64 in 0..2^53-1.
// "<label> is not an unsigned integer".
FieldResult<uint64_t> read_unsigned_field(const WireValue& v,
                                          std::string_view label);

// As read_unsigned_field, then refuses 2^53 and above:
// "<label> <value> exceeds Number.MAX_SAFE_INTEGER".
FieldResult<uint64_t> read_safe_unsigned_field(const WireValue& v,
                                               std::string_view label);

// A Str. "<label> is not a string".
FieldResult<std::string> read_string_field(WireValue&& v,
                                           std::string_view label);

// A Bin of exactly 16 bytes, as 8-4-4-4-12 lowercase hexadecimal text.
// "<label> is not a bin16 id".
FieldResult<std::string> read_bin16_id_field(const WireValue& v,
                                             std::string_view label);

// A Bin of exactly 32 bytes, as 64 lowercase hexadecimal digits.
// "blob hash is not bin32".
FieldResult<std::string> read_bin32_hash_field(const WireValue& v);

// Nil: none. ["ref", g]: a reference to generation g (read as a safe
// unsigned integer labelled "<label> sameAsGeneration"). Any other array: an
// inline vector of numbers ("<label> vector element <i> is not a number").
// Anything else: "<label> has a malformed vector leg".
FieldResult<VectorLeg> read_vector_leg_field(const WireValue& v,
                                             std::string_view label);

// The 36-character text of 16 id bytes.
std::string format_uuid_text(const uint8_t bytes[16]);

}  // namespace tavrin::durable
