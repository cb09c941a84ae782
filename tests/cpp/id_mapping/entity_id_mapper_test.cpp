#include "id_mapping/entity/entity_id_mapper.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace entity_id_mapper_test {

// A core whose next int is `next_id`, through the JSON form (the only way
// a caller gets there without minting billions of ints).
void load_next_id(EntityIdMapperCore& core, const std::string& space,
                  const std::string& next_id) {
  std::string doc =
      "{\"nextId\":" + next_id + ",\"uuidToInt\":{},\"intToUuid\":{}";
  if (!space.empty()) doc += ",\"idSpace\":\"" + space + "\"";
  doc += "}";
  ASSERT_OK(core.load_json(doc));
}

TEST(EntityIdMapperCore, AssignsIncreasingIntsAndKnownTextsChangeNothing) {
  EntityIdMapperCore core(IdSpace::kU32);
  EXPECT_FALSE(core.dirty());
  EXPECT_EQ(core.next_id(), 1u);
  EXPECT_EQ(*core.get_or_assign("first"), 1u);
  EXPECT_EQ(*core.get_or_assign("second"), 2u);
  EXPECT_TRUE(core.dirty());

  ASSERT_OK(core.load_json(core.to_json()));  // clears the dirty flag
  EXPECT_FALSE(core.dirty());
  EXPECT_EQ(*core.get_or_assign("first"), 1u);
  EXPECT_FALSE(core.dirty());
  EXPECT_EQ(core.next_id(), 3u);

  // Keys are exact bytes: no case folding, anything is a key.
  EXPECT_EQ(*core.get_or_assign("FIRST"), 3u);
  EXPECT_EQ(*core.get_or_assign(""), 4u);
  EXPECT_EQ(*core.get_or_assign(std::string_view("a\0b", 3)), 5u);
  EXPECT_EQ(*core.get_int(std::string_view("a\0b", 3)), 5u);
  EXPECT_FALSE(core.get_int("a").has_value());
  EXPECT_EQ(core.get_uuid(3), std::optional<std::string_view>("FIRST"));
  EXPECT_FALSE(core.get_uuid(0).has_value());
  EXPECT_TRUE(core.contains("second"));
  EXPECT_FALSE(core.contains("Second"));
  EXPECT_EQ(core.len(), 5u);
}

TEST(EntityIdMapperCore, RemovalNeverHandsAnIntOutAgain) {
  EntityIdMapperCore core(IdSpace::kU32);
  ASSERT_EQ(*core.get_or_assign("a"), 1u);
  ASSERT_EQ(*core.get_or_assign("b"), 2u);
  ASSERT_OK(core.load_json(core.to_json()));

  EXPECT_FALSE(core.remove("zzz"));
  EXPECT_FALSE(core.dirty());  // an unmapped text changes nothing

  EXPECT_TRUE(core.remove("a"));
  EXPECT_TRUE(core.dirty());
  EXPECT_FALSE(core.contains("a"));
  EXPECT_FALSE(core.get_uuid(1).has_value());
  EXPECT_EQ(core.len(), 1u);
  EXPECT_EQ(*core.get_or_assign("a"), 3u);  // a new int, not 1
  EXPECT_FALSE(core.get_uuid(1).has_value());
}

TEST(EntityIdMapperCore, ClearResetsNextIdAndAlwaysSetsDirty) {
  EntityIdMapperCore empty(IdSpace::kU64);
  empty.clear();
  EXPECT_TRUE(empty.dirty());
  EXPECT_EQ(empty.id_space(), IdSpace::kU64);

  EntityIdMapperCore core(IdSpace::kU32);
  for (int i = 0; i < 100; ++i)
    ASSERT_OK(core.get_or_assign(std::to_string(i)));
  core.clear();
  EXPECT_EQ(core.len(), 0u);
  EXPECT_EQ(core.next_id(), 1u);
  EXPECT_FALSE(core.get_uuid(50).has_value());
  EXPECT_FALSE(core.contains("50"));
  EXPECT_EQ(*core.get_or_assign("x"), 1u);
}

