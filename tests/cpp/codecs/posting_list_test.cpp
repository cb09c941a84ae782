/*
 * Checks PostingList, a set of unsigned ints in a 32-bit or 64-bit id space, and PostingListUnion,
 * which merges many lists into one. Expected results come from simple models: sorted vectors,
 * std::set, or union_assign applied list by list. A 64-bit list has one inner bitmap per high
 * half, and removing the last int of a half leaves an empty bitmap behind, so many cases sit near
 * multiples of 2^32 or create such leftovers. A refused PostingList operation must leave the list
 * unchanged, whereas a refused batch in PostingListUnion keeps the lists that came before the
 * fault.
 */
#include "codecs/posting_list.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <roaring/roaring64map.hh>
#include <set>
#include <string>
#include <vector>

#include "codecs/portable_bytes.h"
#include "common/coding.h"
#include "test_util.h"

namespace tavrin::codecs {
namespace {
namespace posting_list_test {

constexpr uint64_t k2e32 = uint64_t{1} << 32;

// Adds the values one by one, without the range or bulk calls, so the lists can serve as a
// reference for those. A refused value is reported but does not stop the building.
PostingList list_of(IdSpace space, const std::vector<uint64_t>& values) {
  PostingList list(space);
  for (uint64_t v : values) EXPECT_OK(list.add(v));
  return list;
}

// Reads through the iterator, where to_vector reads in one call; tests compare both with the same
// expectation.
std::vector<uint64_t> iterated(const PostingList& list) {
  std::vector<uint64_t> out;
  for (uint64_t v : list) out.push_back(v);
  return out;
}

TEST(PostingList, U32AcceptsUpToU32MaxAndRefusesAboveUnchanged) {
  PostingList list(IdSpace::kU32);
  ASSERT_OK(list.add(4294967295u));
  // Adding an int that is already present succeeds and leaves the length at 1.
  ASSERT_OK(list.add(4294967295u));
  EXPECT_EQ(list.len(), 1u);

  PostingListStatus st = list.add(4294967296u);
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.error().kind(), PostingListError::Kind::kOverflowU32);
  EXPECT_EQ(st.message(),
            "PostingList::U32::add: int 4294967296 exceeds u32::MAX — this "
            "chunk was created with IdSpace::U32; recreate the chunk (and its "
            "enclosing korvel) with IdSpace::U64 to store ints above 4.29 B.");
  EXPECT_EQ(st.error().debug_string(), "OverflowU32(4294967296)");
  EXPECT_EQ(list.to_vector(), (std::vector<uint64_t>{4294967295u}));

  list.remove(4294967296u);  // cannot be present: nothing happens
  EXPECT_FALSE(list.contains(4294967296u));
  EXPECT_EQ(list.len(), 1u);
}

TEST(PostingList, AddManyIsAllOrNothing) {
  PostingList list = list_of(IdSpace::kU32, {1});
  // Two of the values do not fit in 32 bits. The 5 before them does, but it must not stay behind
  // in the list after the refusal.
  const std::vector<uint64_t> values = {5, 4294967296u + 3, 9, 4294967296u};
  PostingListStatus st = list.add_many(values);
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.error().detail(),
            std::to_string(4294967296u + 3));  // the first in order
  EXPECT_EQ(list.to_vector(), (std::vector<uint64_t>{1}));

  PostingList wide(IdSpace::kU64);
  ASSERT_OK(wide.add_many(values));
  EXPECT_EQ(wide.to_vector(),
            (std::vector<uint64_t>{5, 9, 4294967296u, 4294967296u + 3}));
}

TEST(PostingList, AddManyTakesValuesInAnyOrder) {
  std::mt19937_64 rng(5);
  struct Case {
    IdSpace space;
    uint64_t mask;  // the widths of values drawn
  };
  // The masks choose how the values spread. 32 bits scatter them over many containers, 0xFFFF puts
  // them all in one, 64 bits give nearly every value its own high half, and 2^34 - 1 leaves four
  // high halves.
  const Case cases[] = {{IdSpace::kU32, 0xFFFFFFFFu},
                        {IdSpace::kU32, 0xFFFF},
                        {IdSpace::kU64, ~uint64_t{0}},
                        {IdSpace::kU64, (uint64_t{1} << 34) - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    std::vector<uint64_t> values(20000);
    for (uint64_t& v : values) v = rng() & c.mask;
    values.push_back(values[7]);  // a duplicate
    values.push_back(0);
    PostingList list(c.space);
    ASSERT_OK(list.add_many(values));
    ASSERT_OK(list.add_many(values));  // adding again changes nothing
    std::vector<uint64_t> expected = values;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()),
                   expected.end());
    EXPECT_EQ(list.to_vector(), expected);
  }
}

