// The operation path of the uuid_to_int store: reads, writes, as-of reads,
// pins, durability controls and the facts other components read.
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"

#include <algorithm>

#include "common/mutex.h"
#include "common/thread_pool.h"

namespace tavrin::id_mapping {
namespace {

// Gives a fixed-size view of the caller's bytes without copying them. The readers treat a key of
// another length as absent, not as an error.
std::optional<std::span<const uint8_t, 16>> as_uuid(
    std::span<const uint8_t> key) {
  if (key.size() != kUuidKeySize) return std::nullopt;
  return key.first<16>();
}

}  // namespace

ShadowPageMmapKv::ShadowPageMmapKv(durable::FileSystem& fs, std::string dir,
                                   const MmapKvGeometry& geometry,
                                   uint32_t value_size)
    : ShadowStore(fs, std::move(dir)),
      geometry_(geometry),
      value_size_(value_size) {}

ShadowPageMmapKv::~ShadowPageMmapKv() = default;

// A tombstone and an unknown key both become nullopt, so callers that must tell them apart have to
// look at the state first.
std::optional<Bytes> ShadowPageMmapKv::to_bytes(DeltaValue v) const {
  if (v.state != DeltaState::kValue) return std::nullopt;
  Bytes out(value_size_);
  delta_value_to_bytes(v.value, out);
  return out;
}

// ---- Reads ------------------------------------------------------------

ShadowKvResult<bool> ShadowPageMmapKv::get(std::span<const uint8_t> key,
                                           std::span<uint8_t> value_out) const {
  if (value_out.size() != value_size_)
    return ShadowPageKvError::invariant(
        "value buffer of " + std::to_string(value_out.size()) +
        " bytes, expected " + std::to_string(value_size_));
  const auto uuid = as_uuid(key);
  if (!uuid) return false;
  // One lock covers both lookups, so the delta and the base are seen as they belong together.
  ReaderLock lock(&read_mu_);
  const DeltaValue v = state_.delta.current(*uuid);
  if (v.state == DeltaState::kValue) {
    delta_value_to_bytes(v.value, value_out);
    return true;
  }
  // A tombstone has to end the search. If the base still maps the key to 7, going on would bring
  // the removed mapping back.
  if (v.state == DeltaState::kTombstone) return false;
  auto found = state_.base->get(key, value_out);
  if (!found) return ShadowPageKvError::base_store(std::move(found).error());
  return *found;
}

ShadowKvResult<std::optional<Bytes>> ShadowPageMmapKv::get(
    std::span<const uint8_t> key) const {
  // Sized to value_size_, which is what the other overload demands of its buffer.
  Bytes out(value_size_);
  auto found = get(key, out);
  if (!found) return std::move(found).error();
  if (!*found) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(out));
}

// Only a hint for lookups that follow: get() gives the same answers without it.
void ShadowPageMmapKv::prefetch(std::span<const UuidBytes> keys) const {
  ReaderLock lock(&read_mu_);
  for (const UuidBytes& key : keys) {
    state_.delta.prefetch(key);
    state_.base->prefetch_route(key);
  }
}

void ShadowPageMmapKv::prefetch_base_buckets(
    std::span<const UuidBytes> keys) const {
  ReaderLock lock(&read_mu_);
  for (const UuidBytes& key : keys) state_.base->prefetch_bucket(key);
}

ShadowKvResult<std::optional<Bytes>> ShadowPageMmapKv::get_at_generation(
    std::span<const uint8_t> key, uint64_t generation) const {
  const auto uuid = as_uuid(key);
  if (!uuid) return std::optional<Bytes>();
  ReaderLock lock(&read_mu_);
  const DeltaValue v = state_.delta.as_of(*uuid, generation);
  // Only kNone goes on to the base. A tombstone at that generation is an answer in itself, and
  // to_bytes() turns it into nullopt.
  if (v.state != DeltaState::kNone) return to_bytes(v);
  auto found = state_.base->get(key);
  if (!found) return ShadowPageKvError::base_store(std::move(found).error());
  return std::move(*found);
}

// Must be called with write_mu_ held; put() and remove() use it to learn what they are about to
// replace. A tombstone is returned as such and the base is not asked.
ShadowKvResult<DeltaValue> ShadowPageMmapKv::current_value(Key key) const {
  // Writers are excluded by write_mu_, so the delta and the base pointer
  // are stable here without read_mu_.
  const DeltaValue v = state_.delta.current(key);
  if (v.state != DeltaState::kNone) return v;
  // The buffer has the widest size a value may have, and only the first value_size_ bytes are
  // used. open_base() refuses a base with wider values, so the span stays inside.
  uint8_t buffer[kDeltaValueBytes];
  auto found = state_.base->get(key, std::span(buffer, value_size_));
  if (!found) return ShadowPageKvError::base_store(std::move(found).error());
  if (!*found) return DeltaValue{};
  return DeltaValue::of(delta_value_from_bytes(std::span(buffer, value_size_)));
}

