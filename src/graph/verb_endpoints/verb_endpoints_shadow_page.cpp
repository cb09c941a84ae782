/*
 * Serves verb endpoints from a base file overlaid by an in-memory delta. A write takes the write
 * lock, reserves room for its verb, gets a sequence number and goes to the delta log; a read takes
 * the reader lock and asks the delta before the base. Reads as of a generation use the delta's
 * history, then the base, unless the retention floor forbids it. The hooks called around open and
 * maintenance passes keep that floor and the written range in step with the base.
 */
#include "graph/verb_endpoints/verb_endpoints_shadow_page.h"

#include "common/fatal.h"
#include "common/log.h"
#include "common/mutex.h"
#include "durable/open_store_registry.h"
#include "durable/store_lock.h"

namespace tavrin::graph {
namespace {

using durable::FileId;
using durable::OpenStoreRegistry;
using durable::shadow_store::HeadDocument;

// One past the verb, as a range end. The largest verb stays at the maximum, because wrapping to 0
// would make it look already covered.
uint64_t saturating_next(uint64_t verb_int) {
  return verb_int == UINT64_MAX ? UINT64_MAX : verb_int + 1;
}

// An open store and the lock of its directory. The store closes first, then
// the lock goes, then the registry forgets it: a reopen waiting on the
// registry finds the directory free.
struct LockedStore {
  durable::OpenStoreRegistration registration;  // destroyed last
  std::unique_ptr<durable::DirectoryLock> lock;
  std::unique_ptr<VerbEndpointsShadowPage> store;
};

}  // namespace

void VerbEndpointsCodec::snapshot(
    const VerbEndpointsDelta& delta,
    durable::shadow_store::FlatSnapshot& snapshot) {
  // Tombstones are pushed too, so that a removal can override a value in the old base. The walk
  // has no fixed order; the big-endian verb at the front of each record is what makes byte order
  // equal verb order.
  delta.for_each([&](uint64_t verb_int, const VerbValue& value) {
    snapshot.push(verb_snapshot_record(verb_int, value));
  });
}

VerbEndpointsShadowPage::VerbEndpointsShadowPage(durable::FileSystem& fs,
                                                 std::string dir,
                                                 VerbEndpointsOptions options)
    : ShadowStore(fs, std::move(dir)), options_(std::move(options)) {}

VerbEndpointsShadowPage::~VerbEndpointsShadowPage() = default;

// ---- Open

Result<std::shared_ptr<VerbEndpointsShadowPage>, ShadowPageError>
VerbEndpointsShadowPage::open(durable::FileSystem& fs, const std::string& dir,
                              VerbEndpointsOptions options) {
  // Declared before the registry lock so that it is dropped after it: the
  // last reference to a store runs its closing, which takes that lock.
  std::shared_ptr<void> open_store;
  OpenStoreRegistry& registry = OpenStoreRegistry::instance();
  // Held from the lookup to the registration, so two threads opening the same directory cannot
  // both miss it and open it twice.
  MutexLock held(&registry.mutex());
  auto info = fs.stat(dir);
  if (!info) return ShadowPageError::io(info.error());
  if (info->exists) {
    const FileId id = info->id;
    // The lookup goes by file id, not by path text, so another spelling of the same directory
    // finds the same open store.
    auto found = registry.find(std::span<const FileId>(&id, 1));
    if (found.store) {
      open_store = std::move(found.store);
      if (found.dirs.size() != 1)
        return ShadowPageError::io(Status::io_error(
            "store directory " + dir +
            " is open in this process as part of another store"));
      // Shares ownership with the store already open; the options passed to this call are not
      // applied to it.
      return std::shared_ptr<VerbEndpointsShadowPage>(
          open_store, static_cast<VerbEndpointsShadowPage*>(open_store.get()));
    }
  }

  // Created before the lock is taken, so that a failed open below gives the directory lock back
  // when the owner is dropped.
  auto owner = std::make_shared<LockedStore>();
  auto lock = durable::lock_store_directory(fs, dir);
  if (!lock) return ShadowPageError::io(lock.error());
  owner->lock = std::move(*lock);
  auto opened = open_unshared(fs, dir, std::move(options));
  if (!opened) return std::move(opened).error();
  owner->store = std::move(*opened);
  // Points at the store but owns the whole LockedStore, so the last reference runs the closing
  // order described there.
  std::shared_ptr<VerbEndpointsShadowPage> shared(owner, owner->store.get());
  // The registry gets a weak reference: a strong one would keep the store open after its last user
  // let go.
  owner->registration.add(registry, {owner->lock->id()},
                          std::weak_ptr<void>(shared));
  return shared;
}

// Takes neither the directory lock nor the registry, so the caller must see to exclusive use of
// the directory.
Result<std::unique_ptr<VerbEndpointsShadowPage>, ShadowPageError>
VerbEndpointsShadowPage::open_unshared(durable::FileSystem& fs,
                                       const std::string& dir,
                                       VerbEndpointsOptions options) {
  std::unique_ptr<VerbEndpointsShadowPage> store(
      new VerbEndpointsShadowPage(fs, dir, std::move(options)));
  auto open_base = [&](const std::string& path) {
    return VerbEndpointsStore::open(fs, path);
  };
  auto create_base = [&](const std::string& path) {
    return VerbEndpointsStore::create(fs, path, kInitialBaseBytes);
  };
  if (auto s = store->open_files(open_base, create_base); !s)
    return std::move(s).error();
  // Has to follow open_files, which sets the base whose mapped length is read here.
  store->reserved_bytes_.store(store->state_.base->map_len(),
                               std::memory_order_release);
  return store;
}

Result<std::monostate, ShadowPageError> VerbEndpointsShadowPage::head_loaded() {
  const HeadDocument& head = state_.head;
  auto floor = head.find(std::string(kFoldedThroughKey));
  if (floor == head.end()) {
    // A floor of 0 refuses nothing, as no generation is below it. That is exact for a store never
    // compacted; after a compaction only the warning below tells of the gap.
    state_.retention_floor = 0;
    if (state_.generation != 0)
      log_line("verb-endpoints store at " + dir_ +
               " predates the as-of retention floor (" +
               std::to_string(state_.generation) +
               " prior compaction(s), no " + std::string(kFoldedThroughKey) +
               " in head) \u2014 as-of reads below the earliest surviving "
               "history may serve folded state until the next compaction "
               "records the floor");
    return std::monostate{};
  }
  auto parsed = durable::shadow_store::parse_generation(floor->second);
  // Reported as an error instead of being read as 0, which would silently turn off the refusal in
  // as_of_locked.
  if (!parsed)
    return ShadowPageError::invariant("head has unparseable " +
                                      std::string(kFoldedThroughKey) + ": " +
                                      floor->second);
  state_.retention_floor = *parsed;
  return std::monostate{};
}

void VerbEndpointsShadowPage::head_keys_locked(HeadDocument& head,
                                               uint64_t generation) {
  // Generation 0 has no fold behind it, so its floor is 0. A later head records the floor that
  // pass_admitted_locked computed for the pass, so that call must come first.
  const uint64_t floor = generation == 0 ? 0 : fold_floor_;
  head.insert_or_assign(std::string(kFoldedThroughKey), std::to_string(floor));
}

Result<std::monostate, ShadowPageError> VerbEndpointsShadowPage::base_opened() {
  // Only a starting point: the log can hold verbs past the base's mark, and record_replayed raises
  // the range for those.
  written_range_.store(state_.base->high_water(), std::memory_order_release);
  return std::monostate{};
}

void VerbEndpointsShadowPage::record_replayed(
    const VerbEndpointsLogRecord& record) {
  raise_written_range(saturating_next(record.verb_int));
}

void VerbEndpointsShadowPage::pass_admitted_locked() {
  // The pass folds every history entry there is now into the new base.
  fold_floor_ = std::max(state_.retention_floor,
                         state_.delta.max_history_generation());
  // Fixed here because puts may raise the live range while the pass runs; maintain hands this
  // value to the build. The floor above never falls: a floor of 5 with an empty history stays 5,
  // and with history up to 9 becomes 9.
  fold_range_ = written_range();
}

void VerbEndpointsShadowPage::installed_locked() {
  // The floor moves only at installation, so until then reads are still judged by the old one.
  state_.retention_floor = fold_floor_;
}

// ---- Reads

std::optional<VerbEndpoints> VerbEndpointsShadowPage::current_locked(
    uint64_t verb_int) const {
  // A tombstone is returned as no endpoints and must not fall through, since the base may still
  // hold the removed value.
  if (const VerbValue* value = state_.delta.find(verb_int)) return *value;
  if (!state_.base) return std::nullopt;  // failed()
  return state_.base->read_slot(verb_int);
}

std::optional<VerbEndpoints> VerbEndpointsShadowPage::get(
    uint64_t verb_int) const {
  ReaderLock lock(&read_mu_);
  return current_locked(verb_int);
}

uint64_t VerbEndpointsShadowPage::present_count() const {
  ReaderLock lock(&read_mu_);
  const VerbEndpointsStore& base = *state_.base;
  uint64_t count = base.entry_count();
  // Corrects the base's count by each delta entry: a tombstone over a base value takes one off, a
  // value the base lacks adds one, a replacement changes nothing. A base of 10 with one replaced,
  // one removed and two added gives 11.
  state_.delta.for_each([&](uint64_t verb, const VerbValue& value) {
    if (base.read_slot(verb).has_value()) {
      if (!value.has_value() && count > 0) --count;
    } else if (value.has_value()) {
      ++count;
    }
  });
  return count;
}

VerbResult<std::optional<VerbEndpoints>>
VerbEndpointsShadowPage::get_at_generation(uint64_t verb_int,
                                           uint64_t generation) const {
  ReaderLock lock(&read_mu_);
  return as_of_locked(verb_int, generation);
}

VerbResult<std::monostate> VerbEndpointsShadowPage::get_many_at_generation(
    std::span<const uint64_t> verbs, uint64_t generation,
    std::vector<std::optional<VerbEndpoints>>* out) const {
  out->clear();
  out->reserve(verbs.size());
  // One lock covers the whole batch, so all verbs are answered from the same state. On an error,
  // out keeps the answers for the verbs before the failing one.
  ReaderLock lock(&read_mu_);
  for (uint64_t verb : verbs) {
    auto value = as_of_locked(verb, generation);
    if (!value) return value.error();
    out->push_back(*value);
  }
  return std::monostate{};
}

VerbResult<std::optional<VerbEndpoints>> VerbEndpointsShadowPage::as_of_locked(
    uint64_t verb_int, uint64_t generation) const {
  if (!state_.base) return VerbEndpointsError::invalid_file(failure_);
  // History comes before the floor check, as a surviving entry answers exactly. With a floor of 10
  // and one history entry at 12, a read as of 13 gets that entry, as of 11 or 10 the base, and as
  // of 9 a refusal, because the base may already contain later changes.
  if (auto value = state_.delta.as_of(verb_int, generation)) return *value;
  if (generation < state_.retention_floor)
    return VerbEndpointsError::as_of_retention_refusal(generation,
                                                       state_.retention_floor);
  return state_.base->read_slot(verb_int);
}

std::string VerbEndpointsShadowPage::failure_text() const {
  ReaderLock lock(&read_mu_);
  return failure_;
}

uint64_t VerbEndpointsShadowPage::retention_floor() const {
  ReaderLock lock(&read_mu_);
  return state_.retention_floor;
}

// ---- Writes

void VerbEndpointsShadowPage::raise_written_range(uint64_t range) {
  uint64_t seen = written_range_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this thread or another has raised the
  // range far enough. The range is never lowered.
  while (seen < range &&
         !written_range_.compare_exchange_weak(seen, range,
                                               std::memory_order_acq_rel)) {
  }
}

VerbResult<std::monostate> VerbEndpointsShadowPage::reserve_range_locked(
    uint64_t verb_int) {
  // The need is a slot count: verb 99 needs 100 slots. A verb inside the written range returns at
  // once, without looking at capacity.
  const uint64_t need = saturating_next(verb_int);
  if (need <= written_range()) return std::monostate{};
  // The free space is asked once, and again only when a verb would pass the
  // capacity it allowed: not one file-system query per new verb.
  const uint64_t base_len = state_.base->map_len();
  // The mapped base's own length is the lower bound, so a shortage of free space does not refuse a
  // verb the base already has room for.
  auto capacity_now = [&] {
    const std::string probe = durable::path_join(dir_, "base-probe.vep");
    return vept::capacity_for_length(std::max(
        arena_mapping_ceiling(probe, options_.free_space), base_len));
  };
  if (need > capacity_cache_) {
    capacity_cache_ = capacity_now();
    if (need > capacity_cache_)
      return VerbEndpointsError::verb_id_over_capacity(verb_int,
                                                       capacity_cache_);
  }
  // Raised before the record is logged and left raised if that write fails: the range is an upper
  // bound on written verbs, not a count.
  raise_written_range(need);
  return std::monostate{};
}

VerbResult<std::monostate> VerbEndpointsShadowPage::write_locked(
    VerbEndpointsLogRecord record) {
  if (!state_.base) return VerbEndpointsError::invalid_file(failure_);
  // Taken under the caller's write lock and stamped on this function's own copy of the record. At
  // the largest number the write is refused, since wrapping would break the log's order.
  const std::optional<uint64_t> sequence = next_sequence();
  if (!sequence)
    return VerbEndpointsError::invalid_file(
        "delta log: sequence numbers are exhausted (the delta log holds a "
        "record numbered 18446744073709551615)");
  record.sequence = *sequence;
  const durable::LogStatus written =
      write_record(record, false, [](const VerbEndpointsLogRecord&, bool) {});
  if (!written.is_ok())
    return VerbEndpointsError::invalid_file("delta log: " +
                                            written.error().message());
  return std::monostate{};
}

VerbResult<std::monostate> VerbEndpointsShadowPage::put(uint64_t verb_int,
                                                        uint64_t source_int,
                                                        uint64_t target_int,
                                                        uint8_t verb_type,
                                                        uint64_t generation) {
  MutexLock lock(&write_mu_);
  if (!state_.base) return VerbEndpointsError::invalid_file(failure_);
  // The brake and the range are checked before a sequence number is taken, so a put they refuse
  // leaves nothing in the log. Removals do not pass through this brake.
  if (durable::shadow_store::write_brake_possible(debt_)) {
    if (auto text = durable::shadow_store::write_brake_text(
            durable::shadow_store::debt_status(debt_, kVerbEndpointsLabel),
            "endpoint writes"))
      return VerbEndpointsError::invalid_file("write brake: " + *text +
                                              " (store " + dir_ + ")");
  }
  if (auto reserved = reserve_range_locked(verb_int); !reserved)
    return std::move(reserved).error();
  VerbEndpointsLogRecord record;
  record.verb_int = verb_int;
  record.source_int = source_int;
  record.target_int = target_int;
  record.generation = generation;
  record.verb_type = verb_type;
  record.kind = VerbRecordKind::kPut;
  return write_locked(record);
}

VerbResult<bool> VerbEndpointsShadowPage::remove(uint64_t verb_int,
                                                 uint64_t generation) {
  MutexLock lock(&write_mu_);
  if (!state_.base) return VerbEndpointsError::invalid_file(failure_);
  // Read before the tombstone is written; afterwards the delta would report the verb as absent
  // whatever it held.
  const bool had = current_locked(verb_int).has_value();
  // Nothing could hold the verb: neither the base nor the delta.
  if (verb_int >= state_.base->capacity_slots() &&
      state_.delta.find(verb_int) == nullptr)
    return false;
  // Source, target and type stay 0, as a removal's record requires. An absent verb within the
  // base's capacity still gets a tombstone, and the call returns false.
  VerbEndpointsLogRecord record;
  record.verb_int = verb_int;
  record.generation = generation;
  record.kind = VerbRecordKind::kRemove;
  if (auto written = write_locked(record); !written)
    return std::move(written).error();
  return had;
}

durable::PinGuard VerbEndpointsShadowPage::pin_current_generation() {
  // The current generation is never above itself: the pin cannot be refused.
  auto guard = pin(current_generation());
  // A refusal here would mean the store's generation state is broken, so there is no error for the
  // caller to handle.
  if (!guard) fatal("verb-endpoints: " + guard.error().message());
  return std::move(*guard);
}

}  // namespace tavrin::graph
