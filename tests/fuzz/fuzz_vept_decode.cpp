// Checks arbitrary bytes as a "VEPT" verb-endpoints base file, both as bytes
// and as a file opened and mapped by the store: each must classify or refuse
// anything malformed, agree with the other, and read every slot exactly as
// its bytes say, without touching memory outside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "common/coding.h"
#include "fuzz_scratch.h"
#include "graph/verb_endpoints/verb_endpoints_store.h"
#include "graph/verb_endpoints/vept_format.h"

namespace {

namespace vept = tavrin::graph::vept;
using tavrin::graph::VerbEndpoints;
using tavrin::graph::VerbEndpointsStore;

// What slot i of `file` holds by its bytes.
std::optional<VerbEndpoints> expected_slot(const uint8_t* file, size_t length,
                                           uint64_t capacity, uint64_t i) {
  if (i >= capacity) return std::nullopt;
  const uint64_t at = vept::kHeaderSize + vept::kSlotSize * i;
  if (at + vept::kSlotSize > length) std::abort();  // accepted, yet cut
  if (file[at] != 1) return std::nullopt;
  return VerbEndpoints{tavrin::load_u64(file + at + 1),
                       tavrin::load_u64(file + at + 9), file[at + 17]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto checked = vept::check_file(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));

  static const std::string& dir = tavrin::fuzzing::scratch_dir("vept");
  const std::string path = dir + "/base-0.vep";
  tavrin::fuzzing::write_file(path, data, size);
  auto opened =
      VerbEndpointsStore::open(tavrin::durable::posix_file_system(), path);
  if (checked.is_ok() != opened.is_ok()) std::abort();
  if (!checked.is_ok()) {
    if (checked.error().message() != opened.error().message()) std::abort();
    return 0;
  }
  const VerbEndpointsStore& store = **opened;
  const uint64_t capacity = *checked;
  if (store.capacity_slots() != capacity || store.map_len() != size)
    std::abort();
  if (size < vept::kHeaderSize || std::memcmp(data, "VEPT", 4) != 0)
    std::abort();
  if (store.entry_count() != tavrin::load_u64(data + vept::kEntryCountAt) ||
      store.high_water() != tavrin::load_u64(data + vept::kHighWaterAt))
    std::abort();
  auto check = [&](uint64_t i) {
    if (store.read_slot(i) != expected_slot(data, size, capacity, i))
      std::abort();
  };
  for (uint64_t i = 0; i < 64; ++i) check(i);
  for (uint64_t i : {capacity - 1, capacity, uint64_t{UINT64_MAX}}) check(i);
  return 0;
}