// The pair holds the first and last int, both included; an empty list or a missing int in between
// gives nothing. The longer runs cross 65536, where a new container begins, and 2^32, where a new
// inner bitmap begins, so they must be joined over those edges. In {5, 2 * 2^32 + 5} the low
// halves are equal, which makes comparing low halves insufficient.
TEST(PostingList, AsRunIsEveryIntBetweenFirstAndLast) {
  const uint64_t top = ~uint64_t{0};
  struct Case {
    IdSpace space;
    std::vector<uint64_t> values;
    std::optional<std::pair<uint64_t, uint64_t>> run;
  };
  const Case cases[] = {
      {IdSpace::kU32, {}, std::nullopt},
      {IdSpace::kU32, {9}, std::pair<uint64_t, uint64_t>{9, 9}},
      {IdSpace::kU32, {65534, 65535, 65536, 65537}, std::pair<uint64_t, uint64_t>{65534, 65537}},
      {IdSpace::kU32, {4, 5, 7}, std::nullopt},
      {IdSpace::kU32, {4, 6, 7}, std::nullopt},
      {IdSpace::kU64, {k2e32 - 1, k2e32, k2e32 + 1}, std::pair<uint64_t, uint64_t>{k2e32 - 1, k2e32 + 1}},
      {IdSpace::kU64, {k2e32 - 1, k2e32 + 1}, std::nullopt},
      {IdSpace::kU64, {5, 2 * k2e32 + 5}, std::nullopt},
      {IdSpace::kU64, {top - 1, top}, std::pair<uint64_t, uint64_t>{top - 1, top}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.size() ? c.values.front() : 0);
    EXPECT_EQ(list_of(c.space, c.values).as_run(), c.run);
  }
  // An empty inner bitmap between two high halves is no gap in the ints.
  PostingList hollow = list_of(IdSpace::kU64, {k2e32 - 1, k2e32, 5 * k2e32});
  hollow.remove(5 * k2e32);
  EXPECT_EQ(hollow.as_run(), (std::pair<uint64_t, uint64_t>{k2e32 - 1, k2e32}));
  // Here the emptied bitmap is all that is left, so the list has no run.
  PostingList emptied = list_of(IdSpace::kU64, {3 * k2e32});
  emptied.remove(3 * k2e32);
  EXPECT_EQ(emptied.as_run(), std::nullopt);
}

TEST(PostingList, MaxIsTheLargestInt) {
  const uint64_t top = ~uint64_t{0};
  struct Case {
    IdSpace space;
    std::vector<uint64_t> values;
    std::optional<uint64_t> max;
  };
  const Case cases[] = {
      {IdSpace::kU32, {}, std::nullopt},
      {IdSpace::kU32, {7, 3, 65536}, 65536},
      {IdSpace::kU32, {4294967295}, 4294967295},
      {IdSpace::kU64, {}, std::nullopt},
      {IdSpace::kU64, {5, 2 * k2e32 + 5, k2e32}, 2 * k2e32 + 5},
      {IdSpace::kU64, {top, 0}, top},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.size());
    EXPECT_EQ(list_of(c.space, c.values).max(), c.max);
  }
  // A U64 list keeps an emptied inner bitmap: the max is below it.
  PostingList hollow = list_of(IdSpace::kU64, {9, k2e32 + 1, 5 * k2e32});
  hollow.remove(5 * k2e32);
  EXPECT_EQ(hollow.max(), k2e32 + 1);
  // Once these two are gone as well, max has to look past nothing but emptied bitmaps and report
  // no value.
  hollow.remove(k2e32 + 1);
  hollow.remove(9);
  EXPECT_EQ(hollow.max(), std::nullopt);
}

