// Loads arbitrary text as an access-pattern document into a ledger holding a
// few items. Whatever is read must leave the ledger consistent: its saved
// document reads back, and every item keeps evicting in a valid order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cache/access_patterns_format.h"
#include "cache/unified_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::cache;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto update = decode_access_patterns(text);

  UnifiedCache ledger(1000);
  for (const char* key : {"a", "b", "key", ""})
    ledger.insert(key, CacheItemType::kMetadata, 10, 3);
  ledger.load_access_patterns(text);

  const std::string saved = ledger.save_access_patterns();
  const auto back = decode_access_patterns(saved);
  if (!back || back->counts.size() != 4 || !back->has_type_access_counts)
    std::abort();
  // Rows come by descending count.
  for (size_t i = 1; i < back->counts.size(); ++i)
    if (back->counts[i - 1].second < back->counts[i].second) std::abort();
  // A document that did not parse changes nothing.
  if (!update && ledger.stats().total_access_count != 4) std::abort();
  if (ledger.evict_for_size(1000).evicted_keys.size() != 4) std::abort();
  return 0;
}
