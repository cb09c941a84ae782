/*
 * Checks the immutable table format behind the LSM tree, both as bytes and as reads. A table is
 * built from a map or from flat rows, serialized into an image, and opened again from a buffer or
 * a mapped file. The image is a 128-byte header, an index of 20-byte records, the value lists, and
 * a filter with its trailer, sealed by a digest kept in the header. Tests that patch an image
 * therefore have to store a new digest to get past the checksum and reach the check they aim at.
 * The later tests hold merges and piecewise writes to the exact bytes of the plain path, and the
 * torn-file tests separate a cut or unwritten file, which is moved aside, from other bad files,
 * which stay.
 */
#include "graph/sstable_u64.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "graph/lsm_tree_u64.h"
#include "graph/sstable_u64_torn.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace sstable_u64_test {

using testing::TempDir;

std::vector<uint8_t> to_bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a signed char, a byte of 0x80 or more would give a negative
  // index into the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Copies the eight bytes because an offset in a string need not be aligned for a u64. The value is
// read in the byte order of the machine.
uint64_t u64_at(const std::string& image, size_t offset) {
  uint64_t v;
  std::memcpy(&v, image.data() + offset, 8);
  return v;
}

// The header holds the offset of the value lists at byte 48 and their length at byte 56.
std::string values_blob(const std::string& image) {
  return image.substr(u64_at(image, 48), u64_at(image, 56));
}

// Building sorts keys and values through the map of sets, so the same content gives the same
// image.
std::string pair_image(const PairTable::SourceMap& m, uint32_t level = 0) {
  auto image = build_pairs(m, level)->serialize(level);
  EXPECT_TRUE(image.is_ok());
  return *image;
}

void write_file(const std::string& path, std::string_view bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // caller opens the path.
  std::ofstream(path, std::ios::binary).write(bytes.data(),
                                               static_cast<std::streamsize>(bytes.size()));
}

TEST(SSTableU64, EmptyTableLayout) {
  const std::string image = pair_image({});
  // 128 bytes of header, no index, no lists, and 10 bytes of filter make 138.
  ASSERT_EQ(image.size(), 138u);
  EXPECT_EQ(image.substr(0, 4), "BSSU");
  EXPECT_EQ(u64_at(image, 16), 0u);   // entry_count
  EXPECT_EQ(u64_at(image, 72), 10u);  // bloom_size: 2 bytes + 8
  EXPECT_EQ(u64_at(image, 80), 0u);
  EXPECT_EQ(u64_at(image, 88), 0u);
  uint32_t trailer[2];
  // The trailer is the last eight bytes of the filter section: the bits take 128 and 129, so it
  // starts at 130. Ten filter bits round up to those two bytes.
  std::memcpy(trailer, image.data() + 130, 8);
  EXPECT_EQ(trailer[0], 10u);  // num_bits
  EXPECT_EQ(trailer[1], 7u);   // num_hashes
  EXPECT_EQ(image.substr(128, 2), std::string(2, '\0'));
  auto opened = PairTable::open_bytes("t", to_bytes(image));
  ASSERT_OK(opened);
  std::vector<VerbPair> got;
  // An empty table stores 0 as both its smallest and largest key, so key 0 passes a range check
  // and still must not be found.
  EXPECT_FALSE((*opened)->lookup(0, &got));
}

TEST(SSTableU64, PairListEncodingAndCounts) {
  const std::string image = pair_image({{7, {{5, 300}}}});
  // The lists use the MessagePack encoding: 91 is an array of one, 92 the pair as an array of two,
  // 05 the verb, and cd 01 2c the node as a big-endian 16-bit number, 1 * 256 + 44 = 300.
  EXPECT_EQ(hex(values_blob(image)), "91 92 05 cd 01 2c");
  EXPECT_EQ(u64_at(image, 24), 1u);  // value_count
  EXPECT_EQ(u64_at(image, 80), 7u);
  EXPECT_EQ(u64_at(image, 88), 7u);
}

TEST(SSTableU64, IntegerBoundariesUseShortestForms) {
  // Each limit is tested with its neighbour: 127 is the last value to fit in one byte, cc carries
  // 8 bits, cd 16, ce 32 and cf 64. The leading 91 is the array of one around the id.
  struct Case {
    uint64_t value;
    const char* encoded;
  } cases[] = {
      {127, "91 7f"},
      {128, "91 cc 80"},
      {255, "91 cc ff"},
      {256, "91 cd 01 00"},
      {65535, "91 cd ff ff"},
      {65536, "91 ce 00 01 00 00"},
      {4294967295u, "91 ce ff ff ff ff"},
      {4294967296u, "91 cf 00 00 00 01 00 00 00 00"},
      {UINT64_MAX, "91 cf ff ff ff ff ff ff ff ff"},
  };
  for (const Case& c : cases) {
    const std::string image = *build_ids({{1, {c.value}}}, 0)->serialize(0);
    EXPECT_EQ(hex(values_blob(image)), c.encoded) << c.value;
    auto opened = IdTable::open_bytes("t", to_bytes(image));
    ASSERT_OK(opened);
    std::vector<uint64_t> got;
    ASSERT_TRUE((*opened)->lookup(1, &got));
    EXPECT_EQ(got, std::vector<uint64_t>{c.value});
  }
}

