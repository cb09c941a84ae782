/*
 * Builds small sorted tables in memory and checks how the reader opens them, verifies their body
 * against the SHA-256 in the header, and finds keys in them. The tests build images with the
 * writer or from raw parts, often damage a few bytes, and hand them over as a shared buffer or
 * through a file that gets mapped. Eager opens hash the body at once, while deferred opens leave
 * it pending until a lookup or verify_body needs it, so the same damage surfaces at different
 * calls. Error texts are often compared in full, which makes the wording part of what is held
 * fixed here. The tests share no state beyond the builder helpers.
 */
#include "metadata_index/lsm/table_reader.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/coding.h"
#include "metadata_index/lsm/table_writer.h"
#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace table_reader_test {

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// Gives row i both epoch i + 1 and the single added id i + 1, so a test can tell from a hit which
// row was read: the third key carries epoch 3 and additions {3}. Rows go to the writer in the
// order given, so callers list keys already sorted by field, then value.
std::vector<uint8_t> table(std::vector<std::pair<std::string, std::string>> keys,
                           bool bloom = true,
                           IdSpace space = IdSpace::kU32) {
  std::vector<LsmKeyedEntry> rows;
  uint64_t n = 1;
  for (auto& [f, v] : keys) {
    LsmKeyedEntry e;
    e.field = f;
    e.value = v;
    e.additions = PostingList(space);
    e.deletions = PostingList(space);
    EXPECT_OK(e.additions.add(n));
    e.epoch = n++;
    rows.push_back(std::move(e));
  }
  auto image = write_sstable(rows, {10, space, bloom});
  EXPECT_OK(image);
  return *image;
}

