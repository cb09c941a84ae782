// Verb-membership blobs: whatever loads (in either id space) serialises to a
// blob that loads again and serialises to the very same bytes; whatever is
// refused leaves the membership that was there untouched; nothing crashes
// and no count from the bytes reserves memory.
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "graph/verb_membership.h"

namespace {

using tavrin::IdSpace;
using tavrin::graph::VerbMembership;

std::vector<uint8_t> bytes_of(const VerbMembership& m) {
  auto bytes = m.serialize();
  FUZZ_CHECK(bytes.is_ok());
  return std::move(*bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> blob(data, size);
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    VerbMembership m(space);
    FUZZ_CHECK(m.add(3, 7, "kept").is_ok());
    const std::vector<uint8_t> before = bytes_of(m);
    if (!m.load(blob, space).is_ok()) {
      FUZZ_CHECK(bytes_of(m) == before);
      continue;
    }
    const std::vector<uint8_t> first = bytes_of(m);
    VerbMembership again(space);
    FUZZ_CHECK(again.load(first, space).is_ok());
    FUZZ_CHECK(bytes_of(again) == first);
  }
  return 0;
}
