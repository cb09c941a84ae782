// deserialize of the two roaring bitmap classes: bad bytes give an empty
// set, never a crash or an over-read; a set that decoded serialises to bytes
// that decode to the same set, and its queries agree with its values.
#include <cstdlib>
#include <vector>

#include "embedding/roaring/roaring_bitmap32.h"
#include "embedding/roaring/roaring_bitmap64.h"

using namespace tavrin::embedding;

namespace {

template <class Bitmap>
void check(const std::vector<uint8_t>& input) {
  const Bitmap set = Bitmap::deserialize(input);
  const auto values = set.to_vector();
  if (values.size() != set.size()) std::abort();
  if (set.is_empty() != values.empty()) std::abort();
  if (!values.empty() &&
      (*set.minimum() != values.front() || *set.maximum() != values.back()))
    std::abort();
  for (size_t i = 1; i < values.size(); ++i)
    if (values[i - 1] >= values[i]) std::abort();
  const auto bytes = set.serialize();
  if (bytes.size() != set.serialized_size()) std::abort();
  if (Bitmap::deserialize(bytes).to_vector() != values) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  check<RoaringBitmap32>(input);
  check<RoaringBitmap64>(input);
  return 0;
}