TEST(EntityIdMapperCore, IntsToUuidsKeepsInputOrderAndSkipsUnmapped) {
  EntityIdMapperCore core(IdSpace::kU32);
  for (const char* t : {"one", "two", "three"})
    ASSERT_OK(core.get_or_assign(t));
  const std::vector<uint64_t> ids = {3, 99, 1, 3};
  EXPECT_EQ(core.ints_to_uuids(std::span<const uint64_t>(ids)),
            (std::vector<std::string>{"three", "one", "three"}));
  EXPECT_TRUE(core.ints_to_uuids(std::span<const uint64_t>()).empty());
}

TEST(EntityIdMapperCore, RefusesAtTheAssignmentCeilingOfEachIdSpace) {
  struct Case {
    const char* space;
    const char* next_id;
    uint64_t last;
    const char* refusal;
  };
  const Case cases[] = {
      {"", "4294967294", 4294967294ull,
       "EntityIdMapperCore: assignment would exceed IdSpace::U32 ceiling "
       "(4294967294) — rebuild the korvel in IdSpace::U64 via the offline "
       "migrator"},
      {"u64", "\"18446744073709551614\"", 18446744073709551614ull,
       "EntityIdMapperCore: assignment would exceed IdSpace::U64 ceiling "
       "(18446744073709551614) — rebuild the korvel in IdSpace::U64 via the "
       "offline migrator"},
  };
  for (const Case& c : cases) {
    EntityIdMapperCore core(IdSpace::kU32);
    load_next_id(core, c.space, c.next_id);
    EXPECT_EQ(*core.get_or_assign("last"), c.last);
    auto refused = core.get_or_assign("one too many");
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error().message(), c.refusal);
    EXPECT_EQ(core.len(), 1u);
    EXPECT_EQ(core.next_id(), c.last + 1);  // unchanged by the refusal

    // Known texts, lookups, removal and clear still work.
    EXPECT_EQ(*core.get_or_assign("last"), c.last);
    EXPECT_TRUE(core.remove("last"));
    EXPECT_FALSE(core.get_or_assign("last").is_ok());
    core.clear();
    EXPECT_EQ(*core.get_or_assign("again"), 1u);
  }
  // A loaded next int beyond the ceiling refuses at once.
  EntityIdMapperCore core(IdSpace::kU32);
  load_next_id(core, "u64", "\"18446744073709551615\"");
  EXPECT_FALSE(core.get_or_assign("x").is_ok());
}

