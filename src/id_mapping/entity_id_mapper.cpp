#include "id_mapping/entity_id_mapper.h"

#include <string>

namespace tavrin::id_mapping {

Result<uint64_t> EntityIdMapperCore::get_or_assign(std::string_view uuid,
                                                   uint64_t hash) {
  if (const uint64_t* known = uuid_to_int_.find(uuid, hash)) return *known;
  const uint64_t ceiling = assignment_ceiling(id_space_);
  if (next_id_ > ceiling) {
    return Status::failed_precondition(
        std::string("EntityIdMapperCore: assignment would exceed IdSpace::") +
        id_space_name(id_space_) + " ceiling (" + std::to_string(ceiling) +
        ") — rebuild the korvel in IdSpace::U64 via the offline migrator");
  }
  // next_id_ <= ceiling <= 2^64 - 2, so the increment cannot wrap.
  const uint64_t id = next_id_++;
  uuid_to_int_.insert_new(uuid, hash, id);
  // A loaded document may already use this int for another text; the new
  // text replaces it here while uuid_to_int keeps both.
  int_to_uuid_.insert_or_assign(id, CompactText(uuid));
  dirty_ = true;
  return id;
}

bool EntityIdMapperCore::remove(std::string_view uuid) {
  uint64_t id = 0;
  if (!uuid_to_int_.erase(uuid, &id)) return false;
  int_to_uuid_.erase(id);
  dirty_ = true;
  return true;
}

void EntityIdMapperCore::clear() {
  uuid_to_int_.clear();
  int_to_uuid_.clear();
  next_id_ = 1;
  dirty_ = true;
}

}  // namespace tavrin::id_mapping
