#include "metadata_index/pair_keys.h"

#include <charconv>

#include "metadata_index/normalize.h"
#include "metadata_index/value_key.h"

namespace tavrin::metadata_index {

std::vector<std::string> extraction_value_keys(const Extraction& ex,
                                               uint64_t width) {
  std::vector<std::string> keys;
  keys.reserve(ex.pairs.size());
  for (const ExtractedPair& p : ex.pairs) {
    if (p.is_word()) {
      // A word number is an int32, whose number text is its decimal form
      // (words are never bucketed): the number key written directly.
      char key[16] = {kTypedKeyPrefix, 'n'};
      char* end = std::to_chars(key + 2, key + sizeof key, p.word).ptr;
      keys.emplace_back(key, end);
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
