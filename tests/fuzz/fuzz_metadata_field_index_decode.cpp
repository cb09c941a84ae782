// Feeds arbitrary bytes to the readers of the metadata index's JSON texts
// (field statistics, field registry, a value to normalise) and to the text
// functions that take whatever JavaScript passes (words, hashes). Checks
// that a refused document changes nothing, that accepted statistics save
// to a text that reads back to the same text, and that words are what the
// tokenizer promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "metadata_index/field_index.h"
#include "metadata_index/normalize.h"
#include "metadata_index/words.h"

using namespace tavrin::metadata_index;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  FieldSet fields;
  register_field(fields, "kept");
  field_index_entry(fields, "kept").adjust("v", 2);
  const std::string kept = fields.find("kept")->to_json();

  if (load_field_index(fields, "f", text).is_ok()) {
    const std::string saved = fields.find("f")->to_json();
    FieldSet again;
    if (!load_field_index(again, "f", saved).is_ok()) std::abort();
    if (again.find("f")->to_json() != saved) std::abort();
    filter_values(*fields.find("f"));
  } else if (fields.find("f") != nullptr) {
    std::abort();
  }
  const auto registry_before = fields.registry;
  if (!load_field_registry(fields, text).is_ok() &&
      fields.registry != registry_before)
    std::abort();
  if (fields.find("kept") == nullptr || fields.find("kept")->to_json() != kept)
    std::abort();

  auto normalized = normalize_value_json(text);
  if (!normalized.is_ok() && normalized.error().message().empty()) std::abort();

  std::unordered_set<std::string> seen;
  for (const std::string& word : tokenize_words(text)) {
    if (word.size() < kMinWordBytes || word.size() > kMaxWordBytes) std::abort();
    for (char c : word)
      if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
        std::abort();
    if (!seen.insert(word).second) std::abort();
  }
  if (value_hash(text).rfind(kHashPrefix, 0) != 0) std::abort();
  word_hash(text);
  normalize_string(text, 60000);
  return 0;
}
