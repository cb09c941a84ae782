// Typed value keys: the value part of every posting key of the metadata
// index. A key is the byte 0x0B, a kind letter ("n" number, "s" string, "b"
// boolean), then the value's normalised text, unescaped and unterminated; a
// value of raw kind (null, an array, an object) and a legacy untyped key are
// the bare text. Keys compare as byte strings. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/json_document.h"

namespace tavrin::metadata_index {

enum class ValueKind : uint8_t { kNumber, kString, kBoolean, kRaw };

// The byte that begins a typed value key.
inline constexpr char kTypedKeyPrefix = '\x0B';

// boolean -> kBoolean, number -> kNumber, string -> kString; null, array
// and object -> kRaw.
ValueKind value_kind(codecs::JsonDocument::Kind kind);

// The typed key of `text`: the prefix and the kind letter before the text,
// or the text itself for kRaw.
std::string encode_value_key(ValueKind kind, std::string_view text);

struct DecodedValueKey {
  ValueKind kind = ValueKind::kRaw;
  std::string_view text;  // a slice of the decoded key
};

// The kind and text of `key`. A key that is not 0x0B followed by one of the
// three letters (an empty key, 0x0B alone, 0x0B and another byte, a bare
// text) is raw with the whole key as its text. Never fails.
DecodedValueKey decode_value_key(std::string_view key);

}  // namespace tavrin::metadata_index
