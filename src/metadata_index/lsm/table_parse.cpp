/*
 * Decodes a complete table in one pass, checking each record as it goes and stopping at the first
 * error. It relies on the format decoders for the header, the geometry and the payload framing,
 * and adds the bounds and UTF-8 checks between them. The digest is computed last and left for the
 * caller to compare.
 */
#include "metadata_index/lsm/table_parse.h"

#include <string>

#include "common/format_head.h"
#include "common/text.h"

namespace tavrin::metadata_index::lsm {

Result<ParsedTable> parse_table(std::span<const uint8_t> bytes) {
  auto header = parse_header(bytes);
  if (!header) return header.error().with_prefix("parseSstable.header: ");
  const auto geometry = table_geometry(*header);
  // Everything below slices by these offsets without further length checks. It also bounds
  // entry_count, at 40 bytes a record, before the reserve trusts it.
  if (!geometry || geometry->end > bytes.size())
    return Status::corruption(
        "parseSstable: buffer truncated (" + std::to_string(bytes.size()) +
        " < " + std::to_string(geometry ? geometry->end : UINT64_MAX) + ")");
  const auto keys = bytes.subspan(geometry->keys_offset, header->keys_size);
  const auto payloads =
      bytes.subspan(geometry->payload_offset, header->payload_size);

  ParsedTable out;
  out.header = *header;
  out.entries.reserve(header->entry_count);
  for (uint64_t i = 0; i < header->entry_count; ++i) {
    const std::string at = std::to_string(i);
    // The unchecked load is in bounds because the geometry check covered the whole directory.
    const LsmDirectoryEntry e = load_directory_entry(
        bytes.data() + geometry->directory_offset + i * kDirectoryEntrySize);
    if (Status s = check_directory_flags(e.flags); !s.is_ok())
      return s.with_prefix("parseSstable.dir[" + at + "]: ");
    if (uint64_t{e.field_offset} + e.field_len > keys.size() ||
        uint64_t{e.value_offset} + e.value_len > keys.size())
      return Status::corruption("parseSstable.entry[" + at +
                                "]: keys offset out of bounds");
    // Cannot be empty here: the test above applies the same two bounds as entry_key_bytes.
    const KeyBytes key = *entry_key_bytes(keys, e);
    if (std::string err = utf8_error_text(key.field); !err.empty())
      return Status::corruption("parseSstable.entry[" + at +
                                "].field utf8: " + err);
    if (std::string err = utf8_error_text(key.value); !err.empty())
      return Status::corruption("parseSstable.entry[" + at +
                                "].value utf8: " + err);
    // Must precede the subspan below, whose offset and length come straight from the record.
    if (!range_within(e.payload_offset, e.payload_len, payloads.size()))
      return Status::corruption(
          "parseSstable.entry[" + at + "]: payload range " +
          std::to_string(e.payload_offset) + ".." +
          std::to_string(e.payload_offset + e.payload_len) +
          " exceeds section (" + std::to_string(payloads.size()) + ")");
    auto parts = decode_payload(payloads.subspan(e.payload_offset,
                                                 e.payload_len));
    if (!parts)
      return parts.error().with_prefix("parseSstable.entry[" + at +
                                        "].payload: ");
    out.entries.push_back({key.field, key.value, parts->additions,
                           parts->deletions, e.epoch, e.tombstone()});
  }
  out.bloom = bytes.subspan(geometry->bloom_offset, header->bloom_size);
  // Hashes up to the geometry's end, not the buffer's, so trailing bytes do not change the digest.
  out.computed_digest =
      sha256(bytes.subspan(kTableHeaderSize,
                           geometry->end - kTableHeaderSize));
  return out;
}

}  // namespace tavrin::metadata_index::lsm
