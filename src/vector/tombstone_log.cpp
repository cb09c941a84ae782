#include "vector/tombstone_log.h"

#include <errno.h>

#include <algorithm>
#include <limits>

#include "durable/log_format.h"
#include "durable/log_trim.h"

namespace tavrin::vector {
namespace {

uint32_t clamp_u32(uint64_t n) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

Status open_failed(const std::string& text) {
  return Status::io_error("tombstone log open failed: " + text);
}

}  // namespace

Result<std::unique_ptr<VectorTombstoneLog>> VectorTombstoneLog::open(
    durable::FileSystem& fs, const std::string& path) {
  // Taken before the log is touched: opening sweeps archives and removes a
  // leftover rotation file, which must never race another instance.
  const std::string lock_path = path + ".lock";
  auto lock = fs.lock_file(lock_path);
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

  const durable::LogOpenReport& report = opened->log.open_report();
  std::unique_ptr<VectorTombstoneLog> log(new VectorTombstoneLog(
      fs, path, std::move(*lock), std::move(opened->log)));
  log->stats_ = {clamp_u32(report.live_records),
                 clamp_u32(report.archive_records),
                 clamp_u32(report.unreadable_archives),
                 clamp_u32(report.torn_tail_bytes), report.recreated};
  log->archive_only_records_ = report.archive_records > 0;
  uint64_t top = log->log_.committed_through();
  log->records_.reserve(opened->records.size());
  for (const durable::TombstoneRecord& r : opened->records) {
    const Tombstone t{r.sequence, r.first, r.second, r.kind};
    log->records_.push_back(t);
    log->note(t);
    top = std::max(top, r.sequence);
  }
  log->next_epoch_ = top + 1;
  return log;
}

void VectorTombstoneLog::note(const Tombstone& t) {
  latest_[t.entity_int] = {t.epoch, t.kind};
  highest_generation_ = std::max(highest_generation_, t.generation);
}

Status VectorTombstoneLog::append(TombstoneKind kind, uint64_t entity_int,
                                  uint64_t generation) {
  std::lock_guard lock(mu_);
  const Tombstone t{next_epoch_, entity_int, generation,
                    static_cast<uint8_t>(kind)};
  durable::LogStatus s =
      log_.append_tombstone_record(t.epoch, t.kind, entity_int, generation);
  if (!s.is_ok()) return s.to_status().with_prefix("tombstone append failed: ");
  ++next_epoch_;
  records_.push_back(t);
  note(t);
  return Status::ok();
}

Result<uint64_t> VectorTombstoneLog::commit_through(uint64_t epoch) {
  std::lock_guard lock(mu_);
  const uint64_t current = next_epoch_ - 1;
  if (epoch > current)
    return Status::invalid_argument(
        "tombstone consume failed: epoch " + std::to_string(epoch) +
        " is above the current epoch " + std::to_string(current) +
        "; committing through it would hide records appended later at the "
        "next open");
  uint64_t carried_over = 0;
  if (epoch > log_.committed_through()) {
    // Records held only from archives go into the fresh live file, so the
    // sweep of their archives cannot lose them.
    std::vector<std::byte> carried;
    if (archive_only_records_) {
      for (const Tombstone& t : records_) {
        if (t.epoch <= epoch) continue;
        const size_t at = carried.size();
        carried.resize(at + durable::kTombstoneFrameSize);
        durable::encode_tombstone_frame(carried.data() + at, t.epoch, t.kind,
                                        t.entity_int, t.generation);
      }
    }
    auto rotated = log_.commit_through(epoch, carried);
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
  for (auto it = records_.begin(); it != first_kept; ++it)
    consumed_max_generation_ =
        std::max(consumed_max_generation_, it->generation);
  records_.erase(records_.begin(), first_kept);
  std::erase_if(latest_,
                [&](const auto& entry) { return entry.second.epoch <= epoch; });
  return carried_over;
}

std::vector<ArenaTrimReport> VectorTombstoneLog::trim() {
  std::lock_guard lock(mu_);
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

std::vector<uint64_t> VectorTombstoneLog::deleted_ints() const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& [entity, latest] : latest_)
    if (latest.kind == static_cast<uint8_t>(TombstoneKind::kDelete))
      out.push_back(entity);
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t VectorTombstoneLog::deleted_count() const {
  std::lock_guard lock(mu_);
  return std::count_if(latest_.begin(), latest_.end(), [](const auto& e) {
    return e.second.kind == static_cast<uint8_t>(TombstoneKind::kDelete);
  });
}

std::vector<Tombstone> VectorTombstoneLog::retained_records() const {
  std::lock_guard lock(mu_);
  return records_;
}

uint64_t VectorTombstoneLog::current_epoch() const {
  std::lock_guard lock(mu_);
  return next_epoch_ - 1;
}

uint64_t VectorTombstoneLog::flushed_epoch() const {
  std::lock_guard lock(mu_);
  return log_.committed_through();
}

uint64_t VectorTombstoneLog::highest_generation() const {
  std::lock_guard lock(mu_);
  return highest_generation_;
}

uint64_t VectorTombstoneLog::consumed_max_generation() const {
  std::lock_guard lock(mu_);
  return consumed_max_generation_;
}

TombstoneLogOpenStats VectorTombstoneLog::open_stats() const { return stats_; }

}  // namespace tavrin::vector
