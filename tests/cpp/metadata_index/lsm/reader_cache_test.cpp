/*
 * Exercises LsmReaderCache by building small table images and reading the cache's counters after
 * its calls. Tables arrive either as in-memory buffers, which are hashed even on a hit, or as
 * files, which are recognised by their version without a new hash. The tests cover refusals, the
 * budget and eviction, where a reader list that a caller still holds keeps its readers in the
 * cache. Counters add up over a test, so the expected numbers depend on the order of the calls
 * before them.
 */
#include "metadata_index/lsm/reader_cache.h"

#include <chrono>
#include <thread>

#include "metadata_index/lsm/table_writer.h"
#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace reader_cache_test {

// Row i gets value + (1000000 + i) and the single id i. The seven-digit number keeps text order
// equal to row order: "a1000009" sorts before "a1000010", where plain 9 and 10 would swap.
std::vector<uint8_t> table(const std::string& value, IdSpace space = IdSpace::kU32,
                           size_t rows = 1) {
  std::vector<LsmKeyedEntry> out;
  for (size_t i = 0; i < rows; ++i) {
    LsmKeyedEntry e;
    e.field = "f";
    e.value = value + std::to_string(1000000 + i);
    e.additions = PostingList(space);
    e.deletions = PostingList(space);
    EXPECT_OK(e.additions.add(i));
    e.epoch = 1;
    out.push_back(std::move(e));
  }
  auto image = write_sstable(out, {10, space, true});
  EXPECT_OK(image);
  return *image;
}

using Span = std::span<const uint8_t>;

TEST(LsmReaderCache, SameBufferTwiceIsOneMissThenAHit) {
  LsmReaderCache cache(durable::posix_file_system(), IdSpace::kU32);
  const auto bytes = table("a");
  const Span one[] = {bytes};
  auto first = cache.get_or_open(one);
  auto second = cache.get_or_open(one);
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_EQ((**first)[0], (**second)[0]);
  const auto c = cache.counters();
  EXPECT_EQ(c.misses, 1u);
  EXPECT_EQ(c.hits, 1u);
  // A hit still costs a hash: both calls walk the body, but the reader is opened once.
  EXPECT_EQ(c.sha256_walks, 2u);
  EXPECT_EQ(c.open_invocations, 1u);
  EXPECT_EQ(c.readers, 1u);
  EXPECT_EQ(c.total_bytes, LsmReaderCache::charged_bytes(*(**first)[0]));
  // The charge is a fixed 352 bytes, the bloom bits and the image itself. One row at 10 bits per
  // element needs 10 bits, rounded up to 2 bytes.
  EXPECT_EQ(c.total_bytes, 352 + (10 + 7) / 8 + bytes.size());
}

TEST(LsmReaderCache, RefusalsLeaveTheCacheUnchanged) {
  LsmReaderCache cache(durable::posix_file_system(), IdSpace::kU32);
  const auto good = table("a");
  auto damaged = good;
  // The last byte lies in the body, so the header stays intact and still claims the digest of the
  // undamaged table.
  damaged.back() ^= 1;
  const auto wide = table("b", IdSpace::kU64);
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {std::vector<uint8_t>(100),
       "LsmReaderCache::get_or_open: buffer smaller than LSM header (100 < "
       "128)"},
      {std::vector<uint8_t>(good.begin(), good.end() - 1),
       "LsmReaderCache::get_or_open: buffer truncated (" +
           std::to_string(good.size() - 1) + " < " +
           std::to_string(good.size()) + ")"},
      {damaged, "LsmReaderCache::get_or_open: header sha256 does not match "
                "body (header claims " +
                    body_sha256_hex(good) + "; body hashes to " +
                    body_sha256_hex(damaged) + "). Reject before cache update."},
      {wide, "LsmReaderCache::get_or_open: parsed reader id_space U64 != "
             "engine U32"},
  };
  // x and y are rebuilt in each round with equal contents, so four rounds add two readers rather
  // than eight. They stay cached although the call that opened them fails.
  for (const Case& c : cases) {
    // The failing buffer comes third: nothing is returned.
    const auto x = table("x"), y = table("y");
    const Span three[] = {x, y, c.bytes};
    auto r = cache.get_or_open(three);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(cache.counters().readers, 2u);  // x and y only
}