TEST(SSTableU64, ArrayHeadersForLongLists) {
  // 15 is the longest list whose length fits in the first byte (9f). From 16 on, dc carries a
  // 16-bit length, and from 65536 on, dd carries a 32-bit one.
  for (const auto& [count, header] :
       {std::pair<uint64_t, std::string>{15, "9f"}, {16, "dc 00 10"},
        {65535, "dc ff ff"}, {65536, "dd 00 01 00 00"}}) {
    std::set<uint64_t> values;
    for (uint64_t v = 0; v < count; ++v) values.insert(v);
    const std::string image = *build_ids({{9, values}}, 0)->serialize(0);
    const std::string blob = values_blob(image);
    // Turns the length of the hex text into a number of bytes, as each byte takes two digits and
    // all but the last a space: "dc 00 10" has 8 characters, and 8 / 3 + 1 is 3.
    EXPECT_EQ(hex(blob.substr(0, header.size() / 3 + 1)), header) << count;
    auto opened = IdTable::open_bytes("t", to_bytes(image));
    ASSERT_OK(opened);
    std::vector<uint64_t> got;
    (*opened)->values_at(0, &got);
    EXPECT_EQ(got.size(), count);
  }
}

TEST(SSTableU64, AnyChangedByteFailsTheChecksum) {
  PairTable::SourceMap m;
  for (uint64_t k = 1; k <= 20; ++k) m[k * 3] = {{k, k * 1000}, {k + 1, 7}};
  const std::string image = pair_image(m);
  const uint64_t blob = u64_at(image, 48), bloom = u64_at(image, 64);
  // One byte in each section: index, blob, bloom bits, bloom trailer, digest.
  for (size_t offset : {size_t{128 + 5}, size_t(blob + 3), size_t(bloom + 1),
                        image.size() - 2, size_t{100}}) {
    std::string bad = image;
    // Flips a single bit. The change at offset 100 hits the stored digest itself, which starts at
    // byte 96, and has to be refused in the same way as a change in the body.
    bad[offset] ^= 0x40;
    auto opened = PairTable::open_bytes("t", to_bytes(bad));
    ASSERT_FALSE(opened.is_ok()) << offset;
    EXPECT_NE(opened.error().message().find(
                  "SSTableU64 <buffer> body checksum mismatch (corruption "
                  "detected). Expected ["),
              std::string::npos)
        << opened.error().message();
  }
}

TEST(SSTableU64, LookupOrderedReadsAndUndecodableLists) {
  IdTable::SourceMap m;
  for (uint64_t k = 10; k <= 100; k += 10) m[k] = {k + 1, k + 2};
  const std::string image = *build_ids(m, 3)->serialize(3);
  auto opened = IdTable::open_bytes("t", to_bytes(image));
  ASSERT_OK(opened);
  const IdTable& t = **opened;
  EXPECT_EQ(t.level(), 3u);
  std::vector<uint64_t> got;
  EXPECT_TRUE(t.lookup(10, &got));   // min_key
  EXPECT_TRUE(t.lookup(100, &got));  // max_key
  // lookup appends to the list it is given, so after two hits it holds the values of key 10
  // followed by those of key 100.
  EXPECT_EQ(got, (std::vector<uint64_t>{11, 12, 101, 102}));
  got.clear();
  // 9 and 101 lie just outside the range of keys, while 55 lies inside it between two held keys.
  EXPECT_FALSE(t.lookup(9, &got));
  EXPECT_FALSE(t.lookup(101, &got));
  EXPECT_FALSE(t.lookup(55, &got));
  EXPECT_EQ(t.lower_bound(0), 0u);
  EXPECT_EQ(t.lower_bound(10), 0u);
  EXPECT_EQ(t.lower_bound(11), 1u);
  // lower_bound gives the index of the first key not below its argument. Past the last key that is
  // the number of entries, here 10, and not a valid index.
  EXPECT_EQ(t.lower_bound(101), 10u);

  // Replace the first list's bytes (92 0b 0c) with a map header and fix the
  // digest: a point read gets nothing, an ordered read an empty list.
  std::string bad = image;
  const uint64_t blob = u64_at(bad, 48);
  // 92 is an array of two and 82 a map of two, so the list no longer decodes although its length
  // in the index still fits.
  bad[blob] = static_cast<char>(0x82);
  // The digest covers the image with its own 32 bytes set to zero, so they are cleared before it
  // is computed and stored again.
  std::memset(bad.data() + 96, 0, 32);
  const auto digest = bssu_body_digest(
      {reinterpret_cast<const uint8_t*>(bad.data()), bad.size()});
  std::memcpy(bad.data() + 96, digest.data(), 32);
  auto damaged = IdTable::open_bytes("t", to_bytes(bad));
  // Opening succeeds because the digest fits again: a list that cannot be decoded is noticed only
  // when it is read.
  ASSERT_OK(damaged);
  got.clear();
  EXPECT_FALSE((*damaged)->lookup(10, &got));
  (*damaged)->values_at(0, &got);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ((*damaged)->key_at(0), 10u);
  // The damage stays within one list, and the next key reads normally.
  EXPECT_TRUE((*damaged)->lookup(20, &got));
}

