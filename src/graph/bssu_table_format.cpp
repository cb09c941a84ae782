/*
 * Packs and unpacks the table header and index records, checks that a header's sections fit
 * together, hashes an image around its own digest field, and tells how a short image was cut. A
 * reader parses the header first, which checks only size, magic and version, and then validates
 * the layout before relying on its offsets. The digest is separate from both: encoding leaves its
 * field zero, and hashing treats that field as zero whatever it holds.
 */
#include "graph/bssu_table_format.h"

#include <algorithm>
#include <cstring>

#include <bit>

#include "common/coding.h"
#include "common/format_head.h"
#include "common/saturating.h"

namespace tavrin::graph {
namespace {

std::string header_prefix(std::string_view name) {
  std::string m = "SSTableU64 ";
  m += name;
  m += " header: ";
  return m;
}

}  // namespace

static_assert(std::endian::native == std::endian::little,
              "the table image is read in place as little-endian");

// Saturates so that a huge offset plus size gives UINT64_MAX, which exceeds any real length,
// rather than wrapping to a small number.
uint64_t BssuHeader::declared_end() const {
  return saturating_add(bloom_offset, bloom_size);
}

void encode_bssu_header(const BssuHeader& h, std::span<uint8_t> out) {
  uint8_t* p = out.data();
  // Clears what the stores below skip: the word at 12 and the digest at 96. The digest has to be
  // stored after this call, which would wipe it.
  std::memset(p, 0, kBssuHeaderSize);
  store_u32(p + 0, kBssuMagic);
  store_u32(p + 4, kBssuVersion);
  store_u32(p + 8, h.level);
  store_u64(p + 16, h.entry_count);
  store_u64(p + 24, h.value_count);
  store_u64(p + 32, h.entry_index_offset);
  store_u64(p + 40, h.entry_index_size);
  store_u64(p + 48, h.values_blob_offset);
  store_u64(p + 56, h.values_blob_size);
  store_u64(p + 64, h.bloom_offset);
  store_u64(p + 72, h.bloom_size);
  store_u64(p + 80, h.min_key);
  store_u64(p + 88, h.max_key);
}

Result<BssuHeader> parse_bssu_header(std::span<const uint8_t> image,
                                     uint64_t length) {
  // Both sizes are checked because `image` may be only a prefix: `length` judges the table,
  // image.size() guards the loads.
  if (length < kBssuHeaderSize || image.size() < kBssuHeaderSize)
    return Status::corruption("SSTableU64 file too small: " +
                              std::to_string(length) + " bytes (need at least " +
                              std::to_string(kBssuHeaderSize) + ")");
  const uint8_t* p = image.data();
  if (load_u32(p) != kBssuMagic)
    return Status::corruption(
        "Invalid SSTableU64 magic bytes (expected 'BSSU')");
  const uint32_t version = load_u32(p + 4);
  if (version != kBssuVersion)
    return Status::corruption("Unsupported SSTableU64 version: " +
                              std::to_string(version) + " (expected " +
                              std::to_string(kBssuVersion) + ")");
  BssuHeader h;
  h.level = load_u32(p + 8);
  h.entry_count = load_u64(p + 16);
  h.value_count = load_u64(p + 24);
  h.entry_index_offset = load_u64(p + 32);
  h.entry_index_size = load_u64(p + 40);
  h.values_blob_offset = load_u64(p + 48);
  h.values_blob_size = load_u64(p + 56);
  h.bloom_offset = load_u64(p + 64);
  h.bloom_size = load_u64(p + 72);
  h.min_key = load_u64(p + 80);
  h.max_key = load_u64(p + 88);
  return h;
}

// Takes the sections in file order, each required to start where the one before ends. With 3
// records the index takes 60 bytes, 128 to 188, so the blob starts at 188; a 100-byte blob puts
// the bloom section at 288.
Status validate_bssu_layout(const BssuHeader& h, uint64_t length,
                            std::string_view name) {
  const uint64_t end = h.declared_end();
  // Tested first, so a cut file is reported as truncated before the section checks run. Extra
  // bytes past the declared end pass.
  if (length < end)
    return Status::corruption(
        "SSTableU64 " + std::string(name) + " truncated: have " +
        std::to_string(length) + " bytes, header requires " +
        std::to_string(end) +
        " bytes (likely an interrupted write — restore from a snapshot or "
        "rebuild from a recent flush)");
  if (h.entry_index_offset != kBssuHeaderSize)
    return Status::corruption(header_prefix(name) + "entry_index_offset = " +
                              std::to_string(h.entry_index_offset) +
                              ", expected " + std::to_string(kBssuHeaderSize) +
                              " (header size)");
  const uint64_t index_end = saturating_add(kBssuHeaderSize, h.entry_index_size);
  if (index_end != h.values_blob_offset)
    return Status::corruption(header_prefix(name) + "entry_index_end (" +
                              std::to_string(index_end) +
                              ") != values_blob_offset (" +
                              std::to_string(h.values_blob_offset) +
                              ") — section layout corrupted");
  const uint64_t blob_end = saturating_add(index_end, h.values_blob_size);
  if (blob_end != h.bloom_offset)
    return Status::corruption(header_prefix(name) + "values_blob_end (" +
                              std::to_string(blob_end) + ") != bloom_offset (" +
                              std::to_string(h.bloom_offset) +
                              ") — section layout corrupted");
  // Needed before the division, which rounds down: 50 bytes would otherwise count as 2 records and
  // match an entry_count of 2.
  if (h.entry_index_size % ENTRY_INDEX_RECORD_SIZE != 0)
    return Status::corruption(
        header_prefix(name) + "entry_index_size (" +
        std::to_string(h.entry_index_size) +
        ") is not a multiple of ENTRY_INDEX_RECORD_SIZE (" +
        std::to_string(ENTRY_INDEX_RECORD_SIZE) + ")");
  const uint64_t records = h.entry_index_size / ENTRY_INDEX_RECORD_SIZE;
  if (records != h.entry_count)
    return Status::corruption(header_prefix(name) + "entry_count (" +
                              std::to_string(h.entry_count) +
                              ") doesn't match entry_index_size (" +
                              std::to_string(records) + " records)");
  return Status::ok();
}

// Feeds bytes 0 to 95, then 32 zeros in place of the digest, so the result is the same before and
// after the digest is stored. The last update covers what follows the digest in the header, 128 -
// 96 - 32 = 0 bytes with these constants.
BssuBodyDigest::BssuBodyDigest(std::span<const uint8_t> header) {
  static constexpr uint8_t kZeros[kBssuDigestSize] = {};
  h_.update(header.data(), kBssuDigestOffset);
  h_.update(kZeros, sizeof kZeros);
  h_.update(header.data() + kBssuDigestOffset + kBssuDigestSize,
            kBssuHeaderSize - kBssuDigestOffset - kBssuDigestSize);
}

Sha256Digest bssu_body_digest(std::span<const uint8_t> image) {
  BssuBodyDigest d(image);
  d.update(image.data() + kBssuHeaderSize, image.size() - kBssuHeaderSize);
  return d.finish();
}

Sha256Digest stored_bssu_digest(std::span<const uint8_t> image) {
  Sha256Digest d;
  std::memcpy(d.data(), image.data() + kBssuDigestOffset, d.size());
  return d;
}

std::string digest_list_text(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ", ";
    const uint8_t b = digest[i];
    // Bytes below 16 get one digit: 0x0a gives "a", 0x1f gives "1f", 0 gives "0".
    if (b >= 16) out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out += ']';
  return out;
}

// Stores field by field because the packed record is 20 bytes, with no padding after the length.
// Record 3 starts at byte 60 of the index, not a multiple of 8.
void encode_bssu_index_record(const BssuIndexRecord& r, uint8_t* out) {
  store_u64(out, r.key);
  store_u64(out + 8, r.value_offset);
  store_u32(out + 16, r.value_length);
}

BssuIndexRecord decode_bssu_index_record(const uint8_t* in) {
  // Positional, so the order has to follow the member order of BssuIndexRecord.
  return {load_u64(in), load_u64(in + 8), load_u32(in + 16)};
}

std::string TornClass::display() const {
  switch (kind) {
    case Kind::kShorterThanHeader:
      return "shorter-than-header (" + std::to_string(length) + " bytes < " +
             std::to_string(kBssuHeaderSize) + "-byte header)";
    case Kind::kZeroedMagic:
      return "zeroed-magic (" + std::to_string(length) +
             " bytes, header page never persisted)";
    case Kind::kTruncatedBody:
      return "truncated-body (" + std::to_string(length) +
             " bytes, header declares " + std::to_string(declared_end) + ")";
  }
  return {};
}

std::optional<TornClass> classify_torn_bssu(std::span<const uint8_t> head,
                                            uint64_t length) {
  using Kind = TornClass::Kind;
  if (length < kBssuHeaderSize || head.size() < kBssuHeaderSize)
    return TornClass{Kind::kShorterThanHeader, length, 0};
  const uint8_t* p = head.data();
  switch (check_magic_u32(p, kBssuMagic)) {
    case MagicCheck::kZeroed:
      return TornClass{Kind::kZeroedMagic, length, 0};
    case MagicCheck::kForeign:
      return std::nullopt;
    case MagicCheck::kMatches:
      break;
  }
  // Checked before offsets 64 and 72 are read, since the field positions used here are those of
  // this version.
  if (load_u32(p + 4) != kBssuVersion) return std::nullopt;
  const uint64_t end = saturating_add(load_u64(p + 64), load_u64(p + 72));
  // With the bloom section at 288 and 40 bytes long the end is 328: a length of 300 is a truncated
  // body, one of 328 is not torn.
  if (end > length) return TornClass{Kind::kTruncatedBody, length, end};
  return std::nullopt;
}

}  // namespace tavrin::graph
