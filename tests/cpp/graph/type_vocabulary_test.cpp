/*
 * Checks the mapping between type names and their indexes, in both directions, for a list of 42
 * nouns and one of 127 verbs. The first test pins the ends, the fallback and some middle positions
 * to literal values, the second walks both lists from index to name and back, and the third looks
 * up names that mostly must miss. A list that grows or shrinks needs new counts here.
 */
#include "graph/type_vocabulary.h"

#include <set>
#include <string>

#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace type_vocabulary_test {

constexpr Vocabulary kNoun = Vocabulary::kNoun;
constexpr Vocabulary kVerb = Vocabulary::kVerb;

TEST(TypeVocabulary, CountsEndsAndFallbacks) {
  struct Case {
    Vocabulary vocabulary;
    uint32_t count;
    const char* first;
    // One index, kFallbackTypeIndex, serves both lists, so each has its own fallback name at that
    // same position.
    const char* fallback;
    const char* last;
  } cases[] = {
      {kNoun, 42, "person", "thing", "relationship"},
      {kVerb, 127, "instanceOf", "relatedTo", "supersedes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(type_count(c.vocabulary), c.count);
    EXPECT_EQ(type_name(c.vocabulary, 0), c.first);
    EXPECT_EQ(type_name(c.vocabulary, kFallbackTypeIndex), c.fallback);
    EXPECT_EQ(type_name(c.vocabulary, c.count - 1), c.last);
    EXPECT_EQ(type_name(c.vocabulary, c.count), std::nullopt);
    EXPECT_EQ(type_name(c.vocabulary, UINT32_MAX), std::nullopt);
    EXPECT_EQ(type_name_or_fallback(c.vocabulary, c.count), c.fallback);
    EXPECT_EQ(type_name_or_fallback(c.vocabulary, c.count - 1), c.last);
    EXPECT_EQ(type_index(c.vocabulary, c.first), 0u);
    EXPECT_EQ(type_index(c.vocabulary, c.last), c.count - 1);
  }
  // Spot checks in the middle of both lists: a shift anywhere moves these.
  EXPECT_EQ(type_index(kNoun, "socialGroup"), 36u);
  EXPECT_EQ(type_index(kNoun, "timeInterval"), 10u);
  EXPECT_EQ(type_index(kVerb, "memberOf"), 30u);
  EXPECT_EQ(type_index(kVerb, "wouldCauseIf"), 53u);
  EXPECT_EQ(type_index(kVerb, "hasMagnitude"), 110u);
  EXPECT_EQ(type_index(kVerb, "historicallyDependsOn"), 122u);
}

TEST(TypeVocabulary, EveryNameMapsBackToItsIndexAndNamesAreDistinct) {
  std::set<std::string> all;
  for (Vocabulary v : {kNoun, kVerb}) {
    for (uint32_t i = 0; i < type_count(v); ++i) {
      auto name = type_name(v, i);
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(type_index(v, *name), i) << *name;
      all.emplace(*name);
    }
  }
  // A set keeps one copy of equal names, so 169 entries also prove that no noun is spelled like a
  // verb.
  EXPECT_EQ(all.size(), 42u + 127u);
}

TEST(TypeVocabulary, LookupIsExactAndCaseSensitive) {
  struct Case {
    Vocabulary vocabulary;
    // A std::string carries its length, so the ten-byte case ending in NUL stays distinct from the
    // nine-byte relatedTo.
    std::string name;
    std::optional<uint32_t> index;
  } cases[] = {
      {kNoun, "Person", std::nullopt},
      {kNoun, "person ", std::nullopt},
      {kNoun, "pers", std::nullopt},
      {kNoun, "", std::nullopt},
      {kVerb, "", std::nullopt},
      {kVerb, "person", std::nullopt},  // a noun is not a verb
      {kNoun, "instanceOf", std::nullopt},
      {kVerb, "RelatedTo", std::nullopt},
      {kVerb, std::string("relatedTo\0", 10), std::nullopt},
      {kVerb, "relatedTo", 3u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(type_index(c.vocabulary, c.name), c.index);
    // relatedTo sits at 3, which is also the fallback index, so this expects 3 for the misses and
    // the hit alike; only the check above tells them apart.
    EXPECT_EQ(type_index_or_fallback(c.vocabulary, c.name),
              c.index.value_or(kFallbackTypeIndex));
  }
}

}  // namespace type_vocabulary_test
}  // namespace
}  // namespace tavrin::graph