TEST(EntityIdMapperCore, LoadRefusesMapsThatDisagreeAndANextIdNotAboveTheInts) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      // An int whose text is another, or no text at all.
      {R"({"nextId":8,"uuidToInt":{"a":2,"b":7},"intToUuid":{"2":"a","7":"c"}})",
       "uuidToInt['b']: value 7 does not map back through intToUuid"},
      {R"({"nextId":8,"uuidToInt":{"a":2,"b":7},"intToUuid":{"2":"a"}})",
       "uuidToInt['b']: value 7 does not map back through intToUuid"},
      // A text that uuidToInt lacks, or maps to another int.
      {R"({"nextId":8,"uuidToInt":{"a":2},"intToUuid":{"2":"a","7":"c"}})",
       "intToUuid['7']: value \"c\" does not map back through uuidToInt"},
      {R"({"nextId":8,"uuidToInt":{"a":2},"intToUuid":{"2":"a","3":"a"}})",
       "intToUuid['3']: value \"a\" does not map back through uuidToInt"},
      // The pair named last for an int counts: here it is not the inverse.
      {R"({"nextId":8,"uuidToInt":{"a":7},"intToUuid":{"07":"a","7":"b"}})",
       "uuidToInt['a']: value 7 does not map back through intToUuid"},
      // nextId at or below an int in use.
      {R"({"nextId":2,"uuidToInt":{"a":2,"b":1},"intToUuid":{"1":"b","2":"a"}})",
       "nextId: value 2 is not above the largest int (2)"},
      {R"({"nextId":0,"uuidToInt":{"a":0},"intToUuid":{"0":"a"}})",
       "nextId: value 0 is not above the largest int (0)"},
      // An int at the load ceiling does not hide a lower one in reach.
      {R"({"nextId":5,"uuidToInt":{"a":4294967295,"b":5},"intToUuid":{"4294967295":"a","5":"b"}})",
       "nextId: value 5 is not above the largest int (5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EntityIdMapperCore core(IdSpace::kU32);
    ASSERT_EQ(*core.get_or_assign("kept"), 1u);
    const std::string before = core.to_json();
    Status st = core.load_json(c.doc);
    ASSERT_FALSE(st.is_ok());
    EXPECT_EQ(st.message(), c.message);
    EXPECT_EQ(core.to_json(), before);  // nothing installed
    EXPECT_TRUE(core.dirty());
  }
  // An inverse pair of maps below nextId loads, also with ints named twice
  // when the last name gives the inverse; no later int is handed out twice.
  EntityIdMapperCore core(IdSpace::kU32);
  ASSERT_OK(core.load_json(
      R"({"nextId":8,"uuidToInt":{"a":7,"b":2},"intToUuid":{"07":"x","2":"b","7":"a"}})"));
  EXPECT_EQ(core.get_uuid(7), std::optional<std::string_view>("a"));
  EXPECT_EQ(*core.get_or_assign("n"), 8u);
  EXPECT_EQ(core.len(), 3u);
  ASSERT_OK(core.load_json(R"({"nextId":0,"uuidToInt":{},"intToUuid":{}})"));

  // The load ceiling (2^32 - 1, 2^64 - 1) lies above every int a mint hands
  // out, so it loads beside any nextId, and minting goes on below it.
  struct AtCeiling {
    const char* doc;
    uint64_t ceiling;
    uint64_t minted;  // the next mint
  };
  const AtCeiling at_ceiling[] = {
      {R"({"nextId":3,"uuidToInt":{"a":4294967295,"b":2},"intToUuid":{"2":"b","4294967295":"a"}})",
       4294967295u, 3},
      {R"({"idSpace":"u64","nextId":1,"uuidToInt":{"a":"18446744073709551615"},"intToUuid":{"18446744073709551615":"a"}})",
       18446744073709551615u, 1},
  };
  for (const AtCeiling& c : at_ceiling) {
    SCOPED_TRACE(c.doc);
    ASSERT_OK(core.load_json(c.doc));
    EXPECT_EQ(core.get_int("a"), std::optional<uint64_t>(c.ceiling));
    EXPECT_EQ(*core.get_or_assign("n"), c.minted);
    EXPECT_EQ(core.get_uuid(c.ceiling), std::optional<std::string_view>("a"));
  }
  // nextId at the U64 load ceiling: nothing more is minted, the int stays.
  ASSERT_OK(core.load_json(
      R"({"idSpace":"u64","nextId":"18446744073709551615","uuidToInt":{"a":"18446744073709551615"},"intToUuid":{"18446744073709551615":"a"}})"));
  EXPECT_FALSE(core.get_or_assign("n").is_ok());
  EXPECT_EQ(core.get_int("a"), std::optional<uint64_t>(18446744073709551615u));
}