// A quarter of 60 MiB is 15 MiB, so the tables are opened but neither kept nor counted. The id
// space check still applies and names the passthrough in its message.
TEST(LsmReaderCache, BelowSixteenMiBBuffersPassThrough) {
  LsmReaderCache cache(durable::posix_file_system(), IdSpace::kU32);
  cache.resize_budget(60ull << 20);  // budget 15 MiB
  EXPECT_EQ(cache.counters().budget, 15ull << 20);
  const auto bytes = table("a");
  const Span one[] = {bytes};
  ASSERT_OK(cache.get_or_open(one));
  ASSERT_OK(cache.get_or_open(one));
  const auto c = cache.counters();
  EXPECT_EQ(c.hits + c.misses + c.readers + c.total_bytes, 0u);
  const auto wide = table("w", IdSpace::kU64);
  const Span w[] = {wide};
  EXPECT_EQ(cache.get_or_open(w).error().message(),
            "LsmReaderCache::get_or_open (passthrough): id_space U64 != "
            "engine U32");
}

// The budget is a quarter of the allowed bytes, capped at 64 MiB (67108864), which is also the
// starting value. 100000000 gives 25000000, while 2^40 / 4 = 2^38 hits the cap.
TEST(LsmReaderCache, BudgetFollowsAllowedBytes) {
  LsmReaderCache cache(durable::posix_file_system(), IdSpace::kU32);
  EXPECT_EQ(cache.counters().budget, 67108864u);
  cache.resize_budget(100000000);
  EXPECT_EQ(cache.counters().budget, 25000000u);
  cache.resize_budget(uint64_t{1} << 40);
  EXPECT_EQ(cache.counters().budget, 67108864u);
  cache.resize_budget(UINT64_MAX);
  EXPECT_EQ(cache.counters().budget, 67108864u);
}

// Tables of ~4.6 MiB each, so that a few exceed the budget.
TEST(LsmReaderCache, EvictsLeastRecentlyUsedAndSparesPinnedReaders) {
  LsmReaderCache cache(durable::posix_file_system(), IdSpace::kU32);
  cache.resize_budget(80ull << 20);  // 20 MiB
  std::vector<std::vector<uint8_t>> tables;
  for (char c : std::string("abcdef")) tables.push_back(table(std::string(1, c), IdSpace::kU32, 50000));
  // The counts below rest on these bounds: four images stay under the 20 MiB budget, while images
  // above 4 MiB each mean that five exceed it.
  ASSERT_GT(tables[0].size() * 4, 16ull << 20);
  ASSERT_LT(tables[0].size() * 4, 20ull << 20);

  std::shared_ptr<const ReaderList> pinned;
  for (size_t i = 0; i < 4; ++i) {
    const Span one[] = {tables[i]};
    auto r = cache.get_or_open(one);
    ASSERT_OK(r);
    if (i == 0) pinned = *r;  // held like a snapshot holds it
  }
  EXPECT_EQ(cache.counters().readers, 4u);
  // A fifth table: the oldest unpinned (b) goes, a (pinned) stays.
  const Span fifth[] = {tables[4]};
  ASSERT_OK(cache.get_or_open(fifth));
  EXPECT_EQ(cache.counters().readers, 4u);
  EXPECT_EQ(cache.counters().pinned_overshoot, 0u);
  // a is looked up first, since the miss on b loads it again and may push out another reader.
  const Span a[] = {tables[0]}, b[] = {tables[1]};
  const uint64_t hits = cache.counters().hits;
  ASSERT_OK(cache.get_or_open(a));
  EXPECT_EQ(cache.counters().hits, hits + 1);
  ASSERT_OK(cache.get_or_open(b));  // b was evicted: a miss
  EXPECT_EQ(cache.counters().hits, hits + 1);

  // Everything pinned: a shrunken budget cannot be met.
  std::vector<std::shared_ptr<const ReaderList>> holds;
  // Holding all six lists pins about 27 MiB, so the cache goes over its budget instead of dropping
  // readers in use.
  for (const auto& t : tables) {
    const Span one[] = {t};
    holds.push_back(*cache.get_or_open(one));
  }
  cache.resize_budget(64ull << 20);  // 16 MiB
  const auto c = cache.counters();
  EXPECT_GT(c.total_bytes, c.budget);
  EXPECT_EQ(c.pinned_overshoot, c.total_bytes - c.budget);
  EXPECT_GE(c.pinned_overshoot_high_water, c.pinned_overshoot);
  // Released pins let the next pass evict down to the budget.
  holds.clear();
  // The list for a is held here as well, so clearing holds alone would leave that reader pinned.
  pinned.reset();
  // Setting the same budget again runs another eviction pass. The overshoot falls to 0, while the
  // high-water mark keeps its peak.
  cache.resize_budget(64ull << 20);
  EXPECT_LE(cache.counters().total_bytes, 16ull << 20);
  EXPECT_EQ(cache.counters().pinned_overshoot, 0u);
  EXPECT_GE(cache.counters().pinned_overshoot_high_water, c.pinned_overshoot);
  cache.clear();
  EXPECT_EQ(cache.counters().readers, 0u);
  EXPECT_EQ(cache.counters().total_bytes, 0u);
}

