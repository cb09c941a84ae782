#include "canonical/page_walk.h"

#include <algorithm>
#include <cerrno>
#include <deque>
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

// A listed shard whose entities are not all folded into the page yet.
struct ListedShard {
  uint32_t shard = 0;
  std::string dir;
  std::vector<EntityName> names;  // from the cursor on, in walk order
  size_t folded = 0;              // names folded into the page
  bool entered = false;           // counted in shards_visited
};

// The walk of one page. Shards are listed ahead only as far as the rows
// still wanted reach, and the entities of a batch (which may span shards)
// are examined side by side; the fold then takes them in walk order, so the
// rows, counters and error are those of a walk one entity at a time.
class PageWalk {
 public:
  PageWalk(durable::FileSystem& fs, const std::string& root, EntityKind kind,
           std::optional<PageCursor> resume, uint32_t limit,
           const CanonicalPageOptions& options)
      : fs_(fs),
        base_(kind_dir(root, kind)),
        kind_(kind),
        resume_(std::move(resume)),
        wanted_(size_t{limit} + 1),
        options_(options),
        next_shard_(resume_ ? resume_->shard : 0) {}

  ReaderResult<CanonicalPage> run() {
    while (page_.rows.size() < wanted_) {
      const size_t needed = wanted_ - page_.rows.size();
      if (auto listed = list_ahead(needed); !listed) return listed.error();
      // The first `needed` entities not yet folded, across listed shards.
      std::vector<std::pair<ListedShard*, size_t>> batch;
      for (ListedShard& s : listed_)
        for (size_t i = s.folded; i < s.names.size() && batch.size() < needed;
             ++i)
          batch.emplace_back(&s, i);
      std::vector<Examined> found(batch.size());
      parallel_for(0, batch.size(), kEntitiesPerTask,
                   [&](size_t begin, size_t end) {
                     for (size_t i = begin; i < end; ++i) {
                       const ListedShard& s = *batch[i].first;
                       found[i] = examine(fs_, s.dir, kind_, s.shard,
                                          s.names[batch[i].second], options_);
                     }
                   });
      if (auto folded = fold(found); !folded) return folded.error();
      if (listed_.empty() && (next_shard_ >= kShardCount || listing_error_)) {
        if (listing_error_ && page_.rows.size() < wanted_)
          return *std::move(listing_error_);
        break;
      }
    }
    finish();
    return std::move(page_);
  }

 private:
  size_t pending() const {
    size_t n = 0;
    for (const ListedShard& s : listed_) n += s.names.size() - s.folded;
    return n;
  }

  // Lists shards until `needed` entities wait to be folded, the shards run
  // out, or a listing fails (kept, to be reported where the walk reaches it).
  ReaderResult<bool> list_ahead(size_t needed) {
    size_t waiting = pending();
    while (waiting < needed && next_shard_ < kShardCount && !listing_error_) {
      const uint32_t shard = next_shard_;
      std::string dir = path_join(base_, shard_dir_name(shard));
      auto names = list_entities(fs_, dir);
      if (!names) {
        listing_error_ = std::move(names).error();
        break;
      }
      ++next_shard_;
      if (!names->has_value()) continue;
      ListedShard s{shard, std::move(dir), std::move(**names)};
      if (resume_ && shard == resume_->shard) {
        const auto first = std::partition_point(
            s.names.begin(), s.names.end(), [&](const EntityName& n) {
              return js_string_cmp(n.id, resume_->id) <= 0;
            });
        s.names.erase(s.names.begin(), first);
      }
      waiting += s.names.size();
      listed_.push_back(std::move(s));
    }
    return true;
  }

  // Folds the examined entities (the first ones waiting, in walk order) into
  // the page, entering each listed shard as a walk in order would reach it.
  ReaderResult<bool> fold(std::vector<Examined>& found) {
    size_t k = 0;
    while (!listed_.empty()) {
      ListedShard& s = listed_.front();
      if (!s.entered) {
        if (page_.rows.size() >= wanted_) break;
        s.entered = true;
        ++page_.shards_visited;
      }
      for (; s.folded < s.names.size() && k < found.size(); ++s.folded, ++k) {
        Examined& e = found[k];
        ++page_.id_dirs_seen;
        if (!e.metadata_listed && !options_.include_orphans && !e.error) {
          ++page_.orphans_skipped;
          continue;
        }
        page_.legs_read += e.legs_read;
        if (e.error) {
          if (e.error->kind() == CanonicalReaderErrorCode::kTornRecord)
            e.error->set_resume_cursor(
                format_page_cursor(kind_, s.shard, s.names[s.folded].id));
          return *std::move(e.error);
        }
        page_.rows.push_back(std::move(*e.row));
      }
      if (s.folded < s.names.size()) break;  // the rest waits for a batch
      listed_.pop_front();
    }
    return true;
  }

  void finish() {
    const size_t limit = wanted_ - 1;
    if (page_.rows.size() <= limit) return;
    page_.has_more = true;
    page_.rows.resize(limit);
    const CanonicalRow& last = page_.rows.back();
    page_.next_cursor = format_page_cursor(kind_, last.shard, last.id);
  }

  durable::FileSystem& fs_;
  const std::string base_;
  const EntityKind kind_;
  const std::optional<PageCursor> resume_;
  const size_t wanted_;  // the look-ahead row included
  const CanonicalPageOptions& options_;
  uint32_t next_shard_;
  std::deque<ListedShard> listed_;
  std::optional<CanonicalReaderError> listing_error_;
  CanonicalPage page_;
};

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
  return PageWalk(fs, root, kind, std::move(resume), limit, options).run();
}

}  // namespace tavrin::canonical
