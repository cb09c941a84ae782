/*
 * Writes a codebook to a flat byte layout and rebuilds it. Both directions go through the
 * fixed-width helpers of common/coding.h, and the reader checks the header and the total length
 * before it allocates or reads any centroid.
 */
#include "embedding/pq/pq_codebook_format.h"

#include <bit>
#include <string>

#include "common/coding.h"

namespace tavrin::embedding {
namespace {

Status header_refused(const std::string& why) {
  return Status::corruption("PQ codebook header invalid: " + why);
}

}  // namespace

std::vector<uint8_t> serialize_pq_codebook(const PqCodebook& codebook) {
  const PqParams& p = codebook.params();
  const std::span<const float> centroids = codebook.centroids();
  // Sized exactly up front, because the writes through `w` have no bounds check.
  std::vector<uint8_t> out(kPqHeaderSize + 4 * centroids.size());
  uint8_t* w = out.data();
  // This order must match the four loads in deserialize_pq_codebook.
  for (uint32_t field : {p.m, p.ksub, p.dsub, p.dim}) {
    store_u32(w, field);
    w += 4;
  }
  for (float c : centroids) {
    // Copying the bit pattern makes the round trip exact for every float.
    store_u32(w, std::bit_cast<uint32_t>(c));
    w += 4;
  }
  return out;
}

Result<PqCodebook> deserialize_pq_codebook(std::span<const uint8_t> bytes) {
  if (bytes.size() < kPqHeaderSize)
    return Status::corruption("PQ codebook data too short");
  const uint8_t* p = bytes.data();
  const PqParams params{load_u32(p), load_u32(p + 4), load_u32(p + 8),
                        load_u32(p + 12)};
  if (params.m == 0 || params.ksub == 0 || params.dsub == 0)
    return header_refused("m, ksub and dsub must be > 0");
  if (params.ksub > kPqMaxKsub)
    return header_refused("ksub " + std::to_string(params.ksub) +
                          " above 256");
  // Multiplied in 64 bits: m and dsub of 65536 give 2^32, which in 32 bits would wrap to 0 and
  // match a dim of 0.
  if (uint64_t{params.m} * params.dsub != params.dim)
    return header_refused("dim " + std::to_string(params.dim) + " != m " +
                          std::to_string(params.m) + " * dsub " +
                          std::to_string(params.dsub));
  // dim fits 32 bits and ksub 9, so the count cannot wrap.
  const size_t count = size_t{params.dim} * params.ksub;
  // For m 2, ksub 4, dsub 3 and dim 6, count is 24 and expected is 16 + 96 = 112 bytes.
  const size_t expected = kPqHeaderSize + 4 * count;
  if (bytes.size() < expected)
    return Status::corruption("PQ codebook data too short: expected " +
                              std::to_string(expected) + " bytes, got " +
                              std::to_string(bytes.size()));
  // Allocated only after the length check, so a large header on short input can't cause a large
  // allocation.
  std::vector<float> centroids(count);
  for (size_t i = 0; i < count; ++i)
    centroids[i] = std::bit_cast<float>(load_u32(p + kPqHeaderSize + 4 * i));
  return PqCodebook(params, std::move(centroids));
}

}  // namespace tavrin::embedding
