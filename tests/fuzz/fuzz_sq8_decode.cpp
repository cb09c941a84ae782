// The serialised SQ8 buffer: whatever decodes serialises back to the same
// bytes (the range is already a 32-bit float, so nothing is rounded twice);
// short input is refused, never read past.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "embedding/quantization/sq8_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);  // exact bounds for ASan
  auto decoded = tavrin::embedding::deserialize_sq8(input);
  if (!decoded) {
    if (size >= tavrin::embedding::kSq8HeaderSize) std::abort();
    return 0;
  }
  const auto again = tavrin::embedding::serialize_sq8(
      decoded->codes, decoded->min, decoded->max);
  // NaN payload bits may change through the widening; every other byte
  // must come back as it was.
  const bool nan_range = decoded->min != decoded->min ||
                         decoded->max != decoded->max;
  if (again.size() != size) std::abort();
  if (!nan_range && std::memcmp(again.data(), data, size) != 0) std::abort();
  if (size > 8 && std::memcmp(again.data() + 8, data + 8, size - 8) != 0)
    std::abort();
  return 0;
}
