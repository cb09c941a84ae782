// The resumable walk of one kind's entity directories: shards ascending,
// then ids in JavaScript string order within a shard, one page of rows at a
// time. The caller carries the cursor; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "canonical/canonical_error.h"
#include "canonical/canonical_tree.h"
#include "canonical/page_rows.h"
#include "durable/file_system.h"

namespace tavrin::canonical {

struct CanonicalPage {
  std::vector<CanonicalRow> rows;          // at most `limit`, in walk order
  std::optional<std::string> next_cursor;  // present exactly when has_more
  bool has_more = false;
  uint32_t shards_visited = 0;   // shard directories listed
  uint32_t id_dirs_seen = 0;     // entity directories examined
  uint32_t orphans_skipped = 0;  // left out for want of a metadata file
  uint32_t legs_read = 0;        // record files the walk tried to read
};

// Reads the page of `kind` under `root` that follows `cursor` (from the
// start without one): up to `limit` rows, plus one look-ahead row that
// decides has_more and is then dropped (the counters include its work).
// Errors: INVALID_ARGUMENT for a limit of 0 (checked first), INVALID_CURSOR
// for a cursor parse_page_cursor refuses, IO_FAULT for a shard or entity
// directory that cannot be listed other than by absence, and the errors of
// read_canonical_record for a leg; a TORN_RECORD carries the cursor that
// resumes after its entity. Every failure discards the page.
//
// Entity directories are examined side by side on the shared pool; the
// result, the counters and the error reported are those of a walk in order.
// Thread-safe; several walks may run at once.
ReaderResult<CanonicalPage> read_canonical_page(
    durable::FileSystem& fs, const std::string& root, EntityKind kind,
    const std::optional<std::string>& cursor, uint32_t limit,
    const CanonicalPageOptions& options);

}  // namespace tavrin::canonical
