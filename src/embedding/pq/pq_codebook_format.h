// The serialised PQ codebook: a 16-byte header (m, ksub, dsub, dim as
// little-endian u32) and the m * ksub * dsub centroid values as
// little-endian 32-bit floats, subspace-major. No magic, version or
// checksum. Layout: docs/formats/pq_codebook.md.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/status.h"
#include "embedding/pq/pq_codebook.h"

namespace tavrin::embedding {

inline constexpr size_t kPqHeaderSize = 16;

// 16 + 4 * m * ksub * dsub bytes.
std::vector<uint8_t> serialize_pq_codebook(const PqCodebook& codebook);

// Refused, in this order: fewer than 16 bytes ("PQ codebook data too
// short"); a header that breaks the codebook's invariants (m, ksub or dsub
// of 0, ksub above 256, dim other than m * dsub), which no trained codebook
// writes; fewer bytes than the header announces ("PQ codebook data too
// short: expected {} bytes, got {}"). Bytes after the centroids are ignored.
Result<PqCodebook> deserialize_pq_codebook(std::span<const uint8_t> bytes);

}  // namespace tavrin::embedding
