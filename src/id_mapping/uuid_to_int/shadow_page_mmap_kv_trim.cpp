// The arena trim of the uuid_to_int store: its base file, then its delta log
// and archives.
#include <cerrno>
#include <mutex>

#include "durable/log_trim.h"
#include "durable/shadow_store/store_trim.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"

namespace tavrin::id_mapping {

// Takes write_mu_ first, so that waiting for a writer, which may be syncing the log, does not
// block readers as well. The lock on read_mu_ is exclusive and waits out every get() still using
// the mapping.
void ShadowPageMmapKv::trim_arenas(std::vector<ArenaTrimReport>* rows) {
  std::lock_guard write_lock(write_mu_);
  std::lock_guard read_lock(read_mu_);
  rows->push_back(trim_base_locked());
  trim_delta_log_rows(*fs_, *log_, kUuidToIntLabel, rows);
  // Runs after a refusal too, and then stores the length of the mapping that stayed. It reads
  // base_, so it belongs under the locks.
  reserved_bytes_.store(base_->mapped_length(), std::memory_order_release);
}

ArenaTrimReport ShadowPageMmapKv::trim_base_locked() {
  const std::string label(kUuidToIntLabel);
  const std::string path = base_->path();
  const std::string row_path = durable::trim_row_path(path);
  const uint64_t current = base_->mapped_length();
  auto refuse = [&](std::string reason) {
    return ArenaTrimReport::refused(label, row_path, std::move(reason),
                                    current);
  };
  auto failed = [&](const ShadowPageKvError& error) {
    return refuse(durable::trim_refusal_reason("base", error.message()));
  };

  // A pin on any generation refuses the trim; the reason names the lowest one.
  if (auto pinned = pins_->min_pinned())
    return refuse(pinned_base_refusal(*pinned));
  // base_ itself counts as one, so 2 means another holder. A build reads the base off-lock, so the
  // locks above do not stop it, and touching a mapped page beyond the end of a shortened file
  // raises SIGBUS.
  if (base_.use_count() > 1) return refuse(std::string(kBuildHoldsBaseRefusal));

  // With the region at 8,192 and three buckets of 4,096 bytes, the allocated part ends at 20,480.
  const uint64_t allocated_end =
      base_->bucket_region_offset() +
      uint64_t{base_->bucket_count()} * base_->bucket_size();
  const uint64_t target = uuid_to_int_trim_target(
      allocated_end, mkv1::min_file_size(base_->geometry()), current);
  if (target >= current)
    return ArenaTrimReport::trimmed(label, row_path, current, current);

  if (Status s = base_->sync(); !s.is_ok())
    return failed(ShadowPageKvError::io(s));
  auto info = fs_->stat(path);
  if (!info) return failed(ShadowPageKvError::io(info.error()));
  // A missing file is a successful stat() with `exists` false, so the error has to be made here.
  if (!info->exists)
    return failed(ShadowPageKvError::io(Status::from_errno(ENOENT)));
  if (target >= info->size)
    return ArenaTrimReport::trimmed(label, row_path, current, current);
  {
    // The inner block drops the write handle before the path is opened again.
    auto file = fs_->open(path, durable::OpenMode::kReadWrite);
    if (!file) return failed(ShadowPageKvError::io(file.error()));
    if (Status s = (*file)->set_length(target); !s.is_ok())
      return failed(ShadowPageKvError::io(s));
    if (Status s = (*file)->sync(); !s.is_ok())
      return failed(ShadowPageKvError::io(s));
  }
  auto reopened = MmapKv::open(*fs_, path);
  if (!reopened)
    return failed(ShadowPageKvError::base_store(std::move(reopened).error()));
  base_ = std::move(*reopened);
  return ArenaTrimReport::trimmed(label, row_path, current,
                                  base_->mapped_length());
}

}  // namespace tavrin::id_mapping