// ---- Writes -----------------------------------------------------------

ShadowKvResult<uint64_t> ShadowPageMmapKv::take_sequence() {
  // Running out is an error, not a wrap to 0: replay skips numbers at or below the committed
  // point, so writes with restarted numbers would be lost at the next open.
  if (auto sequence = next_sequence()) return *sequence;
  return ShadowPageKvError::invariant(
      "delta log sequence numbers exhausted (last is 18446744073709551615)");
}

// The shared last step of put() and of a remove() that finds a value. Both call it with write_mu_
// held and the record's sequence number already set.
ShadowKvStatus ShadowPageMmapKv::log_and_apply(const DeltaRecord& record) {
  const durable::LogStatus s =
      write_record(record, false, [](const DeltaRecord&, bool) {});
  if (!s.is_ok()) return ShadowPageKvError::delta_log(s.error().message());
  return std::monostate{};
}

ShadowKvStatus ShadowPageMmapKv::check_value_size(
    std::span<const uint8_t> value) const {
  if (value.size() != value_size_)
    return ShadowPageKvError::invariant(
        "val.len() = " + std::to_string(value.size()) + " expected " +
        std::to_string(value_size_));
  return std::monostate{};
}

// The size is checked before a sequence number is taken, so a refused value uses none up.
ShadowKvResult<DeltaRecord> ShadowPageMmapKv::put_record(
    Key key, std::span<const uint8_t> value) {
  if (auto s = check_value_size(value); !s) return std::move(s).error();
  auto sequence = take_sequence();
  if (!sequence) return std::move(sequence).error();
  DeltaRecord record;
  record.sequence = *sequence;
  record.kind = DeltaKind::kPut;
  std::copy(key.begin(), key.end(), record.key.begin());
  record.value = delta_value_from_bytes(value);
  return record;
}

// Adds one record to the batch. If the record cannot be made, the batch is left as it was, with
// the records staged earlier still in it.
ShadowKvStatus ShadowPageMmapKv::stage_locked(Key key,
                                              std::span<const uint8_t> value,
                                              StagedPut* staged) {
  auto record = put_record(key, value);
  if (!record) return std::move(record).error();
  stage_record(*staged, *record);
  return std::monostate{};
}

// Starts a batch: stage_more() adds to it, sync_staged() makes it durable and apply_staged()
// consumes it. The batch holds the store's write lock from here on, so a thread that keeps one
// must not call put() or remove(), which would wait for the same lock. Unlike put(), staging does
// not report the previous value.
ShadowKvResult<ShadowPageMmapKv::StagedPut> ShadowPageMmapKv::stage_put(
    Key key, std::span<const uint8_t> value) {
  StagedPut staged = start_staging();
  if (auto s = stage_locked(key, value, &staged); !s)
    return std::move(s).error();
  return staged;
}

ShadowKvStatus ShadowPageMmapKv::stage_more(StagedPut& staged, Key key,
                                            std::span<const uint8_t> value) {
  return stage_locked(key, value, &staged);
}

// Belongs before apply_staged(), so that readers are not shown writes that a power cut could still
// take back. The batch is passed by reference and stays with the caller if the sync fails.
ShadowKvStatus ShadowPageMmapKv::sync_staged(StagedPut& staged) {
  // The lock the staged writes hold guards the log.
  if (durable::LogStatus s = sync_staged_records(staged); !s.is_ok())
    return ShadowPageKvError::delta_log(s.error().message());
  return std::monostate{};
}

// Takes the batch by value, so the caller gives up its ownership and cannot apply it a second time
// by accident.
void ShadowPageMmapKv::apply_staged(StagedPut staged) {
  apply_staged_records(std::move(staged), [](const DeltaRecord&, bool) {});
}

ShadowKvResult<std::optional<Bytes>> ShadowPageMmapKv::put(
    Key key, std::span<const uint8_t> value) {
  // Checked before the lock is taken, so a call with a wrong size fails without waiting for other
  // writers.
  if (auto s = check_value_size(value); !s) return std::move(s).error();
  MutexLock lock(&write_mu_);
  // Read under the same lock as the write below, so the value returned is exactly the one this put
  // replaced. It also means that a base read error stops the put before anything is logged.
  auto previous = current_value(key);
  if (!previous) return std::move(previous).error();
  auto record = put_record(key, value);
  if (!record) return std::move(record).error();
  if (auto s = log_and_apply(*record); !s) return std::move(s).error();
  return to_bytes(*previous);
}

