// EntityIdMapperCore: the in-memory two-way map between entity UUID texts and
// entity ints behind NativeEntityIdMapper. It writes no file; its persistent
// form is the JSON text of to_json()/load_json() (entity_id_mapper_json.cpp,
// format page docs/formats/entity_id_mapper_json.md).
//
// Texts are keys exactly as given: compared byte for byte, never parsed or
// case-folded ("ABC" and "abc" are two entries; a text that is no UUID is a
// valid key).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/id_space.h"
#include "common/status.h"
#include "id_mapping/entity/entity_entry_arena.h"
#include "id_mapping/entity/entry_index_table.h"
#include "id_mapping/mmap_kv/text_hash.h"

namespace tavrin::id_mapping {

// Largest int that get_or_assign hands out: 2^32 - 2 or 2^64 - 2.
inline constexpr uint64_t kU32AssignCeiling = 4294967294ull;
inline constexpr uint64_t kU64AssignCeiling = 18446744073709551614ull;
// Largest int that load_json accepts: 2^32 - 1 or 2^64 - 1.
inline constexpr uint64_t kU32LoadCeiling = 4294967295ull;
inline constexpr uint64_t kU64LoadCeiling = 18446744073709551615ull;

inline uint64_t assignment_ceiling(IdSpace space) {
  return space == IdSpace::kU64 ? kU64AssignCeiling : kU32AssignCeiling;
}
inline uint64_t load_ceiling(IdSpace space) {
  return space == IdSpace::kU64 ? kU64LoadCeiling : kU32LoadCeiling;
}

// Not thread-safe: one owner (the JavaScript object) calls it at a time.
// Every operation but get_or_assign (at the ceiling) and load_json is
// infallible. Invariants kept by the core's own operations: each text in
// uuid_to_int maps back through int_to_uuid; ints are handed out in
// increasing order from 1 and never twice (removal does not lower next_id).
// load_json keeps them too: it refuses a document whose maps are not inverse
// of each other or whose next_id is not above every int a mint could reach
// (an int at the load ceiling, above the assignment ceiling, is never
// handed out, so it may stand beside any next_id).
class EntityIdMapperCore {
 public:
  explicit EntityIdMapperCore(IdSpace space) : id_space_(space) {}

  EntityIdMapperCore(const EntityIdMapperCore&) = delete;
  EntityIdMapperCore& operator=(const EntityIdMapperCore&) = delete;

  // The int of `uuid`, assigning next_id to it when it has none. At the
  // assignment ceiling of the id space a new text is refused
  // (failed_precondition) and nothing changes. A known text changes nothing,
  // the dirty flag included.
  Result<uint64_t> get_or_assign(std::string_view uuid) {
    return get_or_assign(uuid, hash_text(uuid));
  }
  // The same with the text's hash_text() computed by the caller.
  Result<uint64_t> get_or_assign(std::string_view uuid, uint64_t hash);

  std::optional<uint64_t> get_int(std::string_view uuid) const {
    return get_int(uuid, hash_text(uuid));
  }
  std::optional<uint64_t> get_int(std::string_view uuid, uint64_t hash) const {
    const uint32_t e = find_uuid(uuid, hash);
    if (e == EntryIndexTable::kNone) return std::nullopt;
    return entries_.at(e).id;
  }

  // The text of `id`; the view lives until the next change of the core.
  std::optional<std::string_view> get_uuid(uint64_t id) const {
    const uint32_t e = find_int(id);
    if (e == EntryIndexTable::kNone) return std::nullopt;
    return entries_.at(e).text.view();
  }

  // Hints the CPU to fetch where a lookup of a text with `hash` starts.
  void prefetch(uint64_t hash) const { uuid_to_int_.prefetch(hash); }

  bool contains(std::string_view uuid) const {
    return find_uuid(uuid, hash_text(uuid)) != EntryIndexTable::kNone;
  }

  // Copies of the texts of the mapped ints, in input order; unmapped ints
  // contribute nothing, so the result may be shorter than `ids`.
  template <class Int>
  std::vector<std::string> ints_to_uuids(std::span<const Int> ids) const {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (Int id : ids) {
      const uint32_t e = find_int(id);
      if (e != EntryIndexTable::kNone)
        out.emplace_back(entries_.at(e).text.view());
    }
    return out;
  }

  // Unmaps `uuid` (and its int's text); false, changing nothing, when the
  // text was not mapped. next_id stays.
  bool remove(std::string_view uuid);

  // Empties both maps (keeping their room), sets next_id to 1 and the dirty
  // flag, also when already empty. The id space stays.
  void clear();

  // The mapping count: entries of uuid_to_int.
  uint64_t len() const { return uuid_to_int_.size(); }
  uint64_t next_id() const { return next_id_; }
  bool dirty() const { return dirty_; }
  IdSpace id_space() const { return id_space_; }

  // The compact JSON document of the current state, members of every object
  // in ascending byte order of their names. Does not touch the dirty flag.
  std::string to_json() const;

  // Replaces the whole state with the document `json` and clears the dirty
  // flag. On failure (invalid_argument, message as the format page lists)
  // the core is exactly as before.
  Status load_json(std::string_view json);

 private:
  uint32_t find_uuid(std::string_view uuid, uint64_t hash) const {
    return uuid_to_int_.find(
        hash, [&](uint32_t e) { return entries_.at(e).text == uuid; });
  }
  uint32_t find_int(uint64_t id) const {
    return int_to_uuid_.find(
        hash_int(id), [&](uint32_t e) { return entries_.at(e).id == id; });
  }

  // Each (text, int) pair is one entry; uuid_to_int references the entries
  // of its pairs by text, int_to_uuid by int. A pair in both maps (every
  // pair the core makes itself) is stored once.
  EntityEntryArena entries_;
  EntryIndexTable uuid_to_int_;
  EntryIndexTable int_to_uuid_;
  uint64_t next_id_ = 1;
  bool dirty_ = false;
  IdSpace id_space_;
};

}  // namespace tavrin::id_mapping