// Larger tables narrow a search through key buckets: every held key is
// found with its own values and no other key is, both built and opened,
// whether the keys spread evenly, bunch at the ends of the u64 range or
// bunch into a few runs with wide gaps.
TEST(SSTableU64, FindsEveryKeyOfLargeTablesWhateverTheirSpread) {
  struct Case {
    const char* name;
    std::vector<uint64_t> keys;
  };
  std::vector<Case> cases{{"dense", {}}, {"ends", {}}, {"runs", {}}};
  // The keys are 1, 4, 7 and so on, so both neighbours of each key are missing.
  for (uint64_t i = 0; i < 5000; ++i) cases[0].keys.push_back(3 * i + 1);
  // Two solid blocks of 300 keys at either end of the range. Neighbours inside a block are held
  // keys, and the steps below 0 and above UINT64_MAX wrap onto the other block.
  for (uint64_t i = 0; i < 300; ++i) {
    cases[1].keys.push_back(i);
    cases[1].keys.push_back(UINT64_MAX - i);
  }
  // Four runs of 500 keys with a step of 2, placed about 2^50 apart. The term with run * run makes
  // the distances between them uneven.
  for (uint64_t run = 0; run < 4; ++run)
    for (uint64_t i = 0; i < 500; ++i)
      cases[2].keys.push_back((run << 50) + (run * run << 20) + 2 * i);
  for (const Case& c : cases) {
    IdTable::SourceMap m;
    for (uint64_t k : c.keys) m[k] = {k ^ 0x5555, k / 2};
    auto built = build_ids(m, 0);
    auto opened = IdTable::open_bytes("t", to_bytes(*built->serialize(0)));
    ASSERT_OK(opened);
    // The built table and the opened image are put through the same searches, as both must find
    // the same keys.
    for (const IdTable* t : {built.get(), opened->get()}) {
      for (const auto& [k, values] : m) {
        std::vector<uint64_t> got;
        ASSERT_TRUE(t->find(k, &got)) << c.name << " key " << k;
        ASSERT_EQ(got, std::vector<uint64_t>(values.begin(), values.end()))
            << c.name << " key " << k;
        for (uint64_t near : {k - 1, k + 1}) {
          got.clear();
          // The map decides what is expected, since a neighbour may itself be a held key, as in
          // the "ends" case.
          EXPECT_EQ(t->find(near, &got), m.contains(near))
              << c.name << " key " << near;
        }
      }
      std::vector<uint64_t> got;
      // 2^63 lies above the dense keys and the runs, and in the middle of the gap of the "ends"
      // case, so none of the tables holds it.
      EXPECT_FALSE(t->find(uint64_t{1} << 63, &got)) << c.name;
    }
  }
}

// Rewrites the first index record's value_length and re-seals the digest.
TEST(SSTableU64, IndexRecordPointingOutsideTheBlobIsRefused) {
  std::string image = *build_ids({{1, {2}}, {3, {4}}}, 0)->serialize(0);
  const uint32_t huge = 1000;
  // A record is the key (8 bytes), the offset of its list (8) and the length (4), so the length of
  // the first one sits at 128 + 16. The two lists take 4 bytes together, and 1000 reaches far past
  // them.
  std::memcpy(image.data() + 128 + 16, &huge, 4);
  // With the digest left as it was, the checksum would refuse the image first and the index check
  // would not be reached.
  std::memset(image.data() + 96, 0, 32);
  const auto digest = bssu_body_digest(
      {reinterpret_cast<const uint8_t*>(image.data()), image.size()});
  std::memcpy(image.data() + 96, digest.data(), 32);
  auto opened = IdTable::open_bytes("t", to_bytes(image));
  ASSERT_FALSE(opened.is_ok());
  EXPECT_NE(opened.error().message().find("points outside"), std::string::npos)
      << opened.error().message();
}

struct TornCase {
  const char* name;
  std::string bytes;
  std::string open_error;  // a prefix of it
  std::string torn;        // display of the class, "" when not torn
};

