/*
 * Pins the binary table format from both ends: the bytes the writer emits, and what the parsers
 * accept, refuse and say in their errors. Rows built by small helpers are written to an image in
 * memory, which is compared with hand-made bytes or parsed back. Many refusals start from a valid
 * structure with one byte or length changed, and the whole message is compared, so its wording is
 * held fixed too. An image is a 128-byte header, then directory records, key text, payloads and an
 * optional bloom section.
 */
#include "metadata_index/lsm/table_format.h"

#include <string>
#include <vector>

#include "common/coding.h"
#include "common/sha256.h"
#include "durable/bloom_filter.h"
#include "metadata_index/lsm/table_parse.h"
#include "metadata_index/lsm/table_writer.h"
#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace table_format_test {

// Spaces may stand between bytes but not inside a pair, since two characters are taken together.
// "0600 06" gives 06 00 06, and a single digit left at the end is dropped.
std::vector<uint8_t> hex_bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

PostingList list_of(IdSpace space, std::initializer_list<uint64_t> values) {
  PostingList list(space);
  for (uint64_t v : values) EXPECT_OK(list.add(v));
  return list;
}

LsmKeyedEntry row(IdSpace space, std::string field, std::string value,
                  std::initializer_list<uint64_t> adds,
                  std::initializer_list<uint64_t> dels, uint64_t epoch,
                  bool tombstone = false) {
  LsmKeyedEntry e;
  e.field = std::move(field);
  e.value = std::move(value);
  e.additions = list_of(space, adds);
  e.deletions = list_of(space, dels);
  e.epoch = epoch;
  e.tombstone = tombstone;
  return e;
}

