/*
 * Names, lists and prunes the archives beside a live log, and reads back records that are now
 * found only in them. The sequence in the file name is the link between the parts: archive_path()
 * writes it, list_archives() parses it and sorts by it, and the sweep and the recovery take the
 * resulting list as it is ordered. Recovery maps one archive at a time, walks its frames up to the
 * header's next offset, and filters them by a threshold and by a set of seen records that the
 * caller passes in and gets back extended.
 */
#include "durable/log_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/coding.h"
#include "common/fatal.h"
#include "common/text.h"

namespace tavrin::durable {
namespace {

// Must equal the ending that archive_path() writes, or list_archives() no longer finds the
// archives.
constexpr std::string_view kArchiveSuffix = ".archive";

// The live file's name as archives use it, or "" when it has none.
std::string live_name(const std::string& live_path) {
  std::string name = file_name(live_path);
  if (name.empty() || name == "." || name == ".." || name == "/" ||
      !is_valid_utf8(name))
    return "";
  return name;
}

// `name` beside the live file (no "./" added to a bare name).
std::string sibling(const std::string& live_path, const std::string& name) {
  if (live_path.find('/') == std::string::npos) return name;
  return path_join(parent_dir(live_path), name);
}

// A decimal u64 of digits only; no sign, no overflow.
bool parse_sequence(std::string_view text, uint64_t* out) {
  // Leading zeros are accepted, so "7" and "007" both give 7 and two archives can share a
  // sequence. On failure *out is not written.
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. At v = 1844674407370955161 the digit 5 still
    // fits and gives UINT64_MAX, while for 6 the bound is one lower and the text is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

}  // namespace

std::string archive_path(const std::string& live_path, uint64_t sequence) {
  std::string name = live_name(live_path);
  if (name.empty()) name = "rotating-log";
  return sibling(live_path, name + "." + std::to_string(sequence) + ".archive");
}

std::string rotate_tmp_path(const std::string& live_path) {
  return live_path + ".rotate-tmp";
}

Result<ArchiveList> list_archives(FileSystem& fs,
                                  const std::string& live_path) {
  ArchiveList out;
  const std::string name = live_name(live_path);
  if (name.empty()) return out;
  const std::string prefix = name + ".";
  const std::string dir =
      live_path.find('/') == std::string::npos ? "." : parent_dir(live_path);
  auto entries = fs.list_dir(dir);
  if (!entries) {
    if (entries.error().os_error() == ENOENT) return out;
    return entries.error();
  }
  for (const std::string& entry : *entries) {
    // Prefix and suffix must not overlap, and at least one character must lie between them. For
    // the live name "log", "log.archive" has 11 characters against 4 + 8 and is skipped; without
    // this test it would match both ends by sharing the dot, and the length computed below would
    // wrap.
    if (entry.size() <= prefix.size() + kArchiveSuffix.size()) continue;
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    if (!entry.ends_with(kArchiveSuffix)) continue;
    if (!is_valid_utf8(entry)) continue;
    std::string_view middle(entry);
    // For "log.42.archive" this takes 14 - 4 - 8 = 2 characters from position 4, which is "42".
    middle = middle.substr(
        prefix.size(), middle.size() - prefix.size() - kArchiveSuffix.size());
    uint64_t sequence;
    if (!parse_sequence(middle, &sequence)) continue;
    out.push_back({sequence, sibling(live_path, entry)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ArchiveEntry& a, const ArchiveEntry& b) {
                     return a.sequence < b.sequence;
                   });
  return out;
}

void sweep_archives(FileSystem& fs, ArchiveList* archives, size_t keep) {
  if (archives->size() <= keep) return;
  // The early return keeps this from wrapping. With 5 entries and keep 2 it is 3, and since the
  // list ascends, the three lowest sequences go.
  const size_t drop = archives->size() - keep;
  for (size_t i = 0; i < drop; ++i) (void)fs.remove((*archives)[i].path);
  archives->erase(archives->begin(),
                  archives->begin() + static_cast<std::ptrdiff_t>(drop));
}

bool mark_record_seen(SeenSet* seen, uint64_t sequence, uint32_t crc) {
  // insert() reports true for a new key, so the negation reports a repeat.
  return !seen->insert(SeenKey{sequence, crc}).second;
}

template <class Record>
ExiledRecords<Record> recover_exiled_records(FileSystem& fs, LogUse use,
                                             const ArchiveList& archives,
                                             uint64_t threshold,
                                             SeenSet* seen) {
  const LogUseInfo& info = log_use_info(use);
  constexpr PayloadForm kForm = payload_form_of<Record>();
  // Frames are checked by the form but decoded by the record type, so the two must agree before
  // any archive is read.
  TAVRIN_CHECK(info.form == kForm,
               "recover_exiled_records: record type does not fit the log");
  ExiledRecords<Record> out;
  for (const ArchiveEntry& archive : archives) {
    std::unique_ptr<MappedRegion> map;
    {
      auto file = fs.open(archive.path, OpenMode::kReadOnly);
      if (!file) {
        ++out.unreadable;
        continue;
      }
      auto size = (*file)->size();
      // The header fields are read below without further length checks, and the clamp needs a size
      // no smaller than its lower bound.
      if (!size || *size < kLogHeaderSize) {
        ++out.unreadable;
        continue;
      }
      auto mapped = (*file)->map(0, *size, /*writable=*/false);
      if (!mapped) {
        ++out.unreadable;
        continue;
      }
      map = std::move(*mapped);
    }  // the file handle closes; the mapping stays valid
    const std::byte* base = map->data();
    const uint64_t size = map->size();
    if (std::memcmp(base + kHeaderMagicAt, info.magic.data(), 4) != 0 ||
        load_u32(base + kHeaderVersionAt) != info.version) {
      ++out.unreadable;
      continue;
    }
    // Keeps a damaged next offset from leading the scan outside the mapping. One below the header
    // size gives an empty scan, one past the end stops at the end.
    const uint64_t limit = std::clamp<uint64_t>(
        load_u64(base + kHeaderNextOffsetAt), kLogHeaderSize, size);
    uint64_t offset = kLogHeaderSize;
    while (offset < limit) {
      auto frame = read_frame(base, offset, limit, kForm);
      // The next frame is found only through this one's length, so the scan cannot go on past a
      // refused frame.
      if (!frame) break;
      // Advances before the filters, so that a skipped frame is still stepped over.
      offset += frame->length;
      // This comes before the seen test, so records at or below the threshold are not added to the
      // set.
      if (frame->sequence <= threshold) continue;
      if (mark_record_seen(seen, frame->sequence, frame->crc)) continue;
      // Copies the data out of the mapping, which is released at the end of this archive's turn.
      decode_frame(*frame, &out.records.emplace_back());
      ++out.recovered;
    }
  }
  return out;
}

// The template's body is visible only here, so a further record type needs its own instantiation
// here and an extern declaration in the header.
template ExiledRecords<KvRecord> recover_exiled_records(FileSystem&, LogUse,
                                                        const ArchiveList&,
                                                        uint64_t, SeenSet*);
template ExiledRecords<TombstoneRecord> recover_exiled_records(
    FileSystem&, LogUse, const ArchiveList&, uint64_t, SeenSet*);
template ExiledRecords<FixedRecord> recover_exiled_records(FileSystem&, LogUse,
                                                           const ArchiveList&,
                                                           uint64_t, SeenSet*);

}  // namespace tavrin::durable
