// The "DKAN" index file (docs/formats/dkan_index.md): a 4096-byte header page
// followed by four sections without padding: PQ codebook, PQ codes,
// neighbour rows, full vectors. This header is the one place that knows the
// header fields and computes the section layout; the image writer and the
// reader both use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavrin::vector {

inline constexpr uint32_t kDkanMagic = 0x4E414B44;  // "DKAN" little-endian
inline constexpr uint32_t kDkanVersion = 1;
inline constexpr uint64_t kDkanHeaderSize = 4096;
// Bytes of the header page that carry fields; the rest is zero.
inline constexpr size_t kDkanHeaderFieldsSize = 36;

// The eight u32 fields after the magic, in file order.
struct DiskAnnHeader {
  uint32_t version = kDkanVersion;
  uint32_t dim = 0;
  uint32_t n = 0;
  uint32_t m = 0;     // PQ subspaces; 0 without PQ
  uint32_t ksub = 0;  // centroids per subspace; 0 without PQ
  uint32_t dsub = 0;  // floats per subspace; 0 without PQ
  uint32_t max_degree = 0;
  uint32_t entry_point = 0;

  bool operator==(const DiskAnnHeader&) const = default;
};

// Offsets and lengths in bytes, a pure function of the header.
struct SectionLayout {
  uint64_t codebook_offset = 0;
  uint64_t codebook_length = 0;  // 4 * m * ksub * dsub
  uint64_t codes_offset = 0;
  uint64_t codes_length = 0;  // n * m
  uint64_t adjacency_offset = 0;
  uint64_t adjacency_length = 0;  // 4 * n * max_degree
  uint64_t vectors_offset = 0;
  uint64_t vectors_length = 0;  // 4 * n * dim
  uint64_t total = 0;

  // The layout of `header`, or nothing when a product or a sum does not fit
  // in 64 bits (only a damaged header asks for that).
  static std::optional<SectionLayout> of(const DiskAnnHeader& header);
};

// Writes the magic and the eight fields into the first 36 bytes of `page`.
void encode_dkan_header(const DiskAnnHeader& header, std::byte* page);
// Reads the eight fields (not the magic) from the first 36 bytes of `page`.
DiskAnnHeader decode_dkan_header(const std::byte* page);

}  // namespace tavrin::vector
