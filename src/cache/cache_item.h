// The vocabulary of the cache ledger: item types, the eviction report and
// the statistics snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::cache {

// The kind of a cached item; the value is its index in the per-type
// counters and in the access-pattern document.
enum class CacheItemType : uint8_t {
  kVectors = 0,
  kMetadata = 1,
  kEmbedding = 2,
  kOther = 3,
};

inline constexpr size_t kCacheItemTypeCount = 4;

// A type as JavaScript passes it: the low byte 0, 1 or 2 selects that type,
// every other low byte selects kOther (256 is kVectors, 7 is kOther).
inline CacheItemType cache_item_type_from_u32(uint32_t value) {
  const uint8_t low = static_cast<uint8_t>(value);
  return low <= 2 ? static_cast<CacheItemType>(low) : CacheItemType::kOther;
}

inline size_t type_index(CacheItemType type) {
  return static_cast<size_t>(type);
}

// What an eviction gave up: the keys in the order they were evicted and the
// sum of their sizes (saturating).
struct EvictionReport {
  std::vector<std::string> evicted_keys;
  uint64_t bytes_freed = 0;
};

// A snapshot of the ledger's counters. Sizes saturate at 2^64 - 1.
struct CacheStats {
  uint64_t total_size = 0;
  uint64_t max_size = 0;
  uint32_t item_count = 0;  // modulo 2^32
  std::array<uint64_t, kCacheItemTypeCount> type_sizes{};
  std::array<uint32_t, kCacheItemTypeCount> type_counts{};
  std::array<uint64_t, kCacheItemTypeCount> type_access_counts{};
  uint64_t total_access_count = 0;
  std::array<uint64_t, 3> native_memory{};
  // total_size plus the three native_memory figures (saturating).
  uint64_t total_managed_memory = 0;
};

}  // namespace tavrin::cache
