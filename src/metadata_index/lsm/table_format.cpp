/*
 * Turns table structures into bytes and back at fixed offsets: the 128-byte header, the 40-byte
 * directory records, the length-framed payloads and the bloom section. A reader starts with
 * parse_header and passes the result to table_geometry, which derives where each section begins
 * from the sizes in the header; the other decoders then work on those sections. Decoders hand out
 * views into the caller's bytes where they can, so those bytes must outlive the results. The
 * encoders do no checking, and a change to an offset in one of them has to be matched in its
 * decoder.
 */
#include "metadata_index/lsm/table_format.h"

#include <algorithm>
#include <cstring>

#include "common/coding.h"
#include "common/format_head.h"

namespace tavrin::metadata_index::lsm {
namespace {

// Fills the digits from the right, four bits at a time, so short values keep leading zeros: 0x1F
// with 4 digits gives "001f". A value needing more than `digits` digits loses its high ones.
std::string hex_lower(uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}


}  // namespace

void encode_header(const LsmHeader& h, uint8_t* out) {
  // Clearing first is what zeroes bytes 10 to 15 and those after the digest, since no store below
  // touches them.
  std::memset(out, 0, kTableHeaderSize);
  store_u32(out, kTableMagic);
  store_u16(out + 4, h.major_version);
  store_u16(out + 6, h.minor_version);
  out[8] = static_cast<uint8_t>(h.id_space);
  out[9] = h.flags;
  store_u64(out + 16, h.entry_count);
  store_u64(out + 24, h.keys_size);
  store_u64(out + 32, h.payload_size);
  store_u64(out + 40, h.bloom_size);
  store_u64(out + 48, h.min_epoch);
  store_u64(out + 56, h.max_epoch);
  std::memcpy(out + 64, h.body_digest.data(), h.body_digest.size());
}

Result<LsmHeader> parse_header(std::span<const uint8_t> bytes) {
  // Has to come before any load: the reads below go as far as the digest at byte 64 and do not
  // check bounds themselves.
  if (bytes.size() < kTableHeaderSize)
    return Status::corruption("LsmHeader: buffer too small (" +
                              std::to_string(bytes.size()) + " < " +
                              std::to_string(kTableHeaderSize) + ")");
  const uint8_t* p = bytes.data();
  const uint32_t magic = load_u32(p);
  if (magic != kTableMagic)
    return Status::corruption("LsmHeader: bad magic 0x" + hex_lower(magic, 8) +
                              " (expected 0x" + hex_lower(kTableMagic, 8) +
                              ")");
  LsmHeader h;
  h.major_version = load_u16(p + 4);
  if (h.major_version != kTableMajorVersion)
    return Status::corruption("LsmHeader: incompatible major version " +
                              std::to_string(h.major_version) + " (build supports " +
                              std::to_string(kTableMajorVersion) + ")");
  h.minor_version = load_u16(p + 6);
  // Tested before the cast, so that id_space holds just one of the two known values.
  if (p[8] > 1)
    return Status::corruption("LsmHeader: unknown id_space byte 0x" +
                              hex_lower(p[8], 2) + " (must be 0 or 1)");
  h.id_space = static_cast<IdSpace>(p[8]);
  h.flags = p[9];
  // Keeps only bits that are both must-understand and unknown. Flags 0x21 leave 0x20 and the table
  // is refused; flags 0x01 leave 0 and pass, as bit 0 lies outside the 0xF0 mask.
  const uint8_t unknown = h.flags & kHeaderMustUnderstandFlags &
                          ~kHeaderKnownMustUnderstandFlags;
  if (unknown != 0)
    return Status::corruption(
        "LsmHeader: table written by a newer engine declares must-understand "
        "header flags 0x" +
        hex_lower(unknown, 2) + " this build does not know (known: 0x" +
        hex_lower(kHeaderKnownMustUnderstandFlags, 2) +
        "); refusing to read it rather than under-report — roll forward, or "
        "restore the pre-upgrade snapshot (docs/rollback.md)");
  h.entry_count = load_u64(p + 16);
  h.keys_size = load_u64(p + 24);
  h.payload_size = load_u64(p + 32);
  h.bloom_size = load_u64(p + 40);
  h.min_epoch = load_u64(p + 48);
  h.max_epoch = load_u64(p + 56);
  std::memcpy(h.body_digest.data(), p + 64, h.body_digest.size());
  return h;
}

// Sections lie back to back, so each add returns the end of one section, which is the start of the
// next. With 2 entries, 10 key bytes, 50 payload bytes and no bloom, the keys start at 128 + 80 =
// 208, the payloads at 218, and both the bloom offset and the end are 268. This does not compare
// the end with a real buffer; callers do that before slicing.
std::optional<TableGeometry> table_geometry(const LsmHeader& h) {
  TableGeometry g;
  SectionRun run(g.directory_offset);
  g.keys_offset = run.add_array(h.entry_count, kDirectoryEntrySize);
  g.payload_offset = run.add(h.keys_size);
  g.bloom_offset = run.add(h.payload_size);
  g.end = run.add(h.bloom_size);
  if (run.wrapped()) return std::nullopt;
  return g;
}

void encode_directory_entry(const LsmDirectoryEntry& e, uint8_t* out) {
  store_u16(out, e.field_len);
  store_u16(out + 2, e.value_len);
  store_u32(out + 4, e.field_offset);
  store_u32(out + 8, e.value_offset);
  store_u64(out + 12, e.payload_offset);
  store_u64(out + 20, e.payload_len);
  store_u64(out + 28, e.epoch);
  store_u16(out + 36, e.flags);
  // The caller's buffer is not cleared here, so the two spare bytes are written explicitly to keep
  // the output deterministic.
  out[38] = 0;
  out[39] = 0;
}

LsmDirectoryEntry load_directory_entry(const uint8_t* r) {
  LsmDirectoryEntry e;
  e.field_len = load_u16(r);
  e.value_len = load_u16(r + 2);
  e.field_offset = load_u32(r + 4);
  e.value_offset = load_u32(r + 8);
  e.payload_offset = load_u64(r + 12);
  e.payload_len = load_u64(r + 20);
  e.epoch = load_u64(r + 28);
  e.flags = load_u16(r + 36);
  return e;
}

Status check_directory_flags(uint16_t flags) {
  // Only the low byte can refuse a record. Flags 0x0102 leave 0x0002 and fail, while 0x0101 leaves
  // 0 and passes with its high byte untouched.
  const uint16_t unknown =
      flags & kEntryMustUnderstandFlags & ~kEntryFlagTombstone;
  if (unknown == 0) return Status::ok();
  return Status::corruption(
      "LsmDirectoryEntry: unknown must-understand flag bits 0x" +
      hex_lower(unknown, 4) + " (this build supports 0x" +
      hex_lower(kEntryFlagTombstone, 4) + ")");
}

Result<LsmDirectoryEntry> read_directory_entry_at(
    std::span<const uint8_t> directory, uint64_t count, uint64_t index) {
  // `count` is what the header claims and the division is how many whole records the bytes hold;
  // the index must be under both. That also keeps the multiplication below from overflowing.
  if (index >= count || index >= directory.size() / kDirectoryEntrySize)
    return Status::corruption("read_directory_entry_at: index " + std::to_string(index) +
                              " out of range (" + std::to_string(count) + ")");
  LsmDirectoryEntry e =
      load_directory_entry(directory.data() + index * kDirectoryEntrySize);
  TAVRIN_RETURN_IF_ERROR(check_directory_flags(e.flags));
  return e;
}

std::optional<KeyBytes> entry_key_bytes(std::span<const uint8_t> keys,
                                        const LsmDirectoryEntry& e) {
  // Widened to 64 bits before adding: in 32 bits an offset of 0xFFFFFFFF plus a length of 2 would
  // wrap to 1 and pass the check.
  const uint64_t field_end = uint64_t{e.field_offset} + e.field_len;
  const uint64_t value_end = uint64_t{e.value_offset} + e.value_len;
  if (field_end > keys.size() || value_end > keys.size()) return std::nullopt;
  const auto* base = reinterpret_cast<const char*>(keys.data());
  return KeyBytes{{base + e.field_offset, e.field_len},
                  {base + e.value_offset, e.value_len}};
}

// The layout is an 8-byte additions length, the additions, an 8-byte deletions length, the
// deletions. With 3 and 5 bytes, a16 is 19, the second length is read at 11 and the end is 24.
// Each length is checked for wrap and against the buffer before it is used to reach further.
Result<PayloadParts> decode_payload(std::span<const uint8_t> bytes) {
  const uint64_t length = bytes.size();
  if (length < 8)
    return Status::corruption(
        "LsmPayload: buffer too small for additions length (" + std::to_string(length) +
        " < 8)");
  const uint64_t a = load_u64(bytes.data());
  SectionRun run(16);  // both length words, then the additions
  const uint64_t a16 = run.add(a);
  if (run.wrapped())
    return Status::corruption("LsmPayload: additions length overflows (" +
                              std::to_string(a) + ")");
  if (length < a16)
    return Status::corruption(
        "LsmPayload: buffer too small for deletions length (" + std::to_string(length) +
        " < " + std::to_string(a16) + ")");
  // In bounds because length is at least 16 + a, which covers this whole word.
  const uint64_t d = load_u64(bytes.data() + 8 + a);
  const uint64_t end = run.add(d);
  if (run.wrapped())
    return Status::corruption("LsmPayload: deletions length overflows (" +
                              std::to_string(d) + ")");
  if (length < end)
    return Status::corruption(
        "LsmPayload: buffer too small for deletions bytes (" + std::to_string(length) +
        " < " + std::to_string(end) + ")");
  return PayloadParts{bytes.subspan(8, a), bytes.subspan(a16, d)};
}

size_t encoded_payload_size(size_t additions, size_t deletions) {
  return 16 + additions + deletions;
}

// Appends after whatever `out` already holds, in the order decode_payload reads. Neither span may
// point into `*out`, since an insert can reallocate it.
void append_payload(std::vector<uint8_t>* out,
                    std::span<const uint8_t> additions,
                    std::span<const uint8_t> deletions) {
  uint8_t length[8];
  store_u64(length, additions.size());
  out->insert(out->end(), length, length + 8);
  out->insert(out->end(), additions.begin(), additions.end());
  store_u64(length, deletions.size());
  out->insert(out->end(), length, length + 8);
  out->insert(out->end(), deletions.begin(), deletions.end());
}

Result<std::optional<BloomSection>> parse_bloom_section(
    std::span<const uint8_t> section) {
  if (section.empty()) return std::optional<BloomSection>();
  if (section.size() < kBloomPreambleSize)
    return Status::corruption("parse_bloom_section: section too small (" +
                              std::to_string(section.size()) + " < 8)");
  BloomSection b;
  b.num_bits = load_u32(section.data());
  b.num_hashes = section[4];
  // Rounds up to whole bytes, so 10 bits need 2. The 64-bit sum keeps a bit count near the 32-bit
  // maximum from wrapping to a tiny size.
  const uint64_t bit_bytes = (uint64_t{b.num_bits} + 7) / 8;
  // The subtraction cannot go below zero, because the preamble size was checked above.
  if (section.size() - kBloomPreambleSize < bit_bytes)
    return Status::corruption("parse_bloom_section: bits region 8.." +
                              std::to_string(8 + bit_bytes) + " exceeds section (" +
                              std::to_string(section.size()) + ")");
  b.bits = section.subspan(kBloomPreambleSize, bit_bytes);
  return std::optional<BloomSection>(b);
}

// Not reversible when the parts hold colons: ("a", "b:c") and ("a:b", "c") both give "a:b:c".
std::string lsm_key_text(std::string_view field, std::string_view value) {
  std::string out;
  out.reserve(field.size() + 1 + value.size());
  out.append(field);
  out.push_back(':');
  out.append(value);
  return out;
}

std::string body_sha256_hex(std::span<const uint8_t> image) {
  // Clamped so that an image shorter than a header yields an empty span instead of a subspan past
  // its end.
  const size_t skip = std::min(image.size(), kTableHeaderSize);
  return sha256_to_hex(sha256(image.subspan(skip)));
}

const char* id_space_lower_name(IdSpace space) {
  return space == IdSpace::kU64 ? "u64" : "u32";
}

std::optional<IdSpace> id_space_from_lower_name(std::string_view text) {
  if (text == "u32") return IdSpace::kU32;
  if (text == "u64") return IdSpace::kU64;
  return std::nullopt;
}

}  // namespace tavrin::metadata_index::lsm
