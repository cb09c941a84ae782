// The "BSSU" image of a sorted graph table: header, entry index, values blob,
// bloom section. Byte layout, checksum and torn classes:
// docs/formats/bssu_table.md. This file owns the header and index encodings;
// sstable_u64.h builds and reads whole tables on top of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "common/status.h"

namespace tavrin::graph {

inline constexpr uint32_t kBssuMagic = 0x55535342;  // "BSSU" read as u32 LE
inline constexpr uint32_t kBssuVersion = 1;
inline constexpr size_t kBssuHeaderSize = 128;
inline constexpr size_t ENTRY_INDEX_RECORD_SIZE = 20;
inline constexpr size_t kBssuDigestOffset = 96;
inline constexpr size_t kBssuDigestSize = 32;
// Filter bytes are followed by u32 num_bits and u32 num_hashes.
inline constexpr size_t kBssuBloomTrailerSize = 8;

// The header fields a reader keeps (magic and version are checked, reserved
// is ignored, the digest is compared separately).
struct BssuHeader {
  uint32_t level = 0;
  uint64_t entry_count = 0;
  uint64_t value_count = 0;
  uint64_t entry_index_offset = 0;
  uint64_t entry_index_size = 0;
  uint64_t values_blob_offset = 0;
  uint64_t values_blob_size = 0;
  uint64_t bloom_offset = 0;
  uint64_t bloom_size = 0;
  uint64_t min_key = 0;
  uint64_t max_key = 0;

  // bloom_offset + bloom_size, saturating: the image length the header
  // declares.
  uint64_t declared_end() const;
};

// Writes magic, version, the fields and a zero reserved word and digest into
// the first 128 bytes of `out`. REQUIRES: out.size() >= 128.
void encode_bssu_header(const BssuHeader& header, std::span<uint8_t> out);

// Checks length, magic and version, in that order:
// "SSTableU64 file too small: N bytes (need at least 128)",
// "Invalid SSTableU64 magic bytes (expected 'BSSU')",
// "Unsupported SSTableU64 version: V (expected 1)".
// Only the first min(length, 128) bytes of `image` are read, and `length` is
// the whole image's length (image may be a prefix of it).
Result<BssuHeader> parse_bssu_header(std::span<const uint8_t> image,
                                     uint64_t length);

// Checks that the sections are contiguous, in place and inside `length`;
// every message begins "SSTableU64 <name> ...". The index records are not
// looked at.
Status validate_bssu_layout(const BssuHeader& header, uint64_t length,
                            std::string_view name);

// SHA-256 of the image with its digest field taken as zeros.
// REQUIRES: image.size() >= 128.
Sha256Digest bssu_body_digest(std::span<const uint8_t> image);
// bssu_body_digest in pieces, for an image hashed while it is still being
// written: the header first, then every byte after it in order.
class BssuBodyDigest {
 public:
  // REQUIRES: header.size() >= 128 (the bytes past 128 are not read).
  explicit BssuBodyDigest(std::span<const uint8_t> header);
  void update(const uint8_t* bytes, size_t size) { h_.update(bytes, size); }
  Sha256Digest finish() { return h_.finish(); }

 private:
  Sha256 h_;
};
// The digest stored at offset 96. REQUIRES: image.size() >= 128.
Sha256Digest stored_bssu_digest(std::span<const uint8_t> image);
// A digest as "[0, 1f, a4, ...]": lower-case hex without leading zeros.
std::string digest_list_text(const Sha256Digest& digest);

// One index record.
struct BssuIndexRecord {
  uint64_t key = 0;
  uint64_t value_offset = 0;  // from values_blob_offset
  uint32_t value_length = 0;
};
void encode_bssu_index_record(const BssuIndexRecord& record, uint8_t* out);
BssuIndexRecord decode_bssu_index_record(const uint8_t* in);

// How an image that fails to open was cut short.
struct TornClass {
  enum class Kind : uint8_t {
    kShorterThanHeader,
    kZeroedMagic,
    kTruncatedBody,
  };
  Kind kind;
  uint64_t length;         // what was seen
  uint64_t declared_end;   // kTruncatedBody: what the header declares

  // "shorter-than-header (N bytes < 128-byte header)",
  // "zeroed-magic (N bytes, header page never persisted)",
  // "truncated-body (N bytes, header declares M)".
  std::string display() const;
};

// The torn class of an image of `length` bytes whose first
// min(length, 128) bytes are `head`; nothing when the image is not torn
// (another magic or version, or a declared end within the length).
std::optional<TornClass> classify_torn_bssu(std::span<const uint8_t> head,
                                            uint64_t length);

}  // namespace tavrin::graph
