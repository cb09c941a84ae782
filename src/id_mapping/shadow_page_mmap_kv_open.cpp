// Opening the uuid_to_int store: the head, the base (with the heal of a torn
// generation-0 base) and the replay of the delta log.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "durable/log_archive.h"
#include "id_mapping/id_store_files.h"
#include "id_mapping/shadow_page_mmap_kv.h"

namespace tavrin::id_mapping {
namespace {

// Closes the refusals in open_base() and open_delta() for a compacted generation whose file is
// torn or missing, so that the operator gets the same way out from both steps.
constexpr std::string_view kHealRoute =
    "heal route: quarantine the store directory aside and reopen — the empty "
    "mapper engages the coordinated rebuild from canonical (LOST-MAPPER / "
    "canonical-coverage guards)";

// "<word>-<digits>.<extension>", alone or followed by ".<anything>" (the
// delta log's archives and temporary file, quarantined bases).
bool is_numbered_name(std::string_view name, std::string_view word,
                      std::string_view extension) {
  // The size test must come before the index: a name that is just the word has no character at
  // word.size() to read.
  if (!name.starts_with(word) || name.size() <= word.size() ||
      name[word.size()] != '-')
    return false;
  size_t i = word.size() + 1;
  const size_t digits_from = i;
  // The cast keeps bytes above 0x7F from reaching isdigit() as negative values, for which its
  // behaviour is undefined.
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])))
    ++i;
  if (i == digits_from || i >= name.size() || name[i] != '.') return false;
  std::string_view rest = name.substr(i + 1);
  if (!rest.starts_with(extension)) return false;
  rest.remove_prefix(extension.size());
  // The extension has to end the name or be followed by a dot. For word "w" and extension "ext",
  // "w-12.ext" and "w-12.ext.old" pass, while "w-12.extra" fails here and "w-.ext" failed earlier
  // for want of a digit.
  return rest.empty() || rest.front() == '.';
}

// Files that only a store with a head creates.
bool is_store_file_name(std::string_view name) {
  // Base files of both mapping directions count, so either kind on its own is enough to stop
  // load_or_create_head() from starting a fresh store.
  return is_numbered_name(name, kBaseWord, kUuidToIntBaseExtension) ||
         is_numbered_name(name, kBaseWord, kIntToUuidBaseExtension) ||
         is_numbered_name(name, kDeltaWord, kDeltaLogExtension);
}

// A name the head may give: one entry of the store directory.
bool is_plain_file_name(std::string_view name) {
  // The name is joined to the store directory to form a path. A slash or ".." could lead out of
  // that directory, and a NUL would end the path early once it is passed on as a C string.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Both open_base() and open_delta() use this when stat fails. The OS error code is carried over,
// so a caller can still tell what kind of storage fault it was.
ShadowPageKvError probe_fault(const std::string& path, const Status& cause) {
  return ShadowPageKvError::io(Status::io_error(
      "existence probe FAULTED for " + path + " (" + cause.message() +
          ") — refusing to decide open-vs-create on a fault (create "
          "truncates); restore storage health and reopen",
      cause.os_error()));
}

}  // namespace

