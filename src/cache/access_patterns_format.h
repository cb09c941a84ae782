// The access-pattern document of the cache ledger: a JSON text that
// JavaScript keeps and hands back to restore access counts. The page
// docs/formats/access_patterns.md describes it.
//
// Written compact with every object's keys in ascending byte order:
//   {"patterns":[{"accessCount":N,"key":"k","rebuildCost":N,"size":N,
//    "type":N},...],"timestamp":0,"typeAccessCounts":{"embedding":N,
//    "metadata":N,"other":N,"vectors":N}}
// Read leniently: anything of the wrong kind is skipped, not refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_item.h"

namespace tavrin::cache {

// One item as the document lists it.
struct AccessPatternRow {
  uint32_t access_count = 0;
  std::string_view key;
  uint32_t rebuild_cost = 0;
  uint64_t size = 0;
  CacheItemType type = CacheItemType::kOther;
};

// The document of `rows` (listed by descending access count, equal counts
// in the given order) and the per-type access counters.
std::string encode_access_patterns(
    std::vector<AccessPatternRow> rows,
    const std::array<uint64_t, kCacheItemTypeCount>& type_access_counts);

// What a document read leniently contributes.
struct AccessPatternUpdate {
  // Counts per key in document order (a later row for a key overrides an
  // earlier one), each reduced modulo 2^32.
  std::vector<std::pair<std::string, uint32_t>> counts;
  // Whether the root has a "typeAccessCounts" member (of any kind), and the
  // counters it sets (those that hold a non-negative integer).
  bool has_type_access_counts = false;
  std::array<std::optional<uint64_t>, kCacheItemTypeCount> type_access_counts;
};

// Reads a document. nullopt when `text` is not valid JSON; a valid text
// whose root or members are of another kind contributes what it can
// (possibly nothing). Row members other than "key" and "accessCount", and
// root members other than "patterns" and "typeAccessCounts", are ignored.
std::optional<AccessPatternUpdate> decode_access_patterns(
    std::string_view text);

}  // namespace tavrin::cache
