/*
 * Keeps a log of tombstone records on disk together with an in-memory view of those not yet
 * consumed. Handles opened in one process on the same lock file share a single Open object, found
 * through the registry, and forward their calls to it; its mutex puts them in order. An append
 * reaches the log before memory, and a commit rotates the log before memory forgets the covered
 * records, so a failed log operation leaves the view as it was. Epochs number the records and go
 * up by one with each successful append.
 */
#include "vector/tombstone_log.h"

#include <errno.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "common/mutex.h"
#include "durable/log_format.h"
#include "durable/log_trim.h"
#include "durable/open_store_registry.h"

namespace tavrin::vector {

// The state behind all handles of one log. The lock is held for as long as this object lives, and
// load() must run once before the object is shared.
class VectorTombstoneLog::Open {
 public:
  Open(durable::FileSystem& fs, std::string path,
       std::unique_ptr<durable::DirectoryLock> lock, durable::RotatingLog log)
      : fs_(fs),
        path_(std::move(path)),
        lock_(std::move(lock)),
        log_(std::move(log)) {}

  // Fills the state from the records opening the rotating log found.
  void load(const std::vector<durable::TombstoneRecord>& records);

  Status append(TombstoneKind kind, uint64_t entity_int, uint64_t generation);
  Result<uint64_t> commit_through(uint64_t epoch);
  std::vector<ArenaTrimReport> trim();
  std::vector<uint64_t> deleted_ints() const;
  uint64_t deleted_count() const;
  std::vector<Tombstone> retained_records() const;
  uint64_t current_epoch() const;
  uint64_t flushed_epoch() const;
  uint64_t highest_generation() const;
  uint64_t consumed_max_generation() const;
  TombstoneLogOpenStats open_stats() const { return stats_; }
  durable::FileId lock_id() const { return lock_->id(); }

 private:
  // The newest record seen for an entity; its kind alone decides whether the entity counts as
  // deleted.
  struct Latest {
    uint64_t epoch;
    uint8_t kind;
  };

  void note(const Tombstone& t) TAVRIN_REQUIRES(mu_);

