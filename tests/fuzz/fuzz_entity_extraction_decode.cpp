// Feeds arbitrary bytes to entity field extraction, with and without field
// lists. Checks that a refusal carries a message, that no extracted address
// holds the key separator, that word pairs come last and number at most
// 5000, that array pairs hold scalars only, and that every extracted field
// is among the names extract_field_names lists.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "metadata_index/extract.h"
#include "metadata_index/normalize.h"

using namespace tavrin::metadata_index;
using tavrin::codecs::JsonDocument;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> kLists[] = {{}, {"a", "system"}};
  for (const auto& list : kLists) {
    const ExtractionSettings settings{list, {}, list};
    auto ex = extract_index_fields(settings, text);
    auto names = extract_field_names(settings, text);
    if (!ex) {
      if (ex.error().message().empty()) std::abort();
      continue;
    }
    size_t words = 0;
    bool in_words = false;
    for (const ExtractedPair& p : ex->pairs) {
      if (p.field.find(kKeySeparator) != std::string::npos) std::abort();
      if (p.is_word()) {
        in_words = true;
        ++words;
        if (p.field != kWordsField) std::abort();
        continue;
      }
      if (in_words) std::abort();
      const auto kind = ex->doc->kind(p.node);
      if (kind != JsonDocument::Kind::kBool &&
          kind != JsonDocument::Kind::kNumber &&
          kind != JsonDocument::Kind::kString)
        std::abort();
      if (!names || !std::binary_search(names->begin(), names->end(), p.field))
        std::abort();
    }
    if (words > kMaxEntityWords) std::abort();
  }
  return 0;
}
