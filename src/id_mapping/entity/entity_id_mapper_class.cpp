/*
 * Puts a number form and a 64-bit form of the mapper's calls in front of one core. Number forms
 * first ask refuse_if_u64, then narrow the core's 64-bit ints to 32 bits; the 64-bit forms and the
 * byte-packed batch lookup skip that test and work in either id space. Lookups and mints all go
 * through core_, so an int minted by one form is found by the others. Batch calls mint one text at
 * a time and do not undo earlier mints when a later one fails.
 */
#include "id_mapping/entity/entity_id_mapper_class.h"

#include <algorithm>
#include <limits>

#include "common/coding.h"
#include "common/saturating.h"
#include "common/text.h"

namespace tavrin::id_mapping {

namespace {

// Saturates instead of wrapping: 2^32 + 5 becomes 4294967295, where a bare cast would give 5.
uint32_t cap_u32(uint64_t v) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::string u64_number_form_refusal(std::string_view method,
                                    std::string_view big_twin) {
  std::string m(method);
  m += ": this mapper is IdSpace::U64 (entity ints may exceed 2^53) — use ";
  m += big_twin;
  m += " instead, which returns / accepts a BigInt";
  return m;
}

// A missing text selects U32, while an empty one is refused like any other unknown word. Only
// ASCII letters are folded, so "U64" is accepted, and the refusal quotes the folded text, not the
// caller's spelling.
Result<IdSpace> entity_id_mapper_id_space(
    std::optional<std::string_view> text) {
  if (!text) return IdSpace::kU32;
  std::string lowered(*text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "u32") return IdSpace::kU32;
  if (lowered == "u64") return IdSpace::kU64;
  return Status::invalid_argument("idSpace must be \"u32\" or \"u64\", got " +
                                  message_quote(lowered));
}

Result<uint64_t> entity_int_from_bigint(bool negative, uint64_t lowest_word) {
  if (negative) {
    return Status::invalid_argument(
        "NativeEntityIdMapper: BigInt must be non-negative");
  }
  return lowest_word;
}

// Callers run this before they touch the core, so a refused call mints nothing.
Status EntityIdMapperClass::refuse_if_u64(std::string_view method,
                                          std::string_view big_twin) const {
  if (core_.id_space() != IdSpace::kU64) return Status::ok();
  return Status::failed_precondition(u64_number_form_refusal(method, big_twin));
}

// In U32 every int the core holds fits 32 bits: loads refuse ints above
// 2^32 - 1 and assignment stops at 2^32 - 2, so the narrowing below is exact.

Result<std::optional<uint32_t>> EntityIdMapperClass::get_int(
    std::string_view uuid) const {
  TAVRIN_RETURN_IF_ERROR(refuse_if_u64("getInt", "getIntBig"));
  const std::optional<uint64_t> id = core_.get_int(uuid);
  if (!id) return std::optional<uint32_t>();
  return std::optional<uint32_t>(static_cast<uint32_t>(*id));
}

Result<uint32_t> EntityIdMapperClass::get_or_assign(std::string_view uuid) {
  TAVRIN_RETURN_IF_ERROR(refuse_if_u64("getOrAssign", "getOrAssignBig"));
  Result<uint64_t> id = core_.get_or_assign(uuid);
  if (!id.is_ok()) return std::move(id).error();
  return static_cast<uint32_t>(*id);
}

// Answers in both id spaces without a refusal: the 64-bit fields carry the core's counts in full,
// and the 32-bit ones stop at 4294967295 when a count does not fit.
EntityIdMapperStats EntityIdMapperClass::get_stats() const {
  EntityIdMapperStats s;
  s.mappings_big = core_.len();
  s.next_id_big = core_.next_id();
  s.memory_estimate_big =
      saturating_mul(s.mappings_big, kMemoryEstimatePerMapping);
  s.mappings = cap_u32(s.mappings_big);
  s.next_id = cap_u32(s.next_id_big);
  s.memory_estimate = cap_u32(s.memory_estimate_big);
  s.dirty = core_.dirty();
  s.id_space = id_space();
  return s;
}

Result<std::optional<std::string>> EntityIdMapperClass::get_uuid(
    uint32_t id) const {
  TAVRIN_RETURN_IF_ERROR(refuse_if_u64("getUuid", "getUuidBig"));
  return get_uuid_big(id);
}

// Returns a copy, because the core's view lives only until the core next changes.
std::optional<std::string> EntityIdMapperClass::get_uuid_big(
    uint64_t id) const {
  const std::optional<std::string_view> text = core_.get_uuid(id);
  if (!text) return std::nullopt;
  return std::string(*text);
}

const char* EntityIdMapperClass::id_space() const {
  return core_.id_space() == IdSpace::kU64 ? "u64" : "u32";
}

Result<std::vector<std::string>> EntityIdMapperClass::ints_to_uuids(
    std::span<const uint32_t> ids) const {
  TAVRIN_RETURN_IF_ERROR(refuse_if_u64("intsToUuids", "intsToUuidsBig"));
  return core_.ints_to_uuids(ids);
}

Result<uint32_t> EntityIdMapperClass::size() const {
  TAVRIN_RETURN_IF_ERROR(refuse_if_u64("size", "sizeBig"));
  return cap_u32(core_.len());
}

// Fills eight bytes of `ints` and one byte of `found` per input, in input order. An absent text
// leaves its int at 0, so `found` must be read to tell absence from a mapped 0. Without `mint` the
// core stays unchanged.
template <class Text>
Result<MapperGetIntBatchResult> EntityIdMapperClass::get_int_batch(
    std::span<const Text> uuids, bool mint) {
  const size_t n = uuids.size();
  MapperGetIntBatchResult out;
  out.ints.assign(n * 8, 0);
  out.found.assign(n, 0);

  // Hash a few UUIDs ahead and prefetch their table position, so that the
  // cache misses of consecutive lookups overlap.
  constexpr size_t kAhead = 8;
  // A ring of hashes, where slot i % 8 holds the hash of text i until the loop reaches it. With n
  // = 10, step 0 uses slot 0 and refills it for text 8, step 1 does the same for text 9, and later
  // steps refill nothing.
  uint64_t ahead[kAhead];
  for (size_t i = 0; i < n && i < kAhead; ++i) {
    ahead[i] = hash_text(uuids[i]);
    core_.prefetch(ahead[i]);
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string_view uuid = uuids[i];
    // Read before the refill below, which overwrites this same slot with the hash of text i + 8.
    const uint64_t hash = ahead[i % kAhead];
    if (i + kAhead < n) {
      ahead[i % kAhead] = hash_text(uuids[i + kAhead]);
      core_.prefetch(ahead[i % kAhead]);
    }
    uint64_t id = 0;
    if (!mint) {
      const std::optional<uint64_t> known = core_.get_int(uuid, hash);
      if (!known) {
        ++out.absent;
        continue;
      }
      id = *known;
      ++out.resolved;
    } else {
      // A new text that occurs twice in one batch counts once as minted and once as resolved,
      // since the second call finds the first one's int.
      const uint64_t before = core_.next_id();
      Result<uint64_t> got = core_.get_or_assign(uuid, hash);
      // Returning here drops `out` with its counts and skips counters_.served(), though the
      // earlier mints stay in the core.
      if (!got.is_ok()) {
        return Status::failed_precondition(
            "mapperGetIntBatch: get_or_assign failed at index " +
            std::to_string(i) + " (" + std::string(uuid) + ") — " +
            got.error().message() +
            ". Indices before this one are already minted.");
      }
      id = *got;
      // get_or_assign moves next_id exactly when it assigns.
      if (core_.next_id() != before) {
        ++out.minted;
      } else {
        ++out.resolved;
      }
    }
    store_u64(out.ints.data() + i * 8, id);
    out.found[i] = 1;
  }
  // Counts every input of a completed batch, absent ones included.
  counters_.served(n);
  return out;
}

Result<MapperGetIntBatchResult> EntityIdMapperClass::mapper_get_int_batch(
    std::span<const std::string> uuids, bool mint) {
  return get_int_batch(uuids, mint);
}
Result<MapperGetIntBatchResult> EntityIdMapperClass::mapper_get_int_batch(
    std::span<const std::string_view> uuids, bool mint) {
  return get_int_batch(uuids, mint);
}

// On a failure the ints gathered so far are dropped but remain mapped, so a repeated call gets the
// same ints for those texts. Repeated texts in the input yield the same int at each position.
template <class Int, class Text>
Result<std::vector<Int>> EntityIdMapperClass::assign_all(
    std::span<const Text> uuids) {
  std::vector<Int> out;
  out.reserve(uuids.size());
  for (const Text& uuid : uuids) {
    Result<uint64_t> id = core_.get_or_assign(uuid);
    if (!id.is_ok()) return std::move(id).error();
    out.push_back(static_cast<Int>(*id));
  }
  return out;
}

Result<std::vector<uint32_t>> EntityIdMapperClass::uuids_to_ints(
    std::span<const std::string> uuids) {
  TAVRIN_RETURN_IF_ERROR(refuse_if_u64("uuidsToInts", "uuidsToIntsBig"));
  return assign_all<uint32_t>(uuids);
}
Result<std::vector<uint32_t>> EntityIdMapperClass::uuids_to_ints(
    std::span<const std::string_view> uuids) {
  TAVRIN_RETURN_IF_ERROR(refuse_if_u64("uuidsToInts", "uuidsToIntsBig"));
  return assign_all<uint32_t>(uuids);
}
// Needs no id space test, since 64-bit elements hold the ints of both spaces.
Result<std::vector<uint64_t>> EntityIdMapperClass::uuids_to_ints_big(
    std::span<const std::string> uuids) {
  return assign_all<uint64_t>(uuids);
}
Result<std::vector<uint64_t>> EntityIdMapperClass::uuids_to_ints_big(
    std::span<const std::string_view> uuids) {
  return assign_all<uint64_t>(uuids);
}

}  // namespace tavrin::id_mapping
