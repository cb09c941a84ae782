// Archives of a rotating log: their names, listing, sweeping, and the
// recovery of records that a rotation moved out of the live file.
//
// An archive is a former live file, renamed to "<live name>.<q>.archive"
// beside the live file when the log was committed through q, unchanged or
// (when the rotation asks) cut to its header's next offset. Archives are read only here (recovery at open) and trimmed by
// log_trim.h; nothing else writes them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "durable/file_system.h"
#include "durable/log_format.h"

namespace tavrin::durable {

struct ArchiveEntry {
  uint64_t sequence = 0;  // the committed-through sequence of the rotation
  std::string path;
  bool operator==(const ArchiveEntry&) const = default;
};
using ArchiveList = std::vector<ArchiveEntry>;  // ascending sequence

// "<dir>/<name>.<q>.archive"; "rotating-log" stands for a missing or
// non-UTF-8 file name.
std::string archive_path(const std::string& live_path, uint64_t sequence);
// "<live path>.rotate-tmp": the file a rotation (or creation) is built in.
std::string rotate_tmp_path(const std::string& live_path);

// The log's archives: entries of the live file's directory named
// "<name>.<digits>.archive" (decimal u64 without sign), sorted by ascending
// number (directory order among equal numbers). A missing directory gives an
// empty list; other listing errors are returned.
Result<ArchiveList> list_archives(FileSystem& fs, const std::string& live_path);

// Deletes the oldest archives until at most `keep` remain. A failed delete
// is ignored; the entry leaves the list all the same.
void sweep_archives(FileSystem& fs, ArchiveList* archives, size_t keep);

// Identifies a record across the live file and the archives.
struct SeenKey {
  uint64_t sequence;
  uint32_t crc;
  bool operator==(const SeenKey&) const = default;
};
struct SeenKeyHash {
  size_t operator()(const SeenKey& k) const {
    uint64_t h = k.sequence * 0x9E3779B97F4A7C15ull ^ k.crc;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
using SeenSet = std::unordered_set<SeenKey, SeenKeyHash>;

// Whether (sequence, crc) was already in the set; inserts it when not.
bool mark_record_seen(SeenSet* seen, uint64_t sequence, uint32_t crc);

template <class Record>
struct ExiledRecords {
  std::vector<Record> records;  // archive order, then file order
  uint64_t recovered = 0;
  uint64_t unreadable = 0;  // archives that could not be opened, mapped, or
                            // are short or of another magic/version
};

// Scans every archive of the list (read-only) for valid frames of the use
// whose sequence is above `threshold` and whose (sequence, CRC) pair is not
// yet in `seen`; collects them and adds their pairs. Never fails: unreadable
// archives are counted, and a damaged frame ends the scan of its archive.
// Record must be the use's payload form (KvRecord, TombstoneRecord,
// FixedRecord).
template <class Record>
ExiledRecords<Record> recover_exiled_records(FileSystem& fs, LogUse use,
                                             const ArchiveList& archives,
                                             uint64_t threshold, SeenSet* seen);

extern template ExiledRecords<KvRecord> recover_exiled_records(
    FileSystem&, LogUse, const ArchiveList&, uint64_t, SeenSet*);
extern template ExiledRecords<TombstoneRecord> recover_exiled_records(
    FileSystem&, LogUse, const ArchiveList&, uint64_t, SeenSet*);
extern template ExiledRecords<FixedRecord> recover_exiled_records(
    FileSystem&, LogUse, const ArchiveList&, uint64_t, SeenSet*);

// The payload form that a record type decodes.
template <class Record>
constexpr PayloadForm payload_form_of();
template <>
constexpr PayloadForm payload_form_of<KvRecord>() {
  return PayloadForm::kKeyValue;
}
template <>
constexpr PayloadForm payload_form_of<TombstoneRecord>() {
  return PayloadForm::kTombstone;
}
template <>
constexpr PayloadForm payload_form_of<FixedRecord>() {
  return PayloadForm::kFixed;
}

}  // namespace tavrin::durable
