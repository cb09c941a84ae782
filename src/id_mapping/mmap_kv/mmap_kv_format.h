// The "MKV1" memory-mapped extendible-hash file: its constants, header and
// bucket offsets, derived sizes and key hash. The byte layout is described in
// docs/formats/mkv1_hash.md; this header and mmap_kv*.cpp are the only code
// that touches those bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/fnv1a.h"

namespace tavrin::id_mapping {

// The shape of one MKV1 file. Bounds are enforced by
// MmapKv::validate_geometry (sparse_file_size is not bounded there).
struct MmapKvGeometry {
  uint64_t sparse_file_size = 0;  // file length in bytes
  uint32_t key_size = 0;          // 1..=256
  uint32_t val_size = 0;          // 1..=256
  uint32_t bucket_capacity = 0;   // slots per bucket, 1..=1024
  uint32_t max_global_depth = 0;  // the directory holds 2^this entries, 1..=32

  bool operator==(const MmapKvGeometry&) const = default;
};

namespace mkv1 {

inline constexpr uint8_t kMagic[4] = {0x4D, 0x4B, 0x56, 0x31};  // "MKV1"
inline constexpr uint32_t kVersion = 1;
inline constexpr uint64_t kHeaderSize = 4096;
inline constexpr uint64_t kBucketHeaderSize = 64;
inline constexpr uint32_t kNoBucket = 0xFFFFFFFF;
inline constexpr uint64_t kInitialSequence = 2;

// Header page offsets.
inline constexpr size_t kOffMagic = 0;
inline constexpr size_t kOffVersion = 4;
inline constexpr size_t kOffKeySize = 8;
inline constexpr size_t kOffValSize = 12;
inline constexpr size_t kOffBucketCapacity = 16;
inline constexpr size_t kOffMaxGlobalDepth = 20;
inline constexpr size_t kOffGlobalDepth = 24;
inline constexpr size_t kOffBucketCount = 28;
inline constexpr size_t kOffDirectoryBytes = 32;  // u64, informative
inline constexpr size_t kOffBucketRegion = 40;    // u64, informative
inline constexpr size_t kOffBucketSize = 48;      // u32, informative
inline constexpr size_t kOffSlotSize = 52;        // u32, informative
inline constexpr size_t kOffFreeHead = 56;
inline constexpr size_t kOffFreeCount = 60;
inline constexpr size_t kOffDirectorySeq = 64;  // u64
// Restructure journal, zero at rest (see the format page).
inline constexpr size_t kOffJournalOp = 72;
inline constexpr size_t kOffJournalA = 76;
inline constexpr size_t kOffJournalB = 80;
inline constexpr size_t kOffJournalC = 84;
inline constexpr size_t kOffJournalProgress = 88;  // u64
inline constexpr size_t kJournalEnd = 96;

// Bucket header offsets.
inline constexpr size_t kBucketSeq = 0;  // u64
inline constexpr size_t kBucketLocalDepth = 8;
inline constexpr size_t kBucketUsed = 12;
inline constexpr size_t kBucketLive = 16;
inline constexpr size_t kBucketState = 20;
inline constexpr size_t kBucketNextFree = 24;

// On disk: never renumber.
enum class BucketState : uint32_t { kUnpublished = 0, kStable = 1, kFree = 2 };
enum class SlotState : uint8_t { kEmpty = 0, kOccupied = 1, kDeleted = 2 };
enum class JournalOp : uint32_t { kNone = 0, kSplit = 1, kDoubling = 2 };

// Sizes that follow from a geometry.
struct Layout {
  uint64_t slot_size = 0;  // key + value + state byte, padded to 8
  uint64_t bucket_size = 0;
  uint64_t directory_bytes = 0;
  uint64_t bucket_region_offset = 0;

  static Layout of(const MmapKvGeometry& g) {
    Layout l;
    l.slot_size = (uint64_t{g.key_size} + g.val_size + 8) & ~uint64_t{7};
    l.bucket_size =
        kBucketHeaderSize + uint64_t{g.bucket_capacity} * l.slot_size;
    l.directory_bytes = uint64_t{4} << g.max_global_depth;
    l.bucket_region_offset = kHeaderSize + l.directory_bytes;
    return l;
  }
};

// The header page, the directory and two buckets.
inline uint64_t min_file_size(const MmapKvGeometry& g) {
  Layout l = Layout::of(g);
  return l.directory_bytes + 2 * uint64_t{g.bucket_capacity} * l.slot_size +
         4224;
}

// FNV-1a 64 over the key, then the SplitMix64 finaliser.
inline uint64_t key_hash(std::span<const uint8_t> key) {
  uint64_t h = fnv1a_64(key);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

// Directory index of a hash under `global_depth` (0..=32).
inline uint64_t directory_index(uint64_t hash, uint32_t global_depth) {
  return global_depth == 0 ? 0 : hash >> (64 - global_depth);
}

// Which of the 256 writer shards guards bucket `b`.
inline uint32_t shard_of(uint32_t b) {
  return static_cast<uint32_t>((uint64_t{b} * 0x9E3779B97F4A7C15ULL) >> 56);
}

}  // namespace mkv1
}  // namespace tavrin::id_mapping
