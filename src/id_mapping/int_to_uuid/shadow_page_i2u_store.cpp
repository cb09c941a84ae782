/*
 * Serves reads and writes of the int_to_uuid store by laying a delta of recent writes over a slot
 * base. A read asks the delta first and goes to the base only when the delta has no entry, so a
 * tombstone hides a live slot. A write is staged as a log record, synced, and only then applied to
 * the state that readers see. Along the way it keeps two derived values: the live adjustment,
 * which corrects the base's live count for the delta, and the next_int watermark, which lies above
 * every applied int unless saturated.
 */
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"

#include <algorithm>

namespace tavrin::id_mapping {
namespace {

// The highest int that may be minted. Minting it moves next_int to 2^32 - 1, which still fits the
// 32-bit header field.
constexpr uint64_t kI2uNarrowIntLimit = 4294967294ull;          // 2^32 - 2
constexpr uint64_t kWideIntLimit = 18446744073709551614ull;  // 2^64 - 2

uint64_t saturating_next(uint64_t entity_int) {
  return entity_int == UINT64_MAX ? UINT64_MAX : entity_int + 1;
}

}  // namespace

// Counts only ints whose liveness differs between delta and base. With 1 and 2 live in the base, a
// delta that removes 2, replaces 1 and adds 3 and 4 gives -1 + 0 + 2 = 1.
int64_t live_adjustment_against(const I2uDelta& delta, const IuidBase& base) {
  int64_t adjustment = 0;
  delta.for_each([&](const I2uDeltaEntry& e) {
    const bool base_live = base.slot_live(e.entity_int);
    if (base_live && !e.live()) --adjustment;
    if (!base_live && e.live()) ++adjustment;
  });
  return adjustment;
}

ShadowPageI2uStore::ShadowPageI2uStore(durable::FileSystem& fs, std::string dir,
                                       IdSpace id_space)
    : ShadowStore(fs, std::move(dir)), id_space_(id_space) {}

ShadowPageI2uStore::~ShadowPageI2uStore() = default;

// ---- Reads

std::optional<UuidBytes> ShadowPageI2uStore::get(uint64_t entity_int) const {
  ReaderLock lock(&read_mu_);
  // Any present entry settles the answer; falling through on a tombstone would bring back the
  // base's old UUID.
  if (const I2uDeltaEntry e = state_.delta.find(entity_int); e.present()) {
    if (!e.live()) return std::nullopt;
    return e.uuid;
  }
  UuidBytes out;
  if (state_.base->read_slot(entity_int, out)) return out;
  return std::nullopt;
}

void ShadowPageI2uStore::get_many(std::span<const uint64_t> entity_ints,
                                  std::optional<UuidBytes>* out) const {
  ReaderLock lock(&read_mu_);
  // Hints for the whole batch go out before the first lookup, so the memory loads can overlap
  // instead of each lookup waiting for its own.
  for (const uint64_t i : entity_ints) {
    state_.delta.prefetch(i);
    state_.base->prefetch_slot(i);
  }
  for (size_t k = 0; k < entity_ints.size(); ++k) {
    const uint64_t i = entity_ints[k];
    if (const I2uDeltaEntry e = state_.delta.find(i); e.present()) {
      out[k] = e.live() ? std::optional<UuidBytes>(e.uuid) : std::nullopt;
      continue;
    }
    UuidBytes slot;
    out[k] = state_.base->read_slot(i, slot) ? std::optional<UuidBytes>(slot)
                                             : std::nullopt;
  }
}

std::optional<UuidBytes> ShadowPageI2uStore::get_at_generation(
    uint64_t entity_int, uint64_t generation) const {
  ReaderLock lock(&read_mu_);
  // Whatever as_of yields is returned as it is; the base slot is read only when it yields nothing.
  if (auto value = state_.delta.as_of(entity_int, generation)) return *value;
  UuidBytes out;
  if (state_.base->read_slot(entity_int, out)) return out;
  return std::nullopt;
}

uint64_t ShadowPageI2uStore::len() const {
  ReaderLock lock(&read_mu_);
  return live_count_locked();
}

std::optional<uint64_t> ShadowPageI2uStore::dense_live_end() const {
  ReaderLock lock(&read_mu_);
  // Live ints are distinct and all below next_int: as many as next_int
  // means every one below it.
  const uint64_t end = next_int_value();
  // With next_int 5 and five live ints, 0 to 4 are all live and the end is 5. One removed or
  // skipped int makes the count smaller and the result nullopt. An empty store with next_int 0
  // returns 0, not nullopt.
  if (live_count_locked() != end) return std::nullopt;
  return end;
}

uint64_t ShadowPageI2uStore::live_count_locked() const {
  const uint64_t base_live = state_.base->header_live_count();
  const int64_t adjustment = state_.live_adjustment;
  if (adjustment >= 0) {
    uint64_t sum;
    if (__builtin_add_overflow(base_live, uint64_t(adjustment), &sum))
      return UINT64_MAX;
    return sum;
  }
  // Negating in unsigned arithmetic turns -3 into 3 and also works for the least int64_t, whose
  // signed negation would overflow. The result is held at 0 rather than wrapping.
  const uint64_t less = uint64_t(0) - uint64_t(adjustment);
  return base_live > less ? base_live - less : 0;
}

// Keeps three cases apart: nullopt when the delta has no entry, an empty value for a tombstone,
// and a value with the UUID for a live entry.
std::optional<I2uValue> ShadowPageI2uStore::delta_entry(
    uint64_t entity_int) const {
  ReaderLock lock(&read_mu_);
  const I2uDeltaEntry e = state_.delta.find(entity_int);
  if (!e.present()) return std::nullopt;
  return e.live() ? I2uValue(e.uuid) : I2uValue();
}

// ---- Writes

bool ShadowPageI2uStore::live_locked(uint64_t entity_int) const {
  if (const I2uDeltaEntry e = state_.delta.find(entity_int); e.present())
    return e.live();
  return state_.base->slot_live(entity_int);
}

I2uWriteStatus ShadowPageI2uStore::put(uint64_t entity_int,
                                       const UuidBytes& uuid) {
  // Held through staging, sync and apply, so the liveness that staging reads is still true when
  // the record is applied.
  MutexLock lock(&write_mu_);
  return write_locked(entity_int, &uuid);
}

I2uWriteStatus ShadowPageI2uStore::remove(uint64_t entity_int) {
  MutexLock lock(&write_mu_);
  // A null UUID is what makes the staged record a tombstone.
  return write_locked(entity_int, nullptr);
}

namespace {

// Keeps the OS error of an I/O failure; other log errors become invalid-file errors with their
// message.
IdError append_error(const durable::RotatingLogError& appended) {
  if (appended.kind() == durable::RotatingLogError::Kind::kIo)
    return IdError::io(
        Status::io_error(appended.detail(), appended.os_error()));
  return IdError::invalid_file("delta append: " + appended.message());
}

}  // namespace

I2uWriteStatus ShadowPageI2uStore::stage_locked(uint64_t entity_int,
                                                const UuidBytes* uuid,
                                                StagedPut* staged) {
  // A replayed record may carry the last number there is; wrapping to 0
  // would put new records at or below the committed point.
  const std::optional<uint64_t> sequence = next_sequence();
  if (!sequence)
    return IdError::invalid_file(
        "delta append: sequence numbers are exhausted (the delta log holds a "
        "record numbered 18446744073709551615)");
  // Live as the records staged before it leave the int. Mints stage
  // rising ints, so the batch is searched only when one may repeat.
  StagedLive live{live_locked(entity_int), entity_int};
  // Each staged record carries the greatest int of the batch so far, so the last one tells whether
  // this int can be a repeat. After 7 and 8, int 9 skips the search, while a second 8 searches.
  // The scan runs to the end, so the latest earlier record of the int decides was_live.
  if (!staged->extra_.empty()) {
    const uint64_t max_before = staged->extra_.back().max_int;
    live.max_int = std::max(max_before, entity_int);
    if (entity_int <= max_before)
      for (const I2uRecord& earlier : staged->records_)
        if (earlier.entity_int == entity_int)
          live.was_live = earlier.kind == I2uRecordKind::kPut;
  }
  I2uRecord record;
  record.sequence = *sequence;  // kept even if the append fails
  record.entity_int = entity_int;
  if (uuid != nullptr) record.uuid = *uuid;
  record.kind =
      uuid != nullptr ? I2uRecordKind::kPut : I2uRecordKind::kTombstone;
  stage_record(*staged, record, live);
  return std::monostate{};
}

I2uWriteStatus ShadowPageI2uStore::write_locked(uint64_t entity_int,
                                                const UuidBytes* uuid) {
  // The callers already hold write_mu_, so this does not go through start_staging as stage_put
  // does.
  StagedPut staged;
  if (auto s = stage_locked(entity_int, uuid, &staged); !s) return s;
  // Returning here leaves the delta, live adjustment and watermark untouched, so readers never see
  // a write whose sync failed.
  if (auto s = sync_staged(staged); !s) return s;
  apply_staged(std::move(staged));
  return std::monostate{};
}

Result<ShadowPageI2uStore::StagedPut, IdError> ShadowPageI2uStore::stage_put(
    uint64_t entity_int, const UuidBytes& uuid) {
  StagedPut staged = start_staging<StagedLive>();
  if (auto s = stage_locked(entity_int, &uuid, &staged); !s)
    return std::move(s).error();
  return staged;
}

// Adds to a batch begun by stage_put and takes no lock itself. Nothing becomes readable until
// sync_staged and then apply_staged have run.
I2uWriteStatus ShadowPageI2uStore::stage_more(StagedPut& staged,
                                              uint64_t entity_int,
                                              const UuidBytes& uuid) {
  return stage_locked(entity_int, &uuid, &staged);
}

I2uWriteStatus ShadowPageI2uStore::sync_staged(StagedPut& staged) {
  // The lock the staged writes hold guards the log.
  if (durable::LogStatus s = sync_staged_records(staged); !s.is_ok())
    return append_error(s.error());
  return std::monostate{};
}

void ShadowPageI2uStore::apply_staged(StagedPut staged) {
  apply_staged_records(std::move(staged),
                       [&](const I2uRecord& record, StagedLive live) {
                         // Put over a dead int adds 1, tombstone over a live int subtracts 1, and
                         // a write that leaves liveness unchanged adds 0.
                         state_.live_adjustment +=
                             int64_t(record.kind == I2uRecordKind::kPut) -
                             int64_t(live.was_live);
                         // Tombstones raise the watermark too, so a removed int is not minted
                         // later.
                         raise_next_int(saturating_next(record.entity_int));
                       });
}

// ---- Watermark

uint64_t ShadowPageI2uStore::int_limit() const {
  return wide() ? kWideIntLimit : kI2uNarrowIntLimit;
}

// Mints an int without taking the write lock or logging anything; the int becomes live only
// through a later put. A failed exchange reloads current, so the limit is checked again before
// each attempt. In a narrow store 4294967294 is the last int handed out, and the next call returns
// the overflow error.
Result<uint64_t, IdError> ShadowPageI2uStore::allocate_int() {
  const uint64_t limit = int_limit();
  uint64_t current = next_int_.load(std::memory_order_relaxed);
  do {
    if (current > limit) return IdError::int_overflow(limit);
  } while (!next_int_.compare_exchange_weak(current, current + 1,
                                            std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
  return current;
}

// Moves the watermark up, never down. A failed exchange reloads current, and the loop ends without
// storing once another thread has reached value or passed it.
void ShadowPageI2uStore::raise_next_int(uint64_t value) {
  uint64_t current = next_int_.load(std::memory_order_relaxed);
  while (current < value && !next_int_.compare_exchange_weak(
                                current, value, std::memory_order_acq_rel,
                                std::memory_order_relaxed))
    ;
}

}  // namespace tavrin::id_mapping
