/*
 * Puts the range in front of SQ8 codes as a fixed header and splits such a buffer again; the code
 * count is simply whatever follows the header.
 */
#include "embedding/quantization/sq8_format.h"

#include <bit>
#include <cstring>

#include "common/coding.h"

namespace tavrin::embedding {

std::vector<uint8_t> serialize_sq8(std::span<const uint8_t> codes, double min,
                                   double max) {
  std::vector<uint8_t> out(kSq8HeaderSize + codes.size());
  store_u32(out.data(), std::bit_cast<uint32_t>(static_cast<float>(min)));
  store_u32(out.data() + 4, std::bit_cast<uint32_t>(static_cast<float>(max)));
  // An empty span may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (!codes.empty())
    std::memcpy(out.data() + kSq8HeaderSize, codes.data(), codes.size());
  return out;
}

Result<Sq8Codes> deserialize_sq8(std::span<const uint8_t> bytes) {
  // Guards the two loads below; exactly 8 bytes pass and give no codes.
  if (bytes.size() < kSq8HeaderSize)
    return Status::corruption(
        "SQ8 data too short (need at least 8 bytes for min/max)");
  Sq8Codes out;
  out.min = std::bit_cast<float>(load_u32(bytes.data()));
  out.max = std::bit_cast<float>(load_u32(bytes.data() + 4));
  out.codes.assign(bytes.begin() + kSq8HeaderSize, bytes.end());
  return out;
}

}  // namespace tavrin::embedding