TEST(LsmReaderCache, PathsAreKnownByTheirFileVersion) {
  testing::TempDir dir;
  auto& fs = durable::posix_file_system();
  LsmReaderCache cache(fs, IdSpace::kU32);
  const std::string path = dir.file("t.sst");
  ASSERT_OK(write_table_file(fs, path, table("a")));
  auto first = cache.get_or_open_mmap(path);
  auto again = cache.get_or_open_mmap(path);
  ASSERT_OK(first);
  ASSERT_OK(again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(cache.counters().hits, 1u);
  EXPECT_EQ(cache.counters().sha256_walks, 1u);
  // Mapped readers are charged their bloom and the overhead only.
  EXPECT_EQ(cache.counters().total_bytes, 352u + 2);

  ASSERT_OK(write_table_file(fs, path, table("bb")));  // a new file version
  auto rewritten = cache.get_or_open_mmap(path);
  ASSERT_OK(rewritten);
  // first still holds the old reader, so the pointers can't be equal through reuse of freed
  // memory.
  EXPECT_NE(*rewritten, *first);
  EXPECT_EQ(cache.counters().misses, 2u);
  EXPECT_TRUE((*rewritten)->lookup("f", "bb1000000", "l")->has_value());

  // Deferred: the body is not hashed; the manifest record's digest is checked.
  cache.evict_by_path(path);
  // Both file versions were cached. Evicting by path removes the current one, which the deferred
  // open below has to create again, and leaves the older one.
  EXPECT_EQ(cache.counters().readers, 1u);
  const auto bytes = table("bb");
  DeferredTableFacts facts{body_sha256_hex(bytes), bytes.size(), "", ""};
  auto deferred = cache.get_or_open_mmap_deferred(path, facts);
  ASSERT_OK(deferred);
  EXPECT_EQ((*deferred)->state(), LsmSstableReader::State::kPending);
  EXPECT_EQ(cache.counters().sha256_walks, 2u);

  EXPECT_EQ(cache.get_or_open_mmap(dir.file("no")).error().message(),
            "mmap_path_key: stat(" + dir.file("no") +
                "): No such file or directory (os error 2)");
  LsmReaderCache wide(fs, IdSpace::kU64);
  EXPECT_EQ(wide.get_or_open_mmap(path).error().message(),
            "LsmReaderCache::get_or_open_mmap: parsed reader id_space U32 != "
            "engine U64");
}

}  // namespace reader_cache_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
