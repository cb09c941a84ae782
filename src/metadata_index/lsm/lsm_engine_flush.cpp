// Flushes: the synchronous flush to table bytes, and the two halves of the
// asynchronous flush (freeze into the frozen list, drain to a path), with
// the frozen rows merged back into the memtable whenever a table cannot be
// made.
#include <algorithm>
#include <vector>

#include "common/process.h"
#include "common/mutex.h"
#include "common/saturating.h"
#include "common/sha256.h"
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

uint64_t ms_since(const Clock& clock, WallTime start) {
  const WallTime now = clock.wall();
  if (now < start) return 0;
  const int64_t ns = (now.seconds - start.seconds) * 1000000000 +
                     (static_cast<int64_t>(now.nanoseconds) - start.nanoseconds);
  return static_cast<uint64_t>(ns / 1000000);
}

}  // namespace

namespace {

// A flush's output, less the image, for a written image of rows whose first
// and last keys are given: the epochs, count and body digest are the
// header's.
template <class Image>
Result<FlushOutput> flush_output_of(const Result<Image>& image,
                                    std::string_view min_field,
                                    std::string_view min_value,
                                    std::string_view max_field,
                                    std::string_view max_value,
                                    const LsmEngineConfig& config) {
  if (!image) return image.error().with_prefix("LsmEngine.write: ");
  auto header = parse_header(*image);
  if (!header) return header.error().with_prefix("LsmEngine.write: ");
  FlushOutput out;
  LsmSstableManifestEntry& entry = out.manifest_entry;
  entry.id = 0;
  entry.level = 0;
  entry.id_space = id_space_lower_name(config.id_space);
  entry.entry_count = header->entry_count;
  entry.byte_size = image->size();
  entry.min_key = lsm_key_text(min_field, min_value);
  entry.max_key = lsm_key_text(max_field, max_value);
  entry.min_epoch = header->min_epoch;
  entry.max_epoch = header->max_epoch;
  entry.sha256 = sha256_to_hex(header->body_digest);
  out.entry_count = header->entry_count;
  out.max_epoch = header->max_epoch;
  return out;
}

}  // namespace

Result<FlushOutput> build_flush_output(std::span<const LsmKeyedEntry> rows,
                                       const LsmEngineConfig& config) {
  auto image = write_sstable(rows, config.table_settings());
  auto out = flush_output_of(image, rows.front().field, rows.front().value,
                             rows.back().field, rows.back().value, config);
  if (out) out->table = std::move(*image);
  return out;
}

Result<FlushOutput> build_flush_output(std::span<const MemtableKeyRef> keys,
                                       const LsmEngineConfig& config,
                                       LargeBytes* table) {
  auto image = write_sstable_image(keys, config.table_settings());
  auto out = flush_output_of(image, keys.front().field, keys.front().value,
                             keys.back().field, keys.back().value, config);
  if (out) *table = std::move(*image);
  return out;
}

std::vector<LsmKeyedEntry> LsmEngine::freeze_rows(uint64_t* floor) {
  ShardMaps maps;
  {
    // The gate waits for writes that hold an epoch; the frozen list's lock,
    // taken only then, keeps snapshots from capturing the memtable
    // half-frozen.
    WriterLock gate(&flush_gate_);
    WriterLock frozen(&frozen_mutex_);
    maps = memtable_->freeze().first;
    *floor = std::exchange(unfrozen_floor_, epoch_.load());
  }
  return drain_frozen_memtable(std::move(maps));
}

