#include "durable/bloom_filter.h"

#include <cmath>
#include <cstring>
#include <string>

#include "common/fatal.h"

namespace tavrin::durable {
namespace {

// The constants are written out: the nearest double to ln(100) that a
// library log() returns differs in its last digit and can tip a ceiling.
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn2Squared = 0.4804530139182014;
constexpr double kLn100 = 4.605170185988091;
constexpr double kU32Max = 4294967295.0;

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// ceil(x) clamped to the u32 range; `floor` replaces results below
// `floor + 1` (so 8 for "below 9", 1 for "below 2").
uint32_t ceil_to_u32(double x, uint32_t floor) {
  double c = std::ceil(x);
  uint32_t v;
  if (!(c > 0.0)) {
    v = 0;  // also NaN
  } else if (c >= kU32Max) {
    v = UINT32_MAX;
  } else {
    v = static_cast<uint32_t>(c);
  }
  return v <= floor ? floor : v;
}

// Positions tested per block of a probe (the usual hash counts fit in one).
constexpr uint32_t kProbeBlock = 8;
// The most positions a probe tests. Writers use at most a few dozen; a table
// read from disk may declare up to 2^32 - 1, which would make every lookup
// loop for seconds. Past this prefix a probe answers "may contain", which a
// lookup then settles in the table itself; a clear bit within the prefix
// still answers "absent", as the full probe would.
constexpr uint32_t kMaxProbedHashes = 255;

// Small filter keys are assembled on the stack; larger ones on the heap.
constexpr size_t kStackKeyBytes = 512;

}  // namespace

uint32_t murmur3_x86_32(const void* data, size_t length, uint32_t seed) {
  constexpr uint32_t c1 = 0xcc9e2d51u;
  constexpr uint32_t c2 = 0x1b873593u;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t nblocks = length / 4;
  uint32_t h1 = seed;

  for (size_t i = 0; i < nblocks; ++i) {
    uint32_t k1;
    std::memcpy(&k1, bytes + 4 * i, 4);  // little-endian host
    k1 *= c1;
    k1 = rotl32(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl32(h1, 13);
    h1 = h1 * 5 + 0xe6546b64u;
  }

  const uint8_t* tail = bytes + 4 * nblocks;
  uint32_t k1 = 0;
  switch (length & 3) {
    case 3:
      k1 ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= c1;
      k1 = rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
  }

  h1 ^= static_cast<uint32_t>(length);
  return fmix32(h1);
}

BloomHashes bloom_hashes(std::string_view key) {
  uint32_t h1 = murmur3_x86_32(key, 0);
  return {h1, murmur3_x86_32(key, h1)};
}

BloomHashes bloom_hashes_field_value(std::string_view field,
                                     std::string_view value) {
  const size_t size = field.size() + 1 + value.size();
  char stack[kStackKeyBytes];
  std::string heap;
  char* key = stack;
  if (size > kStackKeyBytes) {
    heap.resize(size);
    key = heap.data();
  }
  if (!field.empty()) std::memcpy(key, field.data(), field.size());
  key[field.size()] = kBloomFieldValueSeparator;
  if (!value.empty()) {
    std::memcpy(key + field.size() + 1, value.data(), value.size());
  }
  return bloom_hashes(std::string_view(key, size));
}

std::vector<uint32_t> bloom_positions(std::string_view key, uint32_t k,
                                      uint32_t m) {
  std::vector<uint32_t> positions;
  if (k == 0) return positions;
  TAVRIN_CHECK(m >= 1, "bloom_positions: a filter of 0 bits has no positions");
  positions.reserve(k);
  BloomHashes h = bloom_hashes(key);
  uint32_t x = h.h1;
  for (uint32_t i = 0; i < k; ++i) {
    positions.push_back(x % m);
    x += h.h2;  // (h1 + i * h2) mod 2^32
  }
  return positions;
}

BloomGeometry bloom_geometry_for_keys(uint32_t key_count) {
  const double n = key_count == 0 ? 1.0 : static_cast<double>(key_count);
  BloomGeometry g;
  g.num_bits = ceil_to_u32(n * kLn100 / kLn2Squared, 8);
  g.num_hashes = ceil_to_u32(static_cast<double>(g.num_bits) / n * kLn2, 1);
  return g;
}

BloomGeometry bloom_geometry_for_bits_per_element(uint64_t entry_count,
                                                  uint32_t bits_per_element) {
  const double b = bits_per_element == 0 ? 1.0 : bits_per_element;
  const double n = entry_count == 0 ? 1.0 : static_cast<double>(entry_count);
  double p = std::exp((b * kLn2) * -kLn2);
  if (p < 1e-9) p = 1e-9;
  if (p > 0.5) p = 0.5;
  BloomGeometry g;
  g.num_bits = ceil_to_u32((std::log(p) * n) / -kLn2Squared, 8);
  g.num_hashes = ceil_to_u32((static_cast<double>(g.num_bits) / n) * kLn2, 1);
  return g;
}

Result<BloomFilterView> BloomFilterView::over(std::span<const uint8_t> bits,
                                              uint32_t num_bits,
                                              uint32_t num_hashes) {
  const size_t need = (static_cast<size_t>(num_bits) + 7) / 8;
  if (bits.size() < need) {
    return Status::invalid_argument(
        "bloom filter: " + std::to_string(num_bits) + " bits need " +
        std::to_string(need) + " bytes, have " + std::to_string(bits.size()));
  }
  return BloomFilterView(bits.data(), need, num_bits, num_hashes);
}

bool BloomFilterView::may_contain(BloomHashes hashes) const {
  const uint32_t m = num_bits_;
  if (m == 0) return true;
  // Positions are tested in blocks of kProbeBlock without a branch per bit,
  // and the probe stops after the first block that holds a clear bit. A
  // branch per bit mispredicts on absent keys, which then cost more than
  // present ones (measured: about 45 ns against 32 ns per probe of a
  // 1M-key filter); blocks keep the early stop for large hash counts.
  uint32_t x = hashes.h1;
  uint32_t left =
      num_hashes_ < kMaxProbedHashes ? num_hashes_ : kMaxProbedHashes;
  while (left > 0) {
    const uint32_t n = left < kProbeBlock ? left : kProbeBlock;
    uint32_t all = 1;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t p = x % m;
      all &= static_cast<uint32_t>(bits_[p >> 3]) >> (p & 7);
      x += hashes.h2;
    }
    if ((all & 1) == 0) return false;
    left -= n;
  }
  return true;
}

BloomFilter::BloomFilter(BloomGeometry geometry)
    : geometry_(geometry), bits_(geometry.byte_size(), 0) {
  TAVRIN_CHECK(geometry.num_bits >= 1, "BloomFilter: a filter needs a bit");
}

void BloomFilter::add(BloomHashes hashes) {
  const uint32_t m = geometry_.num_bits;
  uint32_t x = hashes.h1;
  for (uint32_t i = 0; i < geometry_.num_hashes; ++i) {
    const uint32_t p = x % m;
    bits_[p >> 3] |= static_cast<uint8_t>(1u << (p & 7));
    x += hashes.h2;
  }
}

void BloomFilter::add_bits_of(const BloomFilter& other) {
  TAVRIN_CHECK(other.geometry_.num_bits == geometry_.num_bits &&
                   other.geometry_.num_hashes == geometry_.num_hashes,
               "BloomFilter: united filters differ in geometry");
  for (size_t i = 0; i < bits_.size(); ++i) bits_[i] |= other.bits_[i];
}

BloomFilterView BloomFilter::view() const {
  return BloomFilterView(bits_.data(), bits_.size(), geometry_.num_bits,
                         geometry_.num_hashes);
}

}  // namespace tavrin::durable
