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
namespace int_to_uuid_delta_test {

using durable::UuidBytes;

UuidBytes uuid_of(uint64_t n) {
  UuidBytes u{};
  for (int i = 0; i < 8; ++i) u[i] = uint8_t(n >> (8 * i));
  u[15] = 0x5A;
  return u;
}

// Ints from a dense range (the run), ints that share their low bits, the
// extremes and random ones (the table), after a few first ints that decide
// where the run starts: at 0, in the middle of the dense range (the ints
// below go to the table), after a far int that the run later grows over
// (it moves from the table into the run), or at the top of the int space.
TEST(I2uDeltaTable, MatchesAReferenceMapThroughGrowthAndReserve) {
  struct Case {
    const char* name;
    std::vector<uint64_t> first_ints;
    uint64_t dense;  // dense ints are below this
  };
  const Case cases[] = {
      {"random start", {}, 5000},
      {"run from the middle", {2500}, 5000},
      {"far int grown over", {0, 9000, 20000}, 30000},
      {"run at the top", {UINT64_MAX - 1}, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    I2uDeltaTable table;
    std::map<uint64_t, std::pair<bool, UuidBytes>> ref;
    auto pick = [&]() -> uint64_t {
      switch (rng() % 5) {
        case 0:
        case 1:
          return rng() % c.dense;
        case 2:
          return (rng() % 64) << 40;
        case 3:
          return UINT64_MAX - rng() % 3;
        default:
          return rng();
      }
    };
    auto set = [&](uint64_t k) {
      const bool live = rng() % 3 != 0;
      const UuidBytes u = uuid_of(rng());
      table.set(k, u, live);
      ref[k] = {live, live ? u : UuidBytes{}};
    };
    for (uint64_t k : c.first_ints) set(k);
    for (int step = 0; step < 40000; ++step) {
      // A reserve only sizes a later run: nothing moves.
      if (step == 10000) table.reserve(30000);
      if (step == 12000) table.reserve(10);
      set(pick());
    }
    ASSERT_EQ(table.size(), ref.size());
    for (const auto& [k, v] : ref) {
      const I2uDeltaEntry e = table.find(k);
      ASSERT_TRUE(e.present()) << k;
      EXPECT_EQ(e.entity_int, k);
      EXPECT_EQ(e.live(), v.first);
      EXPECT_EQ(e.uuid, v.second);
    }
    // Absent ints: around the dense range and the present ones, and random.
    for (uint64_t k = 0; k < c.dense + 200; ++k)
      if (!ref.contains(k)) {
        EXPECT_FALSE(table.find(k).present()) << k;
      }
    for (int i = 0; i < 1000; ++i) {
      const uint64_t k = rng();
      if (!ref.contains(k)) {
        EXPECT_FALSE(table.find(k).present()) << k;
      }
    }
    std::map<uint64_t, std::pair<bool, UuidBytes>> visited;
    table.for_each([&](const I2uDeltaEntry& e) {
      EXPECT_TRUE(visited.emplace(e.entity_int, std::pair(e.live(), e.uuid))
                      .second)
          << "visited twice: " << e.entity_int;
    });
    EXPECT_EQ(visited, ref);

    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.find(0).present());
    EXPECT_FALSE(table.find(c.first_ints.empty() ? 1 : c.first_ints[0])
                     .present());
    table.set(3, uuid_of(3), true);
    EXPECT_TRUE(table.find(3).live());
    EXPECT_EQ(table.size(), 1u);
  }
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
    const I2uDeltaEntry e = delta.find(i);
    auto want = ref.delta.find(i);
    ASSERT_EQ(e.present(), want != ref.delta.end()) << i;
    if (e.present()) {
      EXPECT_EQ(e.live(), want->second.has_value()) << i;
      if (want->second) {
        EXPECT_EQ(e.uuid, *want->second) << i;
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

}  // namespace int_to_uuid_delta_test
}  // namespace
}  // namespace tavrin::id_mapping
