// The operation path of the uuid_to_int store: reads, writes, as-of reads,
// pins, durability controls and the facts other components read.
#include "id_mapping/shadow_page_mmap_kv.h"

#include <algorithm>
#include <shared_mutex>

#include "common/thread_pool.h"

namespace tavrin::id_mapping {
namespace {

// Narrows a key of run-time length to the fixed 16-byte view the delta table takes. Any other
// length gives nullopt, which get and get_at_generation answer as an absent key, not as an error.
// The result points into the caller's bytes and owns nothing.
std::optional<std::span<const uint8_t, 16>> as_uuid(
    std::span<const uint8_t> key) {
  if (key.size() != kUuidKeySize) return std::nullopt;
  return key.first<16>();
}

}  // namespace

// Leaves base_ null and log_ empty. The read and write methods dereference both without a check,
// so the opening steps have to install them before the store is used.
ShadowPageMmapKv::ShadowPageMmapKv(durable::FileSystem& fs, std::string dir,
                                   const MmapKvGeometry& geometry,
                                   uint32_t value_size)
    : fs_(&fs),
      dir_(std::move(dir)),
      geometry_(geometry),
      value_size_(value_size),
      pins_(durable::GenerationPinTracker::create()) {}

ShadowPageMmapKv::~ShadowPageMmapKv() = default;

// Folds a tombstone and "no entry" into the same nullopt, so use it only where that difference no
// longer matters.
std::optional<Bytes> ShadowPageMmapKv::to_bytes(DeltaValue v) const {
  if (v.state != DeltaState::kValue) return std::nullopt;
  Bytes out(value_size_);
  delta_value_to_bytes(v.value, out);
  return out;
}

// ---- Reads ------------------------------------------------------------

ShadowKvResult<bool> ShadowPageMmapKv::get(std::span<const uint8_t> key,
                                           std::span<uint8_t> value_out) const {
  // Tested before the key, so a buffer of the wrong size is an error even when the key's length
  // would make it absent.
  if (value_out.size() != value_size_)
    return ShadowPageKvError::invariant(
        "value buffer of " + std::to_string(value_out.size()) +
        " bytes, expected " + std::to_string(value_size_));
  const auto uuid = as_uuid(key);
  if (!uuid) return false;
  // Held across both lookups: a swap that replaced base and delta between them could make a key
  // vanish that had just moved from one to the other.
  std::shared_lock lock(read_mu_);
  const DeltaValue v = delta_.current(*uuid);
  if (v.state == DeltaState::kValue) {
    delta_value_to_bytes(v.value, value_out);
    return true;
  }
  // The base may still hold the value from before the removal, so falling through here would bring
  // a removed key back.
  if (v.state == DeltaState::kTombstone) return false;
  auto found = base_->get(key, value_out);
  if (!found) return ShadowPageKvError::base_store(std::move(found).error());
  return *found;
}

ShadowKvResult<std::optional<Bytes>> ShadowPageMmapKv::get(
    std::span<const uint8_t> key) const {
  // Sized to value_size_ so that the size check of the other overload passes.
  Bytes out(value_size_);
  auto found = get(key, out);
  if (!found) return std::move(found).error();
  if (!*found) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(out));
}

void ShadowPageMmapKv::prefetch(std::span<const UuidBytes> keys) const {
  std::shared_lock lock(read_mu_);
  for (const UuidBytes& key : keys) delta_.prefetch(key);
}

ShadowKvResult<std::optional<Bytes>> ShadowPageMmapKv::get_at_generation(
    std::span<const uint8_t> key, uint64_t generation) const {
  const auto uuid = as_uuid(key);
  if (!uuid) return std::optional<Bytes>();
  std::shared_lock lock(read_mu_);
  const DeltaValue v = delta_.as_of(*uuid, generation);
  // Any history entry decides the answer, and to_bytes turns a tombstone into absent. Only a key
  // without an entry at or below the generation reaches the base.
  if (v.state != DeltaState::kNone) return to_bytes(v);
  auto found = base_->get(key);
  if (!found) return ShadowPageKvError::base_store(std::move(found).error());
  return std::move(*found);
}