Bytes share(std::vector<uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

TEST(LsmSstableReader, OpenRefusesShortTruncatedAndDamagedTables) {
  const std::vector<uint8_t> good = table({{"a", "1"}, {"b", "2"}});
  auto damaged = good;
  // The last byte lies in the body, past the 128-byte header, so the sizes still add up and the
  // stored digest stays as it was. That leaves the hash comparison as the check that refuses the
  // table.
  damaged.back() ^= 1;
  auto extra = good;
  // A trailing byte beyond the sections the header declares is accepted: the length check is a
  // lower bound, and the digest still matches because the surplus is not part of what gets hashed.
  extra.push_back(0);
  auto seven_byte_bloom = table({{"a", "1"}}, /*bloom=*/false);
  // Growing the image by seven bytes and declaring a seven-byte bloom section keeps declared and
  // actual length equal, so the truncation check passes and a later check has to object.
  seven_byte_bloom.resize(seven_byte_bloom.size() + 7);
  store_u64(seven_byte_bloom.data() + 40, 7);  // bloom size
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;  // empty: opens
  } cases[] = {
      {std::vector<uint8_t>(127), "LsmHeader: buffer too small (127 < 128)"},
      {std::vector<uint8_t>(good.begin(), good.end() - 1),
       "LsmSstableReader::open: buffer truncated (" +
           std::to_string(good.size() - 1) + " < " +
           std::to_string(good.size()) + ")"},
      {extra, ""},
      {damaged, "LsmSstableReader::open: SHA-256 mismatch (file corrupt or "
                "truncated). Stored " +
                    body_sha256_hex(good) + " vs computed " +
                    body_sha256_hex(damaged) + "."},
      {seven_byte_bloom, ""},  // digest first: body changed
  };
  // The stored digest is still the one sealed before the resize. Building the same one-row table
  // again reproduces it, while the computed digest covers the seven added bytes too.
  cases[4].message = "LsmSstableReader::open: SHA-256 mismatch (file corrupt "
                     "or truncated). Stored " +
                     body_sha256_hex(table({{"a", "1"}}, false)) +
                     " vs computed " + body_sha256_hex(seven_byte_bloom) + ".";
  for (const Case& c : cases) {
    auto r = LsmSstableReader::open(share(c.bytes), false, "<buffer>");
    if (c.message.empty()) {
      EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r.is_ok()) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // A deferred open does not hash, so the bloom section's size is what fails.
  auto deferred =
      LsmSstableReader::open(share(seven_byte_bloom), true, "<buffer>");
  ASSERT_FALSE(deferred.is_ok());
  EXPECT_EQ(deferred.error().message(),
            "parse_bloom_section: section too small (7 < 8)");
}

TEST(LsmSstableReader, DeferredFailureIsStickyWithTheSameText) {
  auto bytes = table({{"k", "v"}});
  // Taken before the byte is flipped, so it equals the digest left in the header. Hashing the
  // damaged bytes later gives the "found" half of the message.
  const std::string sealed = body_sha256_hex(bytes);
  bytes[bytes.size() - 12] ^= 0x40;  // a payload byte
  auto reader = LsmSstableReader::open(share(bytes), true, "t.sst");
  ASSERT_OK(reader);
  // Opening succeeds despite the damage because nothing has been hashed yet, as the zero byte
  // count confirms. The first lookup below pays for the hash.
  EXPECT_EQ((*reader)->state(), LsmSstableReader::State::kPending);
  EXPECT_EQ((*reader)->hashed_bytes(), 0u);

  auto first = (*reader)->lookup("k", "v", "read_posting_list");
  ASSERT_FALSE(first.is_ok());
  const std::string text = first.error().message();
  EXPECT_EQ(text,
            "LsmSstableReader::verify_body(t.sst): SHA-256 mismatch — the body "
            "does not hash to the digest sealed in its own header. Expected " +
                sealed + ", found " + body_sha256_hex(bytes) +
                ". This SSTable is withheld from this read and from every "
                "later read on this instance, and the store withholds its next "
                "attestation rather than claiming coverage it cannot serve. " +
                kTableCureText);
  // A different label is passed on purpose: the error text must still be the first one, word for
  // word, instead of being rebuilt for the new caller.
  auto second = (*reader)->lookup("k", "v", "scan_field");
  ASSERT_FALSE(second.is_ok());
  EXPECT_EQ(second.error().message(), text);
  EXPECT_EQ((*reader)->state(), LsmSstableReader::State::kFailed);
  // After two failed lookups the count equals a single pass over the body, the file less its
  // 128-byte header, so the second failure was replayed and not hashed again. The recorded label
  // likewise stays that of the first caller.
  EXPECT_EQ((*reader)->hashed_bytes(), bytes.size() - 128);
  EXPECT_EQ((*reader)->first_hash_label(), "read_posting_list");
}

TEST(LsmSstableReader, DeferredExpectedDigestComparedIgnoringCase) {
  const auto bytes = table({{"k", "v"}});
  std::string digest = body_sha256_hex(bytes);
  // Upper-casing changes the hex letters but not the digest they spell, so an exact string
  // comparison between manifest and header would wrongly refuse this table.
  for (char& c : digest) c = static_cast<char>(toupper(c));
  DeferredTableFacts facts{digest, bytes.size(), "", ""};
  auto ok = LsmSstableReader::open(share(bytes), true, "t.sst", &facts);
  ASSERT_OK(ok);
  EXPECT_OK((*ok)->verify_body("iter"));
  EXPECT_EQ((*ok)->hashed_bytes(), bytes.size() - 128);

  // Here the body is intact and the disagreement is between two claims, the header's and the
  // manifest's. It is caught at open, without waiting for a body hash.
  facts.sha256 = std::string(64, '0');
  auto bad = LsmSstableReader::open(share(bytes), true, "t.sst", &facts);
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.error().message(),
            "LsmSstableReader::open_mmap_deferred(t.sst): the file header "
            "claims SHA-256 " +
                body_sha256_hex(bytes) + " but the manifest entry claims " +
                facts.sha256 +
                ". The file at this path is not the file the manifest sealed. " +
                kTableCureText);
}

