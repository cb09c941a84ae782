/*
 * Mints an int for a new text, unmaps a text and empties the whole map. Both lookup tables hold
 * entry numbers into one arena, so a change here must keep the tables and the entry's reference
 * bits in step, then set the dirty flag.
 */
#include "id_mapping/entity/entity_id_mapper.h"

#include <string>

namespace tavrin::id_mapping {

Result<uint64_t> EntityIdMapperCore::get_or_assign(std::string_view uuid,
                                                   uint64_t hash) {
  const uint32_t known = find_uuid(uuid, hash);
  if (known != EntryIndexTable::kNone) return entries_.at(known).id;
  const uint64_t ceiling = assignment_ceiling(id_space_);
  // Tested before anything is touched, so a refusal leaves the core as it was. In U32 the int
  // 4294967294 is still handed out; next_id_ then stands at 4294967295 and the next new text is
  // refused.
  if (next_id_ > ceiling) {
    return Status::failed_precondition(
        std::string("EntityIdMapperCore: assignment would exceed IdSpace::") +
        id_space_name(id_space_) + " ceiling (" + std::to_string(ceiling) +
        ") — rebuild the korvel in IdSpace::U64 via the offline migrator");
  }
  // next_id_ <= ceiling <= 2^64 - 2, so the increment cannot wrap.
  const uint64_t id = next_id_++;
  const uint32_t e = entries_.add(uuid, id, kInUuidToInt | kInIntToUuid);
  uuid_to_int_.insert(hash, e);
  // A loaded document may already use this int for another text: the new
  // text replaces it in int_to_uuid while uuid_to_int keeps both.
  const uint32_t replaced = int_to_uuid_.insert_or_replace(
      hash_int(id), e,
      [&](uint32_t other) { return entries_.at(other).id == id; });
  if (replaced != EntryIndexTable::kNone)
    entries_.leave(replaced, kInIntToUuid);
  dirty_ = true;
  return id;
}

bool EntityIdMapperCore::remove(std::string_view uuid) {
  const uint32_t e = uuid_to_int_.erase(hash_text(uuid), [&](uint32_t other) {
    return entries_.at(other).text == uuid;
  });
  if (e == EntryIndexTable::kNone) return false;
  const uint64_t id = entries_.at(e).id;
  entries_.leave(e, kInUuidToInt);
  // An entry in both tables outlives the first leave() with its int_to_uuid bit still set; the
  // second leave() frees it.
  const uint32_t named = int_to_uuid_.erase(hash_int(id), [&](uint32_t other) {
    return entries_.at(other).id == id;
  });
  if (named != EntryIndexTable::kNone) entries_.leave(named, kInIntToUuid);
  dirty_ = true;
  return true;
}

void EntityIdMapperCore::clear() {
  uuid_to_int_.clear();
  int_to_uuid_.clear();
  entries_.clear();
  next_id_ = 1;
  dirty_ = true;
}

}  // namespace tavrin::id_mapping