// Checks the geometry before touching the disk, then opens in a fixed order: the head supplies the
// file names and the generation, open_base() settles the value size, and open_delta() needs all of
// these to find and decode the log. When a step fails the half-opened object is dropped, but a
// directory or head already written stays for the next open.
ShadowKvResult<std::unique_ptr<ShadowPageMmapKv>>
ShadowPageMmapKv::open_or_create(durable::FileSystem& fs,
                                 const std::string& dir,
                                 const MmapKvGeometry& geometry) {
  if (geometry.key_size != kUuidKeySize)
    return ShadowPageKvError::invariant(
        "ShadowPageMmapKv requires key_size = " + std::to_string(kUuidKeySize) +
        " (UUID fingerprint), got " + std::to_string(geometry.key_size));
  if (auto valid = MmapKv::validate_geometry(geometry); !valid)
    return ShadowPageKvError::base_store(valid.error());
  // Computed only after validate_geometry() has accepted the geometry, so the minimum is never
  // derived from refused values.
  const uint64_t min_size = mkv1::min_file_size(geometry);
  if (geometry.sparse_file_size < min_size)
    return ShadowPageKvError::base_store(MmapKvError::invalid_file(
        "sparse_file_size " + std::to_string(geometry.sparse_file_size) +
        " too small (need at least " + std::to_string(min_size) + ")"));
  if (geometry.val_size > kDeltaValueBytes)
    return ShadowPageKvError::invariant(
        "val_size " + std::to_string(geometry.val_size) +
        " does not fit the 8-byte value field of a delta record");

  Status made = fs.create_dir(dir, /*parents=*/true);
  if (!made.is_ok()) return ShadowPageKvError::io(made);

  // The caller's value size is provisional: open_base() replaces it with the one the base file
  // declares.
  std::unique_ptr<ShadowPageMmapKv> store(
      new ShadowPageMmapKv(fs, dir, geometry, geometry.val_size));
  if (auto s = store->load_or_create_head(); !s) return std::move(s).error();
  if (auto s = store->open_base(geometry); !s) return std::move(s).error();
  if (auto s = store->open_delta(); !s) return std::move(s).error();
  return store;
}

// Ends in one of three ways: it adopts the names and generation of an existing head, refuses a
// directory whose store files have no usable head, or writes a new head at generation 0. On
// success base_name_, delta_name_, generation_ and the mirror are set, which the two later steps
// rely on.
ShadowKvStatus ShadowPageMmapKv::load_or_create_head() {
  // More than a read: read_head() may rename or delete a leftover "head.next" before it answers.
  auto loaded = read_head(*fs_, dir_);
  if (!loaded) return ShadowPageKvError::head_pointer(loaded.error().message());

  // A head without a base key is handled like an absent one and goes on to the directory check
  // below, but its document is kept so that unrelated keys survive.
  if (loaded->has_value() && (**loaded).contains(kHeadKeyBase)) {
    head_ = std::move(**loaded);
    auto delta = head_.find(kHeadKeyDelta);
    if (delta == head_.end())
      return ShadowPageKvError::invariant("head names a base but no delta");
    auto generation = head_.find(kHeadKeyGeneration);
    std::optional<uint64_t> parsed;
    // There is no fallback to 0 for a missing or bad generation. At 0, open_base() takes a missing
    // or torn base for an empty one and recreates it, which would discard folded mappings if the
    // base had in fact been compacted.
    if (generation != head_.end())
      parsed = parse_generation(generation->second);
    if (!parsed)
      return ShadowPageKvError::invariant(
          "head missing or unparseable current_generation");
    base_name_ = head_.find(kHeadKeyBase)->second;
    delta_name_ = delta->second;
    for (const auto* name : {&base_name_, &delta_name_}) {
      if (!is_plain_file_name(*name))
        return ShadowPageKvError::invariant(
            "head names " + debug_quote(*name) +
            ", which is not a file name inside the store directory " + dir_);
    }
    generation_ = *parsed;
    generation_mirror_.store(generation_, std::memory_order_release);
    return std::monostate{};
  }

  // A store writes its head before any other file, so files without a head
  // are no power-cut leftover: starting afresh would hide what they hold.
  auto entries = fs_->list_dir(dir_);
  // A failed listing must not pass for an empty directory, or a new store could be started over
  // existing files.
  if (!entries) return ShadowPageKvError::io(entries.error());
  std::vector<std::string> found;
  for (std::string& name : *entries)
    if (is_store_file_name(name)) found.push_back(std::move(name));
  if (!found.empty()) {
    // Sorting makes the message independent of the order in which the directory lists its entries.
    // At most three names are shown: five files give three names and then ", ...".
    std::sort(found.begin(), found.end());
    std::string names;
    for (size_t i = 0; i < found.size() && i < 3; ++i)
      names += (i ? ", " : "") + found[i];
    if (found.size() > 3) names += ", ...";
    return ShadowPageKvError::invariant(
        "no head pointer file in " + dir_ + ", yet it holds store files (" +
        names +
        ") — a store writes its head before any of its files, so this is no "
        "power-cut leftover; refusing to start a new store that would hide "
        "every mapping they hold. Restore the head, or quarantine the store "
        "directory aside and reopen — the empty mapper engages the "
        "coordinated rebuild from canonical");
  }

  if (loaded->has_value()) head_ = std::move(**loaded);  // other keys stay
  base_name_ = new_store_base_name(kUuidToIntBaseExtension);
  delta_name_ = new_store_delta_name();
  head_.insert_or_assign(std::string(kHeadKeyBase), base_name_);
  head_.insert_or_assign(std::string(kHeadKeyDelta), delta_name_);
  set_generation_zero(head_);
  // From here on the head names two files that do not exist yet. A power cut at this point is
  // harmless, because the next open finds generation 0 and a missing base, and creates it.
  durable::PointerFile file(
      durable::path_join(dir_, std::string(kHeadFileName)), head_);
  if (Status s = file.write_atomic(*fs_); !s.is_ok())
    return ShadowPageKvError::head_pointer(s.message());
  generation_ = 0;
  generation_mirror_.store(0, std::memory_order_release);
  return std::monostate{};
}

