/*
 * Checks the memtable's storage against simpler models given the same operations. The first test
 * drives one posting side beside a PostingList and compares return values, contents and serialized
 * bytes. The second drives a whole Memtable beside a std::map of sets, holding snapshots along the
 * way, then compares live contents, byte count, snapshots and drained rows. In both, the model
 * must be updated in step with the real structure, or later comparisons mean nothing.
 */
#include "metadata_index/lsm/memtable_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "metadata_index/lsm/memtable.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace memtable_map_test {

// Every operation sequence on a side gives the set and the byte form that a
// PostingList given the same operations has (U64 keeps emptied inner
// bitmaps), across the inline-to-list boundary.
TEST(MemtablePostings, MatchesPostingListBytesAcrossTheInlineBoundary) {
  // Cases with three distinct ints cross the inline-to-list boundary; those with one or two stay
  // below it.
  const struct {
    const char* name;
    std::vector<std::pair<bool, uint64_t>> ops;  // (add?, value)
  } cases[] = {
      {"empty", {}},
      {"one", {{true, 7}}},
      {"two descending", {{true, 9}, {true, 3}}},
      {"three promote", {{true, 9}, {true, 3}, {true, 5}}},
      {"duplicate add", {{true, 4}, {true, 4}, {true, 4}}},
      {"add remove", {{true, 4}, {false, 4}}},
      {"remove absent", {{false, 4}, {true, 1}, {false, 2}}},
      {"promote then remove all",
       {{true, 1}, {true, 2}, {true, 3}, {false, 1}, {false, 2}, {false, 3}}},
      {"high words", {{true, 1ull << 33}, {true, 5}, {false, 1ull << 33}}},
      {"listed duplicate adds",
       {{true, 1}, {true, 2}, {true, 3}, {true, 3}, {true, 1}, {true, 4}}},
      {"listed adds across high words",
       {{true, 1}, {true, 2}, {true, 1ull << 33}, {true, 1ull << 33},
        {true, (1ull << 33) + 1}}},
  };
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    for (const auto& c : cases) {
      MemtablePostings side;
      PostingList model(space);
      for (auto [add, value] : c.ops) {
        // A U32 list refuses such values, so the op is left out for both sides. "listed adds
        // across high words" then shrinks to adding 1 and 2, and only its U64 run gets past two
        // ints.
        if (space == IdSpace::kU32 && value > UINT32_MAX) continue;
        // Must be read before either structure changes: add reports whether the value was new,
        // remove whether it was there. For "duplicate add" the side has to answer true, false,
        // false.
        const bool had = model.contains(value);
        if (add) {
          EXPECT_EQ(side.add(value, space), !had) << c.name;
          ASSERT_TRUE(model.add(value).is_ok());
        } else {
          EXPECT_EQ(side.remove(value, space), had) << c.name;
          model.remove(value);
        }
      }
      EXPECT_EQ(side.to_vector(), model.to_vector()) << c.name;
      EXPECT_EQ(side.len(), model.len()) << c.name;
      // Bytes show what the vectors cannot. In U64, "high words" ends as just 5, yet the bitmap
      // that held 2^33 still counts in the serialized form.
      EXPECT_EQ(side.to_list(space).to_bytes(), model.to_bytes()) << c.name;
      // Taking the list from a copy tests copy() and take_list() in one comparison.
      MemtablePostings copy = side.copy();
      EXPECT_EQ(copy.take_list(space).to_bytes(), model.to_bytes()) << c.name;
    }
  }
}

