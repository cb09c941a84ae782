// Feeds arbitrary bytes to EntityIdMapperCore::load_json. Checks that a
// refused document leaves the core exactly as it was, and that an accepted
// one saves to a text that loads back to the same text and leaves the next
// int free.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "id_mapping/entity/entity_id_mapper.h"

using tavrin::IdSpace;
using tavrin::id_mapping::EntityIdMapperCore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  EntityIdMapperCore core(IdSpace::kU64);
  if (!core.get_or_assign("before").is_ok()) std::abort();
  const std::string before = core.to_json();

  const tavrin::Status loaded = core.load_json(text);
  if (!loaded.is_ok()) {
    if (loaded.message().empty()) std::abort();
    if (core.to_json() != before || !core.dirty()) std::abort();
    return 0;
  }
  if (core.dirty()) std::abort();

  const std::string saved = core.to_json();
  EntityIdMapperCore again(IdSpace::kU32);
  if (!again.load_json(saved).is_ok()) std::abort();
  if (again.to_json() != saved) std::abort();
  if (again.len() != core.len() || again.next_id() != core.next_id())
    std::abort();

  // The loaded state stays usable: assignment, removal and clear. The next
  // int is free: a loaded document holds no int at or above it.
  if (core.get_uuid(core.next_id()).has_value()) std::abort();
  const auto id = core.get_or_assign("fuzz-new");
  if (id.is_ok() && core.get_int("fuzz-new") != *id) std::abort();
  core.remove("fuzz-new");
  core.clear();
  if (core.len() != 0 || core.next_id() != 1) std::abort();
  return 0;
}
