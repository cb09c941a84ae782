/*
 * Checks how VerbMembership keeps its verb sets and counters in step as verbs are added, tracked,
 * removed and cleared. The set of all verbs, the type unions, the subtype buckets and the two
 * kinds of count follow separate rules, so most tests change one verb and then read several of
 * them. Where an operation must change nothing, the tests compare whole blobs taken before and
 * after. The counters may differ from the set sizes, and several tests fix exactly when they do.
 */
#include "graph/verb_membership.h"

#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace verb_membership_test {

// 4294967296 is the first value that does not fit in 32 bits.
constexpr uint64_t kBeyondU32 = uint64_t{1} << 32;

// The blob covers all the sets and counts, so equal blobs mean that no stored field changed.
std::vector<uint8_t> blob_of(const VerbMembership& m) {
  auto bytes = m.serialize();
  EXPECT_TRUE(bytes.is_ok()) << bytes.error().message();
  return bytes.is_ok() ? std::move(*bytes) : std::vector<uint8_t>{};
}

std::vector<uint64_t> ints(const codecs::PostingList& list) {
  return list.to_vector();
}

TEST(VerbMembership, AddCountsAVerbOnceTrackCountsEveryCall) {
  VerbMembership m(IdSpace::kU32);
  ASSERT_OK(m.add(7, 12, "x"));
  ASSERT_OK(m.add(7, 12, "x"));
  EXPECT_EQ(m.type_count(12), 1u);
  EXPECT_EQ(m.subtype_counts(12).at("x"), 1u);
  ASSERT_OK(m.track(9, 12));
  ASSERT_OK(m.track(9, 12));
  // One from the first add and two from the track calls make 3, although the union holds just
  // verbs 7 and 9.
  EXPECT_EQ(m.type_count(12), 3u);
  ASSERT_OK(m.track_subtype(9, 12, "x"));
  ASSERT_OK(m.track_subtype(9, 12, "x"));
  EXPECT_EQ(m.subtype_counts(12).at("x"), 3u);
  EXPECT_EQ(ints(m.subtype_buckets(12).at("x")), (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(ints(m.all_verbs()), (std::vector<uint64_t>{7, 9}));
  // A verb re-added under another type is in both unions; it is counted
  // there only if it was not tracked yet.
  ASSERT_OK(m.add(7, 40, ""));
  EXPECT_EQ(ints(m.type_union(40)), (std::vector<uint64_t>{7}));
  EXPECT_EQ(ints(m.type_union(12)), (std::vector<uint64_t>{7, 9}));
  // Verb 7 was already tracked under type 12, so adding it here extends the union but leaves this
  // count at 0.
  EXPECT_EQ(m.type_count(40), 0u);
  // The empty subtype is never stored.
  EXPECT_TRUE(m.subtype_buckets(40).empty());
  EXPECT_TRUE(m.subtype_counts(40).empty());
}

TEST(VerbMembership, RemoveUntracksAndDropsEmptiedBuckets) {
  VerbMembership m(IdSpace::kU64);
  ASSERT_OK(m.add(1, 5, "s"));
  ASSERT_OK(m.add(2, 5, "s"));
  ASSERT_OK(m.add(kBeyondU32, 5, "t"));
  const auto before = blob_of(m);
  // With found false the call does nothing, even though the verb, type and subtype all match a
  // stored entry.
  m.remove(/*found=*/false, 1, 5, "s");
  EXPECT_EQ(blob_of(m), before);

  m.remove(true, 1, 5, "s");
  EXPECT_EQ(m.type_count(5), 2u);
  EXPECT_EQ(ints(m.subtype_buckets(5).at("s")), (std::vector<uint64_t>{2}));
  EXPECT_EQ(m.subtype_counts(5).at("s"), 1u);
  // This verb was the last one in "t", so both the bucket and its count entry go.
  m.remove(true, kBeyondU32, 5, "t");
  EXPECT_EQ(m.subtype_buckets(5).count("t"), 0u);
  EXPECT_EQ(m.subtype_counts(5).count("t"), 0u);
  EXPECT_EQ(ints(m.all_verbs()), (std::vector<uint64_t>{2}));
  EXPECT_EQ(ints(m.type_union(5)), (std::vector<uint64_t>{2}));
}

TEST(VerbMembership, RemovingAnAbsentVerbStillLowersItsSubtypeCount) {
  VerbMembership m(IdSpace::kU32);
  for (uint64_t v : {10, 11, 12}) ASSERT_OK(m.add(v, 8, "sub"));
  ASSERT_OK(m.add(13, 9, ""));
  // Verb 99 was never added. The type count depends on membership and stays at 3, but the subtype
  // count does not and drops from 3 to 2.
  m.remove(true, 99, 8, "sub");
  EXPECT_EQ(m.subtype_counts(8).at("sub"), 2u);
  EXPECT_EQ(m.type_count(8), 3u);
  EXPECT_EQ(m.type_count(9), 1u);
  EXPECT_EQ(ints(m.type_union(8)), (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(ints(m.subtype_buckets(8).at("sub")),
            (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(ints(m.all_verbs()), (std::vector<uint64_t>{10, 11, 12, 13}));
  // Count entries at 1 or 0 go: two more removals empty the map.
  m.remove(true, 99, 8, "sub");
  // The first of these removals takes the count from 2 to 1, and the second erases the entry
  // instead of storing 0.
  m.remove(true, 99, 8, "sub");
  EXPECT_EQ(m.subtype_counts(8).count("sub"), 0u);
  // A type count stays at 0 rather than wrapping.
  m.remove(true, 13, 9, "");
  m.remove(true, 13, 9, "");
  EXPECT_EQ(m.type_count(9), 0u);
}

TEST(VerbMembership, ClearKeepsTheSubtypeFields) {
  VerbMembership m(IdSpace::kU32);
  ASSERT_OK(m.add(3, 0, "kept"));
  ASSERT_OK(m.track(4, 126));
  m.clear();
  EXPECT_TRUE(m.all_verbs().is_empty());
  EXPECT_TRUE(m.type_union(0).is_empty());
  EXPECT_EQ(m.type_count(0), 0u);
  EXPECT_EQ(m.type_count(126), 0u);
  // Verb 3 stays in its bucket although the set of all verbs is now empty, so a cleared membership
  // is not equal to a new one.
  EXPECT_EQ(ints(m.subtype_buckets(0).at("kept")), (std::vector<uint64_t>{3}));
  EXPECT_EQ(m.subtype_counts(0).at("kept"), 1u);
}

TEST(VerbMembership, CountByTypeNameHasNoFallback) {
  VerbMembership m(IdSpace::kU32);
  ASSERT_OK(m.add(1, 3, ""));
  ASSERT_OK(m.add(2, 3, ""));
  ASSERT_OK(m.add(3, 126, ""));
  // Matching is exact and depends on letter case, so "RelatedTo" gives 0 while "relatedTo" gives
  // the 2 verbs of type 3. Unknown names give 0 as well, not the count of some other type.
  struct Case {
    const char* name;
    uint64_t count;
  } cases[] = {{"relatedTo", 2}, {"supersedes", 1}, {"instanceOf", 0},
               {"notAVerb", 0},  {"RelatedTo", 0},  {"", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(m.count_by_type_name(c.name), c.count) << c.name;
}

TEST(VerbMembership, FindSubtypeTakesTheFirstInByteOrder) {
  VerbMembership m(IdSpace::kU32);
  ASSERT_OK(m.add(1, 4, "b"));
  ASSERT_OK(m.add(1, 4, "ab"));
  ASSERT_OK(m.add(1, 4, "\xc3\xa9"));
  ASSERT_OK(m.add(2, 4, "\xc3\xa9"));
  // Verb 1 has three subtypes. "ab" sorts before "b", and the accented letter comes last because
  // its first byte, 0xc3, is above the ASCII range.
  EXPECT_EQ(m.find_subtype(1, 4), "ab");
  EXPECT_EQ(m.find_subtype(2, 4), "\xc3\xa9");
  EXPECT_EQ(m.find_subtype(3, 4), std::nullopt);
  EXPECT_EQ(m.find_subtype(1, 5), std::nullopt);
}

TEST(VerbMembership, U32RefusesWideVerbsBeforeAnyChange) {
  VerbMembership m(IdSpace::kU32);
  ASSERT_OK(m.add(1, 2, "s"));
  const auto before = blob_of(m);
  const std::string text =
      "verb-id posting list: PostingList::U32::add: int 4294967296 exceeds "
      "u32::MAX \u2014 this chunk was created with IdSpace::U32; recreate the "
      "chunk (and its enclosing korvel) with IdSpace::U64 to store ints "
      "above 4.29 B.";
  // All five calls run before any result is checked. Those with "new" would create a bucket if the
  // verb were tested too late, which the blob comparison and the bucket lookup below would reveal.
  const Status results[] = {
      m.add(kBeyondU32, 2, "s"),
      m.add(kBeyondU32, 2, "new"),
      m.track(kBeyondU32, 2),
      m.add_to_subtype(kBeyondU32, 2, "new"),
      m.track_subtype(kBeyondU32, 2, "new"),
  };
  for (const Status& s : results) {
    ASSERT_FALSE(s.is_ok());
    EXPECT_EQ(s.message(), text);
  }
  EXPECT_EQ(blob_of(m), before);
  EXPECT_EQ(m.subtype_buckets(2).count("new"), 0u);
  EXPECT_FALSE(m.all_verbs().contains(kBeyondU32));
  m.remove(true, kBeyondU32, 2, "");  // nothing to remove
  EXPECT_EQ(blob_of(m), before);

  VerbMembership wide(IdSpace::kU64);
  // The same verb and subtype succeed under U64, so the refusals above come from the id width and
  // not from the arguments.
  ASSERT_OK(wide.add(kBeyondU32, 2, "new"));
  EXPECT_TRUE(wide.subtype_buckets(2).at("new").contains(kBeyondU32));
}

}  // namespace verb_membership_test
}  // namespace
}  // namespace tavrin::graph
