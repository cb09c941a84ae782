/*
 * Checks the sorted top-k read and the byte formats around it: the candidate bitmap that comes in,
 * the JSON that goes out and the serialized id set a filter returns. Small hand-built stores make
 * each expected answer easy to derive. They fix the order of NaNs, infinities and ties, and show
 * that an entity appears once, at its best live value for the chosen direction.
 */
#include "column_store/sorted_reads.h"

#include <gtest/gtest.h>

#include <limits>

#include "codecs/portable_bytes.h"
#include "column_store/value_reads.h"
#include "test_util.h"

namespace tavrin::column_store {
namespace {
namespace sorted_reads_test {

using Bytes = std::vector<uint8_t>;

Bytes portable(const Roaring& r) {
  Bytes out(r.getSizeInBytes(true));
  r.write(reinterpret_cast<char*>(out.data()), true);
  return out;
}

// The parser must refuse an empty buffer, a header cut off after three bytes, a bitmap one byte
// short and containers out of key order. The message starts with the name the caller passed in.
TEST(CandidateBitmap, RefusesWhatTheValidatorRefuses) {
  Roaring r;
  r.add(3);
  r.add(70000);
  Bytes good = portable(r);
  const std::string refusal =
      "filteredSortTopK: candidate bitmap buffer is not a portable Roaring32 "
      "serialization";
  for (const Bytes& bad : {Bytes(), Bytes{0x3A, 0x30, 0}, Bytes(good.begin(), good.end() - 1)})
    EXPECT_EQ(parse_candidate_bitmap(bad, "filteredSortTopK").error().message(),
              refusal);
  // Container key 5 stands before key 2. Each container is well formed, so only a check of the key
  // order can refuse this buffer.
  Bytes unsorted = testing::build_portable(
      {{5, 1, false, testing::array_body({1})},
       {2, 1, false, testing::array_body({1})}},
      false);
  EXPECT_EQ(parse_candidate_bitmap(unsorted, "fieldPresence").error().message(),
            "fieldPresence: candidate bitmap buffer is not a portable Roaring32 "
            "serialization");
  good.push_back(0xEE);  // bytes after the bitmap are ignored
  auto parsed = parse_candidate_bitmap(good, "x");
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->cardinality(), 2u);
  EXPECT_TRUE(parsed->contains(70000));
  EXPECT_FALSE(parsed->contains(4));
}

TEST(SortedTopK, ValuesAsJson) {
  ColumnStore store;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  store.append_float("x", 1, inf);
  store.append_float("x", 2, nan);
  store.append_float("x", 3, -inf);
  store.append_float("x", 4, 2.5);
  store.append_float("x", 5, -0.0);
  // In descending order NaN comes before infinity and -inf comes last. All three print as null, so
  // the entity is what tells them apart, and -0.0 keeps its sign.
  EXPECT_EQ(top_k_json(sorted_top_k(store, "x", true, 10, CandidateSet())),
            "[[2,null],[1,null],[4,2.5],[5,-0.0],[3,null]]");
  store.append_numeric("n", 3, -5);
  // 2^53 + 1 is the first integer a double cannot hold, so the expected text fails if an entity
  // passes through one on its way to JSON.
  store.append_numeric("n", (uint64_t{1} << 53) + 1, 7);
  EXPECT_EQ(top_k_json(sorted_top_k(store, "n", false, 10, CandidateSet())),
            "[[3,-5],[9007199254740993,7]]");
  store.append_string("s", 1, "q\"\n");
  EXPECT_EQ(top_k_json(sorted_top_k(store, "s", false, 10, CandidateSet())),
            "[[1,\"q\\\"\\n\"]]");
  EXPECT_EQ(top_k_json(sorted_top_k(store, "unknown", false, 10, CandidateSet())),
            "[]");
}

TEST(SortedTopK, EntityOnceAtItsBestLiveValue) {
  ColumnStore store;
  // The segment gives entity 1 the value 3 and entity 2 the value 9; the tail then adds a second
  // live row, 9, for entity 1.
  ASSERT_OK(store.load_segment_from_buffer(
      "n", "3",
      write_u64_numeric_segment("n", std::vector<int64_t>{3, 9},
                                std::vector<uint64_t>{1, 2}, 0)
          .value()));
  store.append_numeric("n", 1, 9);
  auto ids = [&](bool desc) {
    const auto r = sorted_top_k(store, "n", desc, 10, CandidateSet());
    const auto e = top_k_entities(r);
    return std::vector<uint64_t>(e.begin(), e.end());
  };
  EXPECT_EQ(ids(false), (std::vector<uint64_t>{1, 2}));  // 1 at 3
  // Both entities reach 9, and a descending read puts the larger entity first on a tie.
  EXPECT_EQ(ids(true), (std::vector<uint64_t>{2, 1}));   // 1 at 9, after 2
  // Revived with epoch 4: segment 3's rows of entity 2 no longer count.
  store.delete_entity("n", 2);
  store.append_numeric("n", 2, 1);
  // Entity 2 now counts only with its tail value 1, which is below entity 1's best of 3. Its 9 in
  // segment 3 is stale.
  EXPECT_EQ(ids(false), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(store.revived_pairs("n").size(), 16u);
}

// The id-set bytes: a u64 bucket count, then per bucket (ascending high
// word) the high word and a portable 32-bit bitmap without run containers.
TEST(IdSetBytes, ExactAcrossBuckets) {
  ColumnStore store;
  const uint64_t high = uint64_t{7} << 32;
  // The entities are appended out of order and fall under the high words 0, 7 and UINT32_MAX, so
  // three buckets are expected.
  for (uint64_t e : {high + 65536 + 2, uint64_t{9}, high + 1, uint64_t{3},
                     UINT64_MAX})
    store.append_numeric("n", e, 1);
  // With 3 and 9, bucket 0 holds 5102 ids in one container. That is above the 4096 an array
  // container may hold, so its body must be a bitset.
  for (uint64_t e = 100; e < 5200; ++e) store.append_numeric("n", e, 1);
  const Bytes got = filter_numeric(store, "n", 1).to_bytes();

  std::vector<uint16_t> low;
  for (uint32_t e : {3u, 9u}) low.push_back(static_cast<uint16_t>(e));
  std::vector<uint16_t> dense;
  for (uint32_t e = 100; e < 5200; ++e) dense.push_back(static_cast<uint16_t>(e));
  Bytes want;
  testing::append_u64(&want, 3);
  testing::append_u32(&want, 0);
  Bytes first = testing::build_portable(
      {{0, 2 + 5100, false,
        testing::bitset_body([&] {
          std::vector<uint16_t> all = low;
          all.insert(all.end(), dense.begin(), dense.end());
          return all;
        }())}},
      false);
  want.insert(want.end(), first.begin(), first.end());
  testing::append_u32(&want, 7);
  // high + 1 is low value 1 in container 0, and high + 65538 is low value 2 in container 1.
  Bytes second = testing::build_portable(
      {{0, 1, false, testing::array_body({1})},
       {1, 1, false, testing::array_body({2})}},
      false);
  want.insert(want.end(), second.begin(), second.end());
  testing::append_u32(&want, UINT32_MAX);
  // UINT64_MAX splits into high word UINT32_MAX, container 65535 and low value 65535, the last
  // position the format has.
  Bytes third = testing::build_portable(
      {{65535, 1, false, testing::array_body({65535})}}, false);
  want.insert(want.end(), third.begin(), third.end());
  EXPECT_EQ(got, want);

  // An empty set is just the bucket count, eight zero bytes, whether the value or the field is
  // absent.
  EXPECT_EQ(filter_numeric(store, "n", 2).to_bytes(), Bytes(8, 0));
  EXPECT_EQ(filter_numeric(store, "unknown", 2).to_bytes(), Bytes(8, 0));
}

}  // namespace sorted_reads_test
}  // namespace
}  // namespace tavrin::column_store