ShadowKvResult<DeltaValue> ShadowPageMmapKv::current_value(Key key) const {
  // Writers are excluded by write_mu_, so the delta and the base pointer
  // are stable here without read_mu_.
  const DeltaValue v = delta_.current(key);
  if (v.state != DeltaState::kNone) return v;
  uint8_t buffer[kDeltaValueBytes];
  // The buffer has room for the widest delta value, and the span cuts it to this store's width,
  // which must not exceed kDeltaValueBytes.
  auto found = base_->get(key, std::span(buffer, value_size_));
  if (!found) return ShadowPageKvError::base_store(std::move(found).error());
  if (!*found) return DeltaValue{};
  return DeltaValue::of(delta_value_from_bytes(std::span(buffer, value_size_)));
}

// ---- Writes -----------------------------------------------------------

ShadowKvResult<uint64_t> ShadowPageMmapKv::next_sequence() {
  // Wrapping to 0 would number a write at or below every committed point:
  // the next open would skip it.
  if (last_sequence_ == UINT64_MAX)
    return ShadowPageKvError::invariant(
        "delta log sequence numbers exhausted (last is 18446744073709551615)");
  // The number is spent even if the append then fails. After 41, a failed put takes 42 and the
  // next write gets 43, so gaps are normal and no number is handed out twice.
  return ++last_sequence_;
}

// Every record goes through begin_batch, those added to an already open batch included. `first`
// matters only on failure, and `*syncs` is written only on success.
ShadowKvStatus ShadowPageMmapKv::append_staged(const DeltaRecord& record,
                                               bool first, bool* syncs) {
  // Appended in a batch: the log syncs it in sync_appended, exactly as
  // at-ack appends would have been.
  log_->begin_batch();
  durable::LogStatus appended =
      log_->append_fixed_record(encode_delta_record(record));
  if (!appended.is_ok()) {
    // A failed append leaves the log as it was; an empty batch is closed
    // (no I/O), one with staged records stays open for them.
    if (first) (void)log_->sync_dirty_range();
    return ShadowPageKvError::delta_log(appended.message());
  }
  *syncs = log_->batch_syncs();
  return std::monostate{};
}

// Must succeed before apply_logged runs; otherwise readers would see records the log does not
// hold.
ShadowKvStatus ShadowPageMmapKv::sync_appended() {
  durable::LogStatus synced = log_->sync_batch_as_appends();
  if (!synced.is_ok()) return ShadowPageKvError::delta_log(synced.message());
  return std::monostate{};
}

void ShadowPageMmapKv::apply_logged(std::span<const DeltaRecord> records) {
  {
    // One exclusive hold covers the whole span, so readers see either none or all of the records
    // staged together. The tail and the debt gauge are updated after it is released, because
    // write_mu_ already guards the tail and the log, and readers need not wait.
    std::unique_lock lock(read_mu_);
    for (const DeltaRecord& record : records) delta_.apply(record);
  }
  for (const DeltaRecord& record : records) tail_.capture(record);
  narrate_debt(debt_, log_->write_position(), kUuidToIntLabel, dir_);
}

// The order is append, sync, apply. A failure in either of the first two returns before the delta
// changes, so readers keep seeing the old value.
ShadowKvStatus ShadowPageMmapKv::log_and_apply(const DeltaRecord& record) {
  bool syncs = false;
  if (auto s = append_staged(record, true, &syncs); !s) return s;
  if (auto s = sync_appended(); !s) return s;
  apply_logged(std::span(&record, 1));
  return std::monostate{};
}

ShadowKvStatus ShadowPageMmapKv::stage_locked(Key key,
                                              std::span<const uint8_t> value,
                                              StagedPut* staged) {
  if (value.size() != value_size_)
    return ShadowPageKvError::invariant(
        "val.len() = " + std::to_string(value.size()) + " expected " +
        std::to_string(value_size_));
  // Taken after the length check, so a value of the wrong size uses up no sequence number.
  auto sequence = next_sequence();
  if (!sequence) return std::move(sequence).error();
  DeltaRecord record;
  record.sequence = *sequence;
  record.kind = DeltaKind::kPut;
  std::copy(key.begin(), key.end(), record.key.begin());
  record.value = delta_value_from_bytes(value);
  if (auto s = append_staged(record, staged->records_.empty(), &staged->syncs_);
      !s)
    return s;
  // Added only once the append has succeeded, so records_ lists just what the batch holds and its
  // emptiness tells append_staged whether this is the first record.
  staged->records_.push_back(record);
  return std::monostate{};
}