TEST(LsmSstableReader, MappedOpensCheckSizeBeforeMapping) {
  testing::TempDir dir;
  const auto bytes = table({{"k", "v"}});
  const std::string path = dir.file("t.sst");
  auto& fs = durable::posix_file_system();
  ASSERT_OK(write_table_file(fs, path, bytes));

  auto eager = LsmSstableReader::open_mmap(fs, path);
  ASSERT_OK(eager);
  EXPECT_TRUE((*eager)->is_mapped());
  EXPECT_EQ((*eager)->first_hash_label(), "eager-open");
  auto hit = (*eager)->lookup("k", "v", "read_posting_list");
  ASSERT_OK(hit);
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ((*hit)->additions.to_vector(), std::vector<uint64_t>{1});

  // The digest is right and the size is one byte too large, so the size is the sole mismatch and
  // the message must come from that check.
  DeferredTableFacts facts{body_sha256_hex(bytes), bytes.size() + 1, "", ""};
  auto sized = LsmSstableReader::open_mmap_deferred(fs, path, facts);
  ASSERT_FALSE(sized.is_ok());
  EXPECT_EQ(sized.error().message(),
            "LsmSstableReader::open_mmap_deferred(" + path + "): the file is " +
                std::to_string(bytes.size()) +
                " bytes but the manifest sealed it at " +
                std::to_string(bytes.size() + 1) +
                " bytes. The bytes on disk are not the bytes the manifest "
                "names (truncated, replaced, or never fully written). " +
                kTableCureText);
  auto missing = LsmSstableReader::open_mmap(fs, dir.file("none.sst"));
  ASSERT_FALSE(missing.is_ok());
  EXPECT_EQ(missing.error().message(),
            "LsmSstableReader::open_mmap(" + dir.file("none.sst") +
                "): open: No such file or directory (os error 2)");
}

// Resident KiB of the mapping that holds `p`, from /proc/self/smaps.
uint64_t mapping_rss_kib(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long from = 0, to = 0;
    // Only a mapping's first line is two hex numbers joined by '-'.
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2) {
      // The end address is exclusive: an address equal to `to` belongs to whatever is mapped next.
      inside = from <= at && at < to;
      continue;
    }
    unsigned long long kib = 0;
    if (inside && std::sscanf(line.c_str(), "Rss: %llu kB", &kib) == 1)
      return kib;
  }
  // The failure has to be recorded explicitly, because the 0 returned below would satisfy the
  // caller's upper bound on resident memory.
  ADD_FAILURE() << "no mapping holds the address";
  return 0;
}

// A mapped table larger than the hashing pieces: every piece counts toward
// the digest, and the pages hashed are not left resident; lookups fault back
// what they read.
TEST(LsmSstableReader, MappedTablesAreHashedWholeWithoutStayingResident) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> keys;
  constexpr int kKeys = 150000;
  for (int i = 0; i < kKeys; ++i) {
    std::string v = std::to_string(i);
    // Zero-padding to 48 characters makes text order match numeric order, which keeps the keys
    // sorted, and also bulks the table up past the size asserted below.
    keys.push_back({"f", std::string(48 - v.size(), '0') + v});
  }
  const auto good = table(keys, /*bloom=*/false);
  ASSERT_GT(good.size(), size_t{16} << 20);
  auto& fs = durable::posix_file_system();
  const std::string path = dir.file("t.sst");
  ASSERT_OK(write_table_file(fs, path, good));

  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "eager");
    DeferredTableFacts facts{body_sha256_hex(good), good.size(), "", ""};
    auto reader = deferred ? LsmSstableReader::open_mmap_deferred(fs, path, facts)
                           : LsmSstableReader::open_mmap(fs, path);
    ASSERT_OK(reader);
    // The deferred reader does its hashing here and the eager one has done it at open, so by the
    // time resident memory is measured both have read the whole body.
    ASSERT_OK((*reader)->verify_body("l"));
    // What open reads (first and last keys) comes back, a large page of
    // the file's cache at a time; the rest stays out.
    EXPECT_LT(mapping_rss_kib((*reader)->bytes().data()), good.size() / 2048);
    // First, middle and last rows. Index 75000, for example, must come back with epoch 75001 and
    // additions {75001}.
    for (int i : {0, kKeys / 2, kKeys - 1}) {
      auto hit = (*reader)->lookup("f", keys[i].second, "l");
      ASSERT_OK(hit);
      ASSERT_TRUE(hit->has_value()) << i;
      EXPECT_EQ((*hit)->epoch, uint64_t(i + 1));
      EXPECT_EQ((*hit)->additions.to_vector(), std::vector<uint64_t>{uint64_t(i + 1)});
    }
  }
  // A flipped byte in the first piece, past a piece boundary or in the last
  // piece is refused by both opens.
  for (size_t at : {size_t{200}, (size_t{8} << 20) + 5, good.size() - 12}) {
    SCOPED_TRACE(at);
    auto bad = good;
    // Each offset is past the 128-byte header, so the sealed digest and the file length both still
    // agree with the manifest facts. The deferred open therefore succeeds, and the damage shows up
    // in verify_body.
    bad[at] ^= 0x20;
    const std::string damaged = dir.file("bad" + std::to_string(at) + ".sst");
    ASSERT_OK(write_table_file(fs, damaged, bad));
    auto eager = LsmSstableReader::open_mmap(fs, damaged);
    ASSERT_FALSE(eager.is_ok());
    EXPECT_NE(eager.error().message().find("SHA-256 mismatch"), std::string::npos);
    DeferredTableFacts facts{body_sha256_hex(good), good.size(), "", ""};
    auto later = LsmSstableReader::open_mmap_deferred(fs, damaged, facts);
    ASSERT_OK(later);
    EXPECT_FALSE((*later)->verify_body("l").is_ok());
  }
}

