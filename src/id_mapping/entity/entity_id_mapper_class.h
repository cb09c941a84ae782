// The native side of the JavaScript class NativeEntityIdMapper: one method
// per JavaScript member, each returning the member's value or its exact error
// text, so that the binding only converts arguments and results. Members
// whose JavaScript form carries entity ints as numbers refuse in id space U64
// and name their BigInt twin.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/id_space.h"
#include "common/result_objects.h"
#include "common/status.h"
#include "id_mapping/entity/entity_id_mapper.h"

namespace tavrin::id_mapping {

// "<method>: this mapper is IdSpace::U64 (entity ints may exceed 2^53) — use
// <big_twin> instead, which returns / accepts a BigInt".
std::string u64_number_form_refusal(std::string_view method,
                                    std::string_view big_twin);

// The constructor's id space. nullopt (the argument absent, undefined or
// null) gives U32; otherwise ASCII letters are lowered and the text must be
// "u32" or "u64", else the error "idSpace must be \"u32\" or \"u64\", got
// <lowered text, debug-quoted>".
Result<IdSpace> entity_id_mapper_id_space(std::optional<std::string_view> text);

// An entity int from a BigInt read as its sign and lowest 64-bit word (higher
// words are ignored, so 2^64 + 5 gives 5). A negative BigInt fails with
// "NativeEntityIdMapper: BigInt must be non-negative".
Result<uint64_t> entity_int_from_bigint(bool negative, uint64_t lowest_word);

// getStats(). The number fields are capped at 2^32 - 1 rather than refused,
// so the call works in U64; the *_big fields are exact.
struct EntityIdMapperStats {
  uint32_t mappings = 0;
  uint32_t next_id = 0;
  bool dirty = false;
  uint32_t memory_estimate = 0;  // 56 bytes per mapping, not a measurement
  const char* id_space = "u32";  // "u32" or "u64"
  uint64_t mappings_big = 0;
  uint64_t next_id_big = 0;
  uint64_t memory_estimate_big = 0;
};

// Owns one EntityIdMapperCore and the batch counters of mapperGetIntBatch.
// Not thread-safe: called only from its JavaScript object's thread. Errors
// are failed_precondition (U64 refusals, ceiling refusals) or
// invalid_argument (load, BigInt sign, constructor id space); every message
// is the exact text for JavaScript. A failing call changes nothing, except
// that uuids_to_ints* and a minting mapper_get_int_batch keep the ints minted
// before the failing UUID.
class EntityIdMapperClass {
 public:
  static constexpr uint64_t kMemoryEstimatePerMapping = 56;

  explicit EntityIdMapperClass(IdSpace space) : core_(space) {}

  EntityIdMapperClass(const EntityIdMapperClass&) = delete;
  EntityIdMapperClass& operator=(const EntityIdMapperClass&) = delete;

  void clear() { core_.clear(); }

  Result<std::optional<uint32_t>> get_int(std::string_view uuid) const;
  std::optional<uint64_t> get_int_big(std::string_view uuid) const {
    return core_.get_int(uuid);
  }

  Result<uint32_t> get_or_assign(std::string_view uuid);
  Result<uint64_t> get_or_assign_big(std::string_view uuid) {
    return core_.get_or_assign(uuid);
  }

  EntityIdMapperStats get_stats() const;

  Result<std::optional<std::string>> get_uuid(uint32_t id) const;
  std::optional<std::string> get_uuid_big(uint64_t id) const;

  bool has(std::string_view uuid) const { return core_.contains(uuid); }

  // "u32" or "u64" (lower case, unlike the "U32"/"U64" of messages).
  const char* id_space() const;

  Result<std::vector<std::string>> ints_to_uuids(
      std::span<const uint32_t> ids) const;
  std::vector<std::string> ints_to_uuids_big(
      std::span<const uint64_t> ids) const {
    return core_.ints_to_uuids(ids);
  }

  bool is_dirty() const { return core_.dirty(); }

  // On success the dirty flag is false and the id space is the document's.
  Status load_from_json(std::string_view json) { return core_.load_json(json); }

  // The running totals of mapper_get_int_batch (refused stays 0).
  const BatchCounters& mapper_batch_counters() const { return counters_; }

  // Resolves each UUID in order; with `mint`, assigns an int to each one not
  // yet mapped (a repeated new UUID is minted once, then resolved). Adds 1
  // to pages and the UUID count to rows when served. At a ceiling refusal
  // fails with "mapperGetIntBatch: get_or_assign failed at index <i>
  // (<uuid>) — <refusal>. Indices before this one are already minted." and
  // leaves the counters as they were.
  Result<MapperGetIntBatchResult> mapper_get_int_batch(
      std::span<const std::string> uuids, bool mint);
  Result<MapperGetIntBatchResult> mapper_get_int_batch(
      std::span<const std::string_view> uuids, bool mint);

  bool remove(std::string_view uuid) { return core_.remove(uuid); }

  // Leaves the dirty flag as it is.
  std::string save_to_json() const { return core_.to_json(); }

  // The getter `size`: the mapping count, capped at 2^32 - 1.
  Result<uint32_t> size() const;
  uint64_t size_big() const { return core_.len(); }

  // get_or_assign per UUID in order; the first ceiling refusal fails the
  // call with the core's text.
  Result<std::vector<uint32_t>> uuids_to_ints(
      std::span<const std::string> uuids);
  Result<std::vector<uint32_t>> uuids_to_ints(
      std::span<const std::string_view> uuids);
  Result<std::vector<uint64_t>> uuids_to_ints_big(
      std::span<const std::string> uuids);
  Result<std::vector<uint64_t>> uuids_to_ints_big(
      std::span<const std::string_view> uuids);

  const EntityIdMapperCore& core() const { return core_; }

 private:
  template <class Text>
  Result<MapperGetIntBatchResult> get_int_batch(std::span<const Text> uuids,
                                                bool mint);
  template <class Int, class Text>
  Result<std::vector<Int>> assign_all(std::span<const Text> uuids);

  // Fails in U64 with the refusal naming `method` and `big_twin`.
  Status refuse_if_u64(std::string_view method,
                       std::string_view big_twin) const;

  BatchCounters counters_;
  EntityIdMapperCore core_;
};

}  // namespace tavrin::id_mapping
