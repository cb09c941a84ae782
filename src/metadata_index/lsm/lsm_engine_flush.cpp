// Flushes: the synchronous flush to table bytes, and the two halves of the
// asynchronous flush (freeze into the frozen list, drain to a path), with
// the frozen rows merged back into the memtable whenever a table cannot be
// made.
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/saturating.h"
#include "metadata_index/lsm/lsm_engine.h"
#include "metadata_index/lsm/table_format.h"

namespace tavrin::metadata_index::lsm {
namespace {

// A path's components without empty and "." ones, and whether it is
// absolute: two paths name the same destination when these agree.
std::pair<bool, std::vector<std::string_view>> path_components(
    std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  return {!path.empty() && path[0] == '/', std::move(parts)};
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

uint64_t ms_since(const LsmClock& clock, WallTime start) {
  const WallTime now = clock.wall();
  if (now < start) return 0;
  const int64_t ns = (now.seconds - start.seconds) * 1000000000 +
                     (static_cast<int64_t>(now.nanoseconds) - start.nanoseconds);
  return static_cast<uint64_t>(ns / 1000000);
}

}  // namespace

Result<FlushOutput> build_flush_output(std::span<const LsmKeyedEntry> rows,
                                       const LsmEngineConfig& config) {
  FlushOutput out;
  auto image = write_sstable(rows, config.table_settings());
  if (!image) return image.error().with_prefix("LsmEngine.write: ");
  uint64_t min_epoch = UINT64_MAX, max_epoch = 0;
  for (const LsmKeyedEntry& row : rows) {
    min_epoch = std::min(min_epoch, row.epoch);
    max_epoch = std::max(max_epoch, row.epoch);
  }
  LsmSstableManifestEntry& entry = out.manifest_entry;
  entry.id = 0;
  entry.level = 0;
  entry.id_space = id_space_lower_name(config.id_space);
  entry.entry_count = rows.size();
  entry.byte_size = image->size();
  entry.min_key = lsm_key_text(rows.front().field, rows.front().value);
  entry.max_key = lsm_key_text(rows.back().field, rows.back().value);
  entry.min_epoch = min_epoch;
  entry.max_epoch = max_epoch;
  entry.sha256 = body_sha256_hex(*image);
  out.entry_count = rows.size();
  out.max_epoch = max_epoch;
  out.table = std::move(*image);
  return out;
}

std::vector<LsmKeyedEntry> LsmEngine::freeze_rows() {
  ShardMaps maps;
  {
    // The gate waits for writes that hold an epoch; the frozen list's lock,
    // taken only then, keeps snapshots from capturing the memtable
    // half-frozen.
    std::unique_lock gate(flush_gate_);
    std::unique_lock frozen(frozen_mutex_);
    maps = memtable_->freeze().first;
  }
  return drain_frozen_memtable(std::move(maps));
}

Result<std::optional<FlushOutput>> LsmEngine::flush() {
  std::vector<LsmKeyedEntry> rows = freeze_rows();
  if (rows.empty()) {
    wake_writers();
    return std::optional<FlushOutput>();
  }
  auto out = build_flush_output(rows, config_);
  if (!out) {
    // Nothing may be dropped from memory: the rows go back.
    {
      std::unique_lock frozen(frozen_mutex_);
      memtable_->reinstate(std::move(rows));
    }
    wake_writers();
    return out.error();
  }
  wake_writers();
  return std::optional<FlushOutput>(std::move(*out));
}

Result<std::shared_ptr<const FrozenMemtable>> LsmEngine::freeze_for_flush(
    const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return Status::invalid_argument("flushAsync: the destination path holds "
                                    "a NUL byte");
  const auto [absolute, parts] = path_components(path);
  if (parts.empty() || parts.back() == "..")
    return Status::invalid_argument(
        "flushAsync: '" + path +
        "' does not name a file — the destination must be the same absolute "
        "path the wrapper will later register");
  std::unique_lock gate(flush_gate_);
  std::unique_lock frozen(frozen_mutex_);
  for (const auto& f : frozen_)
    if (same_path(f->path, path))
      return Status::failed_precondition(
          "flushAsync: LsmEngine.write: freezeForFlush: a drain to " + path +
          " is already in flight — two drains writing one path would race the "
          "rename and the second would release the first's frozen rows");
  auto taken = std::make_shared<FrozenMemtable>();
  auto [maps, bytes] = memtable_->freeze();
  taken->maps = std::move(maps);
  taken->bytes = bytes;
  const bool empty = std::all_of(taken->maps.begin(), taken->maps.end(),
                                 [](const ShardMapRef& m) { return m->empty(); });
  if (empty) {
    frozen.unlock();
    gate.unlock();
    wake_writers();
    return std::shared_ptr<const FrozenMemtable>();
  }
  taken->path = path;
  frozen_.push_back(taken);
  return std::shared_ptr<const FrozenMemtable>(std::move(taken));
}

Status LsmEngine::check_table_destination(const std::string& path,
                                          std::string_view context) const {
  const std::string prefix = std::string(context) + ": ";
  if (!dir_id_)
    return Status::invalid_argument(
        prefix + "an in-memory engine writes no files; open the engine over "
                 "a directory to write tables into it");
  if (path.find('\0') != std::string::npos)
    return Status::invalid_argument(prefix + "the path holds a NUL byte");
  const auto [absolute, parts] = path_components(path);
  if (parts.empty() || parts.back() == "..")
    return Status::invalid_argument(
        prefix + "'" + path +
        "' does not name a file — the destination must be the same absolute "
        "path the wrapper will later register");
  for (std::string_view part : parts)
    if (part == "..")
      return Status::invalid_argument(
          prefix + "'" + path + "' has a '..' component; a table is written "
                                "only below the engine's directory " + dir_);
  // Walk up from the file's parent to the first directory that exists: it
  // must be the engine's directory or lie below it, and nothing between it
  // and the engine's directory may be a link.
  for (size_t k = parts.size() - 1;; --k) {
    std::string prefix_path = absolute ? "/" : (k == 0 ? "." : "");
    for (size_t i = 0; i < k; ++i) {
      if (i) prefix_path += '/';
      prefix_path += parts[i];
    }
    auto link = fs_->lstat(prefix_path);
    if (!link) return link.error().with_prefix(prefix);
    if (link->exists) {
      auto info = fs_->stat(prefix_path);
      if (!info) return info.error().with_prefix(prefix);
      if (info->exists && info->id == *dir_id_) {
        // parts[k]: the first component below the engine's directory.
        if (parts[k] == "memtable")
          return Status::invalid_argument(
              prefix + "'" + path +
              "' lies in the engine's memtable log directory");
        return Status::ok();
      }
      if (!link->is_directory)
        return Status::invalid_argument(
            prefix + "'" + path + "' passes through " + prefix_path +
            ", which is not a directory of its own (a link or a file)");
    }
    if (k == 0) break;
  }
  return Status::invalid_argument(prefix + "'" + path +
                                  "' lies outside the engine's directory " +
                                  dir_);
}

void LsmEngine::release_frozen(const std::string& path) {
  std::unique_lock lock(frozen_mutex_);
  std::erase_if(frozen_, [&](const auto& f) { return same_path(f->path, path); });
}

bool LsmEngine::reinstate(const std::string& path) {
  std::unique_lock lock(frozen_mutex_);
  auto it = std::find_if(frozen_.begin(), frozen_.end(),
                         [&](const auto& f) { return same_path(f->path, path); });
  if (it == frozen_.end()) return false;
  std::shared_ptr<const FrozenMemtable> taken = std::move(*it);
  frozen_.erase(it);
  // Still under the lock: a snapshot sees the rows in the list or back in
  // the memtable, never in neither.
  memtable_->reinstate(drain_frozen_memtable(taken->maps));
  return true;
}

void LsmEngine::abandon_drain(
    const std::shared_ptr<const FrozenMemtable>& frozen) {
  reinstate(frozen->path);
  wake_writers();
}

Result<FlushOutput> LsmEngine::drain_frozen_to_path(
    const std::shared_ptr<const FrozenMemtable>& frozen) {
  const std::string& path = frozen->path;
  auto fail = [&](const std::string& text) -> Status {
    const bool reinstated = reinstate(path);
    wake_writers();
    return Status::io_error(
        "flushAsync: LsmEngine.write: " + text + ". The frozen rows were " +
        (reinstated ? "reinstated into the live memtable"
                    : "ALREADY RELEASED, which should be impossible on a "
                      "failed                          drain — investigate "
                      "before writing again") +
        " — no write is lost,                      and the next flush drains "
        "them again.");
  };

  const WallTime start = clock_->wall();
  std::vector<LsmKeyedEntry> rows =
      drain_frozen_memtable(frozen->maps);
  if (rows.empty())
    return fail("drainFrozenToPath: the frozen set for " + path +
                " merged to zero entries — a freeze that captured rows cannot "
                "merge to nothing, so this is a merge fault, not an empty "
                "flush");
  auto out = build_flush_output(rows, config_);
  if (!out) {
    // build_flush_output prefixed the engine's write label already.
    const std::string& m = out.error().message();
    return fail(m.substr(std::min(m.size(), sizeof("LsmEngine.write: ") - 1)));
  }
  out->serialize_ms = ms_since(*clock_, start);
  const WallTime write_start = clock_->wall();

  const std::string parent = durable::parent_dir(path);
  if (parent.empty())
    return fail("drainFrozenToPath: destination " + path +
                " has no parent directory");
  if (auto st = fs_->create_dir(parent, /*parents=*/true); !st.is_ok())
    return fail("drainFrozenToPath: create_dir_all(" + parent +
                "): " + st.message());
  const WallTime stamp = clock_->wall();
  const std::string suffix =
      "." + std::to_string(::getpid()) + "." +
      std::to_string(stamp.seconds < 0
                         ? 0
                         : static_cast<uint64_t>(stamp.seconds) * 1000000000 +
                               stamp.nanoseconds) +
      ".tmp";
  durable::ReplaceStep step = durable::ReplaceStep::kOpen;
  Status written =
      durable::replace_file_atomically(*fs_, path, std::as_bytes(std::span(out->table)),
                                       suffix, &step);
  // A failed directory sync after the rename leaves the table in place.
  if (!written.is_ok() && step != durable::ReplaceStep::kSyncDir) {
    const std::string temp = path + suffix;
    if (step == durable::ReplaceStep::kRename)
      return fail("drainFrozenToPath: rename(" + temp + " -> " + path +
                  "): " + written.message());
    return fail("drainFrozenToPath: writing " + temp + ": " + written.message() +
                ". The destination " + path +
                " was not created; the frozen rows are still readable and "
                "must be reinstated.");
  }
  out->write_ms = ms_since(*clock_, write_start);
  out->path = path;
  out->table.clear();
  out->table.shrink_to_fit();
  wake_writers();
  return std::move(*out);
}

}  // namespace tavrin::metadata_index::lsm