// Both directions are tried for each operation. The id spaces must be compared before anything
// changes: an intersection carried out on the low values would leave just 2, and a difference
// would drop it.
TEST(PostingList, TwoListOperationsRefuseMixedVariants) {
  using Op = PostingListStatus (PostingList::*)(const PostingList&);
  struct Case {
    const char* name;
    Op op;
  };
  const Case ops[] = {{"union_assign", &PostingList::union_assign},
                      {"intersect_assign", &PostingList::intersect_assign},
                      {"difference_assign", &PostingList::difference_assign}};
  for (const Case& c : ops) {
    for (IdSpace lhs_space : {IdSpace::kU32, IdSpace::kU64}) {
      const IdSpace rhs_space =
          lhs_space == IdSpace::kU32 ? IdSpace::kU64 : IdSpace::kU32;
      SCOPED_TRACE(std::string(c.name) + " lhs " + id_space_name(lhs_space));
      PostingList lhs = list_of(lhs_space, {1, 2, 3});
      const PostingList rhs = list_of(rhs_space, {2});
      PostingListStatus st = (lhs.*c.op)(rhs);
      ASSERT_FALSE(st.is_ok());
      const std::string l = id_space_name(lhs_space);
      const std::string r = id_space_name(rhs_space);
      EXPECT_EQ(st.message(), "PostingList::" + std::string(c.name) +
                                  ": variant mismatch (lhs=" + l +
                                  ", rhs=" + r +
                                  ") — a chunk's IdSpace is fixed at creation; "
                                  "mixing posting lists from different IdSpace "
                                  "korvels is a logic error.");
      EXPECT_EQ(st.error().debug_string(),
                "VariantMismatch { op: \"" + std::string(c.name) +
                    "\", lhs: " + l + ", rhs: " + r + " }");
      EXPECT_EQ(lhs.to_vector(), (std::vector<uint64_t>{1, 2, 3}));
    }
  }
}

TEST(PostingList, U64AcrossHighHalvesIteratesAndSerialisesByKey) {
  // Four ints under the high halves 0, 1 and 7, added out of order.
  const PostingList list =
      list_of(IdSpace::kU64, {k2e32 + 1, 1, k2e32, (7 * k2e32) + 5});
  const std::vector<uint64_t> expected = {1, k2e32, k2e32 + 1, 7 * k2e32 + 5};
  EXPECT_EQ(iterated(list), expected);
  EXPECT_EQ(list.to_vector(), expected);
  EXPECT_EQ(list.len(), 4u);
  EXPECT_TRUE(list.contains(7 * k2e32 + 5));
  // 5 is the low half of 7 * 2^32 + 5. A lookup that ignored the high half would find it.
  EXPECT_FALSE(list.contains(5));

  const std::vector<uint8_t> bytes = list.to_bytes();
  ASSERT_EQ(bytes.size(), list.serialized_size());
  // The layout starts with a 64-bit count of inner bitmaps, here 3 for the high halves 0, 1 and 7.
  // A 32-bit key then precedes each bitmap.
  EXPECT_EQ(load_u64(bytes.data()), 3u);
  EXPECT_EQ(load_u32(bytes.data() + 8), 0u);  // key 0 first

  // The same bytes as CRoaring's 64-bit map writes.
  Roaring64Map reference;
  for (uint64_t v : expected) reference.add(v);
  std::vector<uint8_t> theirs(reference.getSizeInBytes());
  reference.write(reinterpret_cast<char*>(theirs.data()));
  EXPECT_EQ(bytes, theirs);
}

