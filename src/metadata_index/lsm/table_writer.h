// Writers of "MLSM" tables (docs/formats/mlsm_table.md): the engine's writer
// from posting lists, the raw assembler behind lsmFormatBuildSstable, and
// the durable write of a table file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/posting_list.h"
#include "common/id_space.h"
#include "common/large_allocator.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "metadata_index/lsm/memtable_entry.h"

namespace tavrin::metadata_index::lsm {

using codecs::PostingList;

// One row handed to the writer: the posting delta of one (field, value).
struct LsmKeyedEntry {
  std::string field;
  std::string value;
  PostingList additions{IdSpace::kU32};
  PostingList deletions{IdSpace::kU32};
  uint64_t epoch = 0;
  bool tombstone = false;
};

// The engine settings the writer follows.
struct LsmTableSettings {
  uint32_t bloom_bits_per_element = 10;
  IdSpace id_space = IdSpace::kU32;
  bool emit_bloom = true;
};

// The table image of `rows`, in the order given (the caller sorts them by
// key; nothing is checked). Header flags 0x01. Errors (nothing produced):
// a list of the other id space, a field or value above 65535 bytes, a keys
// section above 4294967295 bytes. REQUIRES: !rows.empty().
Result<std::vector<uint8_t>> write_sstable(std::span<const LsmKeyedEntry> rows,
                                           const LsmTableSettings& settings);

// One key of a memtable viewed in place (a drain of frozen maps, which
// never change): its texts and its posting delta, valid while the maps are
// held. A key whose additions are empty and deletions not is a tombstone.
struct MemtableKeyRef {
  std::string_view field;
  std::string_view value;
  const LsmEntry* entry = nullptr;
};

// The table image of memtable keys, sorted by the caller: the same image as
// write_sstable of the rows made from them, without making those rows (the
// sides are serialised from their inline ints or lists as they are), in
// memory for a table written out once and dropped (a drain): not zeroed
// before it is filled, and a large one is mapped with the huge-page hint (a
// fault per 2 MiB rather than per 4 KiB). Errors as write_sstable's, less
// the id-space ones (a memtable holds its engine's).
Result<LargeBytes> write_sstable_image(std::span<const MemtableKeyRef> keys,
                                       const LsmTableSettings& settings);

// One entry of a raw build: bytes taken as they are.
struct RawTableEntry {
  std::string_view field;
  std::string_view value;
  std::span<const uint8_t> additions;
  std::span<const uint8_t> deletions;
  uint64_t epoch = 0;
  bool tombstone = false;
};
struct RawTableParts {
  IdSpace id_space = IdSpace::kU32;
  std::span<const RawTableEntry> entries;
  std::span<const uint8_t> bloom;  // the whole section, possibly empty
  uint64_t min_epoch = 0;
  uint64_t max_epoch = 0;
  uint8_t header_flags = 0;
};
// A table from raw parts, for tests and tools that need any table, also one
// a reader refuses: no order, size or consistency check; lengths are cut to
// 16 bits and key offsets to 32 bits.
std::vector<uint8_t> build_table_from_parts(const RawTableParts& parts);

// Writes a table file durably: beside `path` (O_EXCL|O_NOFOLLOW, 0644), data
// synced, renamed over `path`, directory synced. On failure `path` is
// unchanged and no temporary file is left.
Status write_table_file(durable::FileSystem& fs, const std::string& path,
                        std::span<const uint8_t> image);

}  // namespace tavrin::metadata_index::lsm
