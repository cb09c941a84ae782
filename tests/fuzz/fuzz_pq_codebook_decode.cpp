// The serialised PQ codebook: whatever decodes holds a consistent codebook
// (every member runs within its arrays, and serialising gives back the
// input up to the end of the centroids); whatever is refused never crashes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "embedding/pq/pq_codebook_format.h"

using namespace tavrin::embedding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  auto cb = deserialize_pq_codebook(input);
  if (!cb) return 0;
  const std::vector<uint8_t> again = serialize_pq_codebook(*cb);
  if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0)
    std::abort();
  const PqParams& p = cb->params();
  if (p.dim > 4096) return 0;  // keep each run short
  std::vector<double> v(p.dim, 0.5);
  auto code = cb->encode(v);
  auto table = cb->adc_table(v);
  if (!code || !table) std::abort();
  if (!cb->decode(*code) || !cb->distance_adc(*table, *code)) std::abort();
  // Codes from the input's tail, in range or not, never read outside.
  std::vector<uint8_t> codes(input.end() - std::min<size_t>(size, p.m), input.end());
  codes.resize(p.m, 0);
  (void)cb->decode(codes);
  (void)cb->distance_adc(*table, codes);
  (void)cb->distance_adc_batch(*table, codes, 1);
  return 0;
}