// Five images that must not open. The first three have lost bytes or were never fully written and
// get a torn class. The other two have their full length and a BSSU header but contents that are
// refused, so they get none.
std::vector<TornCase> torn_cases() {
  const std::string good = pair_image({{1, {{2, 3}}}});
  std::string v2 = good;
  // Byte 4 holds the version. The digest is not renewed, and the expected message shows that the
  // version is checked before the checksum.
  v2[4] = 2;
  std::string index30 = good;  // entry_index_size 30 with blob offset 158
  // 158 is the 128-byte header plus the 30 bytes claimed for the index. 30 is not a multiple of
  // the 20-byte record.
  const uint64_t size30 = 30, blob_offset = 158;
  std::memcpy(index30.data() + 40, &size30, 8);
  std::memcpy(index30.data() + 48, &blob_offset, 8);
  // Moves the filter behind the shifted lists and resizes the image to match, so that the sections
  // still line up and the index size is the only thing to object to.
  const uint64_t bloom_offset = 158 + u64_at(good, 56);
  std::memcpy(index30.data() + 64, &bloom_offset, 8);
  index30.resize(bloom_offset + u64_at(good, 72));
  const std::string cut = good.substr(0, good.size() - 1);
  return {
      {"empty", "", "SSTableU64 file too small: 0 bytes (need at least 128)",
       "shorter-than-header (0 bytes < 128-byte header)"},
      {"zeros", std::string(4096, '\0'),
       "Invalid SSTableU64 magic bytes (expected 'BSSU')",
       "zeroed-magic (4096 bytes, header page never persisted)"},
      {"cut", cut,
       "SSTableU64 <buffer> truncated: have " + std::to_string(cut.size()) +
           " bytes, header requires " + std::to_string(good.size()) + " bytes",
       "truncated-body (" + std::to_string(cut.size()) +
           " bytes, header declares " + std::to_string(good.size()) + ")"},
      {"version", v2, "Unsupported SSTableU64 version: 2 (expected 1)", ""},
      {"index30", index30,
       "SSTableU64 <buffer> header: entry_index_size (30) is not a multiple "
       "of ENTRY_INDEX_RECORD_SIZE (20)",
       ""},
  };
}

TEST(SSTableU64, TornClassesOfBuffers) {
  for (const TornCase& c : torn_cases()) {
    std::optional<TornClass> torn;
    // The optional stays empty for a refusal that is not a torn image, which is how a caller tells
    // the two kinds apart.
    auto opened = PairTable::open_bytes("t", to_bytes(c.bytes), &torn);
    ASSERT_FALSE(opened.is_ok()) << c.name;
    EXPECT_TRUE(opened.error().message().starts_with(c.open_error))
        << c.name << ": " << opened.error().message();
    EXPECT_EQ(torn ? torn->display() : "", c.torn) << c.name;

    PairLsmTree tree(durable::posix_file_system(), 10, 10);
    // The tree passes an ordinary refusal on unchanged. For a torn one it wraps the same text in a
    // message that names the class and the sstable.
    Status s = tree.load_sstable_from_binary("sst-x", 0, to_bytes(c.bytes));
    ASSERT_FALSE(s.is_ok());
    if (c.torn.empty()) {
      EXPECT_EQ(s.message(), opened.error().message());
    } else {
      EXPECT_EQ(s.message(), "GRAPH-SST-TORN[" + c.torn +
                                 "] sstable 'sst-x' (binary buffer): a legal "
                                 "power-cut artifact — withheld from "
                                 "residency; the caller owns blob "
                                 "quarantine; the family verdict (not-ready "
                                 "→ coordinated rebuild from canonical) "
                                 "covers the gap. Native refusal was: " +
                                 opened.error().message());
    }
  }
}

