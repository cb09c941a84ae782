#include "canonical/page_walk.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "canonical/page_cursor.h"
#include "canonical/record_reader.h"
#include "common/text.h"
#include "common/thread_pool.h"

namespace tavrin::canonical {
namespace {

using durable::path_join;

// Entity directories examined per task of the pool: each costs a listing
// and a few reads, enough to carry a task's overhead.
constexpr size_t kEntitiesPerTask = 4;

// An entity directory of a shard: its name on disk and its id (the name with
// invalid UTF-8 replaced).
struct EntityName {
  std::string on_disk;
  std::string id;
};

// The entity directories of a shard in JavaScript string order of their
// ids; nullopt when the shard directory is absent.
ReaderResult<std::optional<std::vector<EntityName>>> list_entities(
    durable::FileSystem& fs, const std::string& shard_dir) {
  auto entries = fs.list_dir_entries(shard_dir);
  if (!entries) {
    if (entries.error().os_error() == ENOENT)
      return std::optional<std::vector<EntityName>>();
    return CanonicalReaderError::io_fault(shard_dir, entries.error());
  }
  std::vector<EntityName> names;
  names.reserve(entries->size());
  for (durable::DirEntry& e : *entries) {
    if (e.kind == durable::EntryKind::kVanished)
      return vanished_entry_fault(shard_dir);
    if (e.kind != durable::EntryKind::kDirectory) continue;
    std::string id = is_valid_utf8(e.name) ? e.name : utf8_lossy(e.name);
    names.push_back({std::move(e.name), std::move(id)});
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const EntityName& a, const EntityName& b) {
                     return js_string_cmp(a.id, b.id) < 0;
                   });
  return std::optional(std::move(names));
}

// What examining one entity directory found.
struct Examined {
  bool metadata_listed = false;
  uint32_t legs_read = 0;
  std::optional<CanonicalReaderError> error;
  std::optional<CanonicalRow> row;  // unless skipped as an orphan or failed
};

// Which copies of a record a listing shows.
void note_copy(std::string_view name, std::string_view record,
               RecordCopies* copies) {
  if (name.size() == record.size() && name == record) copies->plain = true;
  if (name.size() == record.size() + 3 && name.starts_with(record) &&
      name.ends_with(".gz"))
    copies->compressed = true;
}

Examined examine(durable::FileSystem& fs, const std::string& shard_dir,
                 EntityKind kind, uint32_t shard, const EntityName& name,
                 const CanonicalPageOptions& options) {
  Examined out;
  const std::string dir = path_join(shard_dir, name.on_disk);
  RecordCopies metadata{false, false};
  RecordCopies vectors{false, false};
  auto listing = fs.list_dir(dir);
  if (listing) {
    for (const std::string& file : *listing) {
      note_copy(file, kMetadataFile, &metadata);
      note_copy(file, kVectorsFile, &vectors);
    }
  } else if (listing.error().os_error() != ENOENT) {
    out.error = CanonicalReaderError::io_fault(dir, listing.error());
    return out;
  }
  RowInputs in;
  in.kind = kind;
  in.shard = shard;
  in.metadata_listed = metadata.plain || metadata.compressed;
  in.vector_listed = vectors.plain || vectors.compressed;
  out.metadata_listed = in.metadata_listed;
  if (!in.metadata_listed && !options.include_orphans) return out;

  auto read_leg = [&](std::string_view file, RecordCopies copies,
                      std::optional<CanonicalRecord>* into) {
    ++out.legs_read;
    auto record =
        read_canonical_record(fs, path_join(dir, std::string(file)), copies);
    if (!record) {
      out.error = std::move(record).error();
      return false;
    }
    *into = std::move(record).value();
    return true;
  };
  // The vector leg first: when both are torn, its error is the one seen.
  if (options.read_vectors && in.vector_listed &&
      !read_leg(kVectorsFile, vectors, &in.vector_record))
    return out;
  if (options.read_metadata && in.metadata_listed &&
      !read_leg(kMetadataFile, metadata, &in.metadata_record))
    return out;
  in.id = name.id;
  out.row = build_row(std::move(in), options);
  return out;
}

}  // namespace

ReaderResult<CanonicalPage> read_canonical_page(
    durable::FileSystem& fs, const std::string& root, EntityKind kind,
    const std::optional<std::string>& cursor, uint32_t limit,
    const CanonicalPageOptions& options) {
  if (limit == 0)
    return CanonicalReaderError(
        CanonicalReaderErrorCode::kInvalidArgument,
        "limit must be >= 1; a zero-row page cannot make progress");
  std::optional<PageCursor> resume;
  if (cursor) {
    auto parsed = parse_page_cursor(kind, *cursor);
    if (!parsed) return std::move(parsed).error();
    resume = std::move(parsed).value();
  }

  const std::string base = kind_dir(root, kind);
  const size_t wanted = size_t{limit} + 1;  // the look-ahead row included
  CanonicalPage page;
  for (uint32_t shard = resume ? resume->shard : 0;
       shard < kShardCount && page.rows.size() < wanted; ++shard) {
    const std::string shard_dir = path_join(base, shard_dir_name(shard));
    auto listed = list_entities(fs, shard_dir);
    if (!listed) return std::move(listed).error();
    if (!listed->has_value()) continue;
    ++page.shards_visited;
    const std::vector<EntityName>& names = **listed;

    size_t next = 0;
    if (resume && shard == resume->shard)
      next = static_cast<size_t>(
          std::partition_point(names.begin(), names.end(),
                               [&](const EntityName& n) {
                                 return js_string_cmp(n.id, resume->id) <= 0;
                               }) -
          names.begin());

    // A batch never holds more entities than rows still wanted, so every
    // entity examined is one a walk in order would have examined.
    while (next < names.size() && page.rows.size() < wanted) {
      const size_t batch =
          std::min(names.size() - next, wanted - page.rows.size());
      std::vector<Examined> found(batch);
      parallel_for(0, batch, kEntitiesPerTask, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
          found[i] =
              examine(fs, shard_dir, kind, shard, names[next + i], options);
      });
      for (size_t i = 0; i < batch; ++i) {
        Examined& e = found[i];
        ++page.id_dirs_seen;
        if (!e.metadata_listed && !options.include_orphans && !e.error) {
          ++page.orphans_skipped;
          continue;
        }
        page.legs_read += e.legs_read;
        if (e.error) {
          if (e.error->code() == CanonicalReaderErrorCode::kTornRecord)
            e.error->set_resume_cursor(
                format_page_cursor(kind, shard, names[next + i].id));
          return *std::move(e.error);
        }
        page.rows.push_back(std::move(*e.row));
      }
      next += batch;
    }
  }

  if (page.rows.size() > limit) {
    page.has_more = true;
    page.rows.resize(limit);
    const CanonicalRow& last = page.rows.back();
    page.next_cursor = format_page_cursor(kind, last.shard, last.id);
  }
  return page;
}

}  // namespace tavrin::canonical
