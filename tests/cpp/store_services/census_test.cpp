/*
 * Pins the census, which reduces a directory tree to a digest, an entry count and a byte count,
 * and the comparison that judges two such results. take_census runs on a real tree, on a file
 * system with injected listing failures, and on a synthetic one with more names than the limit
 * allows. Expected digests of the small trees come from spelled-out listings with one "path|value"
 * line per entry, so a change in order or line format fails. compare_census is then fed hand-built
 * results, with no files involved.
 */
#include "store_services/census/census.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "durable/fault_file_system.h"
#include "support/tree_files.h"
#include "test_util.h"

namespace tavrin::store_services {
namespace {
namespace census_test {

using tavrin::testing::TempDir;
using tavrin::testing::write_file;

std::string digest_of(const std::string& listing) {
  return tavrin::testing::listing_digest(listing);
}

std::optional<CensusResult> census(const std::string& root,
                                   const std::vector<std::string>& prefixes) {
  return take_census(durable::posix_file_system(), root, prefixes);
}

TEST(Census, ListingsOfSmallTrees) {
  TempDir dir;
  const std::string root = dir.path();
  write_file(root + "/a.bin", "abc");
  write_file(root + "/B", "1");
  // Lies deeper than the census descends: its parent appears as the single line "p/x/y/|1", in
  // step with its one entry, and the 13 bytes here stay out of the total.
  write_file(root + "/p/x/y/z", "never queried");
  write_file(root + "/p/x/y2", "12345");
  write_file(root + "/p/top", "");
  // Points at nothing, so it becomes the line "pa|gone", which adds an entry but no bytes. The
  // link pb resolves to a.bin and adds its 3 bytes.
  std::filesystem::create_symlink(root + "/nowhere", root + "/pa");
  std::filesystem::create_symlink(root + "/a.bin", root + "/pb");
  write_file(root + "/\xC3\xA9", "e");
  // Lines are in byte order: B comes before a.bin, p/x/y/ before p/x/y2 because '/' sorts below
  // '2', and \xC3 last. For prefix "p" the bytes are 0 + 5 + 0 + 3 = 8, since the directory line
  // counts as an entry only. The empty prefix takes in the whole root, and adding "a" to it does
  // not count a.bin twice.
  const struct {
    std::vector<std::string> prefixes;
    std::string listing;
    uint64_t entries, bytes;
  } cases[] = {
      {{}, "", 0, 0},
      {{"a"}, "a.bin|3", 1, 3},
      {{"a", "a."}, "a.bin|3", 1, 3},  // censused once
      {{"p"},
       "p/top|0\np/x/y/|1\np/x/y2|5\npa|gone\npb|3",  // links followed
       5,
       8},
      {{"\xC3\xA9"}, "\xC3\xA9|1", 1, 1},
      {{"", "a"},
       "B|1\na.bin|3\np/top|0\np/x/y/|1\np/x/y2|5\npa|gone\npb|3\n\xC3\xA9|1",
       8,
       13},
  };
  for (const auto& c : cases) {
    auto r = census(root, c.prefixes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->mode, CensusMode::kDigest);
    EXPECT_EQ(r->digest, digest_of(c.listing)) << c.listing;
    EXPECT_EQ(r->entries, c.entries) << c.listing;
    EXPECT_EQ(r->bytes, c.bytes) << c.listing;
  }
  // Written out as a literal, so this check does not depend on listing_digest as the table rows
  // do.
  EXPECT_EQ(census(root, {})->digest, "e3b0c44298fc1c149afbf4c8996fb924");
  // A root that is missing or is a plain file gives no result at all, which keeps it distinct from
  // an empty census.
  EXPECT_FALSE(census(root + "/missing", {""}).has_value());
  EXPECT_FALSE(census(root + "/a.bin", {""}).has_value());
}

TEST(Census, UnreadableDirectoriesAreLines) {
  TempDir dir;
  write_file(dir.path() + "/d/f", "x");
  write_file(dir.path() + "/d/e/g/h", "x");
  durable::FaultFileSystem fs;
  // The failure turns into a line instead of ending the census, and the sibling d/f is still
  // listed.
  fs.fail_always(durable::FaultOp::kListDir, "/d/e/g");
  auto r = take_census(fs, dir.path(), {"d"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->digest, digest_of("d/e/g/|unreadable\nd/f|1"));
  // With d itself failing, nothing below it can be reached, so the whole subtree shrinks to one
  // line and one entry.
  fs.fail_always(durable::FaultOp::kListDir, "/d");
  r = take_census(fs, dir.path(), {"d"});
  EXPECT_EQ(r->digest, digest_of("d/|unreadable"));
  EXPECT_EQ(r->entries, 1u);
}

// A blob root of `count` entries that are files of 2 bytes or, from
// `gone_from` on, gone; nothing is on disk.
class WideFileSystem final : public durable::FileSystem {
 public:
  WideFileSystem(size_t count, size_t gone_from)
      : count_(count), gone_from_(gone_from) {}

  Result<std::vector<std::string>> list_dir(const std::string& path) override {
    if (path != "blob") return Status::from_errno(ENOTDIR);
    std::vector<std::string> names;
    for (size_t i = 0; i < count_; ++i) {
      std::string name = std::to_string(i);
      // Pads to six digits, 42 giving "f000042", so that name order equals numeric order and
      // stat() can read the index back from the last six characters. This holds for counts up to
      // one million.
      names.push_back("f" + std::string(6 - name.size(), '0') + name);
    }
    return names;
  }
  Result<durable::FileInfo> stat(const std::string& path) override {
    ++stats;
    durable::FileInfo info;
    // Returns the info with its defaults, which the census lists as gone: a line without bytes.
    if (std::stoul(path.substr(path.size() - 6)) >= gone_from_) return info;
    info.exists = info.is_regular = true;
    info.size = 2;
    return info;
  }
  Result<std::unique_ptr<durable::File>> open(const std::string&,
                                              durable::OpenMode) override {
    return Status::from_errno(ENOENT);
  }
  Status rename(const std::string&, const std::string&) override {
    return Status::from_errno(EROFS);
  }
  Status remove(const std::string&) override {
    return Status::from_errno(EROFS);
  }
  Status create_dir(const std::string&, bool) override {
    return Status::from_errno(EROFS);
  }
  Status sync_dir(const std::string&) override { return Status::ok(); }

  size_t stats = 0;

 private:
  size_t count_;
  size_t gone_from_;
};

TEST(Census, EveryLineCountsTowardTheLimitAndTheWalkStopsThere) {
  // Exactly 50000 entries still get a digest. With five more the walk ends at 50001, so the bytes
  // are 50001 * 2 = 100002, not 100010. Gone entries use up the limit too: with gone_from at
  // 40000, the total is 40000 * 2 = 80000 bytes but still 50001 entries.
  const struct {
    size_t count, gone_from;
    CensusMode mode;
    uint64_t entries, bytes;
  } cases[] = {
      {kCensusEntryLimit, SIZE_MAX, CensusMode::kDigest, 50000, 100000},
      {kCensusEntryLimit + 5, SIZE_MAX, CensusMode::kCounted, 50001, 100002},
      {kCensusEntryLimit + 5, 0, CensusMode::kCounted, 50001, 0},  // all gone
      {kCensusEntryLimit + 5, 40000, CensusMode::kCounted, 50001, 80000},
  };
  for (const auto& c : cases) {
    WideFileSystem fs(c.count, c.gone_from);
    auto r = take_census(fs, "blob", {"f"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_EQ(r->digest.has_value(), c.mode == CensusMode::kDigest);
    EXPECT_EQ(r->entries, c.entries);
    EXPECT_EQ(r->bytes, c.bytes);
    // One entry past the limit is enough to know it was exceeded, so 50005 names must cost 50001
    // calls; a higher number means the walk went on.
    EXPECT_EQ(fs.stats, std::min<size_t>(c.count, kCensusEntryLimit + 1));
  }
}

TEST(CompareCensus, SameGrewAndDrift) {
  auto digest = [](uint64_t entries, uint64_t bytes,
                   std::optional<std::string> d) {
    return CensusResult{CensusMode::kDigest, std::move(d), entries, bytes};
  };
  auto counted = [](uint64_t entries, uint64_t bytes) {
    return CensusResult{CensusMode::kCounted, std::nullopt, entries, bytes};
  };
  // Growth needs differing digests and neither count falling: 10 to 12 entries at equal bytes
  // qualifies, while 10 to 9 is drift even though the bytes doubled. Equal counts do not make up
  // for a missing digest in digest mode, but they do suffice when a side is counted-only, and the
  // text then says so.
  const struct {
    CensusResult attested, current;
    CensusVerdictKind kind;
    std::string text;
  } cases[] = {
      {digest(3, 9, "d1"), digest(3, 9, "d1"), CensusVerdictKind::kSame,
       "3 artifact(s) verified byte-exact"},
      {counted(10, 100), digest(10, 100, "d1"), CensusVerdictKind::kSame,
       "10 artifact(s) and 100 byte(s) unchanged — counted-only, so this is "
       "count equality rather than a byte-exact digest"},
      {digest(10, 100, "d1"), digest(12, 100, "d2"), CensusVerdictKind::kGrew,
       "the artifact set only GREW since the attestation (10 → 12 "
       "artifact(s), 100 → 100 byte(s)) — the shape a process that kept "
       "writing and then stopped without closing leaves behind"},
      {digest(10, 100, "d1"), digest(9, 200, "d2"), CensusVerdictKind::kDrift,
       "census digest d1 vs d2; 10 → 9 artifact(s), 100 → 200 byte(s)"},
      {digest(10, 100, std::nullopt), digest(10, 100, "d2"),
       CensusVerdictKind::kDrift,
       "census digest none vs d2; 10 → 10 artifact(s), 100 → 100 byte(s)"},
      {counted(10, 100), counted(10, 99), CensusVerdictKind::kDrift,
       "census is counted-only on at least one side (counted/counted); 10 → "
       "10 artifact(s), 100 → 99 byte(s)"},
      {digest(10, 100, "d1"), counted(9, 100), CensusVerdictKind::kDrift,
       "census is counted-only on at least one side (digest/counted); 10 → 9 "
       "artifact(s), 100 → 100 byte(s)"},
  };
  for (const auto& c : cases) {
    const CensusVerdict v = compare_census(c.attested, c.current);
    EXPECT_EQ(v.kind, c.kind) << c.text;
    EXPECT_EQ(v.text, c.text);
  }
}

}  // namespace census_test
}  // namespace
}  // namespace tavrin::store_services
