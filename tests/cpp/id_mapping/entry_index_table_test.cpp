#include "id_mapping/entity/entry_index_table.h"

#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "id_mapping/entity/entity_entry_arena.h"
#include "id_mapping/mmap_kv/text_hash.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace entry_index_table_test {

// Random inserts, replacements and erases against std::unordered_map. Keys
// live in a side vector (entry number = key's slot there). With the weak
// hash many keys share their stored hash bits and home slot, so the key test
// and the backward shift over long, wrapping runs are exercised.
void churn_against_reference(uint64_t (*hash)(uint64_t), uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys;  // entry number → key
  EntryIndexTable table;
  std::unordered_map<uint64_t, uint32_t> model;  // key → entry number
  auto is = [&](uint64_t key) {
    return [&keys, key](uint32_t e) { return keys[e] == key; };
  };
  for (int round = 0; round < 40000; ++round) {
    const uint64_t key = rng() % 600;
    const uint64_t h = hash(key);
    if (rng() % 3 != 0) {
      keys.push_back(key);
      const auto e = static_cast<uint32_t>(keys.size() - 1);
      const uint32_t previous = table.insert_or_replace(h, e, is(key));
      auto it = model.find(key);
      ASSERT_EQ(previous,
                it == model.end() ? EntryIndexTable::kNone : it->second);
      model[key] = e;
    } else {
      const uint32_t removed = table.erase(h, is(key));
      auto it = model.find(key);
      ASSERT_EQ(removed,
                it == model.end() ? EntryIndexTable::kNone : it->second);
      if (it != model.end()) model.erase(it);
    }
    if (round % 1000 == 0) {
      ASSERT_EQ(table.size(), model.size());
      for (uint64_t k = 0; k < 600; ++k) {
        auto it = model.find(k);
        ASSERT_EQ(table.find(hash(k), is(k)),
                  it == model.end() ? EntryIndexTable::kNone : it->second)
            << k;
      }
    }
  }
  size_t seen = 0;
  table.for_each([&](uint32_t e) {
    ++seen;
    EXPECT_EQ(model.at(keys[e]), e);
  });
  EXPECT_EQ(seen, model.size());
}

TEST(EntryIndexTable, AgreesWithReferenceUnderChurn) {
  churn_against_reference([](uint64_t k) { return hash_int(k); }, 1);
}

TEST(EntryIndexTable, AgreesWithReferenceWhenHashBitsCollide) {
  // Twelve distinct hashes for 600 keys: long runs sharing one home slot,
  // some homes near the end of the table so runs wrap.
  churn_against_reference(
      [](uint64_t k) -> uint64_t {
        return uint64_t{(k % 12) * 0x9E3779B97F4A7C15ull};
      },
      2);
}

TEST(EntryIndexTable, ClearKeepsRoomAndReserveAvoidsGrowth) {
  EntryIndexTable table;
  table.reserve(10000);
  const size_t room = table.capacity();
  for (uint32_t e = 0; e < 10000; ++e) table.insert(hash_int(e), e);
  EXPECT_EQ(table.capacity(), room);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.capacity(), room);
  EXPECT_EQ(table.find(hash_int(5), [](uint32_t) { return true; }),
            EntryIndexTable::kNone);
}

TEST(EntityEntryArena, ReusesFreedEntriesAndFreesOnlyWhenNoTableHoldsThem) {
  EntityEntryArena arena;
  const std::string long_text(100, 'x');
  const uint32_t a = arena.add("a", 1, kInUuidToInt | kInIntToUuid);
  const uint32_t b = arena.add(long_text, 2, kInIntToUuid);
  EXPECT_EQ(arena.at(b).text.view(), long_text);
  arena.leave(a, kInUuidToInt);
  EXPECT_EQ(arena.at(a).text.view(), "a");  // still held by int_to_uuid
  arena.leave(a, kInIntToUuid);
  const uint32_t c = arena.add("c", 3, kInUuidToInt);
  EXPECT_EQ(c, a);  // the freed number is reused
  EXPECT_EQ(arena.at(c).text.view(), "c");
  EXPECT_EQ(arena.at(b).id, 2u);

  // Entries across the doubling chunks and several full ones keep their
  // numbers and contents, and no two numbers share an entry.
  std::vector<uint32_t> many;
  for (uint64_t i = 0;
       i < 3 * EntityEntryArena::kChunkSize + EntityEntryArena::kGrowthEnd; ++i)
    many.push_back(arena.add(std::to_string(i), i, kInUuidToInt));
  std::set<const EntityEntry*> distinct;
  for (uint64_t i = 0; i < many.size(); ++i) {
    ASSERT_EQ(arena.at(many[i]).id, i);
    ASSERT_EQ(arena.at(many[i]).text.view(), std::to_string(i));
    distinct.insert(&arena.at(many[i]));
  }
  EXPECT_EQ(distinct.size(), many.size());
  arena.clear();
  EXPECT_EQ(arena.add("again", 9, kInUuidToInt), 0u);
}

TEST(CompactText, CopiesAndMovesInlineAndHeapTexts) {
  const std::string long_text(100, 'q');
  CompactText a("short");
  CompactText b(long_text);
  CompactText c = b;  // copy of a heap text
  CompactText d = std::move(b);
  EXPECT_EQ(c.view(), long_text);
  EXPECT_EQ(d.view(), long_text);
  c = a;
  EXPECT_EQ(c.view(), "short");
  d = std::move(a);
  EXPECT_EQ(d.view(), "short");
  const std::string at_limit(CompactText::kInlineCapacity, 'z');
  const std::string over(CompactText::kInlineCapacity + 1, 'z');
  EXPECT_EQ(CompactText(at_limit).view(), at_limit);
  EXPECT_EQ(CompactText(over).view(), over);
  EXPECT_TRUE(CompactText("") == "");
}

}  // namespace entry_index_table_test
}  // namespace
}  // namespace tavrin::id_mapping