TEST(Sha256, KnownVectorsAndHexText) {
  EXPECT_EQ(sha256_to_hex(sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  // Feeding "abc" as 1 + 2 bytes must give the same digest as hashing it in one piece.
  Sha256 h;
  h.update({reinterpret_cast<const uint8_t*>(abc.data()), 1});
  h.update({reinterpret_cast<const uint8_t*>(abc.data()) + 1, 2});
  EXPECT_EQ(sha256_to_hex(h.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The leading zero of 0x0A has to survive, or the text would lose its fixed 64 characters.
  // Parsing takes upper-case digits although the output is lower case.
  Sha256Digest d{};
  d[0] = 0x0A;
  EXPECT_EQ(sha256_to_hex(d).substr(0, 4), "0a00");
  EXPECT_EQ(sha256_from_hex(std::string(63, 'a')), std::nullopt);
  EXPECT_EQ(sha256_from_hex("0A" + std::string(62, '0')), d);
}

// The whole image of one-row tables, byte for byte, in both id spaces.
TEST(MlsmWriter, GoldenBytesOfOneRowTables) {
  struct Case {
    IdSpace space;
    const char* payload_hex;  // the one LsmPayload
  } cases[] = {
      {IdSpace::kU32,
       // A=18: cookie 0x3A30, 1 container (key 0, card 1), offset 16, 7
       "1200000000000000 3a300000 01000000 00000000 10000000 0700"
       // D=8: the empty bitmap
       " 0800000000000000 3a300000 00000000"},
      {IdSpace::kU64,
       // A=30: one bucket, high bits 0, then the same 32-bit bitmap
       "1e00000000000000 0100000000000000 00000000"
       " 3a300000 01000000 00000000 10000000 0700"
       // D=8: no buckets
       " 0800000000000000 0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(id_space_name(c.space));
    std::vector<LsmKeyedEntry> rows;
    rows.push_back(row(c.space, "status", "active", {7}, {}, 5));
    auto image = write_sstable(rows, {10, c.space, /*emit_bloom=*/false});
    ASSERT_OK(image);
    const std::vector<uint8_t> payload = hex_bytes(c.payload_hex);
    // The directory record starts little-endian with two 16-bit lengths (6 and 6), two 32-bit key
    // offsets (0 and 6) and a 64-bit payload offset (0).
    std::vector<uint8_t> body = hex_bytes(
        "0600 0600 00000000 06000000 0000000000000000");  // lens, offsets
    // The last 4 of these 20 bytes stay zero. The flags sit there, at byte 36 of the record, and
    // this row is no tombstone.
    std::vector<uint8_t> tail(8 + 8 + 4);
    store_u64(tail.data(), payload.size());  // payload length
    store_u64(tail.data() + 8, 5);           // epoch
    body.insert(body.end(), tail.begin(), tail.end());
    const std::string keys = "statusactive";
    body.insert(body.end(), keys.begin(), keys.end());
    body.insert(body.end(), payload.begin(), payload.end());

    std::vector<uint8_t> expected = hex_bytes("4d4c534d 0100 0000");
    expected.push_back(static_cast<uint8_t>(c.space));
    expected.push_back(0x01);  // typed keys
    expected.resize(16, 0);
    // These are the row count, the key bytes ("status" + "active" = 12), the payload bytes (42 for
    // U32, 54 for U64), the bloom bytes, then the lowest and highest epoch.
    for (uint64_t v : std::initializer_list<uint64_t>{1, 12, payload.size(), 0, 5, 5}) {
      uint8_t b[8];
      store_u64(b, v);
      expected.insert(expected.end(), b, b + 8);
    }
    // The digest covers the body alone, so it can be stored in the header, at byte 64, without
    // having to cover itself.
    const Sha256Digest digest = sha256(body);
    expected.insert(expected.end(), digest.begin(), digest.end());
    expected.resize(128, 0);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(*image, expected);
    EXPECT_EQ(body_sha256_hex(*image), sha256_to_hex(digest));
  }
}

// The expected hash counts fit ceil(m / rows * ln 2): 31 bits for 3 rows gives 7.16 and so 8.
// Settings of 0 and 1 still produce a usable size: 100 rows at 0 get 145 bits, and a single row
// gets 8.
TEST(MlsmWriter, BloomSectionSizing) {
  struct Case {
    uint32_t bits_per_element;
    size_t rows;
    uint32_t m, k;
  } cases[] = {
      {10, 1, 10, 7}, {10, 3, 31, 8},   {10, 1000, 10000, 7},
      {0, 1, 8, 6},   {1, 10, 15, 2},   {0, 100, 145, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits_per_element) + " bits, " +
                 std::to_string(c.rows) + " rows");
    std::vector<LsmKeyedEntry> rows;
    for (size_t i = 0; i < c.rows; ++i) {
      char value[24];
      snprintf(value, sizeof value, "%08zu", i);
      rows.push_back(row(IdSpace::kU32, "f", value, {i}, {}, i + 1));
    }
    auto image = write_sstable(rows, {c.bits_per_element, IdSpace::kU32, true});
    ASSERT_OK(image);
    auto parsed = parse_table(*image);
    ASSERT_OK(parsed);
    const auto bloom = parsed->bloom;
    // The section is two 32-bit words, m and k, then the bits rounded up to whole bytes: 31 bits
    // take 4 bytes, 12 in all. Bit p lies in byte p / 8, counted from the lowest bit.
    ASSERT_EQ(bloom.size(), 8 + (c.m + 7) / 8);
    EXPECT_EQ(load_u32(bloom.data()), c.m);
    EXPECT_EQ(load_u32(bloom.data() + 4), c.k);
    // Every row's positions are set.
    for (const auto& r : rows)
      for (uint32_t p : durable::bloom_positions(r.field + '\x1f' + r.value,
                                                 c.k, c.m))
        EXPECT_TRUE(bloom[8 + p / 8] >> (p % 8) & 1) << p;
  }
}

TEST(MlsmWriter, RefusesWhatTheFormatCannotHold) {
  auto write = [](std::vector<LsmKeyedEntry> rows) {
    return write_sstable(rows, {10, IdSpace::kU32, true});
  };
  std::vector<LsmKeyedEntry> ok;
  // 65535 is the largest value of the 16-bit length in the directory record, so this name is the
  // longest that can be stored.
  ok.push_back(row(IdSpace::kU32, std::string(65535, 'f'), "v", {1}, {}, 1));
  EXPECT_OK(write(std::move(ok)));

  struct Case {
    std::string field, value;
    IdSpace adds, dels;
    const char* message;
  } cases[] = {
      {std::string(65536, 'f'), "v", IdSpace::kU32, IdSpace::kU32,
       "sstable_writer: field name too long (65536 > 65535)"},
      {"f", std::string(65536, 'v'), IdSpace::kU32, IdSpace::kU32,
       "sstable_writer: value too long (65536 > 65535)"},
      {"age", "v", IdSpace::kU64, IdSpace::kU64,
       "sstable_writer: additions IdSpace mismatch (U64 vs config U32) for "
       "(age, ...)"},
      {"age", "v", IdSpace::kU32, IdSpace::kU64,
       "sstable_writer: deletions IdSpace mismatch (U64 vs config U32) for "
       "(age, ...)"},
  };
  for (const Case& c : cases) {
    std::vector<LsmKeyedEntry> rows;
    rows.push_back(row(IdSpace::kU32, "a", "a", {}, {}, 1));
    LsmKeyedEntry bad;
    bad.field = c.field;
    bad.value = c.value;
    // The lists are empty, so it is their declared id space that gets refused, not an id too large
    // for the table.
    bad.additions = PostingList(c.adds);
    bad.deletions = PostingList(c.dels);
    rows.push_back(std::move(bad));
    auto image = write(std::move(rows));
    ASSERT_FALSE(image.is_ok());
    EXPECT_EQ(image.error().message(), c.message);
  }
}

// The epochs run 9, 3, 7, so the range 3 to 9 can't be taken from the first and last rows. The
// tombstone's epoch counts towards it like the others.
TEST(MlsmWriter, EpochRangeTombstonesAndEmptyLists) {
  std::vector<LsmKeyedEntry> rows;
  rows.push_back(row(IdSpace::kU32, "a", "1", {}, {4}, 9, /*tombstone=*/true));
  rows.push_back(row(IdSpace::kU32, "a", "2", {}, {}, 3));
  rows.push_back(row(IdSpace::kU32, "b", "1", {1}, {}, 7));
  auto image = write_sstable(rows, {10, IdSpace::kU32, false});
  ASSERT_OK(image);
  auto t = parse_table(*image);
  ASSERT_OK(t);
  EXPECT_EQ(t->header.min_epoch, 3u);
  EXPECT_EQ(t->header.max_epoch, 9u);
  EXPECT_EQ(t->header.bloom_size, 0u);
  ASSERT_EQ(t->entries.size(), 3u);
  EXPECT_TRUE(t->entries[0].tombstone);
  EXPECT_FALSE(t->entries[1].tombstone);
  // Empty lists are the 8-byte empty bitmap, never zero bytes.
  EXPECT_EQ(t->entries[1].additions.size(), 8u);
  EXPECT_EQ(t->entries[1].deletions.size(), 8u);
  EXPECT_EQ(t->computed_digest, t->header.body_digest);
}

// A default LsmHeader encodes to a header that parses, so a refusal comes from the one changed
// byte.
std::vector<uint8_t> header_with(uint8_t byte_index, uint8_t value) {
  LsmHeader h;
  std::vector<uint8_t> out(128);
  encode_header(h, out.data());
  out[byte_index] = value;
  return out;
}

TEST(MlsmHeader, ParseChecksInOrder) {
  // The 127 zero bytes also lack the magic, yet the size is reported, so the size check runs
  // first. The magic is read little-endian: 'X' (0x58) in byte 0 changes the lowest digits, from
  // 0x4d534c4d to 0x4d534c58. Odd values in the minor version, the reserved bytes and the low four
  // flag bits are accepted.
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {std::vector<uint8_t>(127), "LsmHeader: buffer too small (127 < 128)"},
      {header_with(0, 'X'),
       "LsmHeader: bad magic 0x4d534c58 (expected 0x4d534c4d)"},
      {header_with(4, 2),
       "LsmHeader: incompatible major version 2 (build supports 1)"},
      {header_with(8, 2),
       "LsmHeader: unknown id_space byte 0x02 (must be 0 or 1)"},
      {header_with(9, 0x01), nullptr},
      {header_with(9, 0x0F), nullptr},
      {header_with(6, 7), nullptr},    // minor version
      {header_with(12, 0xAA), nullptr},  // reserved
      {header_with(100, 0xAA), nullptr},
  };
  for (const Case& c : cases) {
    auto h = parse_header(c.bytes);
    if (c.message == nullptr) {
      EXPECT_OK(h);
    } else {
      ASSERT_FALSE(h.is_ok()) << c.message;
      EXPECT_EQ(h.error().message(), c.message);
    }
  }
  for (uint8_t flags : {0x10, 0x11, 0xF3}) {
    auto h = parse_header(header_with(9, flags));
    ASSERT_FALSE(h.is_ok());
    // The message shows the unknown must-understand bits alone, which are among the high four:
    // 0x11 is reported as 10 and 0xF3 as f0.
    const std::string shown = flags == 0xF3 ? "f0" : "10";
    EXPECT_EQ(h.error().message(),
              "LsmHeader: table written by a newer engine declares "
              "must-understand header flags 0x" +
                  shown +
                  " this build does not know (known: 0x00); refusing to read "
                  "it rather than under-report — roll forward, or restore the "
                  "pre-upgrade snapshot (docs/rollback.md)");
  }
}

// An unknown bit in the low byte refuses the record, and bit 0 there marks a tombstone. The high
// byte has no effect but is kept, so 0xFF01 reads as a tombstone with its flags unchanged.
TEST(MlsmDirectory, FlagBytes) {
  struct Case {
    uint16_t flags;
    bool accepted;
    bool tombstone;
  } cases[] = {
      {0x0000, true, false}, {0x0001, true, true},  {0x0100, true, false},
      {0xFF01, true, true},  {0x0002, false, false}, {0x0080, false, false},
  };
  for (const Case& c : cases) {
    LsmDirectoryEntry e;
    e.flags = c.flags;
    std::vector<uint8_t> dir(40);
    encode_directory_entry(e, dir.data());
    auto read = read_directory_entry_at(dir, 1, 0);
    ASSERT_EQ(read.is_ok(), c.accepted) << c.flags;
    if (c.accepted) {
      EXPECT_EQ(read->flags, c.flags);
      EXPECT_EQ(read->tombstone(), c.tombstone);
    }
  }
  LsmDirectoryEntry e;
  e.flags = 0x0002;
  std::vector<uint8_t> dir(40);
  encode_directory_entry(e, dir.data());
  EXPECT_EQ(read_directory_entry_at(dir, 1, 0).error().message(),
            "LsmDirectoryEntry: unknown must-understand flag bits 0x0002 (this "
            "build supports 0x0001)");
  EXPECT_EQ(read_directory_entry_at(dir, 1, 1).error().message(),
            "read_directory_entry_at: index 1 out of range (1)");
}

TEST(MlsmPayload, DecodeChecksInOrder) {
  // An empty d omits the deletions length altogether, so d_bytes then stands for a cut-off piece
  // of it: 8 + 4 + 4 = 16 bytes where 20 are needed.
  auto payload = [](uint64_t a, size_t a_bytes, std::optional<uint64_t> d,
                    size_t d_bytes) {
    std::vector<uint8_t> out(8);
    store_u64(out.data(), a);
    out.resize(out.size() + a_bytes, 0xAB);
    if (d) {
      out.resize(out.size() + 8);
      store_u64(out.data() + out.size() - 8, *d);
    }
    out.resize(out.size() + d_bytes, 0xCD);
    return out;
  };
  // The overflow cases matter because the end position is a sum: 2^64 - 4 plus the 8 length bytes
  // wraps to 4, which would pass a plain size check. In the last case 8 + 2 + 8 + 5 = 23 bytes are
  // needed and 22 are there.
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {std::vector<uint8_t>(7),
       "LsmPayload: buffer too small for additions length (7 < 8)"},
      {payload(UINT64_MAX - 3, 0, std::nullopt, 0),
       "LsmPayload: additions length overflows (18446744073709551612)"},
      {payload(4, 4, std::nullopt, 4),
       "LsmPayload: buffer too small for deletions length (16 < 20)"},
      {payload(0, 0, UINT64_MAX - 8, 0),
       "LsmPayload: deletions length overflows (18446744073709551607)"},
      {payload(2, 2, 5, 4),
       "LsmPayload: buffer too small for deletions bytes (22 < 23)"},
  };
  for (const Case& c : cases) {
    auto r = decode_payload(c.bytes);
    ASSERT_FALSE(r.is_ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Trailing bytes are ignored; encode then decode gives the parts back.
  const std::vector<uint8_t> a = {1, 2, 3}, d = {9};
  std::vector<uint8_t> enc;
  append_payload(&enc, a, d);
  enc.insert(enc.end(), {7, 7, 7, 7, 7});
  auto r = decode_payload(enc);
  ASSERT_OK(r);
  EXPECT_EQ(std::vector<uint8_t>(r->additions.begin(), r->additions.end()), a);
  EXPECT_EQ(std::vector<uint8_t>(r->deletions.begin(), r->deletions.end()), d);
  // At this level an empty part is just a zero length, so two make 16 zero bytes. The 8-byte empty
  // bitmap comes from the writer.
  std::vector<uint8_t> empty;
  append_payload(&empty, {}, {});
  EXPECT_EQ(empty, std::vector<uint8_t>(16, 0));
}

// An empty section means no filter and isn't an error, while a section with m = 0 gives a filter
// of zero bits. A caller has to handle both.
TEST(MlsmBloomSection, Parse) {
  std::vector<uint8_t> section(8);
  auto none = parse_bloom_section({});
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  auto zero_bits = parse_bloom_section(section);  // m = 0
  ASSERT_OK(zero_bits);
  EXPECT_EQ((*zero_bits)->num_bits, 0u);
  EXPECT_EQ(parse_bloom_section(std::span(section).first(7)).error().message(),
            "parse_bloom_section: section too small (7 < 8)");
  // 17 bits round up to 3 bytes, so the region ends at 8 + 3 = 11, one past the 10 bytes there
  // are.
  store_u32(section.data(), 17);  // needs 3 bytes
  section.push_back(0);
  section.push_back(0);
  EXPECT_EQ(parse_bloom_section(section).error().message(),
            "parse_bloom_section: bits region 8..11 exceeds section (10)");
  section[4] = 3;
  section[5] = 0xEE;  // bytes 5-7 are not the hash count
  section.push_back(0);
  auto ok = parse_bloom_section(section);
  ASSERT_OK(ok);
  EXPECT_EQ((*ok)->num_hashes, 3u);
}

TEST(MlsmParse, TruncationAndRecordErrors) {
  std::vector<LsmKeyedEntry> rows;
  rows.push_back(row(IdSpace::kU32, "a", "b", {1}, {}, 1));
  auto image = write_sstable(rows, {10, IdSpace::kU32, true});
  ASSERT_OK(image);
  std::vector<uint8_t> longer = *image;
  longer.push_back(0x55);
  // The header fixes the table's length, so an extra byte at the end is ignored while a missing
  // one is refused.
  EXPECT_OK(parse_table(longer));
  auto shorter = std::span(*image).first(image->size() - 1);
  EXPECT_EQ(parse_table(shorter).error().message(),
            "parseSstable: buffer truncated (" +
                std::to_string(image->size() - 1) + " < " +
                std::to_string(image->size()) + ")");
  EXPECT_EQ(parse_table(std::span(*image).first(100)).error().message(),
            "parseSstable.header: LsmHeader: buffer too small (100 < 128)");

  // The record starts at 128, the keys "ab" at 168 and the 42-byte payload at 170. So 0x50 claims
  // 80 payload bytes, and 0x30 claims 48 bytes of additions, which needs 8 + 48 + 8 = 64. 0xFF
  // can't start a UTF-8 character, while 0xE2 starts one of three bytes that the value's end cuts
  // short.
  struct Case {
    size_t offset;  // byte of the first directory record
    uint8_t value;
    const char* message;
  } cases[] = {
      {128 + 36, 0x02,
       "parseSstable.dir[0]: LsmDirectoryEntry: unknown must-understand flag "
       "bits 0x0002 (this build supports 0x0001)"},
      {128 + 0, 0x09, "parseSstable.entry[0]: keys offset out of bounds"},
      {128 + 8, 0x09, "parseSstable.entry[0]: keys offset out of bounds"},
      {128 + 40, 0xFF,
       "parseSstable.entry[0].field utf8: invalid utf-8 sequence of 1 bytes "
       "from index 0"},
      {128 + 41, 0xE2,
       "parseSstable.entry[0].value utf8: incomplete utf-8 byte sequence from "
       "index 0"},
      {128 + 20, 0x50,
       "parseSstable.entry[0]: payload range 0..80 exceeds section (42)"},
      {128 + 42, 0x30,
       "parseSstable.entry[0].payload: LsmPayload: buffer too small for "
       "deletions length (42 < 64)"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = *image;
    bad[c.offset] = c.value;
    auto r = parse_table(bad);
    ASSERT_FALSE(r.is_ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Fields decide first, then values, both byte by byte, so "10" comes before "9". 0x80 must follow
// 0x7f, which a comparison of signed chars would reverse.
TEST(MlsmKeys, OrderAndText) {
  EXPECT_LT(compare_keys("age", "10", "age", "9"), 0);
  EXPECT_LT(compare_keys("age", "9", "name", "x"), 0);
  EXPECT_LT(compare_keys("user", "zzz", "user.id", "a"), 0);  // prefix first
  EXPECT_LT(compare_keys("a", "\x7f", "a", "\x80"), 0);       // unsigned
  // A colon inside the field isn't escaped, so the text doesn't show where the field ends and
  // can't serve as a unique key.
  EXPECT_EQ(lsm_key_text("a:", "b"), "a::b");
}

}  // namespace table_format_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