  durable::FileSystem& fs_;
  const std::string path_;
  const std::unique_ptr<durable::DirectoryLock> lock_;
  mutable Mutex mu_;
  durable::RotatingLog log_ TAVRIN_GUARDED_BY(mu_);
  // Must stay in ascending epoch order, because commit_through drops a prefix of it.
  std::vector<Tombstone> records_ TAVRIN_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, Latest> latest_ TAVRIN_GUARDED_BY(mu_);
  // Set while records_ holds records that open recovered only from archives:
  // the next rotation writes them into the live file.
  bool archive_only_records_ TAVRIN_GUARDED_BY(mu_) = false;
  uint64_t highest_generation_ TAVRIN_GUARDED_BY(mu_) = 0;
  // Starts at 0 on each open and is raised only by commit_through; load() does not restore it.
  uint64_t consumed_max_generation_ TAVRIN_GUARDED_BY(mu_) = 0;
  // At least 1, so that the current epoch, one less, is 0 for a log that never held a record.
  uint64_t next_epoch_ TAVRIN_GUARDED_BY(mu_) = 1;
  TombstoneLogOpenStats stats_;  // fixed by load()
};

namespace {

using durable::OpenStoreRegistry;

// Saturates instead of wrapping, so a huge count in the open statistics does not show up as a
// small one.
uint32_t clamp_u32(uint64_t n) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

Status open_failed(const std::string& text) {
  return Status::io_error("tombstone log open failed: " + text);
}

}  // namespace

// An open log in the process's registry, keyed by its lock file. The log
// (and its lock) close first, then the registry forgets it, so a reopen
// waiting on the registry finds the lock free.
struct VectorTombstoneLog::Registered {
  durable::OpenStoreRegistration registration;  // destroyed last
  std::unique_ptr<Open> open;
};

Result<std::unique_ptr<VectorTombstoneLog>> VectorTombstoneLog::open(
    durable::FileSystem& fs, const std::string& path) {
  // Declared before the registry lock so that it is dropped after it: the
  // last reference to an open log runs its closing, which takes that lock.
  std::shared_ptr<void> shared;
  OpenStoreRegistry& registry = OpenStoreRegistry::instance();
  // Held until the method returns, so two opens in this process cannot both miss the registry and
  // go on to compete for the lock file.
  MutexLock held(&registry.mutex());

  const std::string lock_path = path + ".lock";
  if (auto info = fs.stat(lock_path); info && info->exists) {
    const durable::FileId id = info->id;
    // The lookup goes by the lock file's id and not by path text, so different spellings of a path
    // that reach the same file share one log.
    auto found = registry.find({&id, 1});
    if (found.store) {
      shared = std::move(found.store);
      // The registry's pointer was made from a pointer to Open, not to Registered, which is what
      // makes this cast valid.
      auto* open = static_cast<Open*>(shared.get());
      return std::unique_ptr<VectorTombstoneLog>(new VectorTombstoneLog(
          std::shared_ptr<Open>(shared, open), path));
    }
  }

  // Taken before the log is touched: opening sweeps archives and removes a
  // leftover rotation file, which must never race another process.
  auto lock = fs.lock_file(lock_path);
  // EWOULDBLOCK means that another holder has the lock; other errors mean that the lock could not
  // be tried properly, and they get their own text.
  if (!lock) {
    if (lock.error().os_error() == EWOULDBLOCK)
      return open_failed(path +
                         " is open in another instance (one writer per log)");
    return open_failed("cannot lock " + lock_path + ": " +
                       lock.error().message());
  }
  auto opened = durable::RotatingLog::open_tombstone_log(fs, path);
  if (!opened)
    return opened.error().to_status().with_prefix(
        "tombstone log open failed: ");

  auto owner = std::make_shared<Registered>();
  owner->open = std::make_unique<Open>(fs, path, std::move(*lock),
                                       std::move(opened->log));
  // The records are loaded before the log is registered, so no other handle can find it half
  // filled.
  owner->open->load(opened->records);
  // Points at the Open but shares ownership of the whole Registered, so the last handle to go
  // destroys both the log and its registration.
  std::shared_ptr<Open> open(owner, owner->open.get());
  // The registry gets a weak pointer, so being registered does not keep the log open.
  owner->registration.add(registry, {open->lock_id()},
                          std::weak_ptr<void>(open));
  return std::unique_ptr<VectorTombstoneLog>(
      new VectorTombstoneLog(std::move(open), path));
}

void VectorTombstoneLog::Open::load(
    const std::vector<durable::TombstoneRecord>& records) {
  MutexLock lock(&mu_);
  const durable::LogOpenReport& report = log_.open_report();
  stats_ = {clamp_u32(report.live_records), clamp_u32(report.archive_records),
            clamp_u32(report.unreadable_archives),
            clamp_u32(report.torn_tail_bytes), report.recreated};
  archive_only_records_ = report.archive_records > 0;
  // Starting from the committed epoch keeps the numbering going when every record was consumed:
  // committed through 7 with no records left, the next epoch is 8; with records up to 9 it is 10.
  uint64_t top = log_.committed_through();
  records_.reserve(records.size());
  for (const durable::TombstoneRecord& r : records) {
    const Tombstone t{r.sequence, r.first, r.second, r.kind};
    records_.push_back(t);
    note(t);
    top = std::max(top, r.sequence);
  }
  next_epoch_ = top + 1;
}

// A later call for the same entity replaces the earlier one, so records must be noted in epoch
// order. The highest generation only goes up, and consuming records does not lower it.
void VectorTombstoneLog::Open::note(const Tombstone& t) {
  latest_[t.entity_int] = {t.epoch, t.kind};
  highest_generation_ = std::max(highest_generation_, t.generation);
}

Status VectorTombstoneLog::Open::append(TombstoneKind kind, uint64_t entity_int,
                                  uint64_t generation) {
  MutexLock lock(&mu_);
  const Tombstone t{next_epoch_, entity_int, generation,
                    static_cast<uint8_t>(kind)};
  durable::LogStatus s =
      log_.append_tombstone_record(t.epoch, t.kind, entity_int, generation);
  // On failure the epoch is not used up and memory is untouched, so the next append tries the same
  // epoch again.
  if (!s.is_ok())
    return s.error().to_status().with_prefix("tombstone append failed: ");
  ++next_epoch_;
  records_.push_back(t);
  note(t);
  return Status::ok();
}

Result<uint64_t> VectorTombstoneLog::Open::commit_through(uint64_t epoch) {
  MutexLock lock(&mu_);
  const uint64_t current = next_epoch_ - 1;
  // With 5 as the current epoch, committing through 8 would cover the next three appends before
  // they are made.
  if (epoch > current)
    return Status::invalid_argument(
        "tombstone consume failed: epoch " + std::to_string(epoch) +
        " is above the current epoch " + std::to_string(current) +
        "; committing through it would hide records appended later at the "
        "next open");
  uint64_t carried_over = 0;
  // An epoch the log has already committed needs no rotation, and the method then returns 0.
  if (epoch > log_.committed_through()) {
    // Records held only from archives go into the fresh live file, so the
    // sweep of their archives cannot lose them.
    std::vector<std::byte> carried;
    if (archive_only_records_) {
      for (const Tombstone& t : records_) {
        if (t.epoch <= epoch) continue;
        // Frames have a fixed size and are laid end to end, each encoded into the space just
        // added. The epoch is kept, so a carried record has the same number after the rotation.
        const size_t at = carried.size();
        carried.resize(at + durable::kTombstoneFrameSize);
        durable::encode_tombstone_frame(carried.data() + at, t.epoch, t.kind,
                                        t.entity_int, t.generation);
      }
    }
    auto rotated = log_.commit_through(epoch, carried);
    // Returning here leaves the records and the archive flag as they were, so the commit can be
    // tried again with the same records to carry.
    if (!rotated)
      return rotated.error().to_status().with_prefix(
          "tombstone consume failed: ");
    carried_over = *rotated;
    archive_only_records_ = false;
  }
  // Forget what the epoch covers.
  auto first_kept =
      std::find_if(records_.begin(), records_.end(),
                   [&](const Tombstone& t) { return t.epoch > epoch; });
  // Must run before the erase below, which discards the generations it reads.
  for (auto it = records_.begin(); it != first_kept; ++it)
    consumed_max_generation_ =
        std::max(consumed_max_generation_, it->generation);
  records_.erase(records_.begin(), first_kept);
  // An entity is forgotten only when its newest record is covered: with records at epochs 3 and 6,
  // a commit through 4 keeps the entity, with the state epoch 6 gave it.
  std::erase_if(latest_,
                [&](const auto& entry) { return entry.second.epoch <= epoch; });
  return carried_over;
}

// The live file is trimmed first. If that is refused, the result is a single refusal row and the
// archives are not touched; otherwise its row is followed by those of the archives.
std::vector<ArenaTrimReport> VectorTombstoneLog::Open::trim() {
  MutexLock lock(&mu_);
  std::vector<ArenaTrimReport> rows;
  auto live = log_.trim_to_used();
  if (!live) {
    rows.push_back(ArenaTrimReport::refused(
        kTombstoneLogTrimLabel, durable::trim_row_path(path_),
        durable::trim_refusal_reason("tombstone log", live.error().message()),
        durable::current_file_size(fs_, path_)));
    return rows;
  }
  rows.push_back(ArenaTrimReport::trimmed(kTombstoneLogTrimLabel,
                                          durable::trim_row_path(path_),
                                          live->before, live->after));
  durable::trim_archive_rows(fs_, log_.archives(), kTombstoneLogTrimLabel,
                             &rows);
  return rows;
}

std::vector<uint64_t> VectorTombstoneLog::Open::deleted_ints() const {
  MutexLock lock(&mu_);
  std::vector<uint64_t> out;
  for (const auto& [entity, latest] : latest_)
    if (latest.kind == static_cast<uint8_t>(TombstoneKind::kDelete))
      out.push_back(entity);
  // The hash map has no useful order, so sorting is what makes the result stable for callers.
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t VectorTombstoneLog::Open::deleted_count() const {
  MutexLock lock(&mu_);
  return std::count_if(latest_.begin(), latest_.end(), [](const auto& e) {
    return e.second.kind == static_cast<uint8_t>(TombstoneKind::kDelete);
  });
}

std::vector<Tombstone> VectorTombstoneLog::Open::retained_records() const {
  MutexLock lock(&mu_);
  // Returns a copy made under the lock, so the caller's list does not change with later appends or
  // commits.
  return records_;
}

uint64_t VectorTombstoneLog::Open::current_epoch() const {
  MutexLock lock(&mu_);
  return next_epoch_ - 1;
}

uint64_t VectorTombstoneLog::Open::flushed_epoch() const {
  // Asks the log itself, so the answer moves only when a rotation has succeeded.
  MutexLock lock(&mu_);
  return log_.committed_through();
}

uint64_t VectorTombstoneLog::Open::highest_generation() const {
  MutexLock lock(&mu_);
  return highest_generation_;
}

uint64_t VectorTombstoneLog::Open::consumed_max_generation() const {
  MutexLock lock(&mu_);
  return consumed_max_generation_;
}


// The public methods only forward. Locking happens in Open, so handles sharing one log may be used
// from several threads.
Status VectorTombstoneLog::append(TombstoneKind kind, uint64_t entity_int,
                                  uint64_t generation) {
  return open_->append(kind, entity_int, generation);
}
Result<uint64_t> VectorTombstoneLog::commit_through(uint64_t epoch) {
  return open_->commit_through(epoch);
}
std::vector<ArenaTrimReport> VectorTombstoneLog::trim() {
  return open_->trim();
}
std::vector<uint64_t> VectorTombstoneLog::deleted_ints() const {
  return open_->deleted_ints();
}
uint64_t VectorTombstoneLog::deleted_count() const {
  return open_->deleted_count();
}
std::vector<Tombstone> VectorTombstoneLog::retained_records() const {
  return open_->retained_records();
}
uint64_t VectorTombstoneLog::current_epoch() const {
  return open_->current_epoch();
}
uint64_t VectorTombstoneLog::flushed_epoch() const {
  return open_->flushed_epoch();
}
uint64_t VectorTombstoneLog::highest_generation() const {
  return open_->highest_generation();
}
uint64_t VectorTombstoneLog::consumed_max_generation() const {
  return open_->consumed_max_generation();
}
TombstoneLogOpenStats VectorTombstoneLog::open_stats() const {
  // Needs no lock: the statistics are written only by load(), before any handle exists.
  return open_->open_stats();
}

}  // namespace tavrin::vector
