/*
 * Tests UnifiedCache, a ledger of keys with a type, size, rebuild cost and access count that picks
 * eviction victims when a byte limit is passed. Priority is cost times access count; the lowest
 * goes first, and ties go to the bytewise smaller key. The first tests fix each rule with small
 * hand-computed cases: insertion, removal, eviction by size, the fairness check between types, and
 * statistics. ModelLedger then restates the rules as plain scans, and the final test drives both
 * with the same random operations and expects identical victims in identical order.
 */
#include "cache/unified_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tavrin::cache {
namespace {
namespace unified_cache_test {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr auto kVectors = CacheItemType::kVectors;
constexpr auto kMetadata = CacheItemType::kMetadata;
constexpr auto kEmbedding = CacheItemType::kEmbedding;
constexpr auto kOther = CacheItemType::kOther;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Used on the results of clear, whose key order these tests leave open.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(UnifiedCacheInsert, EvictsWhenTheLimitIsPassed) {
  UnifiedCache c(100);
  EXPECT_TRUE(c.insert("a", kVectors, 60, 1).evicted_keys.empty());
  // 60 + 60 is 120, over the limit of 100, so the older item has to leave before the new one fits.
  const EvictionReport r = c.insert("b", kVectors, 60, 1);
  EXPECT_THAT(r.evicted_keys, ElementsAre("a"));
  EXPECT_EQ(r.bytes_freed, 60u);
  EXPECT_EQ(c.item_count(), 1u);
  EXPECT_FALSE(c.has("a"));
  EXPECT_TRUE(c.has("b"));
  // Filling the limit exactly evicts nothing.
  EXPECT_TRUE(c.insert("c", kVectors, 40, 1).evicted_keys.empty());
  EXPECT_EQ(c.stats().total_size, 100u);
}

TEST(UnifiedCacheInsert, VictimOrderIsPriorityThenBytewiseKeyAcrossTypes) {
  struct Item {
    std::string key;
    CacheItemType type;
    uint32_t cost;
  };
  struct Case {
    std::vector<Item> items;
    std::vector<std::string> order;
  };
  // Every key is inserted once, so its priority equals its cost. A key that is a prefix of another
  // sorts before it, as ab does before abc.
  const Case cases[] = {
      {{{"x", kOther, 5}, {"y", kOther, 2}}, {"y", "x"}},
      {{{"b", kOther, 1}, {"abc", kOther, 1}, {"ab", kOther, 1}},
       {"ab", "abc", "b"}},
      // Bytes compare unsigned: "\xC3\xA9" (e acute) sorts after "z".
      {{{"\xC3\xA9", kOther, 1}, {"z", kOther, 1}, {"Z", kOther, 1}},
       {"Z", "z", "\xC3\xA9"}},
      // The lowest priority of all heaps goes first, whatever its type;
      // equal priorities in different types go by key.
      {{{"v", kVectors, 3}, {"m", kMetadata, 2}, {"e", kEmbedding, 3},
        {"o", kOther, 1}},
       {"o", "m", "e", "v"}},
  };
  for (const Case& tc : cases) {
    UnifiedCache c(1000);
    // One byte per item keeps the table far below the limit, so the inserts themselves evict
    // nothing.
    for (const Item& item : tc.items) c.insert(item.key, item.type, 1, item.cost);
    std::vector<std::string> order;
    for (size_t i = 0; i < tc.items.size(); ++i) {
      // Asking for one byte removes exactly one of these one-byte items, which exposes the order
      // step by step.
      auto r = c.evict_for_size(1);
      ASSERT_EQ(r.evicted_keys.size(), 1u);
      order.push_back(r.evicted_keys[0]);
    }
    EXPECT_EQ(order, tc.order);
  }
}

TEST(UnifiedCacheInsert, AccessCountsRaisePriority) {
  UnifiedCache c(1000);
  c.insert("y", kOther, 1, 2);
  // Inserting a key again raises its count just as an access does.
  c.insert("y", kOther, 1, 2);  // count 2: priority 4
  c.insert("x", kOther, 1, 3);  // priority 3
  EXPECT_THAT(c.evict_for_size(1).evicted_keys, ElementsAre("x"));
  // record_access works the same way: of two cost-1 items, the one accessed
  // once more goes second.
  UnifiedCache d(1000);
  d.insert("a", kVectors, 1, 1);
  d.insert("b", kVectors, 1, 1);
  d.record_access("a");
  EXPECT_THAT(d.evict_for_size(2).evicted_keys, ElementsAre("b", "a"));
}

TEST(UnifiedCacheInsert, ReinsertingAnItemDoesNotCountItsOldSize) {
  UnifiedCache c(100);
  c.insert("a", kVectors, 50, 1);
  c.insert("b", kVectors, 50, 1);
  // The old 50 bytes must leave the total before the limit is tested; counting them would give 150
  // and evict b.
  EXPECT_TRUE(c.insert("a", kVectors, 50, 1).evicted_keys.empty());
  EXPECT_EQ(c.stats().total_size, 100u);
  EXPECT_EQ(c.item_count(), 2u);
  // A growing replacement evicts the other item, never itself.
  EXPECT_THAT(c.insert("a", kMetadata, 60, 1).evicted_keys, ElementsAre("b"));
  // The replacement also changed type, so its bytes and its count must move from the vectors slot
  // to the metadata slot.
  const CacheStats s = c.stats();
  EXPECT_EQ(s.type_sizes[0], 0u);
  EXPECT_EQ(s.type_sizes[1], 60u);
  EXPECT_EQ(s.type_counts[0], 0u);
  EXPECT_EQ(s.type_counts[1], 1u);
}

TEST(UnifiedCacheInsert, AnItemLargerThanTheLimitEmptiesTheTableAndStays) {
  UnifiedCache c(100);
  c.insert("a", kVectors, 30, 1);
  c.insert("b", kMetadata, 30, 9);
  // No amount of eviction makes 500 fit into 100. Eviction stops once the table is empty and the
  // item goes in anyway, leaving the total above the limit.
  const EvictionReport r = c.insert("big", kOther, 500, 1);
  EXPECT_THAT(r.evicted_keys, ElementsAre("a", "b"));
  EXPECT_EQ(r.bytes_freed, 60u);
  EXPECT_EQ(c.item_count(), 1u);
  EXPECT_EQ(c.stats().total_size, 500u);
}

// Sizes are summed without wrapping: a size of 2^64 - 1 (what Infinity
// becomes) must not make the total small and let the limit test pass.
TEST(UnifiedCacheInsert, HugeSizesSaturateInsteadOfWrapping) {
  UnifiedCache c(1000);
  c.insert("a", kVectors, 10, 1);
  // 10 + (2^64 - 1) must not wrap to 9 and pass the limit test.
  EXPECT_THAT(c.insert("inf", kVectors, kU64Max, 1).evicted_keys,
              ElementsAre("a"));
  CacheStats s = c.stats();
  EXPECT_EQ(s.total_size, kU64Max);
  EXPECT_EQ(s.type_sizes[0], kU64Max);
  // Adding 5 native bytes to a saturated total must leave it at the maximum.
  c.report_native_memory(5, 0, 0);
  EXPECT_EQ(c.stats().total_managed_memory, kU64Max);
  // Nor may (2^64 - 1) + 7.
  EXPECT_THAT(c.insert("small", kMetadata, 7, 1).evicted_keys,
              ElementsAre("inf"));
  // Once the huge item is gone the totals must be exact again: 7 bytes held, plus the 5 native
  // bytes reported above, is 12. Subtracting from a saturated sum could not give that in general,
  // since the clamped part is lost.
  s = c.stats();
  EXPECT_EQ(s.total_size, 7u);
  EXPECT_EQ(s.type_sizes[0], 0u);
  EXPECT_EQ(s.total_managed_memory, 12u);

  // x fills the largest possible limit exactly, so adding y passes it by one. A saturated sum
  // would equal the limit and look as if it fits, so the overflow itself has to count as passing
  // it.
  UnifiedCache d(kU64Max);
  d.insert("x", kVectors, kU64Max, 1);
  d.insert("y", kVectors, 1, 1);
  EXPECT_EQ(d.item_count(), 1u);
  // Only one byte is held, so eviction ends with the empty table and reports what it really freed.
  const EvictionReport freed = d.evict_for_size(kU64Max);
  EXPECT_THAT(freed.evicted_keys, ElementsAre("y"));
  EXPECT_EQ(freed.bytes_freed, 1u);
}

TEST(UnifiedCacheTypes, TypeFromU32UsesTheLowByte) {
  // 256 is 0x100 with low byte 0, hence vectors, and 258 has low byte 2, hence embedding. Low
  // bytes above 2 all map to other.
  const struct {
    uint32_t in;
    CacheItemType out;
  } cases[] = {{0, kVectors},   {1, kMetadata},  {2, kEmbedding},
               {3, kOther},     {4, kOther},     {255, kOther},
               {256, kVectors}, {258, kEmbedding}, {0xFFFFFFFF, kOther}};
  for (const auto& tc : cases)
    EXPECT_EQ(cache_item_type_from_u32(tc.in), tc.out) << tc.in;
}

TEST(UnifiedCacheRemove, RemoveReturnsTheSizeAndKeepsTheCount) {
  UnifiedCache c(1000);
  EXPECT_EQ(c.remove("absent"), 0u);
  c.insert("k", kMetadata, 42, 1);
  EXPECT_EQ(c.remove("k"), 42u);
  EXPECT_EQ(c.remove("k"), 0u);
  EXPECT_EQ(c.item_count(), 0u);
  EXPECT_EQ(c.stats().total_size, 0u);
  // Removal drops the item but not its access count, so this insert is the second access.
  c.insert("k", kMetadata, 1, 1);
  // The history continued: count 2.
  EXPECT_NE(c.save_access_patterns().find("{\"accessCount\":2,\"key\":\"k\""),
            std::string::npos);
}

TEST(UnifiedCacheRemove, RemoveByPrefixMatchesBytes) {
  UnifiedCache c(1000);
  // ve is shorter than the prefix and must stay, and the empty key checks that an empty prefix
  // matches it too.
  for (const char* k : {"vec:1", "vec:2", "ve", "meta:1", ""})
    c.insert(k, kOther, 1, 1);
  EXPECT_THAT(c.remove_by_prefix("vec:"), UnorderedElementsAre("vec:1", "vec:2"));
  EXPECT_TRUE(c.remove_by_prefix("vec:").empty());
  EXPECT_THAT(c.remove_by_prefix(""), UnorderedElementsAre("ve", "meta:1", ""));
  EXPECT_EQ(c.item_count(), 0u);
  EXPECT_EQ(c.stats().total_size, 0u);
}

TEST(UnifiedCacheRemove, ClearAllKeepsHistoryAndCounters) {
  UnifiedCache c(1000);
  c.insert("a", kVectors, 5, 1);
  c.insert("b", kMetadata, 6, 1);
  c.report_native_memory(1, 2, 3);
  // Clearing drops items and their sizes. Per-key counts, per-type access counters, native memory
  // figures and the limit all survive.
  EXPECT_THAT(sorted(c.clear()), ElementsAre("a", "b"));
  CacheStats s = c.stats();
  EXPECT_EQ(s.item_count, 0u);
  EXPECT_EQ(s.total_size, 0u);
  EXPECT_EQ(s.type_counts, (std::array<uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(s.type_access_counts, (std::array<uint64_t, 4>{1, 1, 0, 0}));
  EXPECT_EQ(s.native_memory, (std::array<uint64_t, 3>{1, 2, 3}));
  EXPECT_EQ(s.max_size, 1000u);
  c.insert("a", kVectors, 5, 1);
  EXPECT_NE(c.save_access_patterns().find("\"accessCount\":2"),
            std::string::npos);
}

TEST(UnifiedCacheRemove, ClearOfATypeLeavesTheOthers) {
  UnifiedCache c(1000);
  c.insert("v", kVectors, 5, 1);
  c.insert("m1", kMetadata, 6, 1);
  c.insert("m2", kMetadata, 7, 1);
  c.insert("o", kOther, 8, 1);
  EXPECT_THAT(sorted(c.clear(kMetadata)), ElementsAre("m1", "m2"));
  const CacheStats s = c.stats();
  EXPECT_EQ(s.item_count, 2u);
  EXPECT_EQ(s.total_size, 13u);
  EXPECT_EQ(s.type_sizes, (std::array<uint64_t, 4>{5, 0, 0, 8}));
  EXPECT_EQ(s.type_counts, (std::array<uint32_t, 4>{1, 0, 0, 1}));
  // Both survivors have priority 1, so o precedes v by key. This also shows that eviction passes
  // over the cleared metadata items.
  EXPECT_THAT(c.evict_for_size(100).evicted_keys, ElementsAre("o", "v"));
}

TEST(UnifiedCacheEvictForSize, FreesAtLeastTheAmount) {
  UnifiedCache c(1000);
  c.insert("a", kVectors, 10, 1);
  c.insert("b", kVectors, 20, 2);
  c.insert("c", kVectors, 30, 3);
  // A request for zero bytes is already met, so nothing may leave.
  EXPECT_TRUE(c.evict_for_size(0).evicted_keys.empty());
  // Items leave whole: one byte requested costs the full 10 bytes of the lowest-priority item.
  EvictionReport r = c.evict_for_size(1);
  EXPECT_THAT(r.evicted_keys, ElementsAre("a"));
  EXPECT_EQ(r.bytes_freed, 10u);
  // With only 20 + 30 bytes left, the request empties the table and reports 50 rather than 1000.
  r = c.evict_for_size(1000);
  EXPECT_THAT(r.evicted_keys, ElementsAre("b", "c"));
  EXPECT_EQ(r.bytes_freed, 50u);
  EXPECT_TRUE(c.evict_for_size(1).evicted_keys.empty());
}

TEST(UnifiedCacheHeaps, StaleCandidatesStayBounded) {
  // The limit of 2^30 keeps eviction out of this test, so only remove takes items away.
  UnifiedCache c(1u << 30);
  for (int round = 0; round < 50; ++round)
    for (int k = 0; k < 40; ++k) {
      const std::string key = "k" + std::to_string(k);
      c.insert(key, static_cast<CacheItemType>(k % 4), 1, 1);
      c.remove(key);
    }
  // After 2,000 insert and remove pairs one item is left, so the bound below is 2 * 1 + 64 = 66.
  // If every removed item left its candidate behind, the count would reach about 2,000.
  c.insert("left", kOther, 1, 7);
  EXPECT_LE(c.candidate_count(), 2u * c.item_count() + 64);
  EXPECT_THAT(c.evict_for_size(1).evicted_keys, ElementsAre("left"));
}

// A type is trimmed when it holds more than 70% of the bytes but gets less than 15% of the
// accesses. Here that is about 99% and 14%, so half of its ten items go, cheapest first: v9 costs
// 1 and v5 costs 5.
TEST(UnifiedCacheFairness, EvictsHalfOfAHoggingRarelyUsedType) {
  UnifiedCache c(10000);
  for (int i = 0; i < 10; ++i)
    c.insert("v" + std::to_string(i), kVectors, 100, 10 - i);
  c.insert("m", kMetadata, 10, 1);
  for (int i = 0; i < 60; ++i) c.record_access("m");
  // vectors: size share 1000/1010, access share 10/71.
  const EvictionReport r = c.check_fairness();
  EXPECT_THAT(r.evicted_keys, ElementsAre("v9", "v8", "v7", "v6", "v5"));
  EXPECT_EQ(r.bytes_freed, 500u);
  EXPECT_TRUE(c.has("m"));
  // Counters are not touched by the check.
  EXPECT_EQ(c.stats().total_access_count, 71u);
}

TEST(UnifiedCacheFairness, VictimCountsAndThresholdsAreStrict) {
  // items of the hogging type -> victims of the first check
  const struct {
    int items;
    size_t victims;
  } counts[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}};
  for (const auto& tc : counts) {
    UnifiedCache c(1u << 20);
    for (int i = 0; i < tc.items; ++i)
      c.insert("v" + std::to_string(i), kVectors, 1000, 1);
    c.insert("m", kMetadata, 1, 1);
    for (int i = 0; i < 100; ++i) c.record_access("m");
    EXPECT_EQ(c.check_fairness().evicted_keys.size(), tc.victims) << tc.items;
  }
  // Exactly 70% of the size is not above the threshold.
  UnifiedCache at_size(1000);
  // Vectors get 1 of 102 accesses, far below 15%, so only the size share of 70/100 can hold the
  // check back.
  at_size.insert("v", kVectors, 70, 1);
  at_size.insert("m", kMetadata, 30, 1);
  for (int i = 0; i < 100; ++i) at_size.record_access("m");
  EXPECT_TRUE(at_size.check_fairness().evicted_keys.empty());
  // Exactly 15% of the accesses is not below the threshold: 3 of 20.
  UnifiedCache at_access(1000);
  // The size share is 90% this time, which leaves the access share to decide: 3 of 20 is exactly
  // 15%.
  at_access.insert("v", kVectors, 90, 1);
  at_access.insert("m", kMetadata, 10, 1);
  for (int i = 0; i < 2; ++i) at_access.record_access("v");
  for (int i = 0; i < 16; ++i) at_access.record_access("m");
  EXPECT_TRUE(at_access.check_fairness().evicted_keys.empty());
  // One more metadata access lowers the vectors share to about 14.3%, and the same table now loses
  // an item.
  at_access.record_access("m");  // 3 of 21
  EXPECT_THAT(at_access.check_fairness().evicted_keys, ElementsAre("v"));
}

// Evictions lower the sizes but not the access counters, so four vectors still hold nearly all
// bytes with 8 of 109 accesses. The second check halves them again: 8, then 4, then 2.
TEST(UnifiedCacheFairness, ASecondCheckJudgesTheLoweredTotalsAgain) {
  UnifiedCache c(1u << 20);
  for (int i = 0; i < 8; ++i)
    c.insert("v" + std::to_string(i), kVectors, 1000, 1);
  c.insert("m", kMetadata, 1, 1);
  for (int i = 0; i < 100; ++i) c.record_access("m");
  EXPECT_EQ(c.check_fairness().evicted_keys.size(), 4u);
  EXPECT_EQ(c.check_fairness().evicted_keys.size(), 2u);
  EXPECT_EQ(c.stats().type_counts[0], 2u);
}

TEST(UnifiedCacheAccess, RecordAccessOfAnAbsentKeyLeavesNoHistory) {
  UnifiedCache c(1000);
  // Accesses to an absent key must not create a count. If they did, the insert below would save 3
  // instead of 1.
  c.record_access("ghost");
  c.record_access("ghost");
  EXPECT_EQ(c.stats().total_access_count, 0u);
  c.insert("ghost", kMetadata, 1, 1);
  EXPECT_NE(c.save_access_patterns().find("{\"accessCount\":1,"),
            std::string::npos);
  const CacheStats s = c.stats();
  EXPECT_EQ(s.type_access_counts, (std::array<uint64_t, 4>{0, 1, 0, 0}));
  EXPECT_EQ(s.total_access_count, 1u);
}

TEST(UnifiedCacheStats, NewLedgerAndNativeMemory) {
  UnifiedCache c(1000);
  CacheStats s = c.stats();
  EXPECT_EQ(s.total_size, 0u);
  EXPECT_EQ(s.max_size, 1000u);
  EXPECT_EQ(s.item_count, 0u);
  EXPECT_EQ(s.type_sizes, (std::array<uint64_t, 4>{}));
  EXPECT_EQ(s.total_managed_memory, 0u);
  c.insert("a", kVectors, 4, 1);
  c.insert("b", kOther, 6, 1);
  c.report_native_memory(1, 2, 3);
  s = c.stats();
  EXPECT_EQ(s.native_memory, (std::array<uint64_t, 3>{1, 2, 3}));
  EXPECT_EQ(s.total_managed_memory, 16u);
  // A report replaces the previous figures instead of adding to them: 10 item bytes plus 5 gives
  // 15, not 21.
  c.report_native_memory(5, 0, 0);
  s = c.stats();
  EXPECT_EQ(s.native_memory, (std::array<uint64_t, 3>{5, 0, 0}));
  EXPECT_EQ(s.total_managed_memory, 15u);
}

// ---- Random workloads against a brute-force model ---------------------------

// The ledger's rules written plainly: items in an ordered map, every victim
// found by scanning all items for the lowest (priority, key).
class ModelLedger {
 public:
  explicit ModelLedger(uint64_t max_size) : max_size_(max_size) {}

  // The old item leaves first, so its size does not count against the limit, and the new one
  // enters last, so it cannot be its own victim. When the table runs empty the loop ends and the
  // item is stored whatever its size.
  std::vector<std::string> insert(const std::string& key, CacheItemType type,
                                  uint64_t size, uint32_t cost) {
    items_.erase(key);
    std::vector<std::string> out;
    while (total() + size > max_size_ && !items_.empty())
      out.push_back(evict_lowest(std::nullopt));
    counts_[key] += 1;
    items_[key] = Item{size, cost, type};
    access_[type_index(type)] += 1;
    return out;
  }
  // counts_ is left alone, so a later insert of the key continues its history.
  void remove(const std::string& key) { items_.erase(key); }
  void record_access(const std::string& key) {
    auto it = items_.find(key);
    // Returning here matters because counts_[key] would otherwise create history for an absent
    // key.
    if (it == items_.end()) return;
    counts_[key] += 1;
    access_[type_index(it->second.type)] += 1;
  }
  std::vector<std::string> evict_for_size(uint64_t bytes) {
    std::vector<std::string> out;
    uint64_t freed = 0;
    if (bytes == 0) return out;
    while (!items_.empty() && freed < bytes) {
      // The size has to be read before evict_lowest erases the item. Nothing changes between the
      // two calls, so both pick the same key.
      freed += items_[evict_peek(std::nullopt)].size;
      out.push_back(evict_lowest(std::nullopt));
    }
    return out;
  }
  // Shares are computed once, before the loop over types, so victims of one type do not affect how
  // the next is judged.
  std::vector<std::string> check_fairness() {
    uint64_t total_access = 0;
    for (uint64_t a : access_) total_access += a;
    // A floor of 1 avoids dividing zero by zero when the table is empty or nothing has been
    // accessed.
    const double size_den = std::max<double>(total(), 1);
    const double access_den = std::max<double>(total_access, 1);
    std::array<uint64_t, 4> sizes{};
    std::array<uint32_t, 4> counts{};
    for (const auto& [k, item] : items_) {
      sizes[type_index(item.type)] += item.size;
      counts[type_index(item.type)] += 1;
    }
    std::vector<std::string> out;
    for (size_t t = 0; t < 4; ++t) {
      if (!(sizes[t] / size_den > 0.7) || !(access_[t] / access_den < 0.15))
        continue;
      // The bound uses the item count from before any eviction, so it does not shrink as victims
      // leave: 5 items give 2 rounds.
      for (uint32_t k = 0; k < std::max<uint32_t>(counts[t] / 2, 1); ++k) {
        if (evict_peek(static_cast<CacheItemType>(t)).empty()) break;
        out.push_back(evict_lowest(static_cast<CacheItemType>(t)));
      }
    }
    return out;
  }
  // Mirrors a loaded row: the count is overwritten, not added to, and may be set for a key that
  // has no item yet.
  void set_count(const std::string& key, uint32_t count) {
    counts_[key] = count;
  }
  size_t size() const { return items_.size(); }

 private:
  struct Item {
    uint64_t size;
    uint32_t cost;
    CacheItemType type;
  };
  // Summed afresh on each call, so the model has no running total that could drift from the items.
  uint64_t total() const {
    uint64_t t = 0;
    for (const auto& [k, item] : items_) t += item.size;
    return t;
  }
  uint64_t priority(const std::string& key) const {
    auto it = counts_.find(key);
    const uint32_t count = it == counts_.end() ? 0 : it->second;
    // Widening the cost first keeps the product in 64 bits. A loaded count of 0 is treated as 1,
    // so the priority falls to the cost and not to 0.
    return uint64_t{items_.at(key).cost} * std::max<uint32_t>(count, 1);
  }
  // The lowest (priority, key) of all items or of one type; "" when none.
  std::string evict_peek(std::optional<CacheItemType> type) const {
    std::string best;
    uint64_t best_priority = 0;
    bool found = false;
    for (const auto& [key, item] : items_) {  // keys ascending
      if (type && item.type != *type) continue;
      const uint64_t p = priority(key);
      // The strict comparison keeps the first key among equal priorities, and since the map
      // ascends, that is the smallest one.
      if (!found || p < best_priority) {
        best = key, best_priority = p, found = true;
      }
    }
    return best;
  }
  std::string evict_lowest(std::optional<CacheItemType> type) {
    std::string key = evict_peek(type);
    items_.erase(key);
    return key;
  }

  uint64_t max_size_;
  // The key order is part of the eviction rule, since evict_peek relies on it to break ties.
  std::map<std::string, Item> items_;
  // Entries outlive their items; no method here erases one.
  std::map<std::string, uint32_t> counts_;
  std::array<uint64_t, 4> access_{};
};

TEST(UnifiedCacheModel, RandomWorkloadsEvictLikeABruteForceScan) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    // The standard fixes the output of mt19937 for a given seed, so the seed and step in a failure
    // message are enough to replay it.
    std::mt19937 rng(seed);
    // Limits run from 200 to 999 bytes, while 60 keys of up to 119 bytes can ask for several times
    // that, so inserts often evict.
    const uint64_t max_size = 200 + rng() % 800;
    UnifiedCache ledger(max_size);
    ModelLedger model(max_size);
    // Few keys and small costs: many equal priorities, so key order and
    // stale candidates are exercised.
    auto key = [&] { return "k" + std::to_string(rng() % 60); };
    for (int step = 0; step < 3000; ++step) {
      // Of 100 draws, 45 insert, 30 record an access, 13 remove, 7 evict by size, 3 check fairness
      // and 2 load a count.
      const uint32_t op = rng() % 100;
      if (op < 45) {
        // Arguments are drawn once into locals so that both ledgers receive the same values;
        // drawing inside each call would advance the generator and split them.
        const std::string k = key();
        const auto type = static_cast<CacheItemType>(rng() % 4);
        const uint64_t size = rng() % 120;
        const uint32_t cost = 1 + rng() % 4;
        ASSERT_EQ(ledger.insert(k, type, size, cost).evicted_keys,
                  model.insert(k, type, size, cost))
            << "seed " << seed << " step " << step;
      } else if (op < 75) {
        const std::string k = key();
        ledger.record_access(k);
        model.record_access(k);
      } else if (op < 88) {
        const std::string k = key();
        ledger.remove(k);
        model.remove(k);
      } else if (op < 95) {
        const uint64_t bytes = rng() % 200;
        ASSERT_EQ(ledger.evict_for_size(bytes).evicted_keys,
                  model.evict_for_size(bytes))
            << "seed " << seed << " step " << step;
      } else if (op < 98) {
        ASSERT_EQ(ledger.check_fairness().evicted_keys, model.check_fairness())
            << "seed " << seed << " step " << step;
      } else {
        // Lowered counts from a loaded document.
        const std::string k = key();
        // Counts of 0 to 2 are often lower than the current one, which makes an item more
        // evictable without any insert or access.
        const uint32_t count = rng() % 3;
        ledger.load_access_patterns("{\"patterns\":[{\"key\":\"" + k +
                                    "\",\"accessCount\":" +
                                    std::to_string(count) + "}]}");
        model.set_count(k, count);
      }
      // Catches differences from operations whose results are not compared, such as remove, at the
      // step where they occur.
      ASSERT_EQ(ledger.item_count(), model.size());
    }
  }
}

}  // namespace unified_cache_test
}  // namespace
}  // namespace tavrin::cache