TEST(PostingList, EmptyInnerBitmapHoldsNothingButIsSerialised) {
  PostingList list = list_of(IdSpace::kU64, {3 * k2e32 + 9});
  list.remove(3 * k2e32 + 9);
  EXPECT_TRUE(list.is_empty());
  EXPECT_EQ(list.len(), 0u);
  EXPECT_TRUE(iterated(list).empty());
  EXPECT_TRUE(list.to_vector().empty());

  const std::vector<uint8_t> bytes = list.to_bytes();
  EXPECT_EQ(load_u64(bytes.data()), 1u);
  EXPECT_EQ(load_u32(bytes.data() + 8), 3u);
  // Eight bytes for the count, four for the key and eight for an empty bitmap, which is a cookie
  // and a container count of zero.
  EXPECT_EQ(bytes.size(), 8u + 4u + 8u);
  EXPECT_TRUE(PostingList::from_bytes(IdSpace::kU64, bytes).is_empty());

  // Empty bitmaps between full ones are skipped by iteration.
  PostingList gaps = list_of(IdSpace::kU64, {1, k2e32 + 1, 2 * k2e32 + 1});
  gaps.remove(k2e32 + 1);
  EXPECT_EQ(iterated(gaps), (std::vector<uint64_t>{1, 2 * k2e32 + 1}));
  EXPECT_EQ(gaps.len(), 2u);
  EXPECT_FALSE(gaps.is_empty());
}

// Bulk reads give what one-by-one iteration gives, for every buffer size
// from 1 up, across inner bitmaps (an empty one among them) and past the
// end.
TEST(PostingList, ReadManyMatchesIteration) {
  std::vector<uint64_t> u32_values;
  // Every third int gives 23334 values and crosses the container edge at 65536. All widths below
  // but the last therefore need many calls.
  for (uint64_t v = 0; v < 70000; v += 3) u32_values.push_back(v);
  std::vector<uint64_t> u64_values = {1, 2, k2e32 + 1, 5 * k2e32};
  for (uint64_t v = 0; v < 600; ++v) u64_values.push_back(7 * k2e32 + v * 11);
  PostingList u64 = list_of(IdSpace::kU64, u64_values);
  ASSERT_OK(u64.add(3 * k2e32 + 4));
  u64.remove(3 * k2e32 + 4);  // an empty inner bitmap
  const PostingList lists[] = {list_of(IdSpace::kU32, u32_values),
                               std::move(u64), PostingList(IdSpace::kU32),
                               PostingList(IdSpace::kU64)};
  for (const PostingList& list : lists)
    for (size_t width : {size_t{1}, size_t{3}, size_t{255}, size_t{256},
                         size_t{257}, size_t{100000}}) {
      std::vector<uint64_t> got, buffer(width);
      auto it = list.begin();
      // Zero is the one sign of the end. A call may fill less than the buffer while more ints
      // follow, so the loop must not stop at a short read.
      for (size_t n; (n = it.read_many(buffer)) > 0;) {
        ASSERT_LE(n, width);
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
      }
      EXPECT_TRUE(it == std::default_sentinel);
      // Reading again at the end must keep giving zero.
      EXPECT_EQ(it.read_many(buffer), 0u);
      EXPECT_EQ(got, iterated(list)) << width;
    }
}

// The range excludes its end. {0, 0} and the inverted {5, 4} add nothing and still succeed, and a
// U32 list accepts 2^32 as an end because the last int added is 2^32 - 1.
TEST(PostingList, AddRangeMatchesAddingEachInt) {
  const struct {
    IdSpace space;
    uint64_t begin, end;
  } cases[] = {
      {IdSpace::kU32, 0, 0},
      {IdSpace::kU32, 5, 4},
      {IdSpace::kU32, 0, 1},
      {IdSpace::kU32, 65530, 65540},
      {IdSpace::kU32, k2e32 - 3, k2e32},
      {IdSpace::kU64, 0, 3},
      {IdSpace::kU64, k2e32 - 2, k2e32 + 2},
      {IdSpace::kU64, 2 * k2e32 + 7, 2 * k2e32 + 9},
  };
  for (const auto& c : cases) {
    // The 9 stands for earlier content, which the range must leave in place.
    PostingList ranged = list_of(c.space, {9});
    ASSERT_OK(ranged.add_range(c.begin, c.end));
    std::vector<uint64_t> each = {9};
    for (uint64_t v = c.begin; v < c.end; ++v) each.push_back(v);
    std::sort(each.begin(), each.end());
    each.erase(std::unique(each.begin(), each.end()), each.end());
    EXPECT_EQ(ranged.to_vector(), each) << c.begin << ".." << c.end;
  }
  // A U32 list refuses ints above 2^32 - 1 and is unchanged.
  PostingList u32 = list_of(IdSpace::kU32, {1});
  // This range holds 2^32 - 1, which fits, and 2^32, which does not. The error names the second,
  // and the first must not be added.
  auto st = u32.add_range(k2e32 - 1, k2e32 + 1);
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.error().debug_string(), "OverflowU32(4294967296)");
  EXPECT_EQ(u32.to_vector(), std::vector<uint64_t>{1});
  // A wide U64 range spans whole inner bitmaps.
  PostingList wide(IdSpace::kU64);
  ASSERT_OK(wide.add_range(k2e32 - 1, 3 * k2e32 + 1));
  // One int in high half 0, the whole of halves 1 and 2, and one int in half 3 make 2 * 2^32 + 2.
  // The test looks at the length and two probes, since listing the ints would take 64 GiB.
  EXPECT_EQ(wide.len(), 2 * k2e32 + 2);
  EXPECT_TRUE(wide.contains(2 * k2e32 + 12345));
  EXPECT_FALSE(wide.contains(3 * k2e32 + 1));
}

