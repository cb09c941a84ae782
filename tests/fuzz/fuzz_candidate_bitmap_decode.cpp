// Candidate bitmap buffers: any bytes either pass the shared validator or
// are refused with the method's message; a passed bitmap restricts a read
// to exactly its members (entity ints below 2^32).
#include <cstdlib>
#include <vector>

#include "column_store/sorted_reads.h"
#include "fuzz_check.h"

namespace {

using namespace tavrin::column_store;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = parse_candidate_bitmap({data, size}, "filteredSortTopK");
  if (!parsed) {
    FUZZ_CHECK(parsed.error().message() ==
               "filteredSortTopK: candidate bitmap buffer is not a portable "
               "Roaring32 serialization");
    return 0;
  }
  const tavrin::codecs::PortableView32& candidates = *parsed;
  ColumnStore store;
  for (uint64_t e : {0ull, 1ull, 2ull, 100ull, 65536ull, 4294967295ull,
                     4294967296ull})
    store.append_numeric("n", e, static_cast<int64_t>(e % 7));
  size_t expected = 0;
  for (uint64_t e : {0ull, 1ull, 2ull, 100ull, 65536ull, 4294967295ull})
    expected += candidates.contains(static_cast<uint32_t>(e));
  // In place and through a flat bitset alike.
  for (uint64_t probes : {uint64_t{0}, uint64_t{1} << 40}) {
    const CandidateSet set = CandidateSet::of_bitmap(candidates, probes);
    const SortedTopK top = sorted_top_k(store, "n", false, 100, set);
    for (uint64_t e : top_k_entities(top))
      FUZZ_CHECK(e <= UINT32_MAX &&
                 candidates.contains(static_cast<uint32_t>(e)));
    FUZZ_CHECK(top_k_entities(top).size() == expected);
  }
  FUZZ_CHECK(field_presence(store, "n", candidates).len() == expected);
  return 0;
}
