/*
 * Exercises a mapper from text ids to ints through its number forms, their Big twins and its batch
 * call, with a new mapper in each case and no state shared between cases. The id space decides
 * whether the number forms answer or refuse; it is set by the constructor and set again by
 * load_from_json(). Ints start at 1, which leaves 0 free to fill the slot of an absent id in a
 * batch result. Loading a document with a high nextId brings a mapper next to its ceiling without
 * minting billions of ids. Where a call fails half way, the cases check which mints remain.
 */
#include "id_mapping/entity/entity_id_mapper_class.h"

#include <functional>
#include <string>
#include <vector>

#include "common/coding.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace entity_id_mapper_class_test {

// Makes owning strings out of literals, because the batch forms are called here with spans of
// std::string.
std::vector<std::string> texts(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// Unpacks a batch answer, which carries its ints as raw bytes, eight per row in either id space.
// The bound i + 8 keeps load_u64() from reading past the end: 16 bytes give two ints, and a
// partial tail would be left out.
std::vector<uint64_t> ints_of(const MapperGetIntBatchResult& r) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i + 8 <= r.ints.size(); i += 8)
    out.push_back(load_u64(r.ints.data() + i));
  return out;
}

TEST(EntityIdMapperClass, ConstructorIdSpaceTexts) {
  EXPECT_EQ(*entity_id_mapper_id_space(std::nullopt), IdSpace::kU32);
  EXPECT_EQ(*entity_id_mapper_id_space("u32"), IdSpace::kU32);
  EXPECT_EQ(*entity_id_mapper_id_space("U64"), IdSpace::kU64);
  EXPECT_EQ(*entity_id_mapper_id_space("u64"), IdSpace::kU64);
  // Upper and lower case are both accepted, but surrounding space is not trimmed. The message
  // quotes the lowered text with its quote and newline escaped; the expected texts are raw
  // strings, so the backslashes in them are literal characters.
  const struct {
    const char* given;
    const char* message;
  } refused[] = {
      {"u128", R"(idSpace must be "u32" or "u64", got "u128")"},
      {" u64", R"(idSpace must be "u32" or "u64", got " u64")"},
      {"U6\"4\n", R"(idSpace must be "u32" or "u64", got "u6\"4\n")"},
      {"", R"(idSpace must be "u32" or "u64", got "")"},
  };
  for (const auto& c : refused) {
    auto r = entity_id_mapper_id_space(c.given);
    ASSERT_FALSE(r.is_ok()) << c.given;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(EntityIdMapperClass, BigIntIsReadLenientlyButNeverNegative) {
  EXPECT_EQ(*entity_int_from_bigint(false, 5), 5u);
  EXPECT_EQ(*entity_int_from_bigint(false, 0), 0u);
  // The first argument is the sign and the second the magnitude, so this stands for -1.
  auto r = entity_int_from_bigint(true, 1);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(),
            "NativeEntityIdMapper: BigInt must be non-negative");
}

TEST(EntityIdMapperClass, NumberFormsRefuseInU64AndNameTheirTwin) {
  EntityIdMapperClass mapper(IdSpace::kU64);
  // Minted through the Big form, since the number form refuses in this space; it becomes int 1.
  ASSERT_OK(mapper.get_or_assign_big("known"));
  // Both vectors live outside the table because the lambdas capture by reference and run only in
  // the loop below.
  const std::vector<std::string> uuids = texts({"new"});
  const std::vector<uint32_t> ids = {1};
  // The methods return different result types; each lambda reduces its result to a Status, so one
  // loop can check all the messages.
  const struct {
    const char* method;
    const char* twin;
    std::function<Status()> call;
  } cases[] = {
      {"getInt", "getIntBig",
       [&] {
         // Int 1 would fit a number easily. The refusal follows from the id space alone and not
         // from the value, so a caller meets it at once and not only when the ints grow large.
         auto r = mapper.get_int("known");
         return r.is_ok() ? Status::ok() : r.error();
       }},
      {"getOrAssign", "getOrAssignBig",
       [&] {
         auto r = mapper.get_or_assign("new");
         return r.is_ok() ? Status::ok() : r.error();
       }},
      {"getUuid", "getUuidBig",
       [&] {
         auto r = mapper.get_uuid(1);
         return r.is_ok() ? Status::ok() : r.error();
       }},
      {"intsToUuids", "intsToUuidsBig",
       [&] {
         auto r = mapper.ints_to_uuids(ids);
         return r.is_ok() ? Status::ok() : r.error();
       }},
      {"size", "sizeBig",
       [&] {
         auto r = mapper.size();
         return r.is_ok() ? Status::ok() : r.error();
       }},
      {"uuidsToInts", "uuidsToIntsBig",
       [&] {
         auto r = mapper.uuids_to_ints(std::span<const std::string>(uuids));
         return r.is_ok() ? Status::ok() : r.error();
       }},
  };
  for (const auto& c : cases) {
    Status s = c.call();
    ASSERT_FALSE(s.is_ok()) << c.method;
    EXPECT_EQ(s.message(), std::string(c.method) +
                               ": this mapper is IdSpace::U64 (entity ints may "
                               "exceed 2^53) — use " +
                               c.twin +
                               " instead, which returns / accepts a BigInt");
  }
  // Nothing was minted by the refused calls; the Big twins answer.
  EXPECT_EQ(mapper.size_big(), 1u);
  EXPECT_FALSE(mapper.has("new"));
  EXPECT_EQ(mapper.get_int_big("known"), 1u);
  EXPECT_EQ(mapper.get_uuid_big(1), "known");
  // Int 2 has no text and is left out without a placeholder, so the result can be shorter than the
  // request.
  EXPECT_EQ(mapper.ints_to_uuids_big(std::vector<uint64_t>{1, 2}),
            texts({"known"}));
  EXPECT_STREQ(mapper.id_space(), "u64");

  // A document without idSpace turns the mapper into U32: numbers work again.
  ASSERT_OK(mapper.load_from_json(mapper.save_to_json().replace(
      0, std::string(R"({"idSpace":"u64",)").size(), "{")));
  // The replacement cuts the leading idSpace member off the saved text and puts the brace back,
  // which works because the u64 document starts with that member. The pair itself survives, still
  // on int 1.
  EXPECT_STREQ(mapper.id_space(), "u32");
  EXPECT_EQ(*mapper.get_int("known"), std::optional<uint32_t>(1));
  EXPECT_EQ(*mapper.size(), 1u);
}

TEST(EntityIdMapperClass, NumberFormsInU32) {
  EntityIdMapperClass mapper(IdSpace::kU32);
  EXPECT_EQ(*mapper.get_or_assign("a"), 1u);
  EXPECT_EQ(*mapper.get_or_assign("b"), 2u);
  EXPECT_EQ(*mapper.get_or_assign("c"), 3u);
  // Both forms work on the same table: the Big call finds the int that the number call minted.
  EXPECT_EQ(*mapper.get_or_assign_big("a"), 1u);
  EXPECT_EQ(*mapper.get_int("zz"), std::nullopt);
  EXPECT_EQ(*mapper.get_uuid(2), std::optional<std::string>("b"));
  EXPECT_EQ(*mapper.get_uuid(9), std::nullopt);
  EXPECT_EQ(*mapper.size(), 3u);
  EXPECT_STREQ(mapper.id_space(), "u32");

  EntityIdMapperClass fresh(IdSpace::kU32);
  // The repeated "a" is found under the int minted for it earlier in the same call, giving 1, 2,
  // 1.
  const std::vector<std::string> abc = texts({"a", "b", "a"});
  EXPECT_EQ(*fresh.uuids_to_ints(std::span<const std::string>(abc)),
            (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_TRUE(fresh.is_dirty());
  // Int 7 was never minted and drops out of the answer, so positions in the result need not match
  // positions in the request.
  const std::vector<uint32_t> ids = {1, 7, 2};
  EXPECT_EQ(*fresh.ints_to_uuids(ids), texts({"a", "b"}));
}

TEST(EntityIdMapperClass, UuidsToIntsKeepsWhatItMintedBeforeTheCeiling) {
  EntityIdMapperClass mapper(IdSpace::kU32);
  // nextId is itself the last int of the space, so there is room for one mint: "x" takes
  // 4294967294 and "y" is refused. The call returns an error and no ints, but the mint of "x"
  // stays and can be looked up.
  ASSERT_OK(mapper.load_from_json(
      R"({"nextId":4294967294,"uuidToInt":{},"intToUuid":{}})"));
  const std::vector<std::string> uuids = texts({"x", "y", "z"});
  auto r = mapper.uuids_to_ints(std::span<const std::string>(uuids));
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(),
            "EntityIdMapperCore: assignment would exceed IdSpace::U32 ceiling "
            "(4294967294) — rebuild the korvel in IdSpace::U64 via the offline "
            "migrator");
  EXPECT_EQ(mapper.get_int_big("x"), 4294967294u);
  EXPECT_FALSE(mapper.has("y"));
}

TEST(EntityIdMapperClass, StatsCapNumbersAndKeepBigValuesExact) {
  EntityIdMapperClass mapper(IdSpace::kU64);
  for (int i = 0; i < 10; ++i)
    ASSERT_OK(mapper.get_or_assign_big(std::to_string(i)));
  EntityIdMapperStats s = mapper.get_stats();
  EXPECT_EQ(s.mappings, 10u);
  EXPECT_EQ(s.next_id, 11u);
  EXPECT_TRUE(s.dirty);
  // The estimate is 56 bytes per mapping: 10 × 56 = 560 here, and 56 for the single mapping loaded
  // below.
  EXPECT_EQ(s.memory_estimate, 560u);
  EXPECT_STREQ(s.id_space, "u64");
  EXPECT_EQ(s.mappings_big, 10u);
  EXPECT_EQ(s.next_id_big, 11u);
  EXPECT_EQ(s.memory_estimate_big, 560u);

  ASSERT_OK(mapper.load_from_json(
      R"({"idSpace":"u64","nextId":"18446744073709551615","uuidToInt":{"a":1},"intToUuid":{"1":"a"}})"));
  s = mapper.get_stats();
  // For a nextId of 2^64 - 1 this field shows 4294967295, the largest 32-bit value; the exact
  // number is found only in next_id_big. Loading a document also leaves the mapper clean, where
  // the mints above had made it dirty.
  EXPECT_EQ(s.next_id, 4294967295u);
  EXPECT_EQ(s.next_id_big, 18446744073709551615ull);
  EXPECT_FALSE(s.dirty);
  EXPECT_EQ(s.mappings, 1u);
  EXPECT_EQ(s.memory_estimate, 56u);
}

TEST(EntityIdMapperClass, BatchResolvesMintsAndCounts) {
  EntityIdMapperClass mapper(IdSpace::kU32);
  ASSERT_OK(mapper.get_or_assign("a"));
  const std::vector<std::string> ax = texts({"a", "x"});

  // With false the call only looks up: "x" is counted as absent and is still unknown afterwards.
  auto lookup =
      mapper.mapper_get_int_batch(std::span<const std::string>(ax), false);
  ASSERT_OK(lookup);
  // Two rows of eight bytes, lowest byte first: int 1 for "a", then zeros for "x". The found
  // vector is what marks the second row as absent.
  EXPECT_EQ(lookup->ints, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0}));
  EXPECT_EQ(lookup->found, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(lookup->resolved, 1u);
  EXPECT_EQ(lookup->minted, 0u);
  EXPECT_EQ(lookup->absent, 1u);
  EXPECT_FALSE(mapper.has("x"));

  auto minted =
      mapper.mapper_get_int_batch(std::span<const std::string>(ax), true);
  ASSERT_OK(minted);
  EXPECT_EQ(ints_of(*minted), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(minted->found, (std::vector<uint8_t>{1, 1}));
  // "a" was mapped before the call and counts as resolved, while "x" counts as minted. Each row
  // falls under one of the three counts, so they add up to the two rows asked for.
  EXPECT_EQ(minted->resolved, 1u);
  EXPECT_EQ(minted->minted, 1u);
  EXPECT_EQ(minted->absent, 0u);

  // Held by reference, so the later checks see the counts move on. Two calls of two rows each make
  // 2 pages and 4 rows.
  const BatchCounters& c = mapper.mapper_batch_counters();
  EXPECT_EQ(c.pages.load(), 2u);
  EXPECT_EQ(c.rows.load(), 4u);
  EXPECT_EQ(c.refused.load(), 0u);

  // An empty request is served: two empty vectors, pages + 1, rows + 0.
  auto empty =
      mapper.mapper_get_int_batch(std::span<const std::string>(), true);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->ints.empty());
  EXPECT_TRUE(empty->found.empty());
  EXPECT_EQ(empty->resolved + empty->minted + empty->absent, 0u);
  EXPECT_EQ(c.pages.load(), 3u);
  EXPECT_EQ(c.rows.load(), 4u);

  // A new UUID repeated in one minting call: minted once, then resolved.
  const std::vector<std::string_view> twice = {"n", "n"};
  // Passes string views instead of strings. The first "n" mints 3, the second finds it, so one row
  // counts as minted and the other as resolved.
  auto rep = mapper.mapper_get_int_batch(twice, true);
  ASSERT_OK(rep);
  EXPECT_EQ(ints_of(*rep), (std::vector<uint64_t>{3, 3}));
  EXPECT_EQ(rep->minted, 1u);
  EXPECT_EQ(rep->resolved, 1u);
}

// Longer than the lookahead window, mixing known and unknown texts, in a
// table that grows while the batch mints: every slot must match a single
// lookup.
TEST(EntityIdMapperClass, LongBatchesAgreeWithSingleLookups) {
  EntityIdMapperClass mapper(IdSpace::kU64);
  std::vector<std::string> uuids;
  for (int i = 0; i < 1000; ++i) {
    uuids.push_back("uuid-" + std::to_string(i));
    // Every third text is known beforehand: 0, 3, ..., 999 makes 334, which leaves 666 for the
    // batch to report as absent and later to mint.
    if (i % 3 == 0) ASSERT_OK(mapper.get_or_assign_big(uuids.back()));
  }
  auto lookup =
      mapper.mapper_get_int_batch(std::span<const std::string>(uuids), false);
  ASSERT_OK(lookup);
  const std::vector<uint64_t> looked = ints_of(*lookup);
  for (size_t i = 0; i < uuids.size(); ++i) {
    // The single lookup is the reference. For an absent text the batch slot must hold 0, which is
    // what value_or(0) supplies.
    const auto single = mapper.get_int_big(uuids[i]);
    EXPECT_EQ(lookup->found[i], single.has_value() ? 1 : 0) << i;
    EXPECT_EQ(looked[i], single.value_or(0)) << i;
  }
  EXPECT_EQ(lookup->resolved, 334u);
  EXPECT_EQ(lookup->absent, 666u);

  auto minted =
      mapper.mapper_get_int_batch(std::span<const std::string>(uuids), true);
  ASSERT_OK(minted);
  const std::vector<uint64_t> ids = ints_of(*minted);
  EXPECT_EQ(minted->minted, 666u);
  // Looks every text up again after the whole batch, so an int reported early must still be right
  // once the later mints have enlarged the table.
  for (size_t i = 0; i < uuids.size(); ++i) {
    EXPECT_EQ(mapper.get_int_big(uuids[i]), ids[i]) << i;
    EXPECT_EQ(minted->found[i], 1) << i;
  }
}

TEST(EntityIdMapperClass, BatchFailingAtTheCeilingKeepsEarlierMintsOnly) {
  EntityIdMapperClass mapper(IdSpace::kU32);
  // Leaves room for two mints. "old" is known and takes no int, "p" and "q" take 4294967293 and
  // 4294967294, and "r" finds the space full.
  ASSERT_OK(mapper.load_from_json(
      R"({"nextId":4294967293,"uuidToInt":{"old":5},"intToUuid":{"5":"old"}})"));
  const std::vector<std::string> uuids = texts({"old", "p", "q", "r"});
  auto r =
      mapper.mapper_get_int_batch(std::span<const std::string>(uuids), true);
  ASSERT_FALSE(r.is_ok());
  // The index is the position in the request, counting "old" at 0, and not the number of mints
  // made. The text warns that the earlier rows are minted, since the failed call returns no ints
  // for them.
  EXPECT_EQ(r.error().message(),
            "mapperGetIntBatch: get_or_assign failed at index 3 (r) — "
            "EntityIdMapperCore: assignment would exceed IdSpace::U32 ceiling "
            "(4294967294) — rebuild the korvel in IdSpace::U64 via the offline "
            "migrator. Indices before this one are already minted.");
  EXPECT_EQ(mapper.get_int_big("p"), 4294967293u);
  EXPECT_EQ(mapper.get_int_big("q"), 4294967294u);
  EXPECT_FALSE(mapper.has("r"));
  // A failed call adds neither a page nor rows, even though two of its mints remain.
  EXPECT_EQ(mapper.mapper_batch_counters().pages.load(), 0u);
  EXPECT_EQ(mapper.mapper_batch_counters().rows.load(), 0u);

  // Without minting the same batch is served; r is absent.
  auto lookup =
      mapper.mapper_get_int_batch(std::span<const std::string>(uuids), false);
  ASSERT_OK(lookup);
  EXPECT_EQ(ints_of(*lookup),
            (std::vector<uint64_t>{5, 4294967293u, 4294967294u, 0}));
  EXPECT_EQ(lookup->found, (std::vector<uint8_t>{1, 1, 1, 0}));
  // Only the lookup that was served is counted.
  EXPECT_EQ(mapper.mapper_batch_counters().pages.load(), 1u);
}

}  // namespace entity_id_mapper_class_test
}  // namespace
}  // namespace tavrin::id_mapping