TEST(SSTableU64, TornFilesAreQuarantinedOthersStay) {
  TempDir dir;
  for (const TornCase& c : torn_cases()) {
    const std::string path = dir.file(std::string(c.name) + ".sst");
    write_file(path, c.bytes);
    // Opening the table directly refuses the file but leaves it where it is. The move is made by
    // the tree's load below, which still finds the file to classify.
    auto opened = PairTable::open_mmap(durable::posix_file_system(), path, "t");
    ASSERT_FALSE(opened.is_ok()) << c.name;
    PairLsmTree tree(durable::posix_file_system(), 10, 10);
    Status s = tree.load_sstable_from_file("sst-y", 2, path);
    ASSERT_FALSE(s.is_ok());
    // Whether the file was moved or not, a failed load must not leave an entry in the manifest.
    EXPECT_TRUE(tree.sstables().empty());
    if (c.torn.empty()) {
      EXPECT_EQ(s.message(), opened.error().message()) << c.name;
      // A file that is bad but not torn keeps its place, and the message is the plain refusal.
      EXPECT_TRUE(std::filesystem::exists(path)) << c.name;
      continue;
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    const std::string prefix = "GRAPH-SST-TORN[" + c.torn +
                               "] sstable 'sst-y' at " + path +
                               ": a legal power-cut artifact — quarantined "
                               "as evidence at " +
                               path + ".torn-";
    ASSERT_TRUE(s.message().starts_with(prefix)) << s.message();
    const std::string marker = "quarantined as evidence at ";
    const size_t from = s.message().find(marker) + marker.size();
    // Cuts the new path out of the message, from the marker up to the next semicolon, because the
    // text after ".torn-" is not known in advance.
    const std::string moved =
        s.message().substr(from, s.message().find(';', from) - from);
    EXPECT_TRUE(std::filesystem::exists(moved)) << moved;
    EXPECT_TRUE(s.message().ends_with("Native refusal was: " +
                                      opened.error().message()));
  }
}

TEST(SSTableU64, MissingAndNonRegularPathsAreNeverMoved) {
  TempDir dir;
  PairLsmTree tree(durable::posix_file_system(), 10, 10);
  Status missing = tree.load_sstable_from_file("a", 0, dir.file("nope"));
  // Both failures are in the message: the open itself, and the attempt to classify a file that is
  // not there.
  EXPECT_EQ(missing.message(),
            "Failed to open SSTableU64 file " + dir.file("nope") +
                ": No such file or directory (os error 2) (torn "
                "classification could not stat the file: No such file or "
                "directory (os error 2))");

  // A symlink to a torn (empty) file and a FIFO: refused, not renamed, not
  // read (opening the FIFO for reading would block without O_NONBLOCK).
  write_file(dir.file("empty"), "");
  std::filesystem::create_symlink(dir.file("empty"), dir.file("link"));
  // Mode 0600 lets the test's own user open the FIFO, so a refusal cannot come from missing
  // permission.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "fifo"}) {
    Status s = tree.load_sstable_from_file("a", 0, dir.file(name));
    ASSERT_FALSE(s.is_ok()) << name;
    EXPECT_NE(s.message().find("is not a regular file"), std::string::npos)
        << s.message();
    // symlink_status looks at the link itself. Plain exists(path) would follow it and report on
    // the empty target instead.
    EXPECT_TRUE(std::filesystem::exists(
        std::filesystem::symlink_status(dir.file(name))))
        << name;
  }
  // The target of the link is empty and would count as torn under its own name, so this shows that
  // it was not moved through the link.
  EXPECT_TRUE(std::filesystem::exists(dir.file("empty")));
  EXPECT_TRUE(tree.sstables().empty());
}

TEST(SSTableU64, WrittenFileMapsAndReadsBack) {
  TempDir dir;
  PairTable::SourceMap m;
  // Square keys give gaps that widen from 1 to 997, and the two pairs of each key are already in
  // order.
  for (uint64_t k = 0; k < 500; ++k) m[k * k] = {{k, k + 1}, {k + 2, k}};
  const std::string image = pair_image(m);
  const std::string path = dir.file("t.bssu");
  ASSERT_OK(write_sstable_u64_file(
      durable::posix_file_system(), path,
      {reinterpret_cast<const uint8_t*>(image.data()), image.size()}));
  auto opened = PairTable::open_mmap(durable::posix_file_system(), path, "id");
  ASSERT_OK(opened);
  EXPECT_EQ((*opened)->id(), "id");
  EXPECT_EQ((*opened)->entry_count(), 500u);
  for (uint64_t k = 0; k < 500; ++k) {
    std::vector<VerbPair> got;
    ASSERT_TRUE((*opened)->lookup(k * k, &got));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<VerbPair>(m[k * k].begin(), m[k * k].end())));
  }
}

// A built table reads (point, ordered, by index) exactly what its image
// reads, whether its ints all fit 32 bits or one of them (a key, an id, a
// pair's verb or node) does not.
template <class V>
void expect_built_reads_as_image(
    const std::map<uint64_t, std::set<V>>& m) {
  // The same content read in two ways: from the table as built, and from its serialized bytes
  // after opening.
  auto built = SSTableU64<V>::build(m, 0);
  auto opened = SSTableU64<V>::open_bytes("t", to_bytes(*built->serialize(0)));
  ASSERT_OK(opened);
  const SSTableU64<V>& image = **opened;
  ASSERT_EQ(built->entry_count(), m.size());
  // Follows the ascending order of the map, so it is also the position that key_at and lower_bound
  // must report for the key.
  uint64_t index = 0;
  for (const auto& [key, values] : m) {
    const std::vector<V> want(values.begin(), values.end());
    std::vector<V> from_built, from_image;
    ASSERT_TRUE(built->lookup(key, &from_built)) << key;
    ASSERT_TRUE(image.lookup(key, &from_image)) << key;
    EXPECT_EQ(from_built, want) << key;
    EXPECT_EQ(from_image, want) << key;
    EXPECT_EQ(built->key_at(index), key);
    EXPECT_EQ(built->lower_bound(key), index);
    // Cleared because the list still holds the result of the point read.
    from_built.clear();
    built->values_at(index, &from_built);
    EXPECT_EQ(from_built, want) << key;
    ++index;
  }
  // Looks for the first absent key above the smallest one, which is the hardest kind to tell from
  // a held key. The map must not be empty.
  uint64_t missing = m.begin()->first + 1;
  while (m.contains(missing)) ++missing;
  std::vector<V> none;
  EXPECT_FALSE(built->lookup(missing, &none));
  EXPECT_TRUE(none.empty());
}

