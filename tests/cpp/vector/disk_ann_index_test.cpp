/*
 * Checks DiskAnnIndex through its public calls on a four-point index small enough to work out by
 * hand. Each test writes the same image into a temporary directory, opens it and compares the
 * answers. One test puts slot map files beside the image before opening, which gives slots outside
 * ids and enables the fold; another leaves them out to pin the fallbacks. The rest cover chunk
 * bounds and parallel searches on one open index.
 */
#include "vector/disk_ann_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "vector/dkan_test_index.h"
#include "vector/slot_map/slot_map.h"

namespace tavrin::vector {
namespace {
namespace disk_ann_index_test {

using tavrin::testing::TempDir;
using namespace tavrin::vector::test_index;

durable::FileSystem& fs() { return durable::posix_file_system(); }

// Four 2-d points on a line, a ring of neighbours.
TestIndex line_index() {
  return plain_index(2, {0, 0, 1, 0, 2, 0, 3, 0}, {{1}, {0, 2}, {1, 3}, {2}}, 2,
                     0);
}

std::unique_ptr<DiskAnnIndex> open(const std::string& path) {
  auto r = DiskAnnIndex::open_existing(fs(), path, DiskAnnMode::kAuto);
  EXPECT_TRUE(r.is_ok()) << r.error().message();
  return std::move(r).value();
}

std::vector<uint8_t> page(std::initializer_list<uint64_t> ints) {
  std::vector<uint8_t> out(ints.size() * 8);
  size_t i = 0;
  for (uint64_t v : ints) std::memcpy(out.data() + 8 * i++, &v, 8);
  return out;
}

TEST(DiskAnnIndex, MapsAttachedAndLookups) {
  TempDir dir;
  const std::string path = dir.file("i.dkan");
  write_bytes(path, image_of(line_index()));
  // Slots 0 and 2 both hold 40, so the lookups and the fold below also show how a duplicate is
  // settled.
  const std::vector<uint64_t> ints = {40, 41, 40, 43};
  ASSERT_FALSE(write_slot_map(fs(), slot_map_path(path), ints));
  ASSERT_FALSE(write_slot_rev(fs(), slot_rev_path(path), ints));
  auto index = open(path);
  EXPECT_TRUE(index->slotmap_ready());
  EXPECT_EQ(index->last_repair_outcome(), std::nullopt);
  EXPECT_TRUE(index->has_int(43));
  EXPECT_FALSE(index->has_int(42));
  const BigIntWord asked[] = {{false, 42}, {false, 40}, {false, 41}};
  // 42 is unknown and drops out, so the answer can be shorter than the question; 40 resolves to
  // its later slot, 2, and 41 to slot 1.
  EXPECT_EQ(*index->slots_for_ints(asked), (std::vector<uint32_t>{2, 1}));
  // Slot 4 is past the four mapped ones and comes back as its own number.
  const uint32_t slots[] = {3, 0, 4};
  EXPECT_EQ(index->slot_ids_for_slots(slots),
            (std::vector<uint64_t>{43, 40, 4}));

  auto bytes = index->has_int_batch(page({43, 42, 1u << 20}));
  ASSERT_TRUE(bytes.is_ok());
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_FALSE(index->has_int_batch(std::vector<uint8_t>(9)).is_ok());
  EXPECT_TRUE(index->has_int_batch({}).is_ok());
  const BatchCounters& c = index->batch_counters();
  // The empty page counts as a page without rows, while the 9-byte one counts only as refused: 3 +
  // 0 rows in 2 pages.
  EXPECT_EQ(c.pages.load(), 2u);
  EXPECT_EQ(c.rows.load(), 3u);
  EXPECT_EQ(c.refused.load(), 1u);

  const BigIntWord none[] = {{}};
  const BigIntWord negative[] = {{true, 1}};
  auto plan = index->fold_retained_slots({}, {});
  ASSERT_TRUE(plan.is_ok());
  // Slot 0 is left out because slot 2 carries the same 40; that is the one duplicate.
  EXPECT_EQ(plan->slots, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(plan->duplicate, 1u);
  EXPECT_EQ(index->fold_retained_slots(none, negative).error().message(),
            "BigInt must be non-negative");
}

TEST(DiskAnnIndex, ReadVectorChunkEdges) {
  TempDir dir;
  const std::string path = dir.file("i.dkan");
  write_bytes(path, image_of(line_index()));
  auto index = open(path);
  struct Case {
    uint32_t start, count;
    std::vector<float> want;
  };
  // The range is cut at the four stored vectors, and a start at or past 4 gives no bytes. The
  // UINT32_MAX cases would wrap in a 32-bit start + count: 3 + UINT32_MAX becomes 2.
  const Case cases[] = {
      {0, 2, {0, 0, 1, 0}},     {3, UINT32_MAX, {3, 0}}, {2, 0, {}},
      {4, 1, {}},               {9, 1, {}},              {UINT32_MAX, 5, {}},
      {1, 9, {1, 0, 2, 0, 3, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> got = index->read_vector_chunk(c.start, c.count);
    ASSERT_EQ(got.size(), c.want.size() * 4) << c.start << "+" << c.count;
    std::vector<float> floats(c.want.size());
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!got.empty()) std::memcpy(floats.data(), got.data(), got.size());
    EXPECT_EQ(floats, c.want) << c.start << "+" << c.count;
  }
}

TEST(DiskAnnIndex, NoMapsAnswerWithSlotsAndRefuseTheFold) {
  TempDir dir;
  const std::string path = dir.file("i.dkan");
  write_bytes(path, image_of(line_index()));
  auto index = open(path);
  EXPECT_FALSE(index->slotmap_ready());
  const BigIntWord negative[] = {{true, 1}};
  EXPECT_TRUE(index->slots_for_ints(negative)->empty());
  EXPECT_EQ(*index->has_int_batch(page({0, 1})),
            (std::vector<uint8_t>{0, 0}));
  // The negative value is not what gets reported: the absent map decides the error.
  auto plan = index->fold_retained_slots(negative, {});
  ASSERT_FALSE(plan.is_ok());
  EXPECT_NE(plan.error().message().find("no forward slotmap"),
            std::string::npos);
  // Slot 3 is at squared distance 0.01 and slot 2 at 0.81; with no map the hit's id is the slot
  // itself.
  const float query[] = {2.9f, 0};
  auto hits = index->search_exact(query, 1);
  ASSERT_TRUE(hits.is_ok());
  EXPECT_EQ((*hits)[0].id, 3u);
  EXPECT_EQ(index->search(query, 0, std::nullopt, std::nullopt)
                .error()
                .message(),
            "search failed: k must be > 0");
}

// Queries hold the searcher lock for reading only: many run at once and
// every walk is counted.
TEST(DiskAnnIndex, ConcurrentQueriesShareTheReadLock) {
  TempDir dir;
  const std::string path = dir.file("i.dkan");
  write_bytes(path, image_of(line_index()));
  auto index = open(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      const float query[] = {1.2f, 0};
      for (int i = 0; i < 200; ++i) {
        auto hits = index->search(query, 1, std::nullopt, std::nullopt);
        ASSERT_TRUE(hits.is_ok());
        ASSERT_EQ((*hits)[0].slot, 1u);
        (void)index->header();
      }
    });
  // The threads use the index by reference, so they must finish before it goes away and before the
  // total, 4 * 200 walks, is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(index->walk_counters().walks, 800u);
}

}  // namespace disk_ann_index_test
}  // namespace
}  // namespace tavrin::vector
