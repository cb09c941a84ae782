// The "MLSM" table: the one place that encodes and decodes its header,
// directory records, payloads and bloom section. Byte layout, the writer's
// rules and the reader's checks: docs/formats/mlsm_table.md.
//
// Every decoder here is bounds-checked against the bytes it is given and
// reports a Status::corruption whose message is the caller-visible text.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/id_space.h"
#include "common/sha256.h"
#include "common/status.h"

namespace tavrin::metadata_index::lsm {

inline constexpr size_t kTableHeaderSize = 128;
inline constexpr size_t kDirectoryEntrySize = 40;
inline constexpr size_t kBloomPreambleSize = 8;
inline constexpr uint32_t kTableMagic = 0x4D534C4D;  // "MLSM"
inline constexpr uint16_t kTableMajorVersion = 1;

// Header flags: bits 0-3 may be ignored, bits 4-7 must be understood (none
// is defined, so any of them refuses the table).
inline constexpr uint8_t kHeaderFlagTypedKeys = 0x01;
inline constexpr uint8_t kHeaderMustUnderstandFlags = 0xF0;
inline constexpr uint8_t kHeaderKnownMustUnderstandFlags = 0x00;

// Directory flags: byte 36 must be understood (only the tombstone bit is
// defined); byte 37 is handed on unread.
inline constexpr uint16_t kEntryFlagTombstone = 0x0001;
inline constexpr uint16_t kEntryMustUnderstandFlags = 0x00FF;

inline constexpr size_t kMaxKeyPartBytes = 65535;
inline constexpr uint64_t kMaxKeysSectionBytes = 4294967295u;

struct LsmHeader {
  uint16_t major_version = kTableMajorVersion;
  uint16_t minor_version = 0;
  IdSpace id_space = IdSpace::kU32;
  uint8_t flags = 0;
  uint64_t entry_count = 0;
  uint64_t keys_size = 0;
  uint64_t payload_size = 0;
  uint64_t bloom_size = 0;
  uint64_t min_epoch = 0;
  uint64_t max_epoch = 0;
  Sha256Digest body_digest{};
};

// Writes the 128 header bytes: magic, versions, id space, flags, the counts,
// epochs and digest; reserved bytes zero.
void encode_header(const LsmHeader& header, uint8_t* out);

// Parses the first 128 bytes of `bytes` (any length); checks, in order:
// size, magic, major version, id space byte, must-understand flags. The
// minor version and reserved bytes are not checked.
Result<LsmHeader> parse_header(std::span<const uint8_t> bytes);

// Where the sections of a table lie. Offsets are from the table's start.
struct TableGeometry {
  uint64_t directory_offset = kTableHeaderSize;
  uint64_t keys_offset = 0;
  uint64_t payload_offset = 0;
  uint64_t bloom_offset = 0;
  uint64_t end = 0;  // one past the bloom section
};
// The geometry, or nullopt when the end does not fit in 64 bits.
std::optional<TableGeometry> table_geometry(const LsmHeader& header);

struct LsmDirectoryEntry {
  uint16_t field_len = 0;
  uint16_t value_len = 0;
  uint32_t field_offset = 0;
  uint32_t value_offset = 0;
  uint64_t payload_offset = 0;
  uint64_t payload_len = 0;
  uint64_t epoch = 0;
  uint16_t flags = 0;  // bytes 36 (low) and 37 (high)

  bool tombstone() const { return (flags & kEntryFlagTombstone) != 0; }
};

void encode_directory_entry(const LsmDirectoryEntry& entry, uint8_t* out);
// Reads a 40-byte record without checks. REQUIRES: 40 readable bytes.
LsmDirectoryEntry load_directory_entry(const uint8_t* record);
// The must-understand check of byte 36: "LsmDirectoryEntry: unknown
// must-understand flag bits 0x{:04x} (this build supports 0x0001)".
Status check_directory_flags(uint16_t flags);
// Record `index` of a directory of `count` records (checked against the
// directory's bytes too), with its flags checked.
Result<LsmDirectoryEntry> read_directory_entry_at(
    std::span<const uint8_t> directory, uint64_t count, uint64_t index);

// The field and value bytes of `entry` inside the keys section, or nullopt
// when either range reaches past it.
struct KeyBytes {
  std::string_view field;
  std::string_view value;
};
std::optional<KeyBytes> entry_key_bytes(std::span<const uint8_t> keys_section,
                                        const LsmDirectoryEntry& entry);

// The two byte strings of a payload. Decode keeps views into `bytes`; bytes
// after the deletions are ignored.
struct PayloadParts {
  std::span<const uint8_t> additions;
  std::span<const uint8_t> deletions;
};
Result<PayloadParts> decode_payload(std::span<const uint8_t> bytes);
size_t encoded_payload_size(size_t additions, size_t deletions);
void append_payload(std::vector<uint8_t>* out,
                    std::span<const uint8_t> additions,
                    std::span<const uint8_t> deletions);

// The bloom section: m bits, k hashes (byte 4 only), the bit array (exactly
// ceil(m / 8) bytes; bytes after it are ignored). An empty section is
// nullopt (no filter).
struct BloomSection {
  uint32_t num_bits = 0;
  uint32_t num_hashes = 0;
  std::span<const uint8_t> bits;
};
Result<std::optional<BloomSection>> parse_bloom_section(
    std::span<const uint8_t> section);

// Key order of a table: field bytes, then value bytes, each bytewise with a
// proper prefix first. Negative, zero or positive.
inline int compare_keys(std::string_view field_a, std::string_view value_a,
                        std::string_view field_b, std::string_view value_b) {
  // string_view compares bytes as unsigned char, with a prefix first.
  if (int c = field_a.compare(field_b); c != 0) return c;
  return value_a.compare(value_b);
}

// The key as text: field, ':', value (no escaping).
std::string lsm_key_text(std::string_view field, std::string_view value);

// sha256_to_hex of the SHA-256 of the bytes after the first 128 (of none
// when there are no more).
std::string body_sha256_hex(std::span<const uint8_t> image);

// "U32" / "u32" and friends.
const char* id_space_lower_name(IdSpace space);
// "u32" or "u64" exactly; nullopt for any other text.
std::optional<IdSpace> id_space_from_lower_name(std::string_view text);

}  // namespace tavrin::metadata_index::lsm