TEST(SSTableU64, BuiltTablesReadAsTheirImagesAtEveryIntWidth) {
  constexpr uint64_t k32 = uint64_t{1} << 32;
  // The first map stays within 32 bits throughout. The others put a wide number into a key, into
  // an id, and into both ends of the range.
  const std::vector<IdTable::SourceMap> ids = {
      {{3, {0, 7, UINT32_MAX}}, {9, {1}}, {UINT32_MAX - 1, {2, 5}}},
      {{3, {0, 7}}, {k32, {1}}},
      {{3, {0, k32}}, {9, {1, 2}}},
      {{0, {UINT64_MAX}}, {UINT64_MAX - 2, {4}}},
  };
  for (const auto& m : ids) expect_built_reads_as_image(m);
  // The same idea for pairs: all narrow, a wide verb, a wide node, and wide keys.
  const std::vector<PairTable::SourceMap> pairs = {
      {{3, {{0, 7}, {UINT32_MAX, 1}}}, {9, {{2, UINT32_MAX}}}},
      {{3, {{0, 7}}}, {9, {{k32, 1}, {5, 5}}}},
      {{3, {{0, k32}}}, {9, {{1, 1}}}},
      {{k32 + 5, {{1, 2}}}, {k32 + 6, {{3, 4}, {5, 6}}}},
  };
  for (const auto& m : pairs) expect_built_reads_as_image(m);
}

// A merge of tables built from `sources` must be the table built from their
// union: the same image byte for byte. A source given as rows is stored as
// given (unsorted, repeats), which the merge must still sort and thin.
template <class V>
void expect_merge_is_the_union(
    const std::vector<typename SSTableU64<V>::SourceMap>& sources,
    const std::vector<std::pair<uint64_t, std::vector<V>>>& raw_rows = {}) {
  // Owns the tables for the length of the check, since the merge is handed only plain pointers to
  // them.
  std::vector<std::unique_ptr<SSTableU64<V>>> tables;
  typename SSTableU64<V>::SourceMap all;
  for (const auto& m : sources) {
    tables.push_back(SSTableU64<V>::build(m, 0));
    for (const auto& [key, values] : m) all[key].insert(values.begin(), values.end());
  }
  if (!raw_rows.empty()) {
    FlatRows<V> rows;
    for (const auto& [key, values] : raw_rows) {
      rows.keys.push_back(key);
      rows.values.insert(rows.values.end(), values.begin(), values.end());
      // Each end is the running total of values: the rows {5, 3, 5} and {7} give 3 and 4.
      rows.ends.push_back(rows.values.size());
      all[key].insert(values.begin(), values.end());
    }
    tables.push_back(SSTableU64<V>::build_from_rows(std::move(rows), 0));
  }
  std::vector<const SSTableU64<V>*> views;
  for (const auto& t : tables) views.push_back(t.get());
  auto merged = SSTableU64<V>::merge_narrow(views, 1);
  // A merge may decline by giving nothing. The sources used here are all built and narrow, so it
  // has to go through.
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->entry_count(), all.size());
  auto got = merged->serialize(1);
  // The expected image comes from a build of the union at level 1, the same level as the merge.
  auto want = SSTableU64<V>::build(all, 1)->serialize(1);
  ASSERT_TRUE(got.is_ok() && want.is_ok());
  // Compared as hex, so that a failure prints readable bytes.
  EXPECT_EQ(hex(*got), hex(*want));
}

