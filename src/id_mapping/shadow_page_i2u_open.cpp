// Opening an int_to_uuid store: head, base (with the generation-0 heal),
// delta log and replay.
#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "id_mapping/id_store_files.h"
#include "id_mapping/shadow_page_i2u_store.h"

namespace tavrin::id_mapping {
namespace {

// Completes the refusal messages below that find store content missing or unaccounted for. It is a
// sentence tail, starting in lower case and ending with a full stop, so it must come last in a
// message.
constexpr std::string_view kHealRoute =
    "heal route: quarantine the store directory aside and reopen — the empty "
    "mapper engages the coordinated rebuild from canonical (LOST-MAPPER / "
    "canonical-coverage guards).";

// An empty run of digits does not count, so a name such as "base-.bin" is not taken for a store
// file.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// "<word>-<digits>.<extension>" with the rest of `name` after it returned in
// `rest`.
bool numbered_name(std::string_view name, std::string_view word,
                   std::string_view extension, std::string_view* rest) {
  // The length test must come before the index: a name that is exactly `word` has no character at
  // word.size() to read.
  if (!name.starts_with(word) || name.size() <= word.size() ||
      name[word.size()] != '-')
    return false;
  name.remove_prefix(word.size() + 1);
  // The first dot ends the number. In "delta-3.log.7.archive" the digits are "3", and once the
  // extension is matched the rest is ".7.archive".
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || !all_digits(name.substr(0, dot)))
    return false;
  name.remove_prefix(dot + 1);
  if (!name.starts_with(extension)) return false;
  *rest = name.substr(extension.size());
  // Success says nothing about what follows the extension. The caller has to look at `rest`, or
  // "base-0.bin.old" would pass as a base.
  return true;
}

// base-N.bin, delta-N.log and its archives delta-N.log.Q.archive.
bool is_store_file(std::string_view name) {
  std::string_view rest;
  if (numbered_name(name, kBaseWord, kIntToUuidBaseExtension, &rest))
    return rest.empty();
  if (!numbered_name(name, kDeltaWord, kDeltaLogExtension, &rest)) return false;
  if (rest.empty()) return true;
  constexpr std::string_view kArchive = ".archive";
  // ".archive" has 8 characters, so `rest` needs at least 10: ".7.archive" passes and leaves
  // substr(1, 10 - 1 - 8) = "7" as the digits. The size test comes first because it also keeps
  // that subtraction from wrapping on a short `rest`.
  return rest.size() > kArchive.size() + 1 && rest.front() == '.' &&
         rest.ends_with(kArchive) &&
         all_digits(rest.substr(1, rest.size() - 1 - kArchive.size()));
}

// A name the head may give: one file inside the store directory.
bool is_plain_file_name(std::string_view name) {
  // The name is joined to the store directory, so a slash or a dot name could lead out of it, and
  // a zero byte would end the path early once it is handed to the system as a C string.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Without a usable head the directory must hold no store files: a head is
// written before any of them, so files without one are damage, not a new
// store.
I2uStatus refuse_headless_files(durable::FileSystem& fs,
                                const std::string& dir) {
  // A failed listing is an error, not an empty directory; taking it for empty would let a new
  // store start over files nobody saw.
  auto names = fs.list_dir(dir);
  if (!names) return ShadowPageI2uError::io(names.error());
  std::vector<std::string> found;
  for (const std::string& n : *names)
    if (is_store_file(n)) found.push_back(n);
  // Files that match none of the store's name patterns do not stand in the way of a new store.
  if (found.empty()) return std::monostate{};
  // Sorting makes the message independent of the directory's listing order. With five files found,
  // the first three are named and the ellipsis stands for the other two.
  std::sort(found.begin(), found.end());
  std::string listed;
  for (size_t i = 0; i < found.size() && i < 3; ++i) {
    if (i) listed += ", ";
    listed += found[i];
  }
  if (found.size() > 3) listed += ", …";
  return ShadowPageI2uError::invariant(
      "no head names a base in " + dir + " but the directory holds store " +
      "files (" + listed +
      ") — refusing to start an empty store over them; restore the head, "
      "or " +
      std::string(kHealRoute));
}

// For a probe that failed, as opposed to one that answered "not there": only the second answer may
// lead to creating a file. The cause's system error number is carried into the new status.
ShadowPageI2uError probe_fault(const std::string& path, const Status& cause) {
  return ShadowPageI2uError::io(Status::io_error(
      "existence probe FAULTED for " + path + " (" + cause.message() +
          ") — refusing to decide open-vs-create on a fault (create "
          "truncates); restore storage health and reopen",
      cause.os_error()));
}

// What the rest of the open needs from the head. The names and the generation repeat entries of
// `document`, which is kept whole because it later becomes the store's own head state.
struct HeadFacts {
  HeadDocument document;
  std::string base_name;
  std::string delta_name;
  uint64_t generation = 0;
};

// Yields a checked head, either read from the directory or newly written at generation 0. On
// return a head is on disk in both cases, while the base and the log it names may not exist yet.
Result<HeadFacts, ShadowPageI2uError> load_or_start_head(
    durable::FileSystem& fs, const std::string& dir) {
  auto head = read_head(fs, dir);
  if (!head) return ShadowPageI2uError::head_pointer(head.error().message());
  HeadFacts facts;
  // A head without a base entry is handled like no head at all: both go through the check for
  // leftover files and, if that passes, are replaced by a fresh document.
  if (!head->has_value() || !(**head).contains(kHeadKeyBase)) {
    // This has to run before the head is written. Afterwards the directory would have a valid
    // head, and the next open would no longer notice the stray files.
    auto clean = refuse_headless_files(fs, dir);
    if (!clean) return std::move(clean).error();
    facts.base_name = new_store_base_name(kIntToUuidBaseExtension);
    facts.delta_name = new_store_delta_name();
    facts.document.insert_or_assign(std::string(kHeadKeyBase), facts.base_name);
    facts.document.insert_or_assign(std::string(kHeadKeyDelta),
                                    facts.delta_name);
    set_generation_zero(facts.document);
    durable::PointerFile file(
        durable::path_join(dir, std::string(kHeadFileName)), facts.document);
    // If the process stops right after this write, the next open reads a generation-0 head and
    // creates whichever of the two files is missing.
    Status s = file.write_atomic(fs);
    if (!s.is_ok()) return ShadowPageI2uError::head_pointer(s.message());
    return facts;
  }
  facts.document = std::move(**head);
  const HeadDocument& doc = facts.document;
  facts.base_name = doc.find(kHeadKeyBase)->second;
  auto delta = doc.find(kHeadKeyDelta);
  if (delta == doc.end())
    return ShadowPageI2uError::invariant("head names a base but no delta");
  facts.delta_name = delta->second;
  auto generation = doc.find(kHeadKeyGeneration);
  // Stays empty both when the entry is absent and when its text does not parse, so one test covers
  // the two cases.
  std::optional<uint64_t> parsed;
  if (generation != doc.end()) parsed = parse_generation(generation->second);
  if (!parsed)
    return ShadowPageI2uError::invariant(
        "head missing or unparseable current_generation");
  facts.generation = *parsed;
  // Both names are checked before either is joined to a path, so a bad delta name is refused
  // before the base is touched.
  for (const auto& [key, name] :
       {std::pair{kHeadKeyBase, &facts.base_name},
        std::pair{kHeadKeyDelta, &facts.delta_name}}) {
    if (!is_plain_file_name(*name))
      return ShadowPageI2uError::invariant(
          "head names " + std::string(key) + " " + debug_quote(*name) +
          ", which is not a file inside the store directory");
  }
  return facts;
}

// Opens the base named by the head, or creates it where the store allows.
Result<std::shared_ptr<IuidBase>, ShadowPageI2uError> open_base(
    durable::FileSystem& fs, const std::string& path, uint64_t generation,
    uint64_t size, IdSpace id_space) {
  // Shared by the two generation-0 cases, a missing base and a torn one moved aside. `size` and
  // `id_space` matter only here; a base that opens keeps its own layout.
  auto create = [&]() -> Result<std::shared_ptr<IuidBase>, ShadowPageI2uError> {
    auto created = IuidBase::create(fs, path, size, id_space);
    if (!created) return ShadowPageI2uError::base_store(created.error());
    return std::move(*created);
  };

  auto info = fs.stat(path);
  if (!info) return probe_fault(path, info.error());
  if (!info->exists) {
    if (generation == 0) return create();
    // A compacted base held folded content that no delta log still carries.
    return ShadowPageI2uError::base_store(BinaryIdMapperError::invalid_file(
        "int_to_uuid base " + path +
        " is missing but the head names it at compacted generation " +
        std::to_string(generation) +
        "; it held folded content that cannot be recreated empty. Refusing "
        "to open over unknowable loss; " +
        std::string(kHealRoute)));
  }

  auto opened = IuidBase::open(fs, path);
  if (opened) return std::move(*opened);
  const BinaryIdMapperError& error = opened.error();
  // Only a torn file can be healed. Other failures, such as an I/O error or an invalid header, are
  // passed on at any generation and leave the file in place.
  if (error.kind() != BinaryIdMapperError::Kind::kTornAtOpen)
    return ShadowPageI2uError::base_store(error);
  if (generation != 0)
    return ShadowPageI2uError::base_store(BinaryIdMapperError::torn_at_open(
        error.torn_class(),
        error.detail() + " — but " + path +
            " belongs to compacted generation " + std::to_string(generation) +
            " and held folded content a legal power cut cannot zero (the "
            "fold flushes the base before the sync'd head swap). Refusing to "
            "open over unknowable loss; " +
            std::string(kHealRoute)));
  // Generation 0 is empty by construction: every write is in the delta log.
  auto moved = quarantine_torn_artifact(fs, path);
  // Without the move the torn file still sits at `path`, so the open stops here instead of
  // creating a new base over it.
  if (!moved)
    return ShadowPageI2uError::base_store(BinaryIdMapperError::torn_at_open(
        error.torn_class(),
        quarantine_refusal_text(error.detail(), moved.error().message(),
                                path)));
  log_line(
      "int_to_uuid base store " + path + " is TORN at open (" +
      error.torn_class() + ": " + error.detail() +
      ") — a legal power-cut artifact of an unflushed create. The "
      "generation-0 base is empty by construction, so nothing is lost: "
      "quarantined to " +
      *moved +
      " and recreated empty; the delta log replay restores every mutation. "
      "Open proceeds (FM3 quarantine-and-heal).");
  return create();
}

// A compaction creates its delta log durably before the head names it, so
// at a generation above 0 a missing log took acknowledged writes with it,
// unless a rotation left them in archives (which the log's open recovers).
I2uStatus refuse_lost_delta_log(durable::FileSystem& fs,
                                const std::string& path, uint64_t generation) {
  // Looks without changing anything. A file that exists passes whatever its content, which is
  // judged when the log is opened.
  auto info = fs.stat(path);
  if (!info) return probe_fault(path, info.error());
  if (info->exists) return std::monostate{};
  auto archives = durable::list_archives(fs, path);
  if (!archives) return ShadowPageI2uError::io(archives.error());
  if (!archives->empty()) return std::monostate{};
  return ShadowPageI2uError::invariant(
      "head names delta log " + path + " at generation " +
      std::to_string(generation) +
      " but the file is missing and has no archive — the writes since the "
      "last compaction are gone. Refusing to open; " +
      std::string(kHealRoute));
}

}  // namespace

Result<ShadowPageI2uStore::OpenedDeltaLog, ShadowPageI2uError>
ShadowPageI2uStore::open_delta_log(durable::FileSystem& fs,
                                   const std::string& path) {
  auto opened = durable::RotatingLog::open_fixed_log(
      fs, path, durable::LogUse::kIntToUuid);
  if (!opened) return ShadowPageI2uError::delta_log(opened.error().message());
  std::vector<I2uRecord> records;
  records.reserve(opened->records.size());
  // Decoding keeps the order in which the log returned the records, and the replay relies on it: a
  // later record for an int must be applied after an earlier one.
  for (const durable::FixedRecord& fixed : opened->records)
    records.push_back(decode_i2u_record(fixed));
  return OpenedDeltaLog{std::move(opened->log), std::move(records)};
}

// Each step uses the result of the one before: the head gives the names and generation, the base
// gives the id space, the log gives the records. The store object is built only after all three
// succeed, and no lock is taken because no other thread can reach it before it is returned.
Result<std::unique_ptr<ShadowPageI2uStore>, ShadowPageI2uError>
ShadowPageI2uStore::open_or_create(durable::FileSystem& fs, std::string dir,
                                   uint64_t size, IdSpace id_space) {
  Status s = fs.create_dir(dir, /*parents=*/true);
  if (!s.is_ok()) return ShadowPageI2uError::io(s);

  auto head = load_or_start_head(fs, dir);
  if (!head) return std::move(head).error();

  auto base = open_base(fs, durable::path_join(dir, head->base_name),
                        head->generation, size, id_space);
  if (!base) return std::move(base).error();

  const std::string delta_path = durable::path_join(dir, head->delta_name);
  // Must come before open_delta_log, which creates a missing log; after that call the loss could
  // no longer be told from an empty log. At generation 0 a missing log is allowed and simply
  // created.
  if (head->generation > 0) {
    auto kept = refuse_lost_delta_log(fs, delta_path, head->generation);
    if (!kept) return std::move(kept).error();
  }
  auto opened = open_delta_log(fs, delta_path);
  if (!opened) return std::move(opened).error();

  // The id space comes from the opened base, not from the argument, since an existing base may
  // declare another one. Plain `new` is used because the constructor is private, out of reach of
  // std::make_unique.
  std::unique_ptr<ShadowPageI2uStore> store(
      new ShadowPageI2uStore(fs, std::move(dir), (*base)->id_space()));
  I2uStoreState& st = store->state_;
  st.base = std::move(*base);
  st.log = std::make_unique<durable::RotatingLog>(std::move(opened->log));

  // Replay, in ascending sequence. Records that are already in the base or
  // that come back twice (an interrupted rotation) leave the same state.
  uint64_t next_int = st.base->header_next_int();
  // Starts at the log's committed point so that a replay without records does not set the sequence
  // back to 0.
  uint64_t last_sequence = st.log->committed_through();
  st.delta.reserve(opened->records.size());
  for (const I2uRecord& record : opened->records) {
    st.delta.apply(record);
    // Tombstones raise the watermark too, so a removed int is not minted again. With a header
    // value of 10, a record for int 41 gives 42. The largest 64-bit int stays as it is, because
    // adding 1 would wrap to 0.
    next_int = std::max(next_int, record.entity_int == UINT64_MAX
                                      ? UINT64_MAX
                                      : record.entity_int + 1);
    last_sequence = std::max(last_sequence, record.sequence);
  }
  opened->records.clear();
  // The delta table holds what reads need; the replayed frames are not.
  st.log->release_read_pages();
  st.last_sequence = last_sequence;
  // Computed once from the finished delta, not added up per record, so an int whose put was
  // replayed twice still counts as one.
  st.live_adjustment = live_adjustment_against(st.delta, *st.base);
  store->next_int_.store(next_int, std::memory_order_release);

  st.head = std::move(head->document);
  st.base_name = std::move(head->base_name);
  st.delta_name = std::move(head->delta_name);
  st.generation = head->generation;
  store->generation_.store(head->generation, std::memory_order_release);

  // The largest of three figures. A base of 1024 slots needs 4096 + 24 x 1024 = 28672 bytes; with
  // a configured size of 1048576 and a file no longer than that, 1048576 is stored.
  store->reserved_bytes_.store(
      std::max({st.base->file_length(),
                iuid::size_for_capacity(st.base->capacity_slots()), size}),
      std::memory_order_release);
  notice_debt_at_open(store->debt_, st.log->write_position(), kIntToUuidLabel,
                      store->dir_);
  return store;
}

}  // namespace tavrin::id_mapping
