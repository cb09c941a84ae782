#include "vector/rebuild/rebuild.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/clock.h"
#include "common/fatal.h"
#include "common/text.h"
#include "vector/build/build_index.h"
#include "vector/build/build_paths.h"
#include "vector/family_files.h"
#include "vector/family_stamp.h"
#include "vector/index_file/dkan_file.h"
#include "vector/rebuild/merged_source.h"
#include "vector/slot_map/index_open.h"
#include "vector/slot_map/slot_map.h"

namespace tavrin::vector {
namespace {

Status rebuild_failed(std::string text) {
  return Status::failed_precondition(std::move(text));
}

Status prefixed(std::string_view prefix, const Status& inner) {
  return rebuild_failed(std::string(prefix) + inner.message());
}

// The staged outputs must not be any file that has to survive a failed
// rebuild: the existing index and the family under the final names.
Status check_staged_outputs(durable::FileSystem& fs, const FamilyPaths& p,
                            const ValidatedRebuildParams& params) {
  std::vector<NamedPath> inputs = {
      {"index file", p.index},
      {"slot map", p.slot_map},
      {"reverse slot map", p.slot_rev},
      {"family stamp", p.stamp},
  };
  if (params.existing_path)
    inputs.push_back({"existing index", *params.existing_path});
  std::vector<NamedPath> outputs = {
      {"staged index", p.staged_index},
      {"staged index temporary file", p.staged_index + ".tmp"},
      {"staged slot map", p.staged_slot_map},
      {"staged slot map temporary file", p.staged_slot_map + ".tmp"},
      {"staged reverse slot map", p.staged_slot_rev},
      {"staged reverse slot map temporary file", p.staged_slot_rev + ".tmp"},
      {"staged family stamp", p.staged_stamp},
      {"staged family stamp temporary file", p.staged_stamp + ".tmp"},
  };
  if (params.options.mmap_path)
    outputs.push_back({"rows file", *params.options.mmap_path});
  return check_outputs_not_inputs(fs, inputs, outputs);
}

// Whether the output names the existing index (the same file, whatever the
// text), which decides only the wording of a failed stamp rename.
bool in_place(durable::FileSystem& fs, const ValidatedRebuildParams& params) {
  if (!params.existing_path) return false;
  if (*params.existing_path == params.output_path) return true;
  auto a = fs.stat(*params.existing_path);
  auto b = fs.stat(params.output_path);
  return a && b && a->exists && b->exists && a->id == b->id;
}

// Takes the family's lock once the inputs checked out (a refused rebuild
// leaves no file). A staged stamp of a rebuild that stopped before its
// renames is only a leftover and goes; one beside renamed members is what
// marks the family mixed and stays until this rebuild replaces it.
Status lock_family(durable::FileSystem& fs, const FamilyPaths& p,
                   std::unique_ptr<durable::DirectoryLock>* lock) {
  auto taken = lock_family_for_rebuild(fs, p.index);
  if (!taken) return taken.error();
  *lock = std::move(taken).value();
  if (check_family(fs, p.index).is_ok()) (void)fs.remove(p.staged_stamp);
  return Status::ok();
}

// Builds the staged index under the family's lock, which it leaves in
// `lock`; returns the repair outcome. The existing index is open only inside
// this call.
Result<RepairOutcome> build_staged_index(
    durable::FileSystem& fs, const FamilyPaths& p,
    const ValidatedRebuildParams& params,
    std::unique_ptr<durable::DirectoryLock>* lock) {
  std::optional<DkanFile> existing;
  if (params.existing_path) {
    auto file = DkanFile::open(fs, *params.existing_path, DiskAnnMode::kAuto);
    if (!file) return method_error(js_prefix::kOpenExisting, file.error());
    existing.emplace(std::move(file).value());
  }
  auto source = MergedVectorSource::make(
      existing ? &*existing : nullptr, params.live_old_slots,
      params.delta_vectors ? &*params.delta_vectors : nullptr,
      params.delta_count, params.dim);
  if (!source) return method_error(js_prefix::kMergedSource, source.error());
  Status s = check_staged_outputs(fs, p, params);
  if (!s.is_ok()) return s;
  if (s = lock_family(fs, p, lock); !s.is_ok()) return s;

  IndexBuilder builder{params.options, &*source, std::nullopt};
  auto header = build_to_path(builder, fs, p.staged_index);
  if (!header) return method_error(js_prefix::kRebuildBuild, header.error());
  TAVRIN_CHECK(builder.last_repair_outcome.has_value(),
               "build_to_path succeeded so last_repair_outcome is set");
  return *builder.last_repair_outcome;
}

Result<uint64_t> staged_size(durable::FileSystem& fs, const std::string& path) {
  auto info = fs.stat(path);
  if (info && !info->exists) info = Status::from_errno(ENOENT);
  if (!info) return rebuild_failed(stat_failed_text(path, info.error()));
  return info->size;
}

// The stamp of the staged family: its members under their final names with
// the sizes of the staged files, in byte order of the names.
Result<FamilyGenStamp> new_stamp(durable::FileSystem& fs, const FamilyPaths& p,
                                 const ValidatedRebuildParams& params) {
  std::vector<std::pair<const std::string*, const std::string*>> files = {
      {&p.index, &p.staged_index}};
  if (params.slot_ids) {
    files.push_back({&p.slot_map, &p.staged_slot_map});
    files.push_back({&p.slot_rev, &p.staged_slot_rev});
  }
  EnumeratedMembers members{"enumerated", {}};
  for (const auto& [final_path, staged_path] : files) {
    auto size = staged_size(fs, *staged_path);
    if (!size) return size.error();
    members.files.push_back(
        {utf8_lossy(durable::file_name(*final_path)), *size});
  }
  std::sort(
      members.files.begin(), members.files.end(),
      [](const MemberFile& a, const MemberFile& b) { return a.path < b.path; });
  const WallTime now = Clock::system()->wall();
  FamilyGenStamp stamp;
  stamp.family = "vector-base";
  stamp.generation = next_family_generation(fs, p.stamp);
  stamp.source_generation = params.source_generation;
  stamp.committed_at =
      committed_at_text(now.seconds * 1000 + now.nanoseconds / 1000000);
  stamp.model = params.model;
  stamp.members = std::move(members);
  return stamp;
}

Status swap(durable::FileSystem& fs, const std::string& from,
            const std::string& to) {
  Status s = fs.rename(from, to);
  if (s.is_ok()) return s;
  return rebuild_failed(family_swap_failed_text(from, to, s));
}

}  // namespace

Result<RepairOutcome> rebuild_from_existing(
    durable::FileSystem& fs, const ValidatedRebuildParams& params,
    std::unique_ptr<durable::DirectoryLock>* lock) {
  const FamilyPaths p = FamilyPaths::of(params.output_path);
  const bool same_file = in_place(fs, params);
  auto outcome = build_staged_index(fs, p, params, lock);
  if (!outcome) return outcome.error();

  if (params.slot_ids) {
    if (auto e = write_slot_map(fs, p.staged_slot_map, *params.slot_ids))
      return method_error(js_prefix::kSlotMapWrite, *e);
    if (auto e = write_slot_rev(fs, p.staged_slot_rev, *params.slot_ids))
      return method_error(js_prefix::kSlotMapWrite, *e);
  }
  auto stamp = new_stamp(fs, p, params);
  if (!stamp) return stamp.error();
  Status s = write_family_stamp(fs, p.staged_stamp, *stamp);
  if (!s.is_ok()) return prefixed(js_prefix::kStampWrite, s);

  // From the first rename until the stamp's, a stop leaves a family that
  // opening refuses (check_family).
  if (params.slot_ids) {
    if (s = swap(fs, p.staged_slot_rev, p.slot_rev); !s.is_ok()) return s;
    if (s = swap(fs, p.staged_slot_map, p.slot_map); !s.is_ok()) return s;
  } else {
    // Maps of an older family are no members of this one; left beside it
    // they would make opening refuse it.
    for (const std::string* map : {&p.slot_rev, &p.slot_map}) {
      s = fs.remove(*map);
      if (!s.is_ok() && s.os_error() != ENOENT)
        return rebuild_failed("family swap: cannot remove the older slot map " + *map +
                      ": " + s.message());
    }
  }
  if (s = swap(fs, p.staged_index, p.index); !s.is_ok()) return s;
  // The members' renames reach the disk before the stamp that names them.
  const std::string dir = durable::parent_dir(p.index);
  (void)fs.sync_dir(dir);
  s = fs.rename(p.staged_stamp, p.stamp);
  if (!s.is_ok()) {
    if (!same_file) return prefixed(js_prefix::kStampRename, s);
    return rebuild_failed(family_swap_failed_text(p.staged_stamp, p.stamp, s));
  }
  (void)fs.sync_dir(dir);  // a failure here still leaves everything in place
  return *outcome;
}

Result<std::unique_ptr<DiskAnnIndex>> RebuildTask::run(
    durable::FileSystem& fs) {
  if (taken_.exchange(true)) return rebuild_failed("rebuild task re-entered");
  // Held until the result is open: the open must map this generation.
  std::unique_ptr<durable::DirectoryLock> lock;
  auto outcome = rebuild_from_existing(fs, params_, &lock);
  if (!outcome) return outcome.error();
  auto opened =
      open_index_after_rebuild(fs, params_.output_path, params_.options.mode,
                               params_.slot_ids.has_value());
  if (!opened) return opened.error();
  return DiskAnnIndex::from_opened(std::move(opened).value(), *outcome);
}

}  // namespace tavrin::vector