TEST(SSTableU64, NarrowMergeImagesMatchTheUnionBuilt) {
  const std::vector<std::vector<IdTable::SourceMap>> ids = {
      {},                                            // no sources
      {{}, {}},                                      // empty tables
      {{{3, {1, 2}}}},                               // one source
      {{{3, {1, 4}}, {9, {2}}}, {{3, {2, 4}}, {7, {5}}}},  // overlap, repeats
      {{{1, {UINT32_MAX}}}, {{UINT32_MAX, {0}}}, {{1, {0}}}},
      {{{5, {}}}, {{5, {8}}}},                       // an empty list
  };
  for (const auto& sources : ids) expect_merge_is_the_union<uint64_t>(sources);
  // The raw row for key 2 is unsorted and repeats 5. Merged with {9} it must come out as 3, 5, 9,
  // while key 4 exists in the raw source only.
  expect_merge_is_the_union<uint64_t>({{{2, {9}}}}, {{2, {5, 3, 5}}, {4, {7}}});
  const std::vector<std::vector<PairTable::SourceMap>> pairs = {
      {{{3, {{1, 2}, {1, 3}}}}, {{3, {{1, 3}, {0, UINT32_MAX}}}, {4, {{2, 2}}}}},
      // Verb then node: (1, 0) sorts after (0, UINT32_MAX).
      {{{6, {{1, 0}}}}, {{6, {{0, UINT32_MAX}}}}, {{6, {{1, 0}, {2, 1}}}}},
  };
  for (const auto& sources : pairs) expect_merge_is_the_union<VerbPair>(sources);
  expect_merge_is_the_union<VerbPair>({{{2, {{3, 3}}}}},
                                      {{2, {{5, 1}, {3, 3}, {5, 1}}}});
}

// A merge cut into stretches of keys merged apart (and its filter built in
// parts) must write the image of the merge in one piece, whatever the cut.
TEST(SSTableU64, NarrowMergeInPartsWritesTheSameImage) {
  // A fixed seed, so a failing cut can be reproduced.
  std::mt19937_64 rng(11);
  // (sources, keys per source, key range): overlapping levels, a source
  // far smaller than the one the cut follows, ranges apart, few keys.
  struct Case {
    size_t sources;
    size_t keys;
    uint64_t range;
  };
  for (const Case& c : {Case{10, 3000, 20000}, Case{3, 5000, 6000},
                        Case{4, 40, 1000000}, Case{2, 3, 10}}) {
    std::vector<PairTable::SourceMap> pair_maps(c.sources);
    std::vector<IdTable::SourceMap> id_maps(c.sources);
    for (size_t s = 0; s < c.sources; ++s) {
      // Source 1 keeps to the top of the range, so the cut, taken from the
      // largest source, leaves whole parts without it.
      const uint64_t lo = s == 1 ? c.range - c.range / 8 : 0;
      // For the first case the range of source 1 starts at 20000 - 2500 = 17500 and it draws 751
      // keys. In the last case it keeps to the single key 9.
      const size_t keys = s == 1 ? c.keys / 4 + 1 : c.keys;
      for (size_t k = 0; k < keys; ++k) {
        const uint64_t key = lo + rng() % (c.range - lo);
        // Adds one to four values per draw, so no key is left with an empty list.
        for (uint64_t v = rng() % 4; v < 4; ++v) {
          id_maps[s][key].insert(rng() % 64);
          pair_maps[s][key].insert(VerbPair{rng() % 64, rng() % 3});
        }
      }
    }
    // Runs for both kinds of map. The alias Table is the element type of a key's value set,
    // uint64_t or VerbPair, and T is the table class over it.
    auto check = [&](const auto& maps) {
      using Table = typename std::remove_cvref_t<
          decltype(maps.front())>::mapped_type::value_type;
      using T = SSTableU64<Table>;
      std::vector<std::unique_ptr<T>> tables;
      std::vector<const T*> views;
      for (const auto& m : maps) {
        tables.push_back(T::build(m, 0));
        views.push_back(tables.back().get());
      }
      // One part gives the reference image that the cut merges are held to.
      auto whole = T::merge_narrow(views, 1, 1);
      ASSERT_TRUE(whole);
      const std::string want = *whole->serialize(1);
      // In the last case there are at most four distinct keys, so seven parts are more than there
      // are keys to share out.
      for (size_t parts : {2, 3, 7}) {
        auto cut = T::merge_narrow(views, 1, parts);
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->entry_count(), whole->entry_count());
        // Tested as a plain condition, so that a mismatch does not print two large images.
        EXPECT_TRUE(*cut->serialize(1) == want)
            << c.sources << " sources, " << parts << " parts";
      }
    };
    check(id_maps);
    check(pair_maps);
  }
}

