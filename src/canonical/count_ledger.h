// The count ledger the JavaScript side keeps in _system/counts.json[.gz]
// (docs/formats/count_ledger.md): its shape (three in the store's history)
// and exactly the totals it holds. A missing ledger or a missing base total
// is an error of its own, never a zero: a store whose ledger is lost is not
// a store with no rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/canonical_error.h"
#include "codecs/json_document.h"
#include "durable/file_system.h"

namespace tavrin::canonical {

enum class CountsShape : uint8_t {
  kV1Legacy = 0,    // noun and verb totals, not both "All" totals
  kV2All = 1,       // and both "All" totals, no vectored total
  kV3Vectored = 2,  // all five totals
};

// "v1-legacy", "v2-all", "v3-vectored".
std::string_view counts_shape_text(CountsShape shape);

struct CanonicalCounts {
  CountsShape shape = CountsShape::kV1Legacy;
  double total_noun_count = 0;
  double total_verb_count = 0;
  std::optional<double> total_noun_count_all;
  std::optional<double> total_verb_count_all;
  std::optional<double> total_vectored_noun_count;
  std::optional<bool> all_counts_suspect;
  // The numeric members of "entityCounts" / "verbCounts" as compact JSON,
  // keys in byte order, values as a double is written ("12.0"); "{}" when
  // there are none.
  std::string entity_counts_json;
  std::string verb_counts_json;
  std::optional<std::string> last_updated;
};

// The ledger in a parsed document; `ledger_path` names it in the error.
// UNKNOWN_COUNTS_SHAPE when "totalNounCount" or "totalVerbCount" is not a
// number (the message lists every top-level key in byte order).
ReaderResult<CanonicalCounts> counts_from_document(
    const codecs::JsonDocument& document, const std::string& ledger_path);

// Reads root/_system/counts.json (the ".gz" copy first). COUNTS_ABSENT when
// neither copy exists; TORN_RECORD or IO_FAULT as read_canonical_record
// reports them; then as counts_from_document.
ReaderResult<CanonicalCounts> read_canonical_counts(durable::FileSystem& fs,
                                                    const std::string& root);

}  // namespace tavrin::canonical