// The outcome depends on the file's state and the generation. At generation 0 a missing base is
// created, and a torn one is moved aside and then created. Above 0 both cases are refused, since
// the base holds folded mappings that the current delta log does not repeat. Open errors other
// than a torn file are returned unchanged at either generation.
ShadowKvStatus ShadowPageMmapKv::open_base(const MmapKvGeometry& geometry) {
  const std::string path = durable::path_join(dir_, base_name_);
  auto probe = fs_->stat(path);
  if (!probe) return probe_fault(path, probe.error());

  std::unique_ptr<MmapKv> kv;
  if (probe->exists) {
    auto opened = MmapKv::open(*fs_, path);
    if (opened) {
      kv = std::move(*opened);
    } else if (opened.error().kind() != MmapKvErrorKind::kTornAtOpen) {
      return ShadowPageKvError::base_store(std::move(opened).error());
    } else {
      // This refers into `opened`, so the error must not be moved from while the messages below
      // still read it.
      const MmapKvError& torn = opened.error();
      if (generation_ > 0)
        return ShadowPageKvError::base_store(MmapKvError::torn_at_open(
            torn.torn_class(),
            torn.detail() + " — but " + path +
                " belongs to compacted generation " +
                std::to_string(generation_) +
                " and held folded content a legal power cut cannot zero (the "
                "fold flushes the base before the sync'd head swap). Refusing "
                "to open over unknowable loss; " +
                std::string(kHealRoute) + "."));
      // Moving the file away keeps its bytes for inspection and frees the path for the create
      // step. If the move fails the open is refused, and the torn file is not overwritten.
      auto moved = quarantine_torn_artifact(*fs_, path);
      if (!moved)
        return ShadowPageKvError::base_store(MmapKvError::torn_at_open(
            torn.torn_class(),
            quarantine_refusal_text(torn.detail(), moved.error().message(),
                                    path)));
      // kv is still null after this branch, and that is what sends control on to the create step
      // below.
      log_line(
          "uuid_to_int base store " + path + " is TORN at open (" +
          torn.torn_class() + ": " + torn.detail() +
          ") — a legal power-cut artifact of an unflushed create. The "
          "generation-0 base is empty by construction, so nothing is lost: "
          "quarantined to " +
          *moved +
          " and recreated empty; the delta log replay restores every "
          "mutation. Open proceeds (FM3 quarantine-and-heal).");
    }
  } else if (generation_ > 0) {
    return ShadowPageKvError::base_store(MmapKvError::invalid_file(
        "head names base " + path + " at generation " +
        std::to_string(generation_) +
        " but the file is missing — it held every mapping folded by "
        "compaction, and recreating it empty would lose them and re-mint "
        "their ints. Refusing to open; " +
        std::string(kHealRoute) + "."));
  }

  // Only generation 0 gets here without a store, either because the file was missing or because it
  // has just been quarantined.
  if (!kv) {
    auto created = MmapKv::create(*fs_, path, geometry);
    if (!created)
      return ShadowPageKvError::base_store(std::move(created).error());
    kv = std::move(*created);
    // Empty, but durable, so that a power cut does not leave a torn file
    // for the next open to quarantine.
    Status s = kv->sync();
    // The directory is synced after the file, because a synced file can still lose its name in a
    // power cut if its directory entry was not flushed.
    if (s.is_ok()) s = fs_->sync_dir(dir_);
    if (!s.is_ok()) return ShadowPageKvError::base_store(MmapKvError::io(s));
  }

  // An existing base keeps the geometry it was created with, whatever the caller passed. If the
  // caller asks for 8-byte values and the file declares 4, the store works with 4. The limits are
  // therefore checked again here on the file's own numbers.
  const MmapKvGeometry& own = kv->geometry();
  if (own.key_size != kUuidKeySize || own.val_size > kDeltaValueBytes)
    return ShadowPageKvError::invariant(
        "base " + path + " declares key_size " + std::to_string(own.key_size) +
        " and val_size " + std::to_string(own.val_size) +
        "; this store needs 16-byte keys and at most 8-byte values");
  value_size_ = own.val_size;
  // The counts are read while kv still owns the store; after the move into base_ it is null.
  base_entry_count_.store(kv->len(), std::memory_order_relaxed);
  reserved_bytes_.store(kv->mapped_length(), std::memory_order_relaxed);
  base_ = std::move(kv);
  return std::monostate{};
}