TEST(PostingList, UndecodableBytesGiveAnEmptyList) {
  Roaring one;
  one.add(1);
  const std::vector<uint8_t> one_bytes = testing::croaring_bytes(one);
  std::vector<uint8_t> count_two;  // a count of 2 followed by one bitmap
  // The count promises two inner bitmaps. The first is well formed, but it must not be returned
  // alone when the second is absent.
  testing::append_u64(&count_two, 2);
  testing::append_u32(&count_two, 0);
  count_two.insert(count_two.end(), one_bytes.begin(), one_bytes.end());

  struct Case {
    const char* name;
    IdSpace space;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"U32, empty slice", IdSpace::kU32, {}},
      {"U32, garbage", IdSpace::kU32, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"U32, truncated bitmap", IdSpace::kU32,
       std::vector<uint8_t>(one_bytes.begin(), one_bytes.end() - 1)},
      {"U64, 7 bytes", IdSpace::kU64, std::vector<uint8_t>(7, 0)},
      {"U64, 8 zero bytes", IdSpace::kU64, std::vector<uint8_t>(8, 0)},
      {"U64, count of 2 and one bitmap", IdSpace::kU64, count_two},
      {"U64, garbage", IdSpace::kU64, std::vector<uint8_t>(40, 0xab)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    // Decoding returns a list and not a status, so a caller cannot tell bad bytes from an empty
    // set. The requested id space is kept either way.
    const PostingList list = PostingList::from_bytes(c.space, bytes);
    EXPECT_EQ(list.id_space(), c.space);
    EXPECT_TRUE(list.is_empty());
    EXPECT_TRUE(iterated(list).empty());
  }
}

std::vector<uint64_t> random_values(std::mt19937_64& rng, size_t n, bool wide) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n; ++i) {
    uint64_t v = rng() % 200000;  // arrays and bitsets
    // Every third value comes from three windows of 500 ints, starting at 70000, 135536 and
    // 201072. This makes duplicates and ints shared by two lists common.
    if (i % 3 == 0) v = 70000 + (rng() % 3) * 65536 + (rng() % 500);
    // Moves the value to one of the high halves 0 to 3; it is far below 2^32 before this, so the
    // halves do not mix.
    if (wide) v += (rng() % 4) * k2e32;
    out.push_back(v);
  }
  return out;
}

