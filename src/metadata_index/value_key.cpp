/*
 * Builds and splits value keys: encoding puts the prefix byte and a kind letter before the text,
 * and decoding strips them again. Both switches must use the same letters, or stored keys would
 * read back as raw.
 */
#include "metadata_index/value_key.h"

namespace tavrin::metadata_index {

ValueKind value_kind(codecs::JsonDocument::Kind kind) {
  using Kind = codecs::JsonDocument::Kind;
  switch (kind) {
    case Kind::kBool: return ValueKind::kBoolean;
    case Kind::kNumber: return ValueKind::kNumber;
    case Kind::kString: return ValueKind::kString;
    case Kind::kNull:
    case Kind::kArray:
    case Kind::kObject: return ValueKind::kRaw;
  }
  return ValueKind::kRaw;
}

std::string encode_value_key(ValueKind kind, std::string_view text) {
  char letter;
  switch (kind) {
    case ValueKind::kNumber: letter = 'n'; break;
    case ValueKind::kString: letter = 's'; break;
    case ValueKind::kBoolean: letter = 'b'; break;
    // Raw values get no prefix, so their key is the text alone.
    default: return std::string(text);
  }
  std::string key;
  key.reserve(text.size() + 2);
  key.push_back(kTypedKeyPrefix);
  key.push_back(letter);
  key.append(text);
  return key;
}

// The returned text points into the key's bytes, so it is valid only as long as they are.
DecodedValueKey decode_value_key(std::string_view key) {
  // The length test guards the read of key[1]; a typed key with empty text, two bytes long, still
  // passes.
  if (key.size() >= 2 && key[0] == kTypedKeyPrefix) {
    switch (key[1]) {
      case 'n': return {ValueKind::kNumber, key.substr(2)};
      case 's': return {ValueKind::kString, key.substr(2)};
      case 'b': return {ValueKind::kBoolean, key.substr(2)};
      default: break;
    }
  }
  return {ValueKind::kRaw, key};
}

}  // namespace tavrin::metadata_index
