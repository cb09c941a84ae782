// Opens arbitrary bytes as a graph table and reads everything it accepts:
// every entry, lower bounds and point lookups (with and without the
// filter), as both value kinds. Nothing may be read outside the image.
//
// Input: byte 0 bit 0 set re-seals the digest over the rest, so that inputs
// get past the checksum to the layout, index and value-list decoders.
#include <cstdint>
#include <cstring>
#include <vector>

#include "graph/sstable_u64.h"

namespace {

template <class V>
void exercise(const std::vector<uint8_t>& image) {
  std::optional<tavrin::graph::TornClass> torn;
  auto table = tavrin::graph::SSTableU64<V>::open_bytes("f", image, &torn);
  if (!table) return;
  const auto& t = **table;
  std::vector<V> out;
  const uint64_t n = t.entry_count();
  for (uint64_t i = 0; i < n && i < 4096; ++i) {
    const uint64_t key = t.key_at(i);
    t.values_at(i, &out);
    t.lookup(key, &out);
    t.lookup(key + 1, &out);
    t.find(key, &out);  // past the filter, through the key buckets
    t.find(key - 1, &out);
    (void)t.lower_bound(key);
    out.clear();
  }
  (void)t.lower_bound(0);
  (void)t.lower_bound(UINT64_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> image(data + 1, data + size);
  if ((data[0] & 1) && image.size() >= tavrin::graph::kBssuHeaderSize) {
    const auto digest = tavrin::graph::bssu_body_digest(image);
    std::memcpy(image.data() + tavrin::graph::kBssuDigestOffset, digest.data(),
                digest.size());
  }
  exercise<uint64_t>(image);
  exercise<tavrin::graph::VerbPair>(image);
  return 0;
}
