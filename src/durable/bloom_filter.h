// The bloom filter that the sorted-table formats embed, so that a point
// lookup can skip a table that certainly lacks the key. Bit layout, hash and
// sizing: docs/formats/bloom_filter.md. Where the filter sits inside a table
// file, and how its header is stored, is the table format's.
//
// Positions use double hashing over MurmurHash3 x86_32: two hash
// computations per key whatever the number of positions.
//
// BloomFilter owns its bits (built by a table writer); BloomFilterView reads
// bits in place, e.g. inside a memory-mapped table, without a copy. Both are
// safe to probe from many threads at once; add() needs exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tavrin::durable {

// MurmurHash3, x86 32-bit variant, as published: 4-byte blocks read
// little-endian, the tail, the length and the final avalanche.
uint32_t murmur3_x86_32(const void* data, size_t length, uint32_t seed);
inline uint32_t murmur3_x86_32(std::string_view bytes, uint32_t seed) {
  return murmur3_x86_32(bytes.data(), bytes.size(), seed);
}

// The byte between field and value in the filter key of a metadata table.
inline constexpr char kBloomFieldValueSeparator = '\x1f';

// The two hashes of a key: h1 = murmur3(key, 0), h2 = murmur3(key, h1).
// Position i over m bits is (h1 + i * h2) mod 2^32 mod m.
struct BloomHashes {
  uint32_t h1 = 0;
  uint32_t h2 = 0;
};
BloomHashes bloom_hashes(std::string_view key);
// The hashes of the metadata filter key: field, 0x1F, value.
BloomHashes bloom_hashes_field_value(std::string_view field,
                                     std::string_view value);

// The k positions of `key` over m bits, in order i = 0 .. k - 1; k = 0
// gives none. REQUIRES: m >= 1 when k >= 1.
std::vector<uint32_t> bloom_positions(std::string_view key, uint32_t k,
                                      uint32_t m);

struct BloomGeometry {
  uint32_t num_bits = 0;
  uint32_t num_hashes = 0;
  // Bytes of the bit array: ceil(num_bits / 8).
  size_t byte_size() const { return (static_cast<size_t>(num_bits) + 7) / 8; }
};

// Sizing for a 1% false-positive target (the u64-keyed graph tables):
// n = max(key_count, 1); bits = ceil(n * ln 100 / (ln 2)^2), 8 when below 9;
// hashes = ceil(bits / n * ln 2), 1 when below 2.
BloomGeometry bloom_geometry_for_keys(uint32_t key_count);

// Sizing from a bits-per-element setting (the metadata tables): b = 1 when
// 0; p = exp((b * ln 2) * -ln 2) clamped to [1e-9, 0.5]; n = max(entries,
// 1); bits = ceil((ln p * n) / -(ln 2)^2), 8 when below 9; hashes =
// ceil((bits / n) * ln 2), 1 when below 2. Computed in this order in double
// precision: the rounding shows in the results.
BloomGeometry bloom_geometry_for_bits_per_element(uint64_t entry_count,
                                                  uint32_t bits_per_element);

// Read-only filter over bits it does not own. The bytes must outlive it.
class BloomFilterView {
 public:
  // Checks that `bits` holds ceil(num_bits / 8) bytes (more are ignored);
  // invalid_argument otherwise. A view of 0 bits, or of 0 hashes, answers
  // every probe with "may contain".
  static Result<BloomFilterView> over(std::span<const uint8_t> bits,
                                      uint32_t num_bits, uint32_t num_hashes);

  uint32_t num_bits() const { return num_bits_; }
  uint32_t num_hashes() const { return num_hashes_; }
  std::span<const uint8_t> bits() const { return {bits_, byte_size_}; }

  // False only when the key was certainly never added. Positions are tested
  // in blocks of 8; the probe stops after the first block with a clear bit.
  bool may_contain(std::string_view key) const {
    return may_contain(bloom_hashes(key));
  }
  // The same with the key's hashes computed once, e.g. for many tables.
  bool may_contain(BloomHashes hashes) const;
  bool may_contain_field_value(std::string_view field,
                               std::string_view value) const {
    return may_contain(bloom_hashes_field_value(field, value));
  }

 private:
  friend class BloomFilter;
  BloomFilterView(const uint8_t* bits, size_t byte_size, uint32_t num_bits,
                  uint32_t num_hashes)
      : bits_(bits),
        byte_size_(byte_size),
        num_bits_(num_bits),
        num_hashes_(num_hashes) {}

  const uint8_t* bits_;
  size_t byte_size_;
  uint32_t num_bits_;
  uint32_t num_hashes_;
};

// The probe of a metadata table: a table without a filter (nullptr) may
// hold any key.
inline bool may_contain_field_value(const BloomFilterView* filter,
                                    std::string_view field,
                                    std::string_view value) {
  return filter == nullptr || filter->may_contain_field_value(field, value);
}

// A filter being built: owns a zeroed bit array of the given geometry.
class BloomFilter {
 public:
  // REQUIRES: geometry.num_bits >= 1.
  explicit BloomFilter(BloomGeometry geometry);
  BloomFilter(const BloomFilter&) = delete;
  BloomFilter& operator=(const BloomFilter&) = delete;
  BloomFilter(BloomFilter&&) = default;
  BloomFilter& operator=(BloomFilter&&) = default;

  uint32_t num_bits() const { return geometry_.num_bits; }
  uint32_t num_hashes() const { return geometry_.num_hashes; }
  // ceil(num_bits / 8) bytes; bits past num_bits are zero.
  std::span<const uint8_t> bits() const { return bits_; }

  void add(std::string_view key) { add(bloom_hashes(key)); }
  void add(BloomHashes hashes);
  void add_field_value(std::string_view field, std::string_view value) {
    add(bloom_hashes_field_value(field, value));
  }
  // Sets every bit `other` has: the filter then answers as if it had been
  // given other's keys too (filters built apart over parts of a key set
  // unite into the filter of the whole). REQUIRES: the same geometry.
  void add_bits_of(const BloomFilter& other);

  BloomFilterView view() const;

 private:
  BloomGeometry geometry_;
  std::vector<uint8_t> bits_;
};

}  // namespace tavrin::durable