TEST(LsmSstableReader, BloomAndLookups) {
  std::vector<std::pair<std::string, std::string>> keys;
  // Values 1000 to 1199 have equal width, so generating them in numeric order also gives sorted
  // text.
  for (int i = 0; i < 200; ++i) keys.push_back({"f", std::to_string(1000 + i)});
  auto reader = LsmSstableReader::open(share(table(keys)), false, "<buffer>");
  ASSERT_OK(reader);
  for (int i = 0; i < 200; ++i) {
    const std::string value = std::to_string(1000 + i);
    const auto hashes = durable::bloom_hashes_field_value("f", value);
    // Passing the hashes in lets a caller that asks several tables for one key compute them once.
    // A filter may not reject a key the table holds, so each of these lookups must hit.
    auto hit = (*reader)->lookup("f", value, "l", &hashes);
    ASSERT_OK(hit);
    ASSERT_TRUE(hit->has_value()) << i;
    EXPECT_EQ((*hit)->epoch, uint64_t(i + 1));
  }
  int rejected = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string absent = "x" + std::to_string(i);
    if (!(*reader)->may_contain("f", absent)) ++rejected;
    // The miss is required whatever the filter answered: a false positive may cost a search but
    // must not produce an entry.
    auto miss = (*reader)->lookup("f", absent, "l");
    ASSERT_OK(miss);
    EXPECT_FALSE(miss->has_value());
    // Hashes computed once by the caller give the same answers.
    const auto hashes = durable::bloom_hashes_field_value("f", absent);
    EXPECT_EQ((*reader)->bloom()->may_contain(hashes),
              (*reader)->may_contain("f", absent));
  }
  // Leaves room for up to 49 false positives in 1000, against about 8 expected, so the check does
  // not hinge on the exact rate.
  EXPECT_GT(rejected, 950);  // ~0.8% false positives at 10 bits

  auto unfiltered = LsmSstableReader::open(share(table(keys, false)), false, "b");
  ASSERT_OK(unfiltered);
  // Without a bloom section there is no filter object, and may_contain has to answer true, since a
  // false would hide keys the table may hold.
  EXPECT_EQ((*unfiltered)->bloom(), nullptr);
  EXPECT_TRUE((*unfiltered)->may_contain("f", "nothing"));
}

