// A whole "MLSM" table taken apart into its pieces, for tools that check a
// table byte for byte (lsmFormatParseSstable). Unlike the reader it does not
// compare the stored digest with the body's: it returns both.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/sha256.h"
#include "common/status.h"
#include "metadata_index/lsm/table_format.h"

namespace tavrin::metadata_index::lsm {

struct ParsedTableEntry {
  std::string_view field;  // valid UTF-8
  std::string_view value;  // valid UTF-8
  std::span<const uint8_t> additions;
  std::span<const uint8_t> deletions;
  uint64_t epoch = 0;
  bool tombstone = false;
};

// Views into the parsed bytes, which must outlive it.
struct ParsedTable {
  LsmHeader header;
  std::vector<ParsedTableEntry> entries;
  std::span<const uint8_t> bloom;
  Sha256Digest computed_digest{};
};

// Checks, in order: the header ("parseSstable.header: ..."), the length
// ("parseSstable: buffer truncated (len < end)"), then per record the
// flags, key bounds, UTF-8, payload range and payload framing, each message
// naming the record. Bytes after the end are ignored.
Result<ParsedTable> parse_table(std::span<const uint8_t> bytes);

}  // namespace tavrin::metadata_index::lsm
