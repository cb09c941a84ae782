/*
 * Runs read_canonical_page over small entity trees built on disk and checks the rows, cursors,
 * counters and errors that come back. noun() writes the entities, the two page() overloads walk
 * them through the real file system or through one the test supplies, and ids_of() reduces a page
 * to its ids. The next_cursor of a page, or the resume_cursor of a torn-record error, goes back in
 * as the cursor of the following call. Faults have to be armed on a FaultFileSystem before the
 * walk that is to meet them.
 */
#include "canonical/page_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/text.h"
#include "durable/fault_file_system.h"
#include "support/tree_files.h"
#include "test_util.h"

namespace tavrin::canonical {
namespace {
namespace page_walk_test {

using tavrin::testing::entity_dir;
using tavrin::testing::TempDir;
using tavrin::testing::write_file;

// Reading both legs lets damage in either one surface as an error and makes legs_read count both.
// Orphans are left out of the rows and counted in orphans_skipped; a test that wants them as rows
// changes a copy of these options.
constexpr CanonicalPageOptions kBoth{.read_vectors = true,
                                     .include_vector_data = false,
                                     .read_metadata = true,
                                     .include_metadata_json = true,
                                     .include_orphans = false};

// An entity with a metadata record (and a vector leg when `vectors`).
void noun(const std::string& root, const std::string& shard,
          const std::string& id, bool vectors = false) {
  const std::string dir = entity_dir(root, "nouns", shard, id);
  write_file(dir + "/metadata.json", R"({"noun": "thing"})");
  if (vectors) write_file(dir + "/vectors.json", R"({"vector": [1, 2]})");
}

// Fixes the kind to nouns, so a test about verbs has to call read_canonical_page itself.
ReaderResult<CanonicalPage> page(durable::FileSystem& fs,
                                 const std::string& root,
                                 std::optional<std::string> cursor,
                                 uint32_t limit,
                                 const CanonicalPageOptions& options = kBoth) {
  return read_canonical_page(fs, root, EntityKind::kNoun, cursor, limit,
                             options);
}

ReaderResult<CanonicalPage> page(const std::string& root,
                                 std::optional<std::string> cursor,
                                 uint32_t limit,
                                 const CanonicalPageOptions& options = kBoth) {
  return page(durable::posix_file_system(), root, std::move(cursor), limit,
              options);
}

// Keeps the order of the rows, so comparing the result with a list checks the order of the walk as
// well as its content.
std::vector<std::string> ids_of(const CanonicalPage& p) {
  std::vector<std::string> ids;
  for (const CanonicalRow& row : p.rows) ids.push_back(row.id);
  return ids;
}

TEST(PageWalk, CursorsLimitsAndCounters) {
  TempDir root;
  noun(root.path(), "00", "a");
  noun(root.path(), "00", "b");
  noun(root.path(), "01", "c");
  // A cursor holds a shard number and the last id already passed. With no cursor and limit 2, a
  // and b fill the page, and c in shard 01 is examined just to learn that more follows. That makes
  // 3 id directories and 2 shards, while next names b, the last row returned, so that c opens the
  // next page.
  const struct {
    std::optional<std::string> cursor;
    uint32_t limit;
    std::vector<std::string> ids;
    std::optional<std::string> next;
    // Counts the look-ahead entity too, but not the entities at or before the cursor.
    uint32_t id_dirs_seen;
    // The cursor's own shard counts even when nothing is left in it: cn1:0:b passes through shard
    // 00 to reach c, which gives 2. A shard with no directory, such as 200, adds nothing.
    uint32_t shards_visited;
  } cases[] = {
      {std::nullopt, 2, {"a", "b"}, "cn1:0:b", 3, 2},  // c is the look-ahead
      {"cn1:0:b", 2, {"c"}, std::nullopt, 1, 2},
      {std::nullopt, 3, {"a", "b", "c"}, std::nullopt, 3, 2},
      {std::nullopt, 1, {"a"}, "cn1:0:a", 2, 1},
      {"cn1:0:a", 5, {"b", "c"}, std::nullopt, 2, 2},
      {"cn1:0:aa", 1, {"b"}, "cn1:0:b", 2, 2},  // a vanished cursor entity
      {"cn1:1:c", 4, {}, std::nullopt, 0, 1},
      {"cn1:1:+", 4, {"c"}, std::nullopt, 1, 1},
      {"cn1:200:x", 4, {}, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("(none)") + " limit " +
                 std::to_string(c.limit));
    auto p = page(root.path(), c.cursor, c.limit);
    ASSERT_TRUE(p.is_ok()) << p.error().message();
    EXPECT_EQ(ids_of(*p), c.ids);
    EXPECT_EQ(p->next_cursor, c.next);
    // has_more and next_cursor have to agree, since callers may test either one to decide whether
    // to go on.
    EXPECT_EQ(p->has_more, c.next.has_value());
    EXPECT_EQ(p->id_dirs_seen, c.id_dirs_seen);
    EXPECT_EQ(p->shards_visited, c.shards_visited);
    EXPECT_EQ(p->legs_read, c.id_dirs_seen);  // one metadata leg each
    EXPECT_EQ(p->orphans_skipped, 0u);
  }
}

// Builds 200 entities in random shards and requires that pages of 1, 7 and 1000 rows all rebuild
// one sequence. At limit 7 that takes 29 pages, the last with 4 rows; at limit 1000 a single page
// holds everything.
TEST(PageWalk, ConsecutivePagesGiveEveryEntityOnceInOrder) {
  TempDir root;
  // The fixed seed gives the same tree on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  // The colon is also the separator inside a cursor, so ids that contain it test how the cursor is
  // split. The last two pieces are U+FF61 and U+1F600. By UTF-16 units, as JavaScript compares
  // strings, U+1F600 sorts first because it starts with D83D; by bytes it sorts last, F0 against
  // EF. Together they tell the two orders apart.
  const std::vector<std::string> pieces = {"a",
                                           "B",
                                           "z",
                                           "0",
                                           ":",
                                           "-",
                                           "\xC3\xA9",
                                           "\xEF\xBD\xA1",
                                           "\xF0\x9F\x98\x80"};
  std::vector<std::pair<uint32_t, std::string>> all;
  for (int i = 0; i < 200; ++i) {
    const uint32_t shard = rng() % 256;
    std::string id = std::to_string(i % 7);
    for (int k = 0; k < 3; ++k) id += pieces[rng() % pieces.size()];
    // The leading digit and the three pieces are one character each, so whatever follows the
    // fourth character is i and no two ids can be equal.
    id += std::to_string(i);
    noun(root.path(), shard_dir_name(shard), id);
    all.emplace_back(shard, id);
  }
  // The expected order is the shard number first, then js_string_cmp on the id, worked out here
  // without the walk.
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return js_string_cmp(x.second, y.second) < 0;
  });
  for (uint32_t limit : {1u, 7u, 1000u}) {
    std::vector<std::pair<uint32_t, std::string>> seen;
    std::optional<std::string> cursor;
    for (;;) {
      auto p = page(root.path(), cursor, limit);
      ASSERT_TRUE(p.is_ok()) << p.error().message();
      ASSERT_LE(p->rows.size(), limit);
      for (const CanonicalRow& row : p->rows)
        seen.emplace_back(row.shard, row.id);
      // The last page may be short, so it leaves the loop before the check below, which demands a
      // full page whenever more rows are announced.
      if (!p->has_more) break;
      ASSERT_EQ(p->rows.size(), limit);
      cursor = p->next_cursor;
    }
    EXPECT_EQ(seen, all) << "limit " << limit;
  }
}

TEST(PageWalk, ATornRecordStopsThePageWithTheCursorPastIt) {
  TempDir root;
  noun(root.path(), "00", "a");
  noun(root.path(), "00", "b");
  noun(root.path(), "00", "c");
  write_file(entity_dir(root.path(), "nouns", "00", "b") + "/metadata.json",
             R"({"noun": )");
  // The limit of 10 leaves room for all three entities, so it is the torn b that ends the page.
  // The error takes the place of the whole page, and row a is not delivered either.
  auto p = page(root.path(), std::nullopt, 10);
  ASSERT_FALSE(p.is_ok());
  EXPECT_EQ(p.error().kind(), CanonicalReaderErrorCode::kTornRecord);
  // The cursor names the torn entity itself, so resuming skips b and goes on with c instead of
  // failing on b again.
  EXPECT_EQ(p.error().resume_cursor(), "cn1:0:b");
  const std::string text = p.error().message();
  // Finding the prefix at position 0 means the message starts with it. The decoder's own wording
  // between this prefix and the ending checked below is left open.
  EXPECT_EQ(text.rfind("CanonicalReaderError: TORN_RECORD: " +
                           entity_dir(root.path(), "nouns", "00", "b") +
                           "/metadata.json cannot be decoded: ",
                       0),
            0u)
      << text;
  EXPECT_TRUE(text.ends_with(" (resume after this row with cursor 'cn1:0:b')"))
      << text;
  // The cursor is copied into the by-value parameter before the assignment replaces p and the
  // error that supplied it.
  p = page(root.path(), *p.error().resume_cursor(), 10);
  ASSERT_TRUE(p.is_ok());
  EXPECT_EQ(ids_of(*p), std::vector<std::string>{"c"});

  // Both legs torn: the vector leg is read first and reported.
  write_file(entity_dir(root.path(), "nouns", "00", "b") + "/vectors.json",
             "[");
  p = page(root.path(), std::nullopt, 10);
  ASSERT_FALSE(p.is_ok());
  EXPECT_NE(p.error().detail().find("/b/vectors.json cannot be decoded"),
            std::string::npos)
      << p.error().detail();
}

TEST(PageWalk, OrphansNonEntitiesAndUpperCaseShards) {
  TempDir root;
  noun(root.path(), "00", "a");
  // A vector leg without metadata makes an orphan, and so does the directory below that has no leg
  // at all.
  write_file(entity_dir(root.path(), "nouns", "00", "orphan") + "/vectors.json",
             R"({"vector": [1]})");
  tavrin::testing::make_dir(entity_dir(root.path(), "nouns", "00", "empty"));
  write_file(entity_dir(root.path(), "nouns", "00", "file"), "not an entity");
  noun(root.path(), "0b", "elsewhere");
  // The target is a complete entity, yet the link to it in shard 00 gives no row and is not
  // counted, just like the plain file above.
  std::filesystem::create_directory_symlink(
      entity_dir(root.path(), "nouns", "0b", "elsewhere"),
      entity_dir(root.path(), "nouns", "00", "link"));
  noun(root.path(), "01", "A");
  noun(root.path(), "01", "a");
  noun(root.path(), "0A", "upper");  // never visited: shards are lower case

  auto p = page(root.path(), std::nullopt, 100);
  ASSERT_TRUE(p.is_ok());
  // Upper case sorts before lower case inside shard 01, and elsewhere comes last because shard 0b
  // follows 01.
  EXPECT_EQ(ids_of(*p), (std::vector<std::string>{"a", "A", "a", "elsewhere"}));
  EXPECT_EQ(p->orphans_skipped, 2u);  // orphan, empty
  // Three directories in shard 00 (a, empty, orphan), two in 01 and one in 0b; the plain file and
  // the link are left out.
  EXPECT_EQ(p->id_dirs_seen, 6u);
  EXPECT_EQ(p->shards_visited, 3u);

  CanonicalPageOptions keep = kBoth;
  keep.include_orphans = true;
  p = page(root.path(), std::nullopt, 3, keep);
  ASSERT_TRUE(p.is_ok());
  EXPECT_EQ(ids_of(*p), (std::vector<std::string>{"a", "empty", "orphan"}));
  const CanonicalRow& orphan = p->rows[2];
  EXPECT_FALSE(orphan.identity_present);
  EXPECT_TRUE(orphan.vector_leg_present);
  EXPECT_EQ(orphan.vector_state, VectorState::kReal);
  // The format is judged from the metadata, which an orphan does not have.
  EXPECT_EQ(orphan.record_format, RecordFormat::kUnread);
  EXPECT_EQ(p->orphans_skipped, 0u);
  // A is the look-ahead here: its leg is read although it gives no row on this page.
  EXPECT_EQ(p->legs_read, 3u);  // a's metadata, orphan's vectors, A's metadata
}

TEST(PageWalk, NoLegsReadWhenNoneAskedForAndCompressedLegsDecoded) {
  TempDir root;
  const std::string dir = entity_dir(root.path(), "nouns", "05", "e");
  // The uneven spacing and the line break would be lost if the JSON were parsed and printed again,
  // so they show that the original bytes are handed on.
  const std::string text = "{ \"noun\" : \"x\" ,\n \"_rev\": 4 }";
  tavrin::testing::write_gz(dir + "/metadata.json", text);
  write_file(dir + "/vectors.json.gz", "\x1f\x8b damaged");
  write_file(dir + "/vectors.json", R"({"vector": [0]})");

  CanonicalPageOptions none{};
  auto p = page(root.path(), std::nullopt, 5, none);
  ASSERT_TRUE(p.is_ok());
  ASSERT_EQ(p->rows.size(), 1u);
  EXPECT_EQ(p->legs_read, 0u);
  // Presence of both legs is known although legs_read is 0; what a leg contains stays kUnread.
  EXPECT_TRUE(p->rows[0].identity_present);
  EXPECT_TRUE(p->rows[0].vector_leg_present);
  EXPECT_EQ(p->rows[0].vector_state, VectorState::kUnread);
  EXPECT_EQ(p->rows[0].record_format, RecordFormat::kUnread);

  p = page(root.path(), std::nullopt, 5);
  ASSERT_TRUE(p.is_ok());
  // Counts legs, not files: the vector leg counts once although its damaged compressed copy was
  // passed over for the plain one.
  EXPECT_EQ(p->legs_read, 2u);
  EXPECT_EQ(p->rows[0].metadata_json, text);  // decompressed, byte for byte
  EXPECT_EQ(p->rows[0].rev, 4);
  EXPECT_EQ(p->rows[0].vector_state, VectorState::kZeroNorm);  // plain copy
}

TEST(PageWalk, RefusalsAndFaults) {
  TempDir root;
  noun(root.path(), "00", "a");

  auto p = page(root.path(), "garbage", 0);  // the limit is checked first
  ASSERT_FALSE(p.is_ok());
  EXPECT_EQ(p.error().message(),
            "CanonicalReaderError: INVALID_ARGUMENT: limit must be >= 1; a "
            "zero-row page cannot make progress");
  // Shards are numbered 0 to 255, so 999 is refused, whereas the first test's 200 is accepted
  // although no such directory exists.
  p = page(root.path(), "cn1:999:a", 1);
  ASSERT_FALSE(p.is_ok());
  EXPECT_EQ(p.error().kind(), CanonicalReaderErrorCode::kInvalidCursor);

  // No verbs directory at all: an empty page, nothing counted.
  p = read_canonical_page(durable::posix_file_system(), root.path(),
                          EntityKind::kVerb, std::nullopt, 10, kBoth);
  ASSERT_TRUE(p.is_ok());
  EXPECT_TRUE(p->rows.empty());
  EXPECT_FALSE(p->has_more || p->next_cursor);
  EXPECT_EQ(p->shards_visited + p->id_dirs_seen + p->legs_read, 0u);

  durable::FaultFileSystem fs;
  const std::string shard = root.path() + "/entities/nouns/00";
  fs.fail(durable::FaultOp::kListDir, "/nouns/00", 1, EACCES);
  p = page(fs, root.path(), std::nullopt, 10);
  ASSERT_FALSE(p.is_ok());
  EXPECT_EQ(p.error().message(),
            "CanonicalReaderError: IO_FAULT: " + shard +
                " (permission denied): Permission denied (os error 13)");
  fs.fail(durable::FaultOp::kListDir, "/nouns/00/a", 1, EIO);
  // The fault on the shard listing has to be spent by now, because this walk must list shard 00
  // before it can reach entity a.
  p = page(fs, root.path(), std::nullopt, 10);
  ASSERT_FALSE(p.is_ok());
  EXPECT_EQ(p.error().kind(), CanonicalReaderErrorCode::kIoFault);
  // detail() starts at the path, without the error name and code that message() puts in front.
  EXPECT_EQ(p.error().detail().rfind(shard + "/a (input/output error)", 0),
            0u);
  EXPECT_FALSE(p.error().resume_cursor());  // only a torn leg carries one
}

TEST(PageWalk, FaultsAreThoseAWalkInOrderMeets) {
  // Entities are examined side by side and shards listed ahead; what the
  // page reports is what a walk one entity at a time would meet first.
  TempDir root;
  noun(root.path(), "00", "a");
  noun(root.path(), "00", "b");
  noun(root.path(), "02", "c");
  // The walk meets a, b, the failing shard 01, then c. Limit 1 ends with b as look-ahead and
  // succeeds. Limit 2 has to look past b and runs into shard 01. With limit 5 and b torn, the tear
  // comes before the shard fault and is the one reported.
  const struct {
    uint32_t limit;
    bool torn_b;
    std::optional<CanonicalReaderErrorCode> code;
  } cases[] = {
      {1, false, std::nullopt},  // b is the look-ahead: shard 01 not reached
      {2, false, CanonicalReaderErrorCode::kIoFault},
      {5, true, CanonicalReaderErrorCode::kTornRecord},
  };
  for (const auto& c : cases) {
    write_file(entity_dir(root.path(), "nouns", "00", "b") + "/metadata.json",
               c.torn_b ? "{" : "{}");
    durable::FaultFileSystem fs;
    // No entity was written to shard 01, so the armed fault is all that stands between b and c.
    fs.fail_always(durable::FaultOp::kListDir, "/nouns/01");
    auto p = page(fs, root.path(), std::nullopt, c.limit);
    if (!c.code) {
      ASSERT_TRUE(p.is_ok()) << p.error().message();
      EXPECT_EQ(ids_of(*p), std::vector<std::string>{"a"});
      EXPECT_EQ(p->shards_visited, 1u);
      continue;
    }
    ASSERT_FALSE(p.is_ok()) << c.limit;
    EXPECT_EQ(p.error().kind(), *c.code) << p.error().message();
  }
}

}  // namespace page_walk_test
}  // namespace
}  // namespace tavrin::canonical