// Random assignments, removals, clears and loads of documents, some with
// maps that disagree (shared and unshared pairs, ints named twice, nextId
// below the ints in use) and refused, checked after every step against two
// plain maps.
TEST(EntityIdMapperCore, AgreesWithAPlainModelUnderChurn) {
  std::mt19937_64 rng(5);
  EntityIdMapperCore core(IdSpace::kU32);
  std::map<std::string, uint64_t> uuid_to_int;
  std::map<uint64_t, std::string> int_to_uuid;
  uint64_t next_id = 1;
  auto text = [](uint64_t k) {
    return k % 9 == 0 ? std::string(60, 'L') + std::to_string(k)
                      : "t" + std::to_string(k);
  };
  for (int round = 0; round < 4000; ++round) {
    const uint64_t op = rng() % 100;
    if (op < 55) {
      const std::string t = text(rng() % 80);
      auto it = uuid_to_int.find(t);
      const uint64_t expected = it != uuid_to_int.end() ? it->second : next_id;
      ASSERT_EQ(*core.get_or_assign(t), expected);
      if (it == uuid_to_int.end()) {
        uuid_to_int[t] = next_id;
        int_to_uuid[next_id] = t;
        ++next_id;
      }
    } else if (op < 90) {
      const std::string t = text(rng() % 80);
      auto it = uuid_to_int.find(t);
      ASSERT_EQ(core.remove(t), it != uuid_to_int.end());
      if (it != uuid_to_int.end()) {
        int_to_uuid.erase(it->second);
        uuid_to_int.erase(it);
      }
    } else if (op < 92) {
      core.clear();
      uuid_to_int.clear();
      int_to_uuid.clear();
      next_id = 1;
    } else {
      // A document built from the model, half of them with random
      // disagreements.
      std::map<std::string, uint64_t> u2i = uuid_to_int;
      std::map<uint64_t, std::string> i2u = int_to_uuid;
      for (int k = 0; k < 5 && rng() % 2 == 0; ++k) {
        u2i[text(rng() % 80)] = rng() % 40 + 1;
        i2u[rng() % 40 + 1] = text(rng() % 80);
      }
      uint64_t largest = 0;
      bool inverse = u2i.size() == i2u.size();
      for (const auto& [t, id] : u2i) {
        largest = std::max(largest, id);
        auto back = i2u.find(id);
        inverse = inverse && back != i2u.end() && back->second == t;
      }
      const uint64_t doc_next =
          rng() % 2 ? largest + 1 + rng() % 3 : rng() % 30 + 1;
      const bool accepted = inverse && (u2i.empty() || doc_next > largest);
      std::string doc =
          "{\"nextId\":" + std::to_string(doc_next) + ",\"uuidToInt\":{";
      bool first = true;
      for (const auto& [t, id] : u2i) {
        doc += (first ? "\"" : ",\"") + t + "\":" + std::to_string(id);
        first = false;
      }
      doc += "},\"intToUuid\":{";
      first = true;
      for (const auto& [id, t] : i2u) {
        // Some ints named with a leading zero too: the plain name wins.
        if (rng() % 4 == 0) {
          doc += (first ? "\"0" : ",\"0") + std::to_string(id) + "\":\"zz\"";
          first = false;
        }
        doc += (first ? "\"" : ",\"") + std::to_string(id) + "\":\"" + t + "\"";
        first = false;
      }
      doc += "}}";
      ASSERT_EQ(core.load_json(doc).is_ok(), accepted) << doc;
      if (accepted) {
        uuid_to_int = u2i;
        int_to_uuid = i2u;
        next_id = doc_next;
      }
    }
    ASSERT_EQ(core.len(), uuid_to_int.size());
    ASSERT_EQ(core.next_id(), next_id);
    for (uint64_t k = 0; k < 80; ++k) {
      auto it = uuid_to_int.find(text(k));
      ASSERT_EQ(core.get_int(text(k)),
                it == uuid_to_int.end() ? std::nullopt
                                        : std::optional<uint64_t>(it->second))
          << round << " " << text(k);
    }
    for (uint64_t id = 0; id < next_id + 45; ++id) {
      auto it = int_to_uuid.find(id);
      ASSERT_EQ(core.get_uuid(id),
                it == int_to_uuid.end()
                    ? std::nullopt
                    : std::optional<std::string_view>(it->second))
          << round << " " << id;
    }
  }
}

}  // namespace entity_id_mapper_test
}  // namespace
}  // namespace tavrin::id_mapping