TEST(PostingList, SetOperationsMatchAnOrderedSet) {
  std::mt19937_64 rng(7);
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(id_space_name(space)) + " round " +
                   std::to_string(round));
      const bool wide = space == IdSpace::kU64;
      const auto a_values = random_values(rng, 3000 + rng() % 3000, wide);
      // In every fifth round the right-hand list starts without values.
      const auto b_values = random_values(rng, round % 5 == 0 ? 0 : 2000, wide);
      const std::set<uint64_t> a(a_values.begin(), a_values.end());
      const std::set<uint64_t> b(b_values.begin(), b_values.end());
      PostingList la = list_of(space, a_values);
      PostingList lb = list_of(space, b_values);
      if (wide) {
        // Empty inner bitmaps on both sides: key 8 in a, key 9 in b.
        ASSERT_OK(la.add(8 * k2e32 + 5));
        la.remove(8 * k2e32 + 5);
        ASSERT_OK(lb.add(9 * k2e32 + 5));
        lb.remove(9 * k2e32 + 5);
        // In odd rounds b has an int under key 8, where a holds an empty bitmap, so a union has to
        // fill that bitmap and an intersection must still find nothing there.
        if (round % 2 == 1) ASSERT_OK(lb.add(8 * k2e32 + 7));
      }

      // Read back after the edits above, so the model includes the int that odd rounds add under
      // key 8.
      const std::vector<uint64_t> b_list = iterated(lb);
      const std::set<uint64_t> b_now(b_list.begin(), b_list.end());
      std::vector<uint64_t> expect_union, expect_inter, expect_diff;
      std::set_union(a.begin(), a.end(), b_now.begin(), b_now.end(),
                     std::back_inserter(expect_union));
      std::set_intersection(a.begin(), a.end(), b_now.begin(), b_now.end(),
                            std::back_inserter(expect_inter));
      std::set_difference(a.begin(), a.end(), b_now.begin(), b_now.end(),
                          std::back_inserter(expect_diff));

      // The operations overwrite their left side, so each one starts from a new copy of la.
      PostingList u = la.copy();
      ASSERT_OK(u.union_assign(lb));
      EXPECT_EQ(iterated(u), expect_union);
      PostingList i = la.copy();
      ASSERT_OK(i.intersect_assign(lb));
      EXPECT_EQ(iterated(i), expect_inter);
      EXPECT_EQ(i.len(), expect_inter.size());
      PostingList d = la.copy();
      ASSERT_OK(d.difference_assign(lb));
      EXPECT_EQ(d.to_vector(), expect_diff);
      // The operands are untouched: copies are deep.
      EXPECT_EQ(la.to_vector(), std::vector<uint64_t>(a.begin(), a.end()));
      EXPECT_EQ(lb.to_vector(),
                std::vector<uint64_t>(b_now.begin(), b_now.end()));
    }
  }
}