// Rebuilds the in-memory delta table from the log, sets the lowest point from which new sequence
// numbers may continue, and keeps the log for later writes. It must run after open_base(), because
// value_size_ decides how the records are decoded.
ShadowKvStatus ShadowPageMmapKv::open_delta() {
  const std::string path = durable::path_join(dir_, delta_name_);
  // At generation 0 no probe is made: the head is written before the log exists, so a missing log
  // is a legal state there.
  if (generation_ > 0) {
    // A compaction creates the delta log durably before its head names it:
    // missing, it took acknowledged writes with it (unless a rotation left
    // them in archives, which the log's open recovers).
    auto probe = fs_->stat(path);
    if (!probe) return probe_fault(path, probe.error());
    if (!probe->exists) {
      auto archives = durable::list_archives(*fs_, path);
      if (!archives) return ShadowPageKvError::io(archives.error());
      if (archives->empty())
        return ShadowPageKvError::invariant(
            "head names delta log " + path + " at generation " +
            std::to_string(generation_) +
            " but the file is missing and has no archive — the writes since "
            "the last compaction are gone. Refusing to open; " +
            std::string(kHealRoute) + ".");
    }
  }

  auto opened = open_delta_log(*fs_, path, value_size_);
  if (!opened) return std::move(opened).error();
  // A later record for a key replaces an earlier one, so replaying a record
  // twice changes nothing.
  uint64_t last = 0;
  // One slot per record is an upper bound, as several records may share a key.
  delta_.reserve(opened->records.size());
  for (const DeltaRecord& r : opened->records) {
    delta_.apply(r);
    last = std::max(last, r.sequence);
  }
  // Numbers at or below the committed point are skipped at the next open:
  // new writes must never reuse them, even when no record survived above it.
  last_sequence_ = std::max(last, opened->log.committed_through());
  log_.emplace(std::move(opened->log));
  // The delta table holds what reads need; the replayed frames are not.
  log_->release_read_pages();

  notice_debt_at_open(debt_, log_->write_position(), kUuidToIntLabel, dir_);
  return std::monostate{};
}

// Opens the log and decodes its records in the order the log returns them. open_delta() depends on
// that order, because a later record for a key has to be applied after the earlier one.
ShadowKvResult<ShadowPageMmapKv::OpenedDeltaLog>
ShadowPageMmapKv::open_delta_log(durable::FileSystem& fs,
                                 const std::string& path, uint32_t value_size) {
  auto opened = durable::RotatingLog::open_fixed_log(
      fs, path, durable::LogUse::kUuidToInt);
  if (!opened) return ShadowPageKvError::delta_log(opened.error().message());
  std::vector<DeltaRecord> records;
  records.reserve(opened->records.size());
  for (const durable::FixedRecord& r : opened->records)
    records.push_back(decode_delta_record(r, value_size));
  return OpenedDeltaLog{std::move(opened->log), std::move(records)};
}

}  // namespace tavrin::id_mapping