TEST(LsmSstableReader, UndecodableBitmapsMaterialiseEmpty) {
  // Three bytes that do not decode as a bitmap. The table is assembled from raw parts because
  // table() accepts posting lists, which cannot carry such bytes. The body digest is valid, so
  // open passes and the lookup still reports the entry as present, with both lists empty.
  const std::vector<uint8_t> junk = {1, 2, 3};
  const RawTableEntry entry{"f", "v", junk, junk, 4, false};
  RawTableParts parts;
  // The parts refer to the local entry through a pointer and a count, so the entry has to outlive
  // the build call.
  parts.entries = {&entry, 1};
  auto reader = LsmSstableReader::open(share(build_table_from_parts(parts)),
                                       false, "<buffer>");
  ASSERT_OK(reader);
  auto hit = (*reader)->lookup("f", "v", "l");
  ASSERT_OK(hit);
  ASSERT_TRUE(hit->has_value());
  EXPECT_TRUE((*hit)->additions.is_empty());
  EXPECT_TRUE((*hit)->deletions.is_empty());

  // A key that is not UTF-8, and a payload range past its section.
  const RawTableEntry bad_utf8{"f", "\xC3", junk, junk, 4, false};
  parts.entries = {&bad_utf8, 1};
  auto r2 = LsmSstableReader::open(share(build_table_from_parts(parts)), false,
                                   "<buffer>");
  ASSERT_OK(r2);
  auto e = (*r2)->read_directory_entry_at(0);
  ASSERT_OK(e);
  EXPECT_EQ((*r2)->materialize_entry(*e, "f", "\xC3").error().message(),
            "materialize_entry: value utf-8: incomplete utf-8 byte sequence "
            "from index 0");
  // Alters the decoded entry, not the table image. The valid value "v" is passed this time so that
  // the UTF-8 check lets the call through to the range check, where 0 + 1000 exceeds the 22
  // payload bytes.
  e->payload_len = 1000;
  EXPECT_EQ((*r2)->materialize_entry(*e, "f", "v").error().message(),
            "materialize_entry: payload range 0..1000 exceeds payload section "
            "(22)");
}

// A search reads only a record's key words and flags, yet refuses what a
// read of the whole record refuses: an unknown must-understand flag, a key
// past the keys section. Every probe lands on the sought key's record last.
TEST(LsmSstableReader, SearchesCheckEachProbedRecordAsAWholeReadDoes) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (int i = 0; i < 64; ++i) keys.push_back({"f", std::to_string(1000 + i)});
  const auto good = table(keys, false);
  const struct {
    const char* name;
    // The damage is written at this offset: 36 is the 16-bit flags field and 8 a 32-bit key word,
    // which is why the store below differs in width.
    size_t at;  // byte within the record
    uint32_t word;
    const char* error;
  } cases[] = {
      {"unknown flag", 36, 0x0002,
       "LsmDirectoryEntry: unknown must-understand flag bits 0x0002 (this "
       "build supports 0x0001)"},
      {"value past the keys section", 8, 0x7FFFFFF0, "exceed the keys section"},
  };
  for (const auto& c : cases) {
    for (uint64_t record : {0ull, 21ull, 63ull}) {
      auto bytes = good;
      // Records have a fixed size and start right after the header, so a record's address follows
      // from its index alone.
      uint8_t* r = bytes.data() + kTableHeaderSize + record * kDirectoryEntrySize;
      if (c.at == 36)
        store_u16(r + 36, static_cast<uint16_t>(c.word));
      else
        store_u32(r + c.at, c.word);
      // Sealed again: the damage is what the writer wrote.
      auto header = parse_header(bytes);
      ASSERT_OK(header);
      // The digest must be taken after the damage and written back into the header. Otherwise the
      // eager open would stop at a SHA-256 mismatch and the search would never be exercised.
      header->body_digest = sha256(std::span<const uint8_t>(bytes).subspan(kTableHeaderSize));
      encode_header(*header, bytes.data());
      auto reader = LsmSstableReader::open(share(bytes), false, "<buffer>");
      // Open succeeds even when the first or last record is the damaged one; the error is left for
      // the calls that read that record.
      ASSERT_OK(reader);
      const std::string value = keys[record].second;
      auto found = (*reader)->find("f", value);
      ASSERT_FALSE(found.is_ok()) << c.name << " " << record;
      EXPECT_NE(found.error().message().find(c.error), std::string::npos)
          << found.error().message();
      // Reading the record directly by index must give the same text as the search, which ties the
      // short read to the same checks.
      auto key = (*reader)->key_at(record);
      ASSERT_FALSE(key.is_ok());
      EXPECT_EQ(key.error().message(), found.error().message());
      auto below = (*reader)->lower_bound_from("f", value, 0);
      ASSERT_FALSE(below.is_ok()) << c.name << " " << record;
      EXPECT_EQ(below.error().message(), found.error().message());
      // A record the search never reaches is not read.
      if (record == 63) ASSERT_OK((*reader)->find("f", keys[0].second));
    }
  }
  // Undamaged, every key is found where it is and absent ones are not.
  auto reader = LsmSstableReader::open(share(good), false, "<buffer>");
  ASSERT_OK(reader);
  for (uint64_t i = 0; i < keys.size(); ++i) {
    auto at = (*reader)->find("f", keys[i].second);
    ASSERT_OK(at);
    EXPECT_EQ(*at, std::optional<uint64_t>(i));
    // Appending a character gives a key just after the held one: "10000" sorts after "1000" and
    // before "1001", so the bound is i + 1. For the last key that is 64, one past the end.
    auto below = (*reader)->lower_bound_from("f", keys[i].second + "0", 0);
    ASSERT_OK(below);
    EXPECT_EQ(*below, i + 1);
  }
  auto absent = (*reader)->find("e", "1000");
  ASSERT_OK(absent);
  EXPECT_FALSE(absent->has_value());
}