TEST(PostingListUnion, MatchesUnitingOneByOne) {
  // Lists shaped like a range read's keys: runs of consecutive ints that
  // fill some containers densely and leave others sparse, lists that
  // overlap, a full container, and (64-bit) lists across high halves with
  // an empty inner bitmap under a key nothing else holds.
  std::mt19937_64 rng(23);
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    SCOPED_TRACE(id_space_name(space));
    const bool wide = space == IdSpace::kU64;
    std::vector<PostingList> lists;
    // The runs adjoin: k = 0 covers 300000 to 300022 and k = 1 begins at 300023. Together they
    // fill 300000 to 334499 without a gap.
    for (int k = 0; k < 1500; ++k) {  // dense: 1500 runs of 23 from 300000
      PostingList l(space);
      ASSERT_OK(l.add_range(300000 + 23 * k, 300000 + 23 * k + 23));
      lists.push_back(std::move(l));
    }
    // Each list has one random int below 65536 and one from 589824 upwards, so these lists put at
    // most 200 ints into either container.
    for (int k = 0; k < 200; ++k)  // sparse: a container ends as an array
      lists.push_back(
          list_of(space, {uint64_t(rng() % 65536), uint64_t(9 * 65536 + k)}));
    lists.push_back(list_of(space, {300005, 300006, 400000}));  // overlaps
    PostingList full(space);
    ASSERT_OK(full.add_range(20 * 65536, 21 * 65536));
    lists.push_back(std::move(full));
    // An empty list must add nothing.
    lists.push_back(PostingList(space));
    if (wide) {
      lists.push_back(list_of(space, random_values(rng, 3000, true)));
      PostingList hollow = list_of(space, {12 * k2e32 + 1});
      hollow.remove(12 * k2e32 + 1);
      lists.push_back(std::move(hollow));
    }
    // Adding in both directions shows that the result does not depend on the order of the lists.
    for (bool reversed : {false, true}) {
      PostingList expected(space);
      PostingListUnion merged(space);
      for (size_t i = 0; i < lists.size(); ++i) {
        const PostingList& l = lists[reversed ? lists.size() - 1 - i : i];
        ASSERT_OK(expected.union_assign(l));
        ASSERT_OK(merged.add(l));
      }
      const PostingList got = merged.take();
      EXPECT_EQ(got.to_vector(), expected.to_vector());
      EXPECT_EQ(got.len(), expected.len());
      EXPECT_TRUE(merged.take().is_empty());  // taking leaves it empty
    }
    // Lists of single adds (no runs) give the same containers as well:
    // sparse ones back as arrays, empty inner bitmaps kept.
    PostingList expected(space);
    PostingListUnion merged(space);
    // The indexes follow the order of the pushes above: 0 to 1499 are the dense runs, 1500 to 1699
    // the sparse lists, 1700 the overlapping one and 1701 the full container. Adding or moving a
    // list up there means adjusting the numbers here.
    for (size_t i = 1500; i < lists.size(); ++i) {
      if (i == 1500 + 200 + 1) continue;  // the full container: a run
      ASSERT_OK(expected.union_assign(lists[i]));
      ASSERT_OK(merged.add(lists[i]));
    }
    // Equal bytes ask for more than equal ints: the kinds of container and the keys of empty
    // bitmaps must agree too.
    EXPECT_EQ(merged.take().to_bytes(), expected.to_bytes());
  }
  PostingListUnion narrow(IdSpace::kU32);
  ASSERT_OK(narrow.add(list_of(IdSpace::kU32, {4})));
  // The error names union_assign although the call was add. What was united before it stays, as
  // the 4 taken below shows.
  auto st = narrow.add(list_of(IdSpace::kU64, {5}));
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.error().debug_string(),
            "VariantMismatch { op: \"union_assign\", lhs: U32, rhs: U64 }");
  EXPECT_EQ(narrow.take().to_vector(), std::vector<uint64_t>{4});
  // All at once: the lists before the refused one are united, none after.
  const PostingList a = list_of(IdSpace::kU32, {1, 2});
  const PostingList wide = list_of(IdSpace::kU64, {3});
  const PostingList b = list_of(IdSpace::kU32, {9});
  const PostingList* const batch[] = {&a, &wide, &b};
  // The take above emptied narrow but left it usable, so the 4 is gone and the result holds just
  // the ints of a.
  st = narrow.add_all(batch);
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.error().debug_string(),
            "VariantMismatch { op: \"union_assign\", lhs: U32, rhs: U64 }");
  EXPECT_EQ(narrow.take().to_vector(), (std::vector<uint64_t>{1, 2}));
}

