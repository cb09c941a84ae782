// LsmEngine: settings, construction and open, admission, writes, snapshots
// and the live table list. Flushes: lsm_engine_flush.cpp.
#include "metadata_index/lsm/lsm_engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/log.h"
#include "common/saturating.h"
#include "common/text.h"
#include "common/thread_pool.h"
#include "durable/open_store_registry.h"
#include "durable/store_lock.h"

namespace tavrin::metadata_index::lsm {
namespace {

using durable::FileId;
using durable::OpenStoreRegistry;

// The shortest text that reads back as `value`; "NaN", "inf", "-inf".
std::string format_double(double value) {
  // to_chars would write NaN in lower case, perhaps with a sign, so the special values are spelled
  // out before it is reached.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[64];
  // The shortest form of a double needs at most 24 characters, so the buffer cannot run out and
  // the error code is not looked at.
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// An open directory engine and its lock: the engine closes its logs first,
// then the lock goes, then the registry forgets it.
struct LockedEngine {
  durable::OpenStoreRegistration registration;  // destroyed last
  std::unique_ptr<durable::DirectoryLock> lock;
  std::shared_ptr<LsmEngine> engine;  // the only reference
};

// The highest epoch the manifest knows of. Either source may be ahead: a last durable epoch of 7
// with tables up to 5 and 9 gives 9, so the next write takes 10.
uint64_t manifest_epoch_floor(const LsmManifest& manifest) {
  uint64_t m = manifest.last_durable_epoch;
  for (const auto& entry : manifest.sstables) m = std::max(m, entry.max_epoch);
  return m;
}

// Saturates, since UINT64_MAX + 1 would wrap to 0 and raise_epoch_to would then leave the counter
// where it was.
uint64_t next_after(uint64_t epoch) {
  return epoch == UINT64_MAX ? UINT64_MAX : epoch + 1;
}

}  // namespace

// Absent options keep the defaults of LsmEngineConfig. The first bad setting ends the call, so a
// wrong id_space is reported before a wrong ratio.
Result<LsmEngineConfig> lsm_engine_config_from_options(
    const LsmEngineOptions& options) {
  LsmEngineConfig config;
  if (options.id_space) {
    auto space = id_space_from_lower_name(*options.id_space);
    if (!space)
      return Status::invalid_argument(
          "id_space must be \"u32\" or \"u64\", got " +
          debug_quote(*options.id_space));
    config.id_space = *space;
  }
  if (options.emit_bloom) config.emit_bloom = *options.emit_bloom;
  if (options.bloom_bits_per_element)
    config.bloom_bits_per_element = *options.bloom_bits_per_element;
  if (options.admission_threshold_ratio) {
    const double ratio = *options.admission_threshold_ratio;
    // Written as a negated range test so that NaN, which fails both comparisons, is refused as
    // well.
    if (!(ratio >= 0.0 && ratio <= 1.0))
      return Status::invalid_argument(
          "admission_threshold_ratio must be in [0.0, 1.0], got " +
          format_double(ratio));
    config.admission_threshold_ratio = ratio;
  }
  return config;
}

// The sign is tested before the size, so a negative value of several words is reported as
// negative, not as too large.
Result<uint64_t> lsm_bigint_to_u64(const BigIntWord& value) {
  if (value.negative)
    return Status::invalid_argument("bigint must be non-negative");
  if (!value.single_word)
    return Status::invalid_argument("bigint exceeds u64::MAX");
  return value.low;
}

// cache_ is built from *fs_, so fs_ has to stay declared before it in the class. live_ starts as
// an empty list, never null, because register_sstable copies what it points to.
LsmEngine::LsmEngine(Private, const LsmEngineConfig& config, LsmEngineEnv env,
                     std::unique_ptr<Memtable> memtable)
    : config_(config),
      fs_(env.fs ? env.fs : &durable::posix_file_system()),
      clock_(env.clock ? std::move(env.clock) : Clock::system()),
      memtable_(std::move(memtable)),
      cache_(*fs_, config.id_space),
      live_(std::make_shared<const ReaderList>()) {}

LsmEngine::~LsmEngine() = default;

std::shared_ptr<LsmEngine> LsmEngine::create(const LsmEngineConfig& config,
                                             LsmEngineEnv env) {
  return std::make_shared<LsmEngine>(
      Private{}, config, std::move(env),
      std::make_unique<Memtable>(config.id_space));
}

std::shared_ptr<LsmEngine> LsmEngine::create_with_manifest(
    const LsmEngineConfig& config, const LsmManifest& manifest,
    LsmEngineEnv env) {
  auto engine = create(config, std::move(env));
  engine->raise_epoch_to(next_after(manifest_epoch_floor(manifest)));
  return engine;
}

// Only ever raises the counter. A failed exchange reloads `current`, so the loop ends as soon as
// another thread has brought it to `next` or beyond: with the counter at 10, a call with 5 changes
// nothing.
void LsmEngine::raise_epoch_to(uint64_t next) {
  uint64_t current = epoch_.load();
  while (current < next && !epoch_.compare_exchange_weak(current, next)) {
  }
}

Result<std::shared_ptr<LsmEngine>> LsmEngine::open(
    const LsmEngineConfig& config, const std::string& dir,
    const LsmManifest* manifest, std::optional<uint64_t> generation,
    LsmEngineEnv env) {
  durable::FileSystem& fs = env.fs ? *env.fs : durable::posix_file_system();
  // Declared before the registry lock so that it is dropped after it: the
  // last reference to an engine runs its closing, which takes that lock.
  std::shared_ptr<void> open_store;
  OpenStoreRegistry& registry = OpenStoreRegistry::instance();
  // Held until the return, so that lookup, directory lock, replay and registration are one step.
  // Otherwise two threads opening the same directory could both find nothing registered and both
  // go on to lock it.
  MutexLock held(&registry.mutex());

  auto info = fs.stat(dir);
  if (!info) return info.error();
  if (info->exists) {
    // Looked up by the directory's id rather than its path text, so different spellings of one
    // path find the same engine.
    auto found = registry.find(std::vector<FileId>{info->id});
    if (found.store) {
      open_store = std::move(found.store);
      auto* open = static_cast<LsmEngine*>(open_store.get());
      // Sharing needs equal settings and the same generation, as the generation decided which
      // records were replayed. The clock in the caller's `env` is not compared; a shared engine
      // keeps the one it was built with.
      if (!(open->config_ == config) ||
          open->opened_generation_ != generation)
        return Status::failed_precondition(
            "LsmEngine: directory " + dir +
            " is open in this process with other settings or another "
            "generation (one writer per directory)");
      // The engine may have been opened with an older manifest or none, so its counter is lifted
      // above this one too.
      if (manifest)
        open->raise_epoch_to(next_after(manifest_epoch_floor(*manifest)));
      return std::shared_ptr<LsmEngine>(open_store, open);
    }
  }

  auto owner = std::make_shared<LockedEngine>();
  // Taken before the directory is cleaned or replayed. On any later error return `owner` is
  // destroyed, which gives the lock up again.
  auto lock = durable::lock_store_directory(fs, dir);
  if (!lock) return lock.error();
  owner->lock = std::move(*lock);
  // The directory is this engine's alone now: a drain temporary in it was
  // left by a process killed while draining.
  remove_drain_temporaries(fs, dir);
  auto memtable = Memtable::replay(fs, durable::path_join(dir, "memtable"),
                                   config.id_space, generation);
  if (!memtable) return memtable.error();

  // Epochs go on above every one the logs hold or committed (a manifest
  // lost after a commit leaves only the logs' committed-through epochs).
  uint64_t floor = (*memtable)->committed_log_epoch();
  // Read here because the memtable is moved into the engine below.
  const uint64_t oldest = (*memtable)->oldest_replayed_epoch();
  for (const ShardMapRef& map : (*memtable)->snapshot())
    map->for_each([&](const std::string&, std::string_view,
                      const LsmEntry& entry) {
      // Rows count as well as commits: logs committed through 20, a replayed row at 25 and a
      // manifest at 22 give a floor of 25, and the first new write takes 26.
      floor = std::max(floor, entry.epoch);
    });
  if (manifest) floor = std::max(floor, manifest_epoch_floor(*manifest));

  env.fs = &fs;
  owner->engine = std::make_shared<LsmEngine>(Private{}, config, std::move(env),
                                              std::move(*memtable));
  owner->engine->opened_generation_ = generation;
  owner->engine->dir_ = dir;
  owner->engine->dir_id_ = owner->lock->id();
  // Without any history the floor is 0 and the counter keeps its initial 1.
  if (floor > 0) owner->engine->raise_epoch_to(next_after(floor));
  {
    LsmEngine& engine = *owner->engine;
    WriterLock frozen(&engine.frozen_mutex_);  // not shared yet: uncontended
    // The lower of the oldest replayed epoch and the next one to be handed out, so the bound holds
    // for replayed rows and for writes still to come.
    engine.unfrozen_floor_ = std::min(oldest, engine.next_epoch());
  }

  // An aliasing pointer: callers see the engine, but the count belongs to the LockedEngine. The
  // last release therefore destroys engine, lock and registration, in that order.
  std::shared_ptr<LsmEngine> shared(owner, owner->engine.get());
  // The registry gets a weak pointer, so being registered does not keep the engine open.
  owner->registration.add(registry, {owner->lock->id()},
                          std::weak_ptr<void>(shared));
  return shared;
}

// ---------------------------------------------------------------- admission

uint64_t LsmEngine::threshold() const {
  // Computed in double, so very large budgets are rounded. A budget of 1000000 bytes at ratio 0.85
  // gives 850000.
  const double t = static_cast<double>(allowed_.load()) *
                   config_.admission_threshold_ratio;
  if (!(t > 0)) return 0;
  // 2^64 as a double. Converting a value this large to uint64_t is undefined, and a budget close
  // to UINT64_MAX at ratio 1 rounds up to exactly this.
  if (t >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(t);
}

// An empty engine takes a request of any size; a batch larger than the whole limit would otherwise
// wait for room that no flush can make. The sums saturate so that a huge request cannot wrap round
// to a small one.
bool LsmEngine::fits(uint64_t request, uint64_t limit) const {
  const uint64_t memtable = memtable_->bytes();
  const uint64_t reserved = reserved_.load();
  if (memtable == 0 && reserved == 0) return true;
  return saturating_add(saturating_add(memtable, reserved), request) <= limit;
}

// Counts the call even when nobody is waiting. Waiters are all woken, since they may ask for
// different amounts, and each tests again for itself.
void LsmEngine::wake_writers() {
  MutexLock lock(&admission_mutex_);
  ++wakeups_;
  admission_cv_.signal_all();
}

uint64_t LsmEngine::admission_wakeups() const {
  MutexLock lock(&admission_mutex_);
  return wakeups_;
}

uint64_t LsmEngine::admission_waiters() const {
  MutexLock lock(&admission_mutex_);
  return waiters_;
}

// Tries to reserve without the mutex and waits only when the batch does not fit. A wake grants
// nothing by itself: the writer goes back to the top and competes again. With a limit of 850, 600
// bytes in the memtable and 100 reserved, 3 entries ask for 192 and wait, as 892 is over; once the
// 100 are released, 792 fits.
LsmEngine::Permit LsmEngine::admit(uint64_t entries) {
  const uint64_t request = saturating_mul(kBytesPerAdmittedEntry, entries);
  for (;;) {
    // Without a budget the permit carries 0 bytes, so its release changes nothing and wakes
    // nobody.
    if (allowed_.load() == kNoLimit) return Permit(this, 0);
    // Without waiting: reserve when it fits.
    const uint64_t limit = threshold();
    const uint64_t memtable = memtable_->bytes();
    uint64_t reserved = reserved_.load();
    bool retry = false;
    while ((memtable == 0 && reserved == 0) ||
           saturating_add(saturating_add(memtable, reserved), request) <= limit) {
      // On failure `reserved` is reloaded, so the loop condition judges the new value before
      // another try.
      if (reserved_.compare_exchange_weak(reserved,
                                          saturating_add(reserved, request)))
        return Permit(this, request);
      retry = true;  // another writer moved `reserved`: test again
    }
    // After a lost race the memtable size and the threshold may be out of date; both are read
    // again before deciding to wait.
    if (retry) continue;

    MutexLock lock(&admission_mutex_);
    // Tested again under the mutex: a release or a new budget that came after the test above has
    // already sent its wake, and this writer would sleep through it.
    if (allowed_.load() == kNoLimit || fits(request, threshold())) continue;
    // Progress is judged against the memtable's size at the start of the wait; a release of
    // reservations alone does not count.
    const uint64_t baseline = memtable_->bytes();
    const auto start = clock_->monotonic();
    bool timed_out = false;
    ++waiters_;
    for (;;) {
      if (allowed_.load() == kNoLimit || fits(request, threshold())) break;
      const auto waited = clock_->monotonic() - start;
      // At exactly 30 s the writer still waits, with a timeout of zero, and tests once more; only
      // a longer wait is a stall.
      if (waited > kStallLimit) {
        timed_out = true;
        break;
      }
      // No wake is lost: wakes are counted and notified under this mutex,
      // which is held from the test above until the wait releases it.
      clock_->wait_for(admission_cv_, kStallLimit - waited);
    }
    --waiters_;
    lock.unlock();
    if (!timed_out) continue;
    const uint64_t now_bytes = memtable_->bytes();
    // Starting over also starts a new 30 s, so a writer that keeps seeing flushes may wait longer
    // than that in all.
    if (now_bytes < baseline) continue;  // a flush made progress
    log_line("LsmEngine admission stalled 30s with no flush progress (memtable=" +
             std::to_string(now_bytes) + "B, reserved=" +
             std::to_string(reserved_.load()) + "B, threshold=" +
             std::to_string(threshold()) + "B) — force-admitting one batch (" +
             std::to_string(request) +
             "B) over budget to preserve liveness; if this recurs, no flusher "
             "is running (open-path replay state?)");
    // Reserved without looking at the limit, so that other writers see these bytes and the
    // permit's release takes off what was added.
    uint64_t r = reserved_.load();
    while (!reserved_.compare_exchange_weak(r, saturating_add(r, request))) {
    }
    return Permit(this, request);
  }
}

LsmEngine::Permit::~Permit() {
  // A permit that was moved from has a null engine and releases nothing, so each reservation is
  // returned once.
  if (engine_) engine_->release(bytes_);
}

void LsmEngine::release(uint64_t bytes) {
  if (bytes == 0) return;
  uint64_t r = reserved_.load();
  // Subtraction stops at 0, because saturated additions may have recorded less than the permits
  // hold; wrapping would leave a huge reservation that blocks writers.
  while (!reserved_.compare_exchange_weak(r, r - std::min(r, bytes))) {
  }
  wake_writers();
}

// Asks whether one more entry would be over the limit. With a threshold of 850, a total of 786 is
// not over (850 in all), while 787 is. An empty engine is never over, matching the rule in fits.
bool LsmEngine::is_over_admission_threshold() const {
  const uint64_t total = saturating_add(memtable_->bytes(), reserved_.load());
  if (total == 0 || allowed_.load() == kNoLimit) return false;
  return threshold() < saturating_add(total, kBytesPerAdmittedEntry);
}

void LsmEngine::set_allowed_bytes(uint64_t allowed) {
  // Stored before the wake, so that woken writers test against the new budget.
  allowed_.store(allowed);
  cache_.resize_budget(allowed);
  wake_writers();
}

// ---------------------------------------------------------------- writes

Status LsmEngine::write_single(PostingOp op, std::string_view field,
                               std::string_view value, uint64_t id,
                               uint64_t generation) {
  // Checked before admission: a refused posting reserves nothing and takes no epoch.
  TAVRIN_RETURN_IF_ERROR(check_posting(field, value, id, config_.id_space));
  // Admission comes before the gate. A writer waiting for room while holding the gate would block
  // the freeze that is to make the room. Locals are destroyed in reverse, so the gate opens first
  // and the reservation lasts until the append has returned.
  Permit permit = admit(1);
  ReaderLock gate(&flush_gate_);
  auto epoch =
      memtable_->append_single(op, field, value, id, epoch_, generation);
  return epoch ? Status::ok() : epoch.error();
}

Status LsmEngine::write_batch(PostingOp op,
                              std::span<const PostingRecord> records) {
  if (records.empty()) return Status::ok();
  // Every record is checked before the batch is admitted, so one bad record leaves the whole batch
  // unapplied.
  for (size_t i = 0; i < records.size(); ++i) {
    const PostingRecord& r = records[i];
    // A run of one field (the same view) has its field checked once.
    const bool same_field = i > 0 && r.field.data() == records[i - 1].field.data() &&
                            r.field.size() == records[i - 1].field.size();
    // The empty field stands for one already checked, which relies on check_posting accepting it.
    // Equal text at another address does not count as the same view and is simply checked again.
    TAVRIN_RETURN_IF_ERROR(same_field
                               ? check_posting({}, r.value, r.id, config_.id_space)
                               : check_posting(r.field, r.value, r.id,
                                               config_.id_space));
  }
  Permit permit = admit(records.size());
  ReaderLock gate(&flush_gate_);
  auto epoch = memtable_->append_batch(op, records, epoch_);
  return epoch ? Status::ok() : epoch.error();
}

Status LsmEngine::insert_batch(std::span<const PostingRecord> records) {
  return write_batch(PostingOp::kInsert, records);
}

Status LsmEngine::insert_batch_in_parallel(
    std::span<const PostingRecord> records) {
  if (records.empty()) return Status::ok();
  // The checks finish before anything is reserved, as in write_batch; only the checking and the
  // append differ from it.
  TAVRIN_RETURN_IF_ERROR(check_side_by_side(records));
  Permit permit = admit(records.size());
  ReaderLock gate(&flush_gate_);
  auto epoch =
      memtable_->append_batch_in_parallel(PostingOp::kInsert, records, epoch_);
  return epoch ? Status::ok() : epoch.error();
}

Status LsmEngine::insert_owned_batch(OwnedPostingBatch batch) {
  if (batch.records.empty()) return Status::ok();
  if (!batch.checked) TAVRIN_RETURN_IF_ERROR(check_side_by_side(batch.records));
  // The size is read here, before the batch is moved into the memtable.
  Permit permit = admit(batch.records.size());
  ReaderLock gate(&flush_gate_);
  auto epoch = memtable_->append_owned_batch(PostingOp::kInsert,
                                             std::move(batch), epoch_);
  return epoch ? Status::ok() : epoch.error();
}

Status LsmEngine::check_side_by_side(
    std::span<const PostingRecord> records) const {
  // Each chunk keeps its first refusal; the lowest chunk's is the first.
  const size_t chunks = chunk_count(records.size(), 1024);
  // One slot for each chunk, written only by the thread that runs it, so no lock is needed. The
  // chunk size of 1024 must be the same in both calls, since `k` indexes this vector.
  std::vector<Status> refused(chunks, Status::ok());
  parallel_chunks(records.size(), 1024, [&](size_t k, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // A run of one field (the same view) has its field checked once.
      const PostingRecord& r = records[i];
      // Compared with `begin`, not 0: the record before a chunk's first belongs to another chunk,
      // which may not have checked it yet, so each chunk checks its first field itself.
      const bool same_field = i > begin &&
                              r.field.data() == records[i - 1].field.data() &&
                              r.field.size() == records[i - 1].field.size();
      Status st = check_posting(same_field ? std::string_view() : r.field,
                                r.value, r.id, config_.id_space);
      if (!st.is_ok()) {
        // The rest of the chunk is skipped, as a later refusal could not be the first. With
        // records 700 and 1500 both bad, 700 is reported whichever thread finishes earlier.
        refused[k] = std::move(st);
        return;
      }
    }
  });
  for (Status& st : refused)
    if (!st.is_ok()) return std::move(st);
  return Status::ok();
}
Status LsmEngine::delete_batch(std::span<const PostingRecord> records) {
  return write_batch(PostingOp::kDelete, records);
}
Status LsmEngine::insert_one(std::string_view field, std::string_view value,
                             uint64_t id, uint64_t generation) {
  return write_single(PostingOp::kInsert, field, value, id, generation);
}
Status LsmEngine::delete_one(std::string_view field, std::string_view value,
                             uint64_t id, uint64_t generation) {
  return write_single(PostingOp::kDelete, field, value, id, generation);
}

Status LsmEngine::insert_big(std::string_view field, std::string_view value,
                             const BigIntWord& id,
                             const std::optional<BigIntWord>& generation) {
  auto v = lsm_bigint_to_u64(id);
  if (!v) return v.error();
  // An absent tag becomes 0, the value insert_one uses for none. The id was converted first, so
  // its error wins when both are bad.
  auto g = generation ? lsm_bigint_to_u64(*generation) : Result<uint64_t>(0);
  if (!g) return g.error();
  return insert_one(field, value, *v, *g);
}

Status LsmEngine::delete_big(std::string_view field, std::string_view value,
                             const BigIntWord& id,
                             const std::optional<BigIntWord>& generation) {
  auto v = lsm_bigint_to_u64(id);
  if (!v) return v.error();
  // The same order and the same default as in insert_big.
  auto g = generation ? lsm_bigint_to_u64(*generation) : Result<uint64_t>(0);
  if (!g) return g.error();
  return delete_one(field, value, *v, *g);
}

// ---------------------------------------------------------------- reads

Result<double> bloom_rejection_rate(std::span<const uint8_t> table,
                                    std::string_view field,
                                    std::span<const std::string> values) {
  auto reader = LsmSstableReader::open(
      std::make_shared<const std::vector<uint8_t>>(table.begin(), table.end()),
      /*deferred=*/false, "<buffer>");
  if (!reader) return reader.error().with_prefix("_testBloomRejectionRate: ");
  // Tested after the open, so a bad table fails even without values; it also avoids dividing 0 by
  // 0. Ruling out 3 of 4 values gives 0.75.
  if (values.empty()) return 0.0;
  size_t rejected = 0;
  for (const std::string& value : values)
    rejected += !(*reader)->may_contain(field, value);
  return static_cast<double>(rejected) / static_cast<double>(values.size());
}

Result<bool> table_has_bloom(std::span<const uint8_t> table) {
  auto reader = LsmSstableReader::open(
      std::make_shared<const std::vector<uint8_t>>(table.begin(), table.end()),
      /*deferred=*/false, "<buffer>");
  if (!reader) return reader.error().with_prefix("_testHasBloom: ");
  return (*reader)->bloom() != nullptr;
}

std::shared_ptr<const LsmSnapshot> LsmEngine::snapshot(
    std::shared_ptr<const ReaderList> tables) const {
  return capture(std::move(tables), /*live=*/false);
}

std::shared_ptr<const LsmSnapshot> LsmEngine::snapshot() const {
  return capture(nullptr, /*live=*/true);
}

std::shared_ptr<const LsmSnapshot> LsmEngine::capture(
    std::shared_ptr<const ReaderList> tables, bool live) const {
  std::shared_ptr<LsmSnapshot> snap(new LsmSnapshot());
  {
    // Held across the memtable capture, so that a freeze (which moves rows
    // from the memtable into this list under the write lock) is seen either
    // wholly before or wholly after; and across the live list's, so that a
    // registration (table added, then its frozen rows released under the
    // write lock) is too.
    ReaderLock lock(&frozen_mutex_);
    if (live) tables = live_sstables();
    // Copies the shared pointers, so the rows stay readable through this snapshot after
    // release_frozen takes them off the engine's list.
    snap->frozen_ = frozen_;
    snap->memtable_ = memtable_->snapshot();
  }
  // A null list becomes an empty one, so tables_ can be dereferenced without a test, as the loop
  // below does.
  snap->tables_ = tables ? std::move(tables)
                         : std::make_shared<const ReaderList>();
  bool untyped = memtable_->has_untyped_keys();
  // One table without the typed-keys flag is enough to mark the whole snapshot.
  for (const auto& reader : *snap->tables_)
    untyped = untyped || !(reader->header().flags & kHeaderFlagTypedKeys);
  snap->untyped_ = untyped;
  snap->space_ = config_.id_space;
  snap->clock_ = clock_;
  // The snapshot's 30 s lifetime counts from here, after the capture, on the wall clock.
  snap->created_ = clock_->wall();
  return snap;
}

// The list behind the pointer is not edited once published; register_sstable replaces it. A caller
// that keeps the pointer can walk the list without a lock.
std::shared_ptr<const ReaderList> LsmEngine::live_sstables() const {
  ReaderLock lock(&live_mutex_);
  return live_;
}

Result<PostingList> LsmEngine::read_with_tables(
    std::string_view field, std::string_view value,
    std::shared_ptr<const ReaderList> tables) {
  // A fresh snapshot for each call, so its lifetime covers this one read.
  auto snap = snapshot(std::move(tables));
  auto list = snap->read_posting_list(field, value);
  if (!list) return list.error().to_engine_status();
  return std::move(*list);
}

Result<PostingList> LsmEngine::read_posting_list_buffers(
    std::string_view field, std::string_view value,
    std::span<const std::span<const uint8_t>> tables) {
  auto readers = cache_.get_or_open(tables);
  if (!readers)
    return readers.error().with_prefix("readPostingList.openSstable: ");
  return read_with_tables(field, value, std::move(*readers));
}

Result<PostingList> LsmEngine::read_posting_list_paths(
    std::string_view field, std::string_view value,
    std::span<const std::string> paths) {
  auto readers = std::make_shared<ReaderList>();
  readers->reserve(paths.size());
  // The first path that fails to open ends the call before anything is read.
  for (const std::string& path : paths) {
    auto reader = cache_.get_or_open_mmap(path);
    if (!reader)
      return reader.error().with_prefix("readPostingListFromPaths.openSstable: ");
    readers->push_back(std::move(*reader));
  }
  return read_with_tables(field, value, std::move(readers));
}

Result<std::vector<MaterializedEntry>> LsmEngine::scan_sstable(
    std::span<const uint8_t> table) {
  // The cache takes a list of tables, so the single image is wrapped in an array of one and its
  // reader is element 0.
  const std::span<const uint8_t> one[] = {table};
  auto readers = cache_.get_or_open(one);
  if (!readers) return readers.error().with_prefix("scanSstable.openSstable: ");
  const LsmSstableReader& reader = *(**readers)[0];
  // The body is verified before the first row is decoded. A failure here or at a later entry
  // returns the error alone, without the rows gathered so far.
  if (Status st = reader.verify_body("iter"); !st.is_ok())
    return st.with_prefix("scanSstable: ");
  std::vector<MaterializedEntry> rows;
  for (uint64_t i = 0; i < reader.header().entry_count; ++i) {
    auto entry = reader.read_directory_entry_at(i);
    if (!entry) return entry.error().with_prefix("scanSstable: ");
    auto key = reader.key_bytes(*entry);
    if (!key) return key.error().with_prefix("scanSstable: ");
    auto row = reader.materialize_entry(*entry, key->field, key->value);
    if (!row) return row.error().with_prefix("scanSstable: ");
    rows.push_back(std::move(*row));
  }
  return rows;
}

// ---------------------------------------------------------------- tables

void LsmEngine::register_sstable(std::shared_ptr<LsmSstableReader> reader) {
  WriterLock lock(&live_mutex_);
  // Copies the list, appends and swaps the pointer, so snapshots holding the old list are not
  // disturbed. The write lock covers all three steps; without it two registrations could copy the
  // same list and one table would be lost.
  auto next = std::make_shared<ReaderList>(*live_);
  next->push_back(std::move(reader));
  live_ = std::move(next);
}

Status LsmEngine::register_sstable_path(const std::string& path) {
  auto reader = cache_.get_or_open_mmap(path);
  // When the open fails, nothing is registered or released, and the frozen rows stay readable.
  if (!reader)
    return reader.error().with_prefix("registerSstablePath(" + path + "): ");
  register_sstable(std::move(*reader));
  release_frozen(path);
  return Status::ok();
}

std::pair<uint64_t, uint64_t> LsmEngine::typed_key_counts() const {
  // Both counts come from one list, so they add up to its size even if a table is registered
  // meanwhile: 5 tables with 3 typed give {3, 2}.
  auto tables = live_sstables();
  uint64_t typed = 0;
  for (const auto& reader : *tables)
    typed += (reader->header().flags & kHeaderFlagTypedKeys) != 0;
  return {typed, tables->size() - typed};
}

std::vector<std::string> LsmEngine::torn_sstable_paths() const {
  std::vector<std::string> out;
  for (const auto& reader : *live_sstables())
    if (reader->state() == LsmSstableReader::State::kFailed)
      out.push_back(reader->name());
  return out;
}

uint64_t LsmEngine::body_hashed_bytes() const {
  uint64_t total = 0;
  for (const auto& reader : *live_sstables())
    total = saturating_add(total, reader->hashed_bytes());
  return total;
}

std::string LsmEngine::body_hash_attribution_json() const {
  struct Row {
    std::string label;
    uint64_t bytes = 0;
    uint64_t tables = 0;
  };
  std::vector<Row> rows;
  for (const auto& reader : *live_sstables()) {
    std::string label = reader->first_hash_label();
    // An empty label marks a table whose body has not been hashed.
    if (label.empty()) continue;
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const Row& r) { return r.label == label; });
    if (it == rows.end()) it = rows.insert(rows.end(), Row{std::move(label)});
    // All of a table's hashed bytes go to the label that hashed it first, even when later
    // operations hashed some of them.
    it->bytes = saturating_add(it->bytes, reader->hashed_bytes());
    ++it->tables;
  }
  // Labels are unique among the rows, so this order is total and the output does not depend on
  // registration order. Tables of 100 and 50 bytes under "a" and one of 150 under "b" tie, and "a"
  // comes first.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.label < b.label;
  });
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"bytes\":" + std::to_string(rows[i].bytes) + ",\"reason\":";
    append_json_string(&out, rows[i].label);
    out += ",\"tables\":" + std::to_string(rows[i].tables) + "}";
  }
  out += "]";
  return out;
}

std::string LsmEngine::posting_key_typing_json() const {
  const auto [typed, legacy] = typed_key_counts();
  // Untyped keys may sit in the memtable alone, so this can be true while the legacy count is 0.
  const bool untyped = memtable_->has_untyped_keys() || legacy > 0;
  return "{\"legacyKeySstables\":" + std::to_string(legacy) +
         ",\"mayHoldUntypedKeys\":" + (untyped ? "true" : "false") +
         ",\"typedKeySstables\":" + std::to_string(typed) + "}";
}

size_t LsmEngine::frozen_count() const {
  ReaderLock lock(&frozen_mutex_);
  return frozen_.size();
}

// The three parts are read one after another, not under a common lock, so a freeze in between can
// count rows twice or miss them. Use the sum as a gauge, not for exact accounting.
uint64_t LsmEngine::native_memory_bytes() const {
  return saturating_add(saturating_add(memtable_bytes(), frozen_bytes()),
                        cache_.total_bytes());
}

uint64_t LsmEngine::frozen_bytes() const {
  ReaderLock lock(&frozen_mutex_);
  uint64_t total = 0;
  for (const auto& f : frozen_) total = saturating_add(total, f->bytes);
  return total;
}

}  // namespace tavrin::metadata_index::lsm