// An eagerly opened table searches from its in-memory fences; a deferred
// one searches its whole directory. Both give the expected entry for every
// key held and for keys before, between and after them, in tables whose
// sizes put keys on, next to and past the last fence.
TEST(LsmSstableReader, FencedSearchesAgreeWithWholeDirectorySearches) {
  // With three fields these make tables of 129, 384 and 900 rows.
  for (int per_field : {43, 128, 300}) {
    std::vector<std::pair<std::string, std::string>> keys;
    for (const char* field : {"a", "b.c", "bc"})
      for (int i = 0; i < per_field; ++i)
        keys.push_back({field, std::to_string(100000 + 7 * i)});
    // The expected positions computed below come from a binary search over this vector, and the
    // rows are written in its order, so both depend on sorting with the table's own comparison.
    std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
      return compare_keys(x.first, x.second, y.first, y.second) < 0;
    });
    const auto bytes = share(table(keys, false));
    // Both readers share one image, so any disagreement comes from the search path and not from
    // the data.
    auto fenced = LsmSstableReader::open(bytes, false, "<buffer>");
    auto whole = LsmSstableReader::open(bytes, true, "<buffer>");
    ASSERT_OK(fenced);
    ASSERT_OK(whole);
    // Each key held, and a key just below and just above it.
    std::vector<std::pair<std::string, std::string>> sought;
    for (const auto& [f, v] : keys) {
      sought.push_back({f, v});
      // Dropping the last digit gives an absent key that sorts earlier: "100014" becomes "10001",
      // which falls between "100007" and "100014". No five-digit value is held, so it cannot match
      // by accident.
      sought.push_back({f, v.substr(0, v.size() - 1)});
      sought.push_back({f, v + "0"});
    }
    // Field "b" is absent although "b.c" and "bc" exist, which tests the gap between fields. "z"
    // sorts after each row, so its expected position is the row count.
    for (const char* f : {"", "a", "b", "bc", "z"}) sought.push_back({f, ""});
    for (const auto& key : sought) {
      const std::string& f = key.first;
      const std::string& v = key.second;
      // The expected index is worked out from the key vector without the reader: the number of
      // held keys that sort before the sought one. The key is present when the row at that index
      // equals it.
      const uint64_t want = static_cast<uint64_t>(
          std::partition_point(keys.begin(), keys.end(),
                               [&](const auto& k) {
                                 return compare_keys(k.first, k.second, f, v) <
                                        0;
                               }) -
          keys.begin());
      const bool held = want < keys.size() && keys[want].first == f &&
                        keys[want].second == v;
      for (const auto& reader : {*fenced, *whole}) {
        auto at = reader->lower_bound_from(f, v, 0);
        ASSERT_OK(at);
        EXPECT_EQ(*at, want) << per_field << " " << f << ":" << v;
        auto found = reader->find(f, v);
        ASSERT_OK(found);
        EXPECT_EQ(*found, held ? std::optional<uint64_t>(want) : std::nullopt)
            << per_field << " " << f << ":" << v;
      }
    }
  }
}