ShadowKvResult<ShadowPageMmapKv::StagedPut> ShadowPageMmapKv::stage_put(
    Key key, std::span<const uint8_t> value) {
  StagedPut staged;
  // The lock travels with the returned StagedPut, and an error return releases it. The mutex is
  // not recursive: a thread that keeps a StagedPut must not call put, remove, durability or
  // anything else here that takes write_mu_.
  staged.lock_ = std::unique_lock(write_mu_);
  if (auto s = stage_locked(key, value, &staged); !s)
    return std::move(s).error();
  return staged;
}

// Takes no lock itself; `staged` must come from stage_put on this same store and still hold its
// lock.
ShadowKvStatus ShadowPageMmapKv::stage_more(StagedPut& staged, Key key,
                                            std::span<const uint8_t> value) {
  return stage_locked(key, value, &staged);
}

ShadowKvStatus ShadowPageMmapKv::sync_staged(StagedPut& staged) {
  (void)staged;  // the lock it holds guards the log
  return sync_appended();
}

// Taken by value so that the writer lock goes with the parameter when the call is over. Call it
// only after sync_staged has succeeded, as nothing here checks that.
void ShadowPageMmapKv::apply_staged(StagedPut staged) {
  apply_logged(staged.records_);
}

ShadowKvResult<std::optional<Bytes>> ShadowPageMmapKv::put(
    Key key, std::span<const uint8_t> value) {
  if (value.size() != value_size_)
    return ShadowPageKvError::invariant(
        "val.len() = " + std::to_string(value.size()) + " expected " +
        std::to_string(value_size_));
  std::lock_guard lock(write_mu_);
  // Read before the sequence number is taken, so a failing base read uses none up, and before the
  // apply, which replaces the value to be returned.
  auto previous = current_value(key);
  if (!previous) return std::move(previous).error();
  auto sequence = next_sequence();
  if (!sequence) return std::move(sequence).error();
  DeltaRecord record;
  record.sequence = *sequence;
  record.kind = DeltaKind::kPut;
  std::copy(key.begin(), key.end(), record.key.begin());
  record.value = delta_value_from_bytes(value);
  if (auto s = log_and_apply(record); !s) return std::move(s).error();
  return to_bytes(*previous);
}

ShadowKvResult<std::optional<Bytes>> ShadowPageMmapKv::remove(Key key) {
  std::lock_guard lock(write_mu_);
  auto previous = current_value(key);
  if (!previous) return std::move(previous).error();
  DeltaRecord record;
  record.kind = DeltaKind::kTombstone;
  std::copy(key.begin(), key.end(), record.key.begin());
  // Covers a key found nowhere and one already removed. Put, remove, remove of one key logs two
  // records; the second remove only reapplies the tombstone.
  if (previous->state != DeltaState::kValue) {
    // Nothing to remove: the delta notes the tombstone, the log gets
    // nothing. A running compaction still sees it in its tail.
    {
      std::unique_lock write(read_mu_);
      delta_.apply(record);
    }
    // Only a captured record needs a number, to take its place among the other writes in the tail.
    // Otherwise removing an absent key leaves last_sequence_ alone.
    if (tail_.armed()) {
      auto sequence = next_sequence();
      if (!sequence) return std::move(sequence).error();
      record.sequence = *sequence;
      tail_.capture(record);
    }
    return std::optional<Bytes>();
  }
  auto sequence = next_sequence();
  if (!sequence) return std::move(sequence).error();
  record.sequence = *sequence;
  if (auto s = log_and_apply(record); !s) return std::move(s).error();
  return to_bytes(*previous);
}

// ---- Durability ----------------------------------------------

ShadowKvStatus ShadowPageMmapKv::set_durability(durable::LogDurability mode) {
  std::lock_guard lock(write_mu_);
  durable::LogStatus s = log_->set_durability(mode);
  if (!s.is_ok()) return ShadowPageKvError::delta_log(s.message());
  // Set under the lock that a maintenance swap holds while it creates the
  // next log, and only now, so that a failed switch leaves the current log
  // and the logs to come in the same mode.
  future_logs_deferred_.store(mode == durable::LogDurability::kDeferred,
                              std::memory_order_release);
  return std::monostate{};
}

durable::LogDurability ShadowPageMmapKv::durability() const {
  // Waits for a writer in progress, its log sync included.
  std::lock_guard lock(write_mu_);
  return log_->durability();
}