Result<std::optional<FlushOutput>> LsmEngine::flush() {
  uint64_t floor = 0;
  std::vector<LsmKeyedEntry> rows = freeze_rows(&floor);
  if (rows.empty()) {
    wake_writers();
    return std::optional<FlushOutput>();
  }
  auto out = build_flush_output(rows, config_);
  if (!out) {
    // Nothing may be dropped from memory: the rows go back.
    {
      WriterLock frozen(&frozen_mutex_);
      memtable_->reinstate(std::move(rows));
      unfrozen_floor_ = std::min(unfrozen_floor_, floor);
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
  WriterLock gate(&flush_gate_);
  WriterLock frozen(&frozen_mutex_);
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
  taken->min_epoch = std::exchange(unfrozen_floor_, epoch_.load());
  const bool empty = std::all_of(taken->maps.begin(), taken->maps.end(),
                                 [](const ShardMapRef& m) { return m->empty(); });
  if (empty) {
    unfrozen_floor_ = std::min(unfrozen_floor_, taken->min_epoch);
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
  const auto [absolute, parts] = path_components(path);
  if (parts.empty() || parts.back() == "..")
    return Status::invalid_argument(
        prefix + "'" + path +
        "' does not name a file — the destination must be the same absolute "
        "path the wrapper will later register");
  // The host owns the layout: tables go wherever it says. The one place a
  // table must never land is over a log of this engine's own memtable.
  if (!dir_id_) return Status::ok();
  const std::string logs = durable::path_join(dir_, "memtable");
  auto log_dir = fs_->stat(logs);
  if (!log_dir) return log_dir.error().with_prefix(prefix);
  if (!log_dir->exists) return Status::ok();
  const auto refuse = [&] {
    return Status::invalid_argument(
        prefix + "'" + path +
        "' lies in the engine's memtable log directory " + logs +
        "; a table there would replace a live log");
  };
  // A rename replaces the entry in the destination's parent directory, as
  // the system resolves it (links and ".." included).
  std::string parent = absolute ? "/" : "";
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i) parent += '/';
    parent += parts[i];
  }
  auto where = fs_->stat(parent.empty() ? "." : parent);
  if (!where) return where.error().with_prefix(prefix);
  if (where->exists && where->id == log_dir->id) return refuse();
  // A writer that opens the path instead follows a final link: the file it
  // reaches must not be one of the logs either.
  auto target = fs_->stat(path);
  if (!target) return target.error().with_prefix(prefix);
  if (!target->exists || !target->is_regular) return Status::ok();
  auto names = fs_->list_dir(logs);
  if (!names) return names.error().with_prefix(prefix);
  for (const std::string& name : *names) {
    auto log = fs_->stat(durable::path_join(logs, name));
    if (log && log->exists && log->id == target->id) return refuse();
  }
  return Status::ok();
}

void LsmEngine::release_frozen(const std::string& path) {
  WriterLock lock(&frozen_mutex_);
  std::erase_if(frozen_, [&](const auto& f) { return same_path(f->path, path); });
}

bool LsmEngine::reinstate(const std::string& path) {
  WriterLock lock(&frozen_mutex_);
  auto it = std::find_if(frozen_.begin(), frozen_.end(),
                         [&](const auto& f) { return same_path(f->path, path); });
  if (it == frozen_.end()) return false;
  std::shared_ptr<const FrozenMemtable> taken = std::move(*it);
  frozen_.erase(it);
  unfrozen_floor_ = std::min(unfrozen_floor_, taken->min_epoch);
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
  // The frozen maps stay held (and unchanged) until the drain ends: the
  // table is written from them in place.
  const std::vector<MemtableKeyRef> keys = sorted_frozen_keys(frozen->maps);
  if (keys.empty())
    return fail("drainFrozenToPath: the frozen set for " + path +
                " merged to zero entries — a freeze that captured rows cannot "
                "merge to nothing, so this is a merge fault, not an empty "
                "flush");
  LargeBytes table;
  auto out = build_flush_output(keys, config_, &table);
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
  const std::string temp = durable::path_join(
      parent,
      "." + durable::file_name(path) + "." +
          std::to_string(this_process_id()) + "." +
          std::to_string(stamp.seconds < 0
                             ? 0
                             : static_cast<uint64_t>(stamp.seconds) *
                                       1000000000 +
                                   stamp.nanoseconds) +
          ".tmp");
  durable::ReplaceStep step = durable::ReplaceStep::kOpen;
  const std::span<const std::byte> image = std::as_bytes(std::span(table));
  Status written = durable::replace_file_atomically_at(
      *fs_, path, temp,
      [image](durable::File& file) { return file.write_at(0, image); }, &step);
  // A failed directory sync after the rename leaves the table in place.
  if (!written.is_ok() && step != durable::ReplaceStep::kSyncDir) {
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
  LargeBytes().swap(table);
  wake_writers();
  return std::move(*out);
}

bool is_drain_temporary(std::string_view name) {
  // ".<file>.<pid>.<ns>.tmp", or "<file>.<pid>.<ns>.tmp" as earlier builds
  // named them.
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  for (int field = 0; field < 2; ++field) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view digits = name.substr(dot + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") !=
                              std::string_view::npos)
      return false;
    name = name.substr(0, dot);
  }
  return !name.empty() && name != ".";
}

void remove_drain_temporaries(durable::FileSystem& fs, const std::string& dir) {
  auto entries = fs.list_dir(dir);
  if (!entries) return;
  for (const std::string& entry : *entries) {
    const std::string path = durable::path_join(dir, entry);
    auto info = fs.lstat(path);
    if (!info || !info->exists) continue;
    if (info->is_directory) {
      if (entry != "memtable") remove_drain_temporaries(fs, path);
    } else if (info->is_regular && is_drain_temporary(entry)) {
      (void)fs.remove(path);
    }
  }
}

Result<uint64_t> LsmEngine::commit_flush_through(uint64_t epoch) {
  {
    ReaderLock lock(&frozen_mutex_);
    for (const auto& f : frozen_)
      if (f->min_epoch <= epoch)
        return Status::failed_precondition(
            "epoch " + std::to_string(epoch) +
            " covers rows of the flushAsync drain to " + f->path +
            ", whose table is not registered yet \u2014 the logs hold the "
            "only durable copy of those rows until it is; register that "
            "table before committing through this epoch");
  }
  auto kept = memtable_->commit_through(epoch);
  // Writes after the commit must not take an epoch it covers: the next open
  // would count them as committed.
  if (kept) raise_epoch_to(epoch == UINT64_MAX ? UINT64_MAX : epoch + 1);
  return kept;
}

}  // namespace tavrin::metadata_index::lsm