TEST(PostingListUnion, RunsInAnyOrderMatchUnitingOneByOne) {
  // Lists that are runs (joined and added as ranges) in a random order
  // beside lists that are not: runs that touch, overlap, contain one
  // another or leave a gap of one, short runs, and runs at the top of the
  // id space.
  std::mt19937_64 rng(11);
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    SCOPED_TRACE(id_space_name(space));
    const uint64_t top = space == IdSpace::kU32 ? 0xFFFFFFFFu : ~uint64_t{0};
    for (int round = 0; round < 40; ++round) {
      std::vector<PostingList> lists;
      for (int k = 0; k < 60; ++k) {
        const uint64_t first = rng() % 3000;
        // Every fourth list is a short run of 1 to 8 ints and the rest have up to 200. With sixty
        // starts below 3000, many of them overlap or contain one another.
        const uint64_t length = 1 + rng() % (k % 4 == 0 ? 8 : 200);
        PostingList l(space);
        ASSERT_OK(l.add_range(first, first + length));
        // A run of one int becomes an empty list here, and a run of two keeps its first int.
        if (k % 7 == 0) l.remove(first + length / 2);  // a hole: no run
        lists.push_back(std::move(l));
      }
      // In order (unshuffled rounds): a gap of one, then runs that touch.
      for (auto [first, end] : {std::pair<uint64_t, uint64_t>{5000, 5020},
                                {5021, 5040}, {5040, 5060}, {5060, 5070}}) {
        // The ends are excluded, so 5020 is the missing int, while 5040 and 5060 are where one run
        // stops and the next begins.
        PostingList l(space);
        ASSERT_OK(l.add_range(first, end));
        lists.push_back(std::move(l));
      }
      lists.push_back(list_of(space, random_values(rng, 50, false)));
      PostingList high(space);
      // The range stops before top, which is added separately: in the 64-bit space an end of top +
      // 1 would wrap round to 0.
      ASSERT_OK(high.add_range(top - 20, top));
      ASSERT_OK(high.add(top));
      lists.push_back(std::move(high));
      if (space == IdSpace::kU64) {
        PostingList across(space);
        ASSERT_OK(across.add_range(k2e32 - 10, k2e32 + 10));
        lists.push_back(std::move(across));
      }
      if (round % 2) std::shuffle(lists.begin(), lists.end(), rng);
      PostingList expected(space);
      PostingListUnion merged(space);
      std::vector<const PostingList*> batch;  // in odd rounds, all at once
      for (const PostingList& l : lists) {
        ASSERT_OK(expected.union_assign(l));
        // The pointers lead into lists, which must not grow from here until add_all has read them.
        if (round % 2) batch.push_back(&l);
        else ASSERT_OK(merged.add(l));
      }
      // In even rounds the batch is empty, and the call must keep what was added list by list.
      ASSERT_OK(merged.add_all(batch));
      const PostingList got = merged.take();
      ASSERT_EQ(got.to_vector(), expected.to_vector()) << "round " << round;
      EXPECT_EQ(got.len(), expected.len());
      EXPECT_TRUE(merged.take().is_empty());
    }
  }
}

TEST(PostingList, OperationsWithEmptyListsAndWithItself) {
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    SCOPED_TRACE(id_space_name(space));
    // The ints lie in three containers, and the last is above 2^31 but still fits in 32 bits.
    const std::vector<uint64_t> values = {1, 70000, 4000000000u};
    const PostingList empty(space);
    PostingList list = list_of(space, values);
    ASSERT_OK(list.difference_assign(empty));
    EXPECT_EQ(list.to_vector(), values);
    ASSERT_OK(list.union_assign(empty));
    EXPECT_EQ(list.to_vector(), values);
    // The list is its own argument here. An operation that cleared or rewrote its left side before
    // it had finished reading the right would lose ints.
    ASSERT_OK(list.union_assign(list));
    ASSERT_OK(list.intersect_assign(list));
    EXPECT_EQ(list.to_vector(), values);
    PostingList other = list.copy();
    ASSERT_OK(other.intersect_assign(empty));
    EXPECT_TRUE(other.is_empty());
    ASSERT_OK(list.difference_assign(list));
    EXPECT_TRUE(list.is_empty());
  }
}

TEST(PostingList, BytesRoundTripInBothIdSpaces) {
  std::mt19937_64 rng(11);
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    SCOPED_TRACE(id_space_name(space));
    PostingList list =
        list_of(space, random_values(rng, 20000, space == IdSpace::kU64));
    // These 100000 consecutive ints fill most of two containers that the random values do not
    // reach, so the bytes carry dense and sparse containers side by side.
    for (uint64_t v = 1000000; v < 1100000; ++v) ASSERT_OK(list.add(v));
    std::vector<uint8_t> bytes = list.to_bytes();
    bytes.insert(bytes.end(), {9, 9, 9});  // trailing bytes are ignored
    const PostingList back = PostingList::from_bytes(space, bytes);
    EXPECT_EQ(back.id_space(), space);
    EXPECT_EQ(back.to_vector(), list.to_vector());
  }
  // A serialised run container (as other writers produce) reads back too.
  Roaring runs;
  // The end is excluded, so the bitmap holds 5 to 99999, which are the 99995 ints expected below.
  runs.addRange(5, 100000);
  runs.runOptimize();
  const PostingList back =
      PostingList::from_bytes(IdSpace::kU32, testing::croaring_bytes(runs));
  EXPECT_EQ(back.len(), 99995u);
  EXPECT_TRUE(back.contains(99999));
}

}  // namespace posting_list_test
}  // namespace
}  // namespace tavrin::codecs
