// Metadata records of given entities, straight from the canonical tree: the
// shard of an id is computed, never looked up, so a batch costs one or two
// file reads per id and no directory listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/canonical_error.h"
#include "canonical/canonical_tree.h"
#include "canonical/record_reader.h"
#include "durable/file_system.h"

namespace tavrin::canonical {

struct MetadataBatchRow {
  std::string id;                          // as requested
  std::optional<std::string> record_text;  // absent: no record
  RecordFormat format = RecordFormat::kUnread;
  bool found() const { return record_text.has_value(); }
};

// "noun" or "verb", case-sensitive; INVALID_ARGUMENT "kind must be 'noun' or
// 'verb', got '{kind}'" for any other text.
ReaderResult<EntityKind> parse_record_kind(std::string_view kind);

// The shard of an id: a UUID (32 hexadecimal digits of either case once
// its hyphens are dropped) lies in the shard of its first byte; any other
// id in the low byte of the 32-bit FNV-1a hash of its UTF-16 code units.
uint32_t metadata_shard_of(std::string_view id);

// One row per id, in request order (a repeated id is read again). The
// record of id X of kind K is root/entities/K/{shard of X}/X/metadata.json
// (the ".gz" copy first). Fails whole: INVALID_ARGUMENT "id is required for
// sharding" for an empty id, and for an id that is not one file name ("/",
// NUL, "." or "..") before any of its files is opened; the TORN_RECORD or
// IO_FAULT of a record. Records are read side by side on the shared pool;
// the error reported is the first in request order.
ReaderResult<std::vector<MetadataBatchRow>> read_metadata_batch(
    durable::FileSystem& fs, const std::string& root, EntityKind kind,
    const std::vector<std::string>& ids);

}  // namespace tavrin::canonical
