// Module functions opaqueIdSetFromInts and opaqueIdSetToInts.
#include <optional>
#include <vector>

#include "boundary/registry_napi.h"
#include "codecs/opaque_id_set.h"

namespace tavrin::codecs::binding {
namespace {

using namespace ::tavrin::boundary;

// Every element must be a BigInt; its range is judged after the id space.
Result<std::vector<uint8_t>> from_ints(const std::vector<BigIntWord>& words,
                                       std::string_view id_space) {
  std::vector<uint64_t> ids(words.size());
  std::optional<size_t> first_out_of_range;
  for (size_t i = 0; i < words.size(); ++i) {
    if ((words[i].negative || !words[i].single_word) && !first_out_of_range)
      first_out_of_range = i;
    ids[i] = words[i].low;
  }
  return opaque_id_set_from_ints(ids, id_space, first_out_of_range);
}

Result<std::vector<uint64_t>> to_ints(std::span<const uint8_t> buffer) {
  return opaque_id_set_to_ints(buffer, kMaxArrayLength);
}

const FunctionRegistration kFunctions[] = {
    register_function<to_ints>("opaqueIdSetToInts"),
    register_function<from_ints>("opaqueIdSetFromInts"),
};

}  // namespace
}  // namespace tavrin::codecs::binding
