#include "metadata_index/pair_keys.h"

#include "metadata_index/normalize.h"
#include "metadata_index/value_key.h"

namespace tavrin::metadata_index {

std::vector<std::string> extraction_value_keys(const Extraction& ex,
                                               uint64_t width) {
  std::vector<std::string> keys;
  keys.reserve(ex.pairs.size());
  for (const ExtractedPair& p : ex.pairs) {
    if (p.is_word()) {
      keys.push_back(encode_value_key(
          ValueKind::kNumber, normalize_number(p.word, kWordsField, width)));
    } else {
      const codecs::JsonDocument& doc = *ex.doc;
      keys.push_back(
          encode_value_key(value_kind(doc.kind(p.node)),
                           normalize_value(doc, p.node, p.field, width)));
    }
  }
  return keys;
}

}  // namespace tavrin::metadata_index
