// MessagePack into JSON values: any bytes decode or are refused without a
// crash or an over-read; whatever decodes encodes again, and that encoding
// decodes to the same value (shortest forms are a fixed point).
#include <cstdlib>
#include <vector>

#include "embedding/msgpack/msgpack_json.h"

using namespace tavrin::embedding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  auto value = msgpack_decode(input);
  if (!value) return 0;
  auto encoded = msgpack_encode(*value);
  if (!encoded) std::abort();
  const std::vector<uint8_t> bytes(encoded->begin(), encoded->end());
  auto again = msgpack_decode(bytes);
  if (!again || *again != *value) std::abort();
  auto twice = msgpack_encode(*again);
  if (!twice || *twice != *encoded) std::abort();
  return 0;
}