// Returns the removed value, or nullopt if there was none. Only the removal of a live value is
// logged; replay needs no record for a key that had no value.
ShadowKvResult<std::optional<Bytes>> ShadowPageMmapKv::remove(Key key) {
  MutexLock lock(&write_mu_);
  auto previous = current_value(key);
  if (!previous) return std::move(previous).error();
  DeltaRecord record;
  record.kind = DeltaKind::kTombstone;
  std::copy(key.begin(), key.end(), record.key.begin());
  if (previous->state != DeltaState::kValue) {
    // Nothing to remove: the delta notes the tombstone, the log gets
    // nothing. A running compaction still sees it in its tail.
    {
      // write_mu_ keeps out other writers but not readers, so changing the delta also needs the
      // writer side of read_mu_.
      WriterLock write(&read_mu_);
      state_.delta.apply(record);
    }
    // A sequence number is taken only when a compaction is listening; otherwise a remove that
    // finds nothing uses none up.
    if (state_.tail.armed()) {
      auto sequence = take_sequence();
      if (!sequence) return std::move(sequence).error();
      record.sequence = *sequence;
      state_.tail.capture(record);
    }
    return std::optional<Bytes>();
  }
  auto sequence = take_sequence();
  if (!sequence) return std::move(sequence).error();
  record.sequence = *sequence;
  if (auto s = log_and_apply(record); !s) return std::move(s).error();
  return to_bytes(*previous);
}

// ---- Facts --------------------------------------------------------------

uint64_t ShadowPageMmapKv::approx_len() const {
  ReaderLock lock(&read_mu_);
  uint64_t sum;
  // This is an estimate because a key held in both places counts twice: 10 base entries and 3
  // delta entries give 13, even if all three replace base keys. The sum stops at the maximum
  // instead of wrapping to a small number.
  if (__builtin_add_overflow(base_entry_count(), uint64_t{state_.delta.size()}, &sum))
    return UINT64_MAX;
  return sum;
}

DeltaState ShadowPageMmapKv::delta_state(Key key) const {
  ReaderLock lock(&read_mu_);
  return state_.delta.current(key).state;
}

// Visits the base first, leaving out keys the delta knows, then the delta's own values, so a key
// in both is visited once. With A=1 and B=2 in the base, and B=9 and a tombstone for C in the
// delta, the visits are A=1 and B=9. The callback runs under read_mu_ and must not write to the
// store, since a write waits for that lock.
void ShadowPageMmapKv::for_each_live(
    const std::function<void(Key, std::span<const uint8_t>)>& visit) const {
  ReaderLock lock(&read_mu_);
  MmapKvIterator it = state_.base->iter();
  while (it.next()) {
    const auto key = it.key().first<16>();
    if (state_.delta.current(key).state == DeltaState::kNone) visit(key, it.value());
  }
  uint8_t buffer[kDeltaValueBytes];
  const std::span<uint8_t> value(buffer, value_size_);
  state_.delta.for_each([&](const UuidBytes& key, DeltaValue v) {
    if (v.state != DeltaState::kValue) return;
    // One buffer serves all delta visits, so the callback must copy the value if it needs it after
    // returning.
    delta_value_to_bytes(v.value, value);
    visit(key, value);
  });
}

void ShadowPageMmapKv::for_each_live_chunked(
    const std::function<void(size_t)>& chunks,
    const std::function<void(size_t, Key, std::span<const uint8_t>)>& visit)
    const {
  // The workers take no lock of their own; this one has to cover the whole parallel run.
  ReaderLock lock(&read_mu_);
  // Units: the base's buckets, then the delta table's slots.
  const size_t buckets = state_.base->iterable_buckets();
  // Buckets and slots form a single range, so one chunk may span both. With 6000 buckets, a chunk
  // over units 4096 to 8192 reads buckets 4096 to 5999 and then slots 0 to 2191.
  const size_t units = buckets + state_.delta.slot_count();
  constexpr size_t kGrain = 4096;
  // The caller learns the number of chunks before the first visit, so it can set up one result per
  // chunk. Visits for different chunks may run at the same time, so results should be kept apart
  // by the chunk index.
  chunks(chunk_count(units, kGrain));
  parallel_chunks(units, kGrain, [&](size_t k, size_t lo, size_t hi) {
    if (lo < buckets) {
      MmapKvIterator it = state_.base->iter_buckets(
          static_cast<uint32_t>(lo), static_cast<uint32_t>(std::min(hi, buckets)));
      while (it.next()) {
        const auto key = it.key().first<16>();
        if (state_.delta.current(key).state == DeltaState::kNone)
          visit(k, key, it.value());
      }
    }
    // Without this return, hi - buckets would wrap to a huge slot number for a chunk that lies
    // wholly in the base.
    if (hi <= buckets) return;
    // Declared inside the chunk's own call, so parallel chunks do not overwrite each other's
    // values.
    uint8_t buffer[kDeltaValueBytes];
    const std::span<uint8_t> value(buffer, value_size_);
    state_.delta.for_each_in_slots(
        std::max(lo, buckets) - buckets, hi - buckets,
        [&](const UuidBytes& key, DeltaValue v) {
          if (v.state != DeltaState::kValue) return;
          delta_value_to_bytes(v.value, value);
          visit(k, key, value);
        });
  });
}

}  // namespace tavrin::id_mapping
