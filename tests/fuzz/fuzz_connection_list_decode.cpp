// Connection lists: any bytes decode or are refused without reading past
// the end; a decoded list whose differences are ascending re-encodes to the
// same bytes when every varint was written in its shortest form.
#include <cstdlib>
#include <span>
#include <vector>

#include "embedding/quantization/connection_list_format.h"

namespace {

// Every varint of `bytes` is in shortest form (no trailing 0x80-only
// group) and has no dropped bits in a fifth byte.
bool canonical(const std::vector<uint8_t>& bytes) {
  size_t length = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    ++length;
    if (bytes[i] & 0x80) continue;
    if (length > 1 && bytes[i] == 0) return false;
    if (length == 5 && bytes[i] > 0x0f) return false;
    length = 0;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  auto ids = tavrin::embedding::decode_connections(input);
  if (!ids) return 0;
  if (ids->size() > size) std::abort();  // at least one byte per id
  // A list whose sums never wrapped ascends; its encoding is the input.
  bool ascending = true;
  for (size_t i = 1; i < ids->size(); ++i)
    ascending &= (*ids)[i - 1] <= (*ids)[i];
  if (ascending && canonical(input) &&
      tavrin::embedding::encode_connections(*ids) != input)
    std::abort();
  return 0;
}