// The memtable against a std::map of sets, under random batches and single
// writes of both kinds, with snapshots that must never change, then a
// freeze and drain that must give the reference rows in table order.
TEST(MemtableModel, RandomWritesMatchAnOrderedReference) {
  // The expected state of one key. Epochs start at 1, so 0 is below that of any write.
  struct Sides {
    std::set<uint64_t> additions, deletions;
    uint64_t epoch = 0;
  };
  using Reference = std::map<std::pair<std::string, std::string>, Sides>;
  // An ASSERT in here leaves only the lambda; the test itself carries on.
  auto check = [](const ShardMaps& maps, const Reference& ref,
                  const std::string& when) {
    size_t entries = 0;
    for (const auto& map : maps) entries += map->size();
    // With equal totals, finding each reference key below also proves that the maps hold no extra
    // ones.
    ASSERT_EQ(entries, ref.size()) << when;
    for (const auto& [key, sides] : ref) {
      // The shard depends on the field alone, so all values of a field are in one map.
      const LsmEntry* e =
          maps[memtable_shard_of(key.first)]->find(key.first, key.second);
      ASSERT_NE(e, nullptr) << when << " " << key.first << "/" << key.second;
      EXPECT_EQ(e->additions.to_vector(),
                std::vector<uint64_t>(sides.additions.begin(),
                                      sides.additions.end()))
          << when;
      EXPECT_EQ(e->deletions.to_vector(),
                std::vector<uint64_t>(sides.deletions.begin(),
                                      sides.deletions.end()))
          << when;
      EXPECT_EQ(e->epoch, sides.epoch) << when;
    }
  };

  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    // Fixed seeds make a failure repeatable, with a different sequence for each id space.
    std::mt19937_64 rng(space == IdSpace::kU32 ? 11 : 12);
    Memtable table(space);
    std::atomic<uint64_t> epoch{1};
    Reference ref;
    std::vector<std::pair<ShardMaps, Reference>> held;
    // The literals are split before the digit because \x1F followed by 1 would be read as one
    // longer hex escape.
    const std::vector<std::string> fields = {"a", "b", "tags", "\x1Frev\x1F" "1",
                                             "\x1Frev\x1F" "2", ""};
    for (int step = 0; step < 400; ++step) {
      const PostingOp op = rng() % 3 == 0 ? PostingOp::kDelete
                                          : PostingOp::kInsert;
      std::vector<std::string> texts;
      std::vector<PostingRecord> batch;
      const size_t n = 1 + rng() % 6;
      // The records view these strings. Growing the vector would move them and leave earlier
      // records dangling, so room for all 2 * n is made first.
      texts.reserve(2 * n);
      for (size_t i = 0; i < n; ++i) {
        texts.push_back(fields[rng() % fields.size()]);
        texts.push_back("v" + std::to_string(rng() % 5));
        // Few fields, values and ids make writes collide often, so that inserts undo deletes and
        // the reverse.
        uint64_t id = rng() % 8;
        // Adds a second high word: 3 becomes 2^40 + 3, a different id with the same low bits.
        if (space == IdSpace::kU64 && rng() % 4 == 0) id |= 1ull << 40;
        batch.push_back({texts[2 * i], texts[2 * i + 1], id});
      }
      uint64_t at = 0;
      if (rng() % 2) {
        auto taken = table.append_batch(op, batch, epoch);
        ASSERT_TRUE(taken.is_ok());
        at = *taken;
        // The whole batch shares one epoch and one operation, so record order does not affect the
        // result.
        for (const auto& r : batch) {
          Sides& s = ref[{std::string(r.field), std::string(r.value)}];
          (op == PostingOp::kInsert ? s.additions : s.deletions).insert(r.id);
          (op == PostingOp::kInsert ? s.deletions : s.additions).erase(r.id);
          s.epoch = std::max(s.epoch, at);
        }
      } else {
        // Only the first record is written on this path; the rest of the batch is dropped, from
        // the reference too.
        const auto& r = batch[0];
        auto taken =
            table.append_single(op, r.field, r.value, r.id, epoch, 0);
        ASSERT_TRUE(taken.is_ok());
        Sides& s = ref[{std::string(r.field), std::string(r.value)}];
        (op == PostingOp::kInsert ? s.additions : s.deletions).insert(r.id);
        (op == PostingOp::kInsert ? s.deletions : s.additions).erase(r.id);
        s.epoch = std::max(s.epoch, *taken);
      }
      // Pairs the snapshot with a copy of the reference as of this step. Only the newest three are
      // kept, so those of steps 296, 333 and 370 reach the checks below.
      if (step % 37 == 0) held.emplace_back(table.snapshot(), ref);
      if (held.size() > 3) held.erase(held.begin());
    }
    check(table.snapshot(), ref, "live");
    uint64_t bytes = 0;
    const uint64_t w = space == IdSpace::kU64 ? 8 : 4;
    // 32 bytes per key plus the id width for each int on either side: two additions and one
    // deletion come to 44 in U32 and 56 in U64.
    for (const auto& [key, s] : ref)
      bytes += 32 + w * (s.additions.size() + s.deletions.size());
    EXPECT_EQ(table.bytes(), bytes);
    for (const auto& [maps, then] : held) check(maps, then, "snapshot");

    auto rows = drain_frozen_memtable(table.freeze().first);
    ASSERT_EQ(rows.size(), ref.size());
    size_t i = 0;
    // The reference iterates by field, then value, which is the order the drained rows must have
    // across all shards.
    for (const auto& [key, s] : ref) {
      const LsmKeyedEntry& row = rows[i++];
      EXPECT_EQ(row.field, key.first);
      EXPECT_EQ(row.value, key.second);
      EXPECT_EQ(row.additions.to_vector(),
                std::vector<uint64_t>(s.additions.begin(), s.additions.end()));
      EXPECT_EQ(row.deletions.to_vector(),
                std::vector<uint64_t>(s.deletions.begin(), s.deletions.end()));
      // A tombstone has deletions and no additions; a key with ints on both sides is an ordinary
      // row.
      EXPECT_EQ(row.tombstone, s.additions.empty() && !s.deletions.empty());
    }
    // Draining must not take entries out of a map that a snapshot still holds.
    for (const auto& [maps, then] : held) check(maps, then, "after drain");
  }
}

}  // namespace memtable_map_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
