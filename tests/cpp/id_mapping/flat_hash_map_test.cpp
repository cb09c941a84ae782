/*
 * Drives FlatHashMap with text keys and with integer keys through long random sequences of inserts
 * and erases, applying each step to a std::unordered_map model as well and comparing the two. The
 * generators have fixed seeds, so a failing run repeats exactly. Shorter tests then check how
 * capacity behaves across clear and reserve, and how CompactText, the map's stored text type,
 * copies and moves.
 */
#include "id_mapping/flat_hash_map.h"

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "test_util.h"

namespace tavrin::id_mapping {
namespace {

// Random inserts, overwrites and erases checked against std::unordered_map.
// Many erases in a small, dense table exercise the backward shift across
// runs that wrap around the end of the table.
TEST(FlatHashMap, TextKeysAgreeWithReferenceUnderChurn) {
  std::mt19937_64 rng(7);
  FlatHashMap<TextKey, uint64_t> map;
  std::unordered_map<std::string, uint64_t> model;
  // Keys come in several shapes: k = 35 is divisible by both 5 and 7, so it gets the 60-byte tail
  // and the NUL, while k = 1 is just "key-1".
  auto key = [&](uint64_t k) {
    std::string s = "key-" + std::to_string(k);
    if (k % 5 == 0) s.append(60, 'x');  // longer than the inline capacity
    if (k % 7 == 0) s.push_back('\0');  // embedded NUL is an ordinary byte
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const uint64_t k = rng() % 300;
    const std::string s = key(k);
    switch (rng() % 3) {
      case 0:
      case 1: {
        const uint64_t v = rng();
        // The result is true only for a new key, so the model has to be asked before the next
        // statement adds the key to it.
        EXPECT_EQ(map.insert_or_assign(s, v), model.count(s) == 0);
        model[s] = v;
        break;
      }
      case 2: {
        uint64_t out = 0;
        // Presence is read before either side erases, and the erased value is compared while the
        // model still holds its copy.
        const bool had = model.count(s) != 0;
        ASSERT_EQ(map.erase(s, &out), had);
        if (had) {
          EXPECT_EQ(out, model[s]);
          model.erase(s);
        }
        break;
      }
    }
    if (round % 500 == 0) {
      ASSERT_EQ(map.size(), model.size());
      // Looking up all 300 possible keys, not just the present ones, catches erased keys that are
      // still found as well as live keys that got lost.
      for (uint64_t q = 0; q < 300; ++q) {
        const std::string qs = key(q);
        const uint64_t* v = map.find(qs);
        auto it = model.find(qs);
        ASSERT_EQ(v != nullptr, it != model.end()) << qs;
        if (v) {
          EXPECT_EQ(*v, it->second);
        }
      }
    }
  }
  size_t seen = 0;
  // model.at throws for a key the model lacks, and the count afterwards catches entries that the
  // walk skipped.
  map.for_each([&](const CompactText& k, uint64_t v) {
    ++seen;
    EXPECT_EQ(model.at(k.to_string()), v);
  });
  EXPECT_EQ(seen, model.size());
}

TEST(FlatHashMap, IntKeysAgreeWithReferenceAcrossGrowthAndErase) {
  std::mt19937_64 rng(11);
  FlatHashMap<IntKey, CompactText> map;
  std::unordered_map<uint64_t, std::string> model;
  // Dense small ints, ints that differ only in high bits, and the extremes.
  auto key = [&](uint64_t r) {
    // The same r picks the case and the value: r = 5 gives case 1 and the key 5 << 58, whose low
    // 58 bits are all zero.
    switch (r % 4) {
      case 0:
        return r % 5000;
      case 1:
        return (r % 64) << 58;
      case 2:
        return ~uint64_t{0} - (r % 3);
      default:
        return r % 50000;
    }
  };
  for (int round = 0; round < 60000; ++round) {
    const uint64_t k = key(rng());
    if (rng() % 4 != 0) {
      const std::string v = std::to_string(rng());
      map.insert_or_assign(k, CompactText(v));
      model[k] = v;
    } else {
      ASSERT_EQ(map.erase(k), model.erase(k) == 1);
    }
  }
  ASSERT_EQ(map.size(), model.size());
  for (const auto& [k, v] : model) {
    const CompactText* t = map.find(k);
    ASSERT_NE(t, nullptr) << k;
    EXPECT_EQ(t->view(), v);
  }
  // The generator cannot produce this key: its small keys stay below 50000 and the others are
  // multiples of 2^58 or within 2 of the maximum.
  EXPECT_EQ(map.find(uint64_t{123456789}), nullptr);
}

TEST(FlatHashMap, ClearKeepsRoomAndForgetsEverything) {
  FlatHashMap<TextKey, uint64_t> map;
  for (uint64_t i = 0; i < 1000; ++i)
    map.insert_or_assign(std::to_string(i), i);
  const size_t room = map.capacity();
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.capacity(), room);
  EXPECT_EQ(map.find("5"), nullptr);
  // "5" mapped to 5 before the clear, so reading 9 shows that the new value was stored.
  map.insert_or_assign("5", 9);
  EXPECT_EQ(*map.find("5"), 9u);
}

TEST(FlatHashMap, ReserveAvoidsRehashForThatManyEntries) {
  FlatHashMap<IntKey, CompactText> map;
  map.reserve(10000);
  // Taken before the first insert, so any growth during the 10000 inserts changes the capacity and
  // fails the test.
  const size_t room = map.capacity();
  for (uint64_t i = 0; i < 10000; ++i)
    map.insert_or_assign(i, CompactText("v"));
  EXPECT_EQ(map.capacity(), room);
}

TEST(CompactText, CopiesAndMovesInlineAndHeapTexts) {
  const std::string long_text(100, 'q');
  CompactText a("short");
  CompactText b(long_text);
  CompactText c = b;  // copy of a heap text
  CompactText d = std::move(b);
  EXPECT_EQ(c.view(), long_text);
  EXPECT_EQ(d.view(), long_text);
  EXPECT_EQ(b.size(), 0u);  // moved-from is empty  NOLINT
  // c and d hold 100-byte texts here, so these assignments replace a long text with a short one,
  // once by copy and once by move.
  c = a;
  EXPECT_EQ(c.view(), "short");
  d = std::move(a);
  EXPECT_EQ(d.view(), "short");
  // The two sides of the limit: the longest text within the inline capacity and one a single byte
  // longer.
  CompactText exact(std::string(CompactText::kInlineCapacity, 'z'));
  CompactText over(std::string(CompactText::kInlineCapacity + 1, 'z'));
  EXPECT_EQ(exact.size(), CompactText::kInlineCapacity);
  EXPECT_EQ(CompactText(over).view(),
            std::string(CompactText::kInlineCapacity + 1, 'z'));
}

}  // namespace
}  // namespace tavrin::id_mapping
