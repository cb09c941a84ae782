// Parses arbitrary text as a page cursor of either kind. A cursor that
// parses names a shard below 256 and a non-empty id, and formats back to a
// text that parses to the same position.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "canonical/page_cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::canonical;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (EntityKind kind : {EntityKind::kNoun, EntityKind::kVerb}) {
    auto cursor = parse_page_cursor(kind, text);
    if (!cursor) {
      if (cursor.error().kind() != CanonicalReaderErrorCode::kInvalidCursor)
        std::abort();
      continue;
    }
    if (cursor->shard >= kShardCount || cursor->id.empty()) std::abort();
    auto again = parse_page_cursor(
        kind, format_page_cursor(kind, cursor->shard, cursor->id));
    if (!again || again->shard != cursor->shard || again->id != cursor->id)
      std::abort();
  }
  return 0;
}
