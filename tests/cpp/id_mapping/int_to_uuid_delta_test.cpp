// The delta table against a reference map, and the delta's history (kept
// implicitly for tag-0 ints) against a full history map, including replays
// that apply records twice.
#include "id_mapping/int_to_uuid/int_to_uuid_delta.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <unordered_map>
#include <vector>

namespace tavrin::id_mapping {
namespace {

using durable::UuidBytes;

UuidBytes uuid_of(uint64_t n) {
  UuidBytes u{};
  for (int i = 0; i < 8; ++i) u[i] = uint8_t(n >> (8 * i));
  u[15] = 0x5A;
  return u;
}

TEST(I2uDeltaTable, MatchesAReferenceMapThroughGrowthAndReserve) {
  std::mt19937_64 rng(7);
  I2uDeltaTable table;
  std::unordered_map<uint64_t, std::pair<bool, UuidBytes>> ref;
  // Dense ints, ints that share their low bits, and the extremes.
  auto pick = [&]() -> uint64_t {
    switch (rng() % 4) {
      case 0:
        return rng() % 5000;
      case 1:
        return (rng() % 64) << 40;
      case 2:
        return UINT64_MAX - rng() % 3;
      default:
        return rng();
    }
  };
  for (int step = 0; step < 40000; ++step) {
    // A reserve moves what is there; one below the size changes nothing.
    if (step == 10000) table.reserve(30000);
    if (step == 12000) table.reserve(10);
    const uint64_t k = pick();
    const bool live = rng() % 3 != 0;
    const UuidBytes u = uuid_of(rng());
    table.set(k, u, live);
    ref[k] = {live, live ? u : UuidBytes{}};
  }
  ASSERT_EQ(table.size(), ref.size());
  for (const auto& [k, v] : ref) {
    const I2uDeltaEntry* e = table.find(k);
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(e->entity_int, k);
    EXPECT_EQ(e->live(), v.first);
    EXPECT_EQ(e->uuid, v.second);
  }
  for (int i = 0; i < 1000; ++i) {
    const uint64_t k = rng();
    if (!ref.contains(k)) {
      EXPECT_EQ(table.find(k), nullptr);
    }
  }
  size_t visited = 0;
  table.for_each([&](const I2uDeltaEntry& e) {
    ++visited;
    EXPECT_TRUE(ref.contains(e.entity_int));
  });
  EXPECT_EQ(visited, ref.size());

  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(0), nullptr);
  table.set(3, uuid_of(3), true);
  EXPECT_TRUE(table.find(3)->live());
}

// The full history map the delta must answer like.
struct Reference {
  std::map<uint64_t, std::map<uint64_t, I2uValue>> history;
  std::map<uint64_t, I2uValue> delta;

  void apply(const I2uRecord& r) {
    const I2uValue v =
        r.kind == I2uRecordKind::kPut ? I2uValue(r.uuid) : I2uValue();
    history[r.entity_int][r.generation_tag] = v;
    delta[r.entity_int] = v;
  }
  std::optional<I2uValue> as_of(uint64_t i, uint64_t g) const {
    auto h = history.find(i);
    if (h == history.end()) return std::nullopt;
    auto it = h->second.upper_bound(g);
    if (it == h->second.begin()) return std::nullopt;
    return std::prev(it)->second;
  }
};

void expect_same(const I2uDelta& delta, const Reference& ref,
                 uint64_t max_int) {
  ASSERT_EQ(delta.size(), ref.delta.size());
  for (uint64_t i = 0; i <= max_int; ++i) {
    const I2uDeltaEntry* e = delta.find(i);
    auto want = ref.delta.find(i);
    ASSERT_EQ(e != nullptr, want != ref.delta.end()) << i;
    if (e) {
      EXPECT_EQ(e->live(), want->second.has_value()) << i;
      if (want->second) {
        EXPECT_EQ(e->uuid, *want->second) << i;
      }
    }
    for (uint64_t g : {0ull, 1ull, 2ull, 3ull, 5ull, 7ull, 8ull, ~0ull})
      ASSERT_EQ(delta.as_of(i, g), ref.as_of(i, g)) << i << " @" << g;
  }
}

std::vector<I2uRecord> random_records(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  std::vector<I2uRecord> out;
  const uint64_t tags[] = {0, 0, 0, 0, 3, 7};
  for (size_t s = 1; s <= n; ++s) {
    I2uRecord r;
    r.sequence = s;
    r.entity_int = rng() % 40;
    r.kind = rng() % 4 == 0 ? I2uRecordKind::kTombstone : I2uRecordKind::kPut;
    if (r.kind == I2uRecordKind::kPut) r.uuid = uuid_of(rng());
    r.generation_tag = tags[rng() % 6];
    out.push_back(r);
  }
  return out;
}

TEST(I2uDelta, HistoryAnswersLikeAFullHistoryMap) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    I2uDelta delta;
    Reference ref;
    for (const I2uRecord& r : random_records(seed, 400)) {
      delta.apply(r);
      ref.apply(r);
    }
    expect_same(delta, ref, 41);
    EXPECT_GT(delta.tagged_history_size(), 0u);
    EXPECT_LT(delta.tagged_history_size(), delta.size());
  }
}

// Wrapped: comparing std::optional<I2uValue> with an I2uValue would compare
// the wrong layers.
std::optional<I2uValue> some(I2uValue v) { return v; }
std::optional<I2uValue> some(const UuidBytes& u) { return I2uValue(u); }

TEST(I2uDelta, TagZeroWritesAnswerEveryGeneration) {
  I2uDelta delta;
  delta.apply({1, 5, uuid_of(5), 0, I2uRecordKind::kPut});
  EXPECT_EQ(delta.as_of(5, 0), some(uuid_of(5)));
  EXPECT_EQ(delta.as_of(5, 1000), some(uuid_of(5)));
  delta.apply({2, 5, {}, 0, I2uRecordKind::kTombstone});
  EXPECT_EQ(delta.as_of(5, 9),
            some(I2uValue()));  // a tombstone, not "no history"
  EXPECT_EQ(delta.as_of(6, 9), std::nullopt);
  EXPECT_EQ(delta.tagged_history_size(), 0u);
  // A tagged record keeps the earlier tag-0 value for older generations.
  delta.apply({3, 5, uuid_of(50), 4, I2uRecordKind::kPut});
  EXPECT_EQ(delta.as_of(5, 3), some(I2uValue()));
  EXPECT_EQ(delta.as_of(5, 4), some(uuid_of(50)));
  // A record tagged above 0 alone leaves older generations to the base.
  delta.apply({4, 8, uuid_of(8), 2, I2uRecordKind::kPut});
  EXPECT_EQ(delta.as_of(8, 1), std::nullopt);
  EXPECT_EQ(delta.as_of(8, 2), some(uuid_of(8)));
}

TEST(I2uDelta, ReplayingRecordsTwiceLeavesTheSameState) {
  const auto records = random_records(11, 300);
  Reference ref;
  for (const I2uRecord& r : records) ref.apply(r);

  // Each record twice in a row (a live file and an archive holding the same
  // frames), and the whole list again after it (records already applied).
  I2uDelta doubled, again;
  for (const I2uRecord& r : records) {
    doubled.apply(r);
    doubled.apply(r);
  }
  for (int pass = 0; pass < 2; ++pass)
    for (const I2uRecord& r : records) again.apply(r);
  expect_same(doubled, ref, 41);
  expect_same(again, ref, 41);
}

}  // namespace
}  // namespace tavrin::id_mapping
