// Feeds arbitrary bytes to the rotating log as a live file and as an archive
// of every use, then appends, rotates and trims whatever opened. Also runs
// the frame and key/value decoders, and the search for an intact frame after
// a refused one, over the raw bytes.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "durable/log_format.h"
#include "durable/log_trim.h"
#include "durable/rotating_log.h"
#include "fuzz_scratch.h"

using namespace tavrin::durable;
using tavrin::Result;
using namespace tavrin::fuzzing;

namespace {

// `live`: the bytes of the live file when the input was written as one.
template <class Record>
void exercise(Result<OpenedLog<Record>, RotatingLogError> opened, LogUse use,
              std::span<const std::byte> live) {
  if (!opened) {
    (void)opened.error().message();
    return;
  }
  RotatingLog& log = opened->log;
  if (log.write_position() > log.capacity()) abort();
  // A torn tail that the open accepted holds no intact frame (the file is
  // the input followed by zeros, which hold none).
  const uint64_t limit =
      std::min<uint64_t>(log.write_position() + log.open_report().torn_tail_bytes,
                         live.size());
  if (log.write_position() < limit &&
      find_intact_frame(live.data(), log.write_position(), limit,
                        log_use_info(use).form))
    abort();
  uint64_t top = log.committed_through();
  for (const Record& r : opened->records) {
    if (r.sequence <= log.committed_through() || r.sequence < top) abort();
    if (r.kind > 1) abort();
    top = r.sequence;
  }
  LogStatus st = log_ok();
  if (use == LogUse::kMemtable) {
    st = log.append_kv_record(top + 1, 0, "k", "v", 1, 2);
  } else if (use == LogUse::kTombstone) {
    st = log.append_tombstone_record(top + 1, 1, 3, 4);
  } else {
    st = log.append_fixed_record(FixedRecord{top + 1, 0, 0, {}, {}});
  }
  (void)st;
  // A tombstone log's owner hands back what it read, as it does for records
  // recovered from archives; none of them may come back twice.
  std::vector<std::byte> carried;
  if constexpr (std::is_same_v<Record, TombstoneRecord>) {
    for (const TombstoneRecord& r : opened->records) {
      const size_t at = carried.size();
      carried.resize(at + kTombstoneFrameSize);
      encode_tombstone_frame(carried.data() + at, r.sequence, r.kind, r.first,
                             r.second);
    }
  }
  const uint64_t q = top / 2 + 1;
  auto kept = log.commit_through(q, carried);
  // (A memtable log is opened here with a replay bound: records above it
  // are left out of the list but stay in the file, and survive a commit.)
  if (kept && *kept > 0 && !std::is_same_v<Record, KvRecord>) {
    uint64_t above = 0;
    for (const Record& r : opened->records) above += r.sequence > q;
    // The survivors: at most the records above q plus the one appended.
    if (*kept > above + 1) abort();
  }
  (void)log.trim_to_used();
  std::vector<tavrin::ArenaTrimReport> rows;
  trim_archive_rows(posix_file_system(), log.archives(), "fuzz", &rows);
}

void open_as(LogUse use, const std::string& path, bool u64,
             std::span<const std::byte> live) {
  FileSystem& fs = posix_file_system();
  switch (use) {
    case LogUse::kMemtable:
      exercise(RotatingLog::open_memtable_log(fs, path, u64, 5), use, live);
      break;
    case LogUse::kTombstone:
      exercise(RotatingLog::open_tombstone_log(fs, path), use, live);
      break;
    default:
      exercise(RotatingLog::open_fixed_log(fs, path, use), use, live);
      break;
  }
}

// A fixed-record use opened with a visitor hands over the records the
// listing open returns, in order, or fails alike. `rewrite` puts the input
// back between the two opens (an open may extend the file).
void compare_visiting(LogUse use, const std::string& path,
                      const std::function<void()>& rewrite) {
  FileSystem& fs = posix_file_system();
  rewrite();
  auto listed = RotatingLog::open_fixed_log(fs, path, use);
  rewrite();
  uint64_t expected = 0;
  std::vector<FixedRecord> visited;
  auto streamed = RotatingLog::open_fixed_log_visiting(
      fs, path, use, [&](uint64_t n) { expected = n; },
      [&](const FixedRecord& r) { visited.push_back(r); });
  if (listed.is_ok() != streamed.is_ok()) abort();
  if (!listed) {
    if (listed.error().message() != streamed.error().message()) abort();
    if (!visited.empty()) abort();
    return;
  }
  if (visited != listed->records || expected != visited.size()) abort();
  if (!streamed->records.empty()) abort();
  if (streamed->log.write_position() != listed->log.write_position()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoders on their own.
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  (void)decode_kv_record(std::span(bytes, size));
  for (PayloadForm form :
       {PayloadForm::kKeyValue, PayloadForm::kTombstone, PayloadForm::kFixed}) {
    uint64_t offset = 0;
    while (auto frame = read_frame(bytes, offset, size, form))
      offset += frame->length;
    if (offset >= size) continue;
    // Where the scan stopped there is a reason, and any intact frame found
    // after it is one read_frame accepts.
    if (frame_refusal(bytes, offset, size, form).empty()) abort();
    if (auto next = find_intact_frame(bytes, offset, size, form)) {
      if (*next <= offset || !read_frame(bytes, *next, size, form)) abort();
    }
  }

  // The use whose magic the bytes carry, and "MMTB" for the refusals.
  std::vector<LogUse> uses = {LogUse::kMemtable};
  for (LogUse use : {LogUse::kTombstone, LogUse::kUuidToInt, LogUse::kIntToUuid,
                     LogUse::kVerbEndpoints}) {
    if (size >= 4 && std::memcmp(data, log_use_info(use).magic.data(), 4) == 0)
      uses.push_back(use);
  }
  const std::string& dir = scratch_dir("log");
  const std::string live = dir + "/x.log";
  const bool u64 = size % 2 == 1;
  for (LogUse use : uses) {
    if (log_use_info(use).form == PayloadForm::kFixed) {
      compare_visiting(use, live, [&] {
        clear_dir(dir);
        write_file(live, data, size);
      });
      compare_visiting(use, live, [&] {
        clear_dir(dir);
        write_file(archive_path(live, 7), data, size);
      });
    }
    clear_dir(dir);
    write_file(live, data, size);
    open_as(use, live, u64, std::span(bytes, size));
    clear_dir(dir);
    write_file(archive_path(live, 7), data, size);
    open_as(use, live, u64, {});
  }
  clear_dir(dir);
  return 0;
}