Result<uint32_t, durable::LogStatus> ShadowPageMmapKv::flush_pending() {
  // Holds up writers during the syncs, but not readers, which take only read_mu_.
  std::lock_guard lock(write_mu_);
  return log_->flush_pending();
}

// ---- Facts --------------------------------------------------------------

uint64_t ShadowPageMmapKv::delta_entry_count() const {
  std::shared_lock lock(read_mu_);
  return delta_.size();
}

uint64_t ShadowPageMmapKv::approx_len() const {
  std::shared_lock lock(read_mu_);
  uint64_t sum;
  // An upper estimate: with 100 base entries, 10 of them overwritten and 5 removed in the delta,
  // it gives 115 while 95 are live.
  if (__builtin_add_overflow(base_entry_count(), uint64_t{delta_.size()}, &sum))
    return UINT64_MAX;
  return sum;
}

durable::LogOpenReport ShadowPageMmapKv::delta_log_report() const {
  std::lock_guard lock(write_mu_);
  return log_->open_report();
}

uint64_t ShadowPageMmapKv::last_sequence() const {
  std::lock_guard lock(write_mu_);
  return last_sequence_;
}

DeltaState ShadowPageMmapKv::delta_state(Key key) const {
  std::shared_lock lock(read_mu_);
  return delta_.current(key).state;
}

void ShadowPageMmapKv::for_each_live(
    const std::function<void(Key, std::span<const uint8_t>)>& visit) const {
  std::shared_lock lock(read_mu_);
  MmapKvIterator it = base_->iter();
  while (it.next()) {
    const auto key = it.key().first<16>();
    // Skips values as well as tombstones: an overwritten key is visited once, in the delta pass
    // below, and a removed one not at all.
    if (delta_.current(key).state == DeltaState::kNone) visit(key, it.value());
  }
  uint8_t buffer[kDeltaValueBytes];
  // One buffer serves every delta value, so `visit` must copy bytes it wants to keep.
  const std::span<uint8_t> value(buffer, value_size_);
  delta_.for_each([&](const UuidBytes& key, DeltaValue v) {
    if (v.state != DeltaState::kValue) return;
    delta_value_to_bytes(v.value, value);
    visit(key, value);
  });
}

void ShadowPageMmapKv::for_each_live_chunked(
    const std::function<void(size_t)>& chunks,
    const std::function<void(size_t, Key, std::span<const uint8_t>)>& visit)
    const {
  // The workers take no lock of their own; this hold keeps base and delta in place for them until
  // the last chunk is done.
  std::shared_lock lock(read_mu_);
  // Units: the base's buckets, then the delta table's slots.
  const size_t buckets = base_->iterable_buckets();
  const size_t units = buckets + delta_.slot_count();
  constexpr size_t kGrain = 4096;
  // Uses the same units and grain as parallel_chunks below, so that each k passed to `visit` stays
  // under the announced count.
  chunks(chunk_count(units, kGrain));
  parallel_chunks(units, kGrain, [&](size_t k, size_t lo, size_t hi) {
    // A chunk may straddle the two ranges. With 5000 buckets and 3000 slots, the chunk from 4096
    // to 8000 visits buckets 4096 to 4999 here, then slots 0 to 2999 below.
    if (lo < buckets) {
      MmapKvIterator it = base_->iter_buckets(
          static_cast<uint32_t>(lo), static_cast<uint32_t>(std::min(hi, buckets)));
      while (it.next()) {
        const auto key = it.key().first<16>();
        if (delta_.current(key).state == DeltaState::kNone)
          visit(k, key, it.value());
      }
    }
    // Without this return, hi - buckets would wrap around for a chunk that ends inside the
    // buckets.
    if (hi <= buckets) return;
    // Local to the chunk, since chunks on other threads decode their values at the same time.
    uint8_t buffer[kDeltaValueBytes];
    const std::span<uint8_t> value(buffer, value_size_);
    delta_.for_each_in_slots(
        std::max(lo, buckets) - buckets, hi - buckets,
        [&](const UuidBytes& key, DeltaValue v) {
          if (v.state != DeltaState::kValue) return;
          delta_value_to_bytes(v.value, value);
          visit(k, key, value);
        });
  });
}

}  // namespace tavrin::id_mapping