// The guard compares (field, value), never the joined text: "user.id:..."
// sorts before "user:..." as text although field "user" sorts first.
TEST(LsmSstableReader, KeyRangeGuardNeverSkipsATableHoldingTheKey) {
  // In each pair the joined text sorts the other way round from the fields. "tag2:a" precedes
  // "tag:b" because '2' is below ':', and "a::b" precedes "a:z". The last text is also ambiguous,
  // as it could be split into "a" and ":b" or into "a:" and "b".
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;
  } cases[] = {
      {{{"user", "zed"}, {"user.id", "7"}}},
      {{{"tag", "b"}, {"tag2", "a"}}},
      {{{"a", "z"}, {"a:", "b"}}},
  };
  for (const Case& c : cases) {
    const auto bytes = table(c.keys);
    // Keys are listed in field, then value order, so the first and last are the table's true
    // bounds even where their joined texts look reversed.
    const std::string min_key = lsm_key_text(c.keys.front().first, c.keys.front().second);
    const std::string max_key = lsm_key_text(c.keys.back().first, c.keys.back().second);
    DeferredTableFacts facts{body_sha256_hex(bytes), bytes.size(), min_key, max_key};
    // One reader gets its bounds as joined text from the manifest facts, the other is opened
    // without facts. The guard must admit the held keys in both.
    auto from_manifest = LsmSstableReader::open(share(bytes), true, "m", &facts);
    auto from_directory = LsmSstableReader::open(share(bytes), false, "d");
    ASSERT_OK(from_manifest);
    ASSERT_OK(from_directory);
    for (const auto& reader : {*from_manifest, *from_directory}) {
      ASSERT_TRUE(reader->key_range().has_value());
      for (const auto& [f, v] : c.keys) {
        EXPECT_TRUE(reader->key_range_may_hold(f, v)) << f << ":" << v;
        auto hit = reader->lookup(f, v, "l");
        ASSERT_OK(hit);
        EXPECT_TRUE(hit->has_value()) << f << ":" << v;
      }
    }
    // Outside the range: skipped before any verification.
    EXPECT_FALSE((*from_directory)->key_range_may_hold("zzz", ""));
    EXPECT_FALSE((*from_directory)->key_range_may_hold("", "a"));
  }
  // A damaged deferred table outside the key range does not fail the read.
  auto bytes = table({{"m", "1"}});
  DeferredTableFacts facts{body_sha256_hex(bytes), bytes.size(), "m:1", "m:1"};
  // Flipped after the facts were taken, so the header's claim still matches the manifest and the
  // deferred open succeeds with the damage undiscovered.
  bytes.back() ^= 1;
  auto reader = LsmSstableReader::open(share(bytes), true, "x", &facts);
  ASSERT_OK(reader);
  auto outside = (*reader)->lookup("z", "1", "l");
  ASSERT_OK(outside);
  EXPECT_FALSE(outside->has_value());
  // The same reader now gets a key inside its range, which forces the pending body check, and that
  // check fails. The earlier miss was therefore answered from the key range and not from a
  // verified body.
  EXPECT_FALSE((*reader)->lookup("m", "1", "l").is_ok());
}

}  // namespace table_reader_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