// An image written in stretches of rows, its digest taken while they are
// written, must be the image written in one piece, wherever the cuts fall.
template <class V>
void expect_stretches_write_one_image(const typename SSTableU64<V>::SourceMap& m) {
  auto table = SSTableU64<V>::build(m, 0);
  // The plan holds the size of the image, the rows at which it is cut, and for each cut the offset
  // into the value lists.
  auto plan = table->plan_image();
  ASSERT_TRUE(plan.is_ok());
  const size_t n = table->entry_count();
  const size_t blob = plan->blob_at.back();
  auto write = [&](const typename SSTableU64<V>::ImagePlan& p) {
    // The buffer starts as 0x55 bytes instead of zeros, so the writer cannot count on cleared
    // memory.
    std::string image(p.size, '\x55');
    table->write_image(2, {reinterpret_cast<uint8_t*>(image.data()), image.size()}, p);
    return image;
  };
  // A plan with only the two outer bounds writes the image as one stretch and serves as the
  // reference.
  const std::string whole = write({plan->size, {0, n}, {0, blob}});
  // Tables below 2^14 = 16384 rows are planned as a single stretch. Of the two sizes tested, 40
  // stays below and 20000 is cut.
  EXPECT_EQ(plan->rows.size() > 2, n >= (size_t{1} << 14)) << n << " rows";
  EXPECT_TRUE(write(*plan) == whole) << "the planned cut, " << n << " rows";
  // Cuts by hand: the first and last rows alone, a stretch of one row,
  // empty stretches. A stretch's lists start at its first row's offset.
  auto offset_of = [&](size_t row) {
    // Reads the list offset out of the row's index record, 8 bytes in, behind the key. There is no
    // record for row n, so the end of the lists stands in for it.
    return row == n ? blob : u64_at(whole, kBssuHeaderSize + 20 * row + 8);
  };
  for (std::vector<size_t> rows :
       {std::vector<size_t>{0, 1, n - 1, n}, {0, n / 3, n / 3 + 1, n},
        {0, 0, n / 2, n / 2, n}}) {
    // rows and blob_at must run in parallel: entry i of both describes the same cut, so the
    // offsets are filled in from the rows.
    typename SSTableU64<V>::ImagePlan cut{plan->size, rows, {}};
    for (size_t r : rows) cut.blob_at.push_back(offset_of(r));
    cut.blob_at.back() = blob;
    EXPECT_TRUE(write(cut) == whole) << rows[1] << ".." << rows[2];
  }
  // Opening the image also checks the digest that was computed while it was being written.
  auto opened = SSTableU64<V>::open_bytes("t", to_bytes(whole));
  EXPECT_TRUE(opened.is_ok());
}

TEST(SSTableU64, ImagesWrittenInStretchesMatchOnePiece) {
  std::mt19937_64 rng(5);
  for (size_t keys : {size_t{40}, size_t{20000}}) {
    IdTable::SourceMap ids;
    PairTable::SourceMap pairs;
    for (size_t k = 0; k < keys; ++k) {
      // Each k has its own block of three numbers, so the keys ascend without repeats and the
      // table has exactly the wanted number of rows.
      const uint64_t key = k * 3 + rng() % 3;
      // Starts at 4 at the latest, so each key gets at least one draw and up to five. The lists
      // differ in length and their offsets cannot be guessed from the row number.
      for (uint64_t v = rng() % 5; v < 5; ++v) {
        ids[key].insert(rng() % 100000);
        pairs[key].insert(VerbPair{rng() % 100000, rng() % 300});
      }
    }
    expect_stretches_write_one_image<uint64_t>(ids);
    expect_stretches_write_one_image<VerbPair>(pairs);
  }
}

TEST(SSTableU64, NarrowMergeLeavesWideTablesToTheCaller) {
  constexpr uint64_t k32 = uint64_t{1} << 32;
  auto narrow = build_ids({{3, {1}}}, 0);
  // One source with a wide key and one with a wide id: a single number above 32 bits is enough for
  // the merge to decline.
  for (const IdTable::SourceMap& wide :
       {IdTable::SourceMap{{k32, {1}}}, IdTable::SourceMap{{3, {k32}}}}) {
    auto table = build_ids(wide, 0);
    const std::vector<const IdTable*> sources = {narrow.get(), table.get()};
    EXPECT_FALSE(IdTable::merge_narrow(sources, 1));
  }
  std::vector<uint8_t> bytes = to_bytes(*narrow->serialize(0));
  // Holds the same narrow content as the built table, but as an opened image. The merge declines
  // that as well, so the caller needs another way to merge.
  auto opened = IdTable::open_bytes("t", std::move(bytes));
  ASSERT_TRUE(opened.is_ok());
  const std::vector<const IdTable*> sources = {narrow.get(), opened->get()};
  EXPECT_FALSE(IdTable::merge_narrow(sources, 1));
}

TEST(SSTableU64, IdsAreTimestampedWithSevenRandomDigits) {
  const std::string id = new_sstable_id();
  ASSERT_TRUE(id.starts_with("sstable-u64-"));
  const size_t dash = id.rfind('-');
  // The part after the last dash is the random one, with exactly seven characters.
  EXPECT_EQ(id.size() - dash - 1, 7u);
  // The prefix is 12 characters long, so the timestamp starts at index 12 and runs to the last
  // dash. The lower bound fits a count of milliseconds; seconds would be about a thousand times
  // smaller.
  EXPECT_GT(std::stoull(id.substr(12, dash - 12)), 1600000000000ull);
}

}  // namespace sstable_u64_test
}  // namespace
}  // namespace tavrin::graph
