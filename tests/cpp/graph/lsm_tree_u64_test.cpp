/*
 * Exercises the LSM tree that maps a u64 key to a set of pairs or ids. Values enter a memtable, a
 * flush turns the memtable into a level-0 table and hands back its image, and a compaction merges
 * a level into one table on the next. Images can be written to files and registered in place of
 * the built tables, or loaded as further ones. Reads must unite these sources into one list
 * without repeats, whichever of them hold the key. Small cases pin the bookkeeping, a random run
 * compares the tree with a plain model, and the last tests compare images written through a sink
 * with the returned bytes.
 */
#include "graph/lsm_tree_u64.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace lsm_tree_u64_test {

using testing::TempDir;

durable::FileSystem& fs() { return durable::posix_file_system(); }

// Takes its list by value, so the caller's result stays in the order the tree gave it.
std::vector<VerbPair> sorted(std::vector<VerbPair> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A view without ownership: the string must outlive the span, so pass a named string and not a
// temporary that ends before the span is used.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(LsmTreeU64, InsertCountsDistinctValuesAndReportsThreshold) {
  PairLsmTree tree(fs(), 2, 10);
  // insert_pair returns whether the memtable has reached its threshold, here 2 distinct values.
  // The repeat on the next line leaves the count at 1 and so still gives false.
  EXPECT_FALSE(tree.insert_pair(1, 10, 2));
  EXPECT_FALSE(tree.insert_pair(1, 10, 2));  // repeat: nothing changes
  EXPECT_EQ(tree.memtable_count(), 1u);
  EXPECT_EQ(tree.total_relationships(), 1u);
  EXPECT_TRUE(tree.insert_pair(1, 11, 2));
  EXPECT_TRUE(tree.insert_pair(1, 11, 2));  // still reports the threshold

  // With a threshold of 0 the first value already reports it.
  PairLsmTree zero(fs(), 0, 10);
  EXPECT_TRUE(zero.insert_pair(5, 1, 1));
  PairLsmTree by_default(fs(), kDefaultMemTableThreshold, 10);
  // Inserts one value fewer than the threshold. The values (i, i) all differ, so each one counts
  // although they share only seven keys; the insert after the loop is the one that reaches the
  // threshold.
  for (uint64_t i = 0; i + 1 < kDefaultMemTableThreshold; ++i)
    ASSERT_FALSE(by_default.insert_pair(i % 7, i, i));
  EXPECT_TRUE(by_default.insert_pair(99, 1, 1));
}

TEST(LsmTreeU64, LookupUnitesMemtableAndTablesOnce) {
  PairLsmTree tree(fs(), 100, 10);
  tree.insert_pair(4, 1, 1);
  tree.insert_pair(4, 2, 2);
  ASSERT_TRUE(tree.flush_to_binary());
  tree.insert_pair(4, 2, 2);
  tree.insert_pair(4, 3, 3);
  ASSERT_TRUE(tree.flush_to_binary());
  // The pair (2, 2) now sits in both tables and in the memtable, yet the lookup must give it once.
  tree.insert_pair(4, 2, 2);
  tree.insert_pair(4, 4, 4);
  auto got = tree.get(4);
  ASSERT_TRUE(got);
  EXPECT_EQ(sorted(*got),
            (std::vector<VerbPair>{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  EXPECT_FALSE(tree.get(5));  // nothing, not an empty list
}

TEST(LsmTreeU64, FlushAndCompactionBookkeeping) {
  // The limit of 2 is the number of tables a level needs before it compacts. The memtable
  // threshold of 100 is not reached in this test.
  PairLsmTree tree(fs(), 100, 2);
  EXPECT_FALSE(tree.flush_to_binary());  // empty memtable
  EXPECT_FALSE(tree.compact_to_binary(0));  // absent level
  tree.insert_pair(1, 1, 1);
  auto first = tree.flush_to_binary();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->level, 0u);
  EXPECT_EQ(first->entry_count, 1u);
  EXPECT_EQ(first->value_count, 1u);
  EXPECT_FALSE(tree.flush_to_binary());  // right after a flush
  EXPECT_EQ(tree.memtable_count(), 0u);
  EXPECT_EQ(tree.sstables().at(first->sstable_id), 0u);
  EXPECT_FALSE(tree.compact_to_binary(0));  // 1 table < 2

  tree.insert_pair(2, 2, 2);
  auto second = tree.flush_to_binary();
  ASSERT_TRUE(second);
  // Taken before the compaction and compared with >=, as the clock may not advance between the two
  // readings.
  const double before = tree.last_compaction();
  auto compacted = tree.compact_to_binary(0);
  ASSERT_TRUE(compacted);
  // The merged ids come in the order of the flushes, oldest first, and tell the caller which
  // tables the new one replaces.
  EXPECT_EQ(compacted->old_ids,
            (std::vector<std::string>{first->sstable_id, second->sstable_id}));
  EXPECT_EQ(compacted->new_level, 1u);
  EXPECT_GE(tree.last_compaction(), before);
  // The emptied level stays in the map with no tables, which is why at(0) does not throw.
  EXPECT_TRUE(tree.levels().at(0).empty());
  EXPECT_EQ(tree.sstables(),
            (std::map<std::string, uint32_t>{{compacted->new_sstable_id, 1}}));
  EXPECT_EQ(*tree.get(1), (std::vector<VerbPair>{{1, 1}}));

  // A level present but empty compacts when the limit is 0.
  PairLsmTree eager(fs(), 100, 0);
  eager.insert_pair(1, 1, 1);
  ASSERT_TRUE(eager.flush_to_binary());
  ASSERT_TRUE(eager.compact_to_binary(0));
  auto empty = eager.compact_to_binary(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->old_ids.empty());
  // An empty image is 128 bytes of header plus a 10-byte filter section, with no index records and
  // no lists.
  EXPECT_EQ(empty->data.size(), 138u);
}

TEST(LsmTreeU64, ScanFromMergesSourcesInKeyOrder) {
  PairLsmTree tree(fs(), 100, 10);
  tree.insert_pair(10, 1, 1);
  tree.insert_pair(30, 3, 3);
  ASSERT_TRUE(tree.flush_to_binary());
  // Key 30 now has values in the table and in the memtable, and (3, 3) in both. The scan must give
  // it as a single row with two values.
  tree.insert_pair(20, 2, 2);
  tree.insert_pair(30, 4, 4);
  tree.insert_pair(30, 3, 3);
  EXPECT_TRUE(tree.scan_from(0, 0).empty());
  // The largest key is 30, so a start of 31 finds nothing.
  EXPECT_TRUE(tree.scan_from(31, 10).empty());
  auto rows = tree.scan_from(20, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, 20u);  // a start key equal to a stored key
  EXPECT_EQ(rows[1].key, 30u);
  EXPECT_EQ(sorted(rows[1].values), (std::vector<VerbPair>{{3, 3}, {4, 4}}));
  // The limit counts rows, that is keys, and not values: keys 10 and 20 fill it and key 30 is left
  // out.
  auto limited = tree.scan_from(0, 2);
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_EQ(limited[1].key, 20u);
}

TEST(LsmTreeU64, RegisterReplacesInPlaceLoadAppends) {
  TempDir dir;
  PairLsmTree tree(fs(), 100, 10);
  tree.insert_pair(1, 5, 6);
  auto flushed = tree.flush_to_binary();
  ASSERT_TRUE(flushed);
  const std::string path = dir.file("a.bssu");
  ASSERT_OK(write_sstable_u64_file(fs(), path, bytes_of(flushed->data)));
  const auto manifest_before = tree.sstables();
  // The id is already known, so the mapped file takes the place of the built table: the manifest
  // is unchanged, the level still has one table, and that table no longer reports is_built().
  ASSERT_OK(tree.register_mmap_sstable(flushed->sstable_id, 0, path));
  EXPECT_EQ(tree.sstables(), manifest_before);
  ASSERT_EQ(tree.levels().at(0).size(), 1u);
  EXPECT_FALSE(tree.levels().at(0)[0]->is_built());
  EXPECT_EQ(*tree.get(1), (std::vector<VerbPair>{{5, 6}}));

  // An id the tree does not know is added as a new table at the given level.
  ASSERT_OK(tree.register_mmap_sstable("other", 3, path));
  EXPECT_EQ(tree.sstables().at("other"), 3u);
  ASSERT_OK(tree.load_sstable_from_file("twice", 4, path));
  // Loading does not look for an existing table with the same id, so level 4 ends up with two. The
  // lookup below still gives the pair once.
  ASSERT_OK(tree.load_sstable_from_file("twice", 4, path));
  EXPECT_EQ(tree.levels().at(4).size(), 2u);
  EXPECT_EQ(*tree.get(1), (std::vector<VerbPair>{{5, 6}}));
}

// The tree against a plain map of sets, across random inserts, flushes,
// compactions and registrations of written files; scan_into (its buffers
// reused from scan to scan) gives scan_from's rows exactly.
TEST(LsmTreeU64, MatchesAModelAcrossFlushesAndCompactions) {
  TempDir dir;
  // Declared outside the loops on purpose, so that each scan starts with buffers still filled by
  // the one before it, also across trees.
  PairLsmTree::ScanRows flat;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937_64 rng(seed);
    PairLsmTree tree(fs(), 50, 3);
    std::map<uint64_t, std::set<VerbPair>> model;
    // Mirrors the memtable: it holds the key and value pairs added since the last flush, and so
    // predicts whether an insert raises memtable_count().
    std::set<std::pair<uint64_t, VerbPair>> since_flush;
    int files = 0;
    for (int step = 0; step < 6000; ++step) {
      // Seed 4 shifts the keys close to the top of the u64 range. The largest offset used below is
      // 219, so nothing wraps past UINT64_MAX.
      const uint64_t key = rng() % 200 + (seed == 4 ? UINT64_MAX - 300 : 0);
      // Seed 2 draws from only 5 * 3 = 15 values per key, which makes repeats across the memtable
      // and the tables common. The other seeds rarely repeat a value.
      const VerbPair value{rng() % 5, rng() % (seed == 2 ? 3 : 1u << 20)};
      model[key].insert(value);
      const bool new_value = since_flush.insert({key, value}).second;
      const uint64_t before = tree.memtable_count();
      tree.insert(key, value);
      ASSERT_EQ(tree.memtable_count(), before + (new_value ? 1 : 0));
      // About 3 steps in 100 flush and 2 in 100 try to compact one of the levels 0 to 2. The rest
      // only insert.
      const uint64_t roll = rng() % 100;
      if (roll < 3) {
        auto flushed = tree.flush_to_binary();
        since_flush.clear();
        ASSERT_EQ(tree.memtable_count(), 0u);
        // About half of the flushed tables are swapped for their file, so that later reads and
        // compactions meet built and mapped tables together.
        if (flushed && rng() % 2) {
          const std::string path = dir.file(std::to_string(files++));
          ASSERT_OK(write_sstable_u64_file(fs(), path, bytes_of(flushed->data)));
          ASSERT_OK(tree.register_mmap_sstable(flushed->sstable_id, 0, path));
        }
      } else if (roll < 5) {
        // The level may be absent or hold fewer than three tables. The compaction then gives
        // nothing, which is no error here.
        const uint32_t level = static_cast<uint32_t>(rng() % 3);
        auto compacted = tree.compact_to_binary(level);
        if (compacted) {
          std::vector<uint8_t> data(compacted->data.begin(),
                                    compacted->data.end());
          // Opening the returned bytes runs the format checks on the compacted image. The tree
          // itself goes on with its own table.
          auto reopened = PairTable::open_bytes("x", data);
          ASSERT_OK(reopened);
        }
      }
      if (step % 500 == 499) {
        // Inserted keys span 200 offsets, so the last ten probes ask for keys that were never
        // added and must find nothing.
        for (uint64_t probe = 0; probe < 210; ++probe) {
          const uint64_t k = probe + (seed == 4 ? UINT64_MAX - 300 : 0);
          auto got = tree.get(k);
          auto it = model.find(k);
          if (it == model.end()) {
            ASSERT_FALSE(got) << k;
            continue;
          }
          ASSERT_TRUE(got) << k;
          ASSERT_EQ(sorted(*got),
                    std::vector<VerbPair>(it->second.begin(), it->second.end()))
              << "seed " << seed << " key " << k;
        }
        const uint64_t start = rng() % 220 + (seed == 4 ? UINT64_MAX - 300 : 0);
        auto rows = tree.scan_from(start, 50);
        auto it = model.lower_bound(start);
        for (const auto& row : rows) {
          ASSERT_NE(it, model.end());
          ASSERT_EQ(row.key, it->first);
          ASSERT_EQ(sorted(row.values),
                    std::vector<VerbPair>(it->second.begin(), it->second.end()));
          ++it;
        }
        // Fewer than 50 rows are allowed only when the model has no further key. Otherwise the
        // scan stopped early.
        ASSERT_TRUE(rows.size() == 50 || it == model.end());
        // About one scan in three has a limit of 0 and must leave flat empty, although its buffers
        // still hold the rows of an earlier scan.
        const uint64_t limit = rng() % 3 == 0 ? 0 : 50;
        tree.scan_into(start, limit, &flat);
        ASSERT_EQ(flat.size(), limit == 0 ? 0 : rows.size());
        ASSERT_EQ(flat.ends.size(), flat.size());
        for (size_t i = 0; i < flat.size(); ++i) {
          ASSERT_EQ(flat.keys[i], rows[i].key);
          const auto values = flat.values_of(i);
          // Compared without sorting: both scans must give the values in the same order and not
          // just the same set.
          ASSERT_EQ(std::vector<VerbPair>(values.begin(), values.end()),
                    rows[i].values);
        }
        // The last end offset has to equal the number of values, which rules out leftovers from a
        // longer earlier scan.
        ASSERT_EQ(flat.values.size(), flat.size() ? flat.ends.back() : 0);
      }
    }
    // Values flushed and added again count again: at least the distinct ones.
    uint64_t total = 0;
    for (const auto& [k, s] : model) total += s.size();
    EXPECT_GE(tree.total_relationships(), total);
  }
}

// More tables than the directory has slots: reads reach the tables beyond
// them, and after a compaction frees slots and the waiting tables move in,
// every key still reads whole. Keys mix dense ints with far ones.
TEST(LsmTreeU64, ReadsEveryTableBeyondTheDirectorySlots) {
  TempDir dir;
  // A limit of 40 lets the 45 tables of level 0 compact. The threshold of 1000 is out of reach, as
  // each table takes only seven values.
  IdLsmTree tree(fs(), 1000, 40);
  std::map<uint64_t, std::set<uint64_t>> model;
  const std::vector<uint64_t> keys{0, 7, 65535, 1u << 20, uint64_t{1} << 40,
                                   UINT64_MAX};
  auto check = [&](const char* when) {
    for (uint64_t key : keys) {
      auto got = tree.get(key);
      ASSERT_TRUE(got) << when << " key " << key;
      // The result is compared as it comes, so it must be ascending and free of repeats after
      // uniting up to 45 tables.
      EXPECT_EQ(*got, std::vector<uint64_t>(model[key].begin(),
                                            model[key].end()))
          << when << " key " << key;
    }
    // Key 8 is never inserted. It lies next to the held key 7 and inside the range of keys of the
    // large tables, so the range alone cannot rule it out.
    EXPECT_FALSE(tree.get(8)) << when;
  };
  // 45 level-0 tables, each holding every key with a value of its own, and
  // table i also holding key 7 alone with the value 1000 + i.
  for (uint64_t i = 0; i < 45; ++i) {
    for (uint64_t key : keys) {
      tree.insert_id(key, i);
      model[key].insert(i);
    }
    tree.insert_id(7, 1000 + i);
    model[7].insert(1000 + i);
    auto flushed = tree.flush_to_binary();
    ASSERT_TRUE(flushed);
    if (i == 40) {  // a table beyond the slots swapped for its mapping
      const std::string path = dir.file("t40");
      ASSERT_OK(write_sstable_u64_file(fs(), path, bytes_of(flushed->data)));
      ASSERT_OK(tree.register_mmap_sstable(flushed->sstable_id, 0, path));
    }
  }
  ASSERT_EQ(tree.levels().at(0).size(), 45u);
  check("45 tables");
  auto compacted = tree.compact_to_binary(0);
  ASSERT_TRUE(compacted);
  ASSERT_EQ(tree.levels().at(1).size(), 1u);
  check("after compaction");
  // A table loaded from a file, and one registered in place of another.
  tree.insert_id(UINT64_MAX, 77);
  model[UINT64_MAX].insert(77);
  auto flushed = tree.flush_to_binary();
  ASSERT_TRUE(flushed);
  const std::string path = dir.file("late");
  ASSERT_OK(write_sstable_u64_file(fs(), path, bytes_of(flushed->data)));
  ASSERT_OK(tree.register_mmap_sstable(flushed->sstable_id, 0, path));
  // The same file is now in the tree twice, under its flushed id and as "again" at level 2, while
  // 77 must still be read once.
  ASSERT_OK(tree.load_sstable_from_file("again", 2, path));
  check("after loads");
}

TEST(LsmTreeU64, IdTreeFlushesAndReadsIds) {
  IdLsmTree tree(fs(), 100, 10);
  tree.insert_id(3, 9);
  tree.insert_id(3, 8);
  auto flushed = tree.flush_to_binary();
  ASSERT_TRUE(flushed);
  tree.insert_id(3, 7);
  auto got = *tree.get(3);
  // Sorted before comparing, so this test is about which ids are found in the table and the
  // memtable. Their order is checked in the next test.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{7, 8, 9}));
}

// A lookup gives one ascending, distinct list whatever its sources hold:
// the memtable's list, and tables' lists stored as they came (in order or
// not, with repeats).
TEST(LsmTreeU64, LookupIsAscendingAndDistinctWhateverTheSourcesHold) {
  using Pairs = std::vector<VerbPair>;
  struct Case {
    const char* name;
    Pairs memtable;
    std::vector<Pairs> tables;  // oldest first
  };
  const std::vector<Case> cases = {
      {"one table in order with repeats", {}, {{{1, 1}, {2, 2}, {2, 2}}}},
      {"one table out of order", {}, {{{5, 5}, {1, 1}, {3, 3}, {1, 1}}}},
      {"memtable and interleaved tables",
       {{4, 4}, {9, 9}},
       {{{1, 1}, {4, 4}, {7, 7}}, {{2, 2}, {4, 4}, {8, 8}}}},
      {"memtable, a table out of order and one in order",
       {{6, 6}},
       {{{9, 1}, {2, 2}, {6, 6}}, {{1, 1}, {3, 3}}}},
      {"memtable and a table adding nothing new", {{2, 2}}, {{{2, 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairLsmTree tree(fs(), 1000, 10);
    int serial = 0;
    for (const Pairs& list : c.tables) {
      // Flat form of the rows: keys[i] owns the values that end at ends[i] and start where the
      // previous key's end. With the single key 7 the one end is the length of the list.
      FlatRows<VerbPair> rows;
      rows.keys = {7};
      rows.values = list;
      rows.ends = {list.size()};
      // Building from rows keeps the list as given, which a build from a map of sets could not do,
      // since a set would already sort it and drop the repeats.
      auto image = PairTable::build_from_rows(std::move(rows), 0)->serialize(0);
      ASSERT_OK(image);
      ASSERT_OK(tree.load_sstable_from_binary(
          "t" + std::to_string(serial++), 0,
          std::vector<uint8_t>(image->begin(), image->end())));
    }
    for (const VerbPair& p : c.memtable) tree.insert_pair(7, p.verb, p.node);
    // The set gives the expected answer in the required form: each pair once, ordered by verb and
    // then by node.
    std::set<VerbPair> all(c.memtable.begin(), c.memtable.end());
    for (const Pairs& list : c.tables) all.insert(list.begin(), list.end());
    auto got = tree.get(7);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Pairs(all.begin(), all.end()));
  }
}

// A sink over bytes it fills with a marker before handing them out (a byte
// the image leaves unwritten shows), or one that refuses.
struct MarkedSink final : ImageSink {
  std::vector<uint8_t> bytes;
  bool refuse = false;
  // An empty span is how a sink refuses. The returned span points into bytes, so a later call on
  // the same sink makes it invalid.
  std::span<uint8_t> bytes_for(size_t size) override {
    if (refuse) return {};
    bytes.assign(size, 0xa5);
    return bytes;
  }
};

std::vector<uint8_t> vec(const std::string& s) { return {s.begin(), s.end()}; }

// Flushes and compactions written through a sink give the bytes the string
// path gives, for both tree kinds, narrow and wide tables, at every int
// width and array header; and a sink that cannot give bytes leaves the tree
// as it was.
template <class Tree>
void check_sink_images(const std::vector<std::pair<uint64_t, uint64_t>>& kv) {
  // Both trees get the same inserts. One returns its images as strings and the other writes them
  // to sinks. The limit of 3 matches the three flushes below, so level 0 is ready to compact.
  Tree plain(fs(), 1000, 3);
  Tree sunk(fs(), 1000, 3);
  auto add = [&](Tree& t, uint64_t key, uint64_t v) {
    // The node is the verb with its low eight bits flipped, so the two halves of a pair differ and
    // a swap would show in the lookups.
    if constexpr (std::is_same_v<Tree, PairLsmTree>)
      t.insert_pair(key, v, v ^ 0xff);
    else
      t.insert_id(key, v);
  };
  for (int table = 0; table < 3; ++table) {
    // Table 0 takes entries 0, 2, 4 and so on, table 1 the odd ones, and table 2 the even ones
    // from 2 on. Tables 0 and 2 thus share keys, while adding the table number shifts the values.
    for (size_t i = table; i < kv.size(); i += 2)  // overlapping tables
      for (Tree* t : {&plain, &sunk}) add(*t, kv[i].first, kv[i].second + table);
    MarkedSink refusing;
    refusing.refuse = true;
    // A refused flush has to keep the memtable, as the next flush of the same tree must still give
    // the full image.
    ASSERT_FALSE(sunk.flush_to_binary(&refusing));
    ASSERT_EQ(sunk.memtable_count(), plain.memtable_count());
    auto want = plain.flush_to_binary();
    MarkedSink sink;
    auto got = sunk.flush_to_binary(&sink);
    ASSERT_TRUE(want && got);
    // With a sink the bytes go there alone and the result carries none. The ids and counts are
    // filled in as usual.
    EXPECT_TRUE(got->data.empty());
    ASSERT_EQ(sink.bytes, vec(want->data)) << "flush " << table;
    EXPECT_EQ(got->entry_count, want->entry_count);
    EXPECT_EQ(got->value_count, want->value_count);
  }
  MarkedSink refusing;
  refusing.refuse = true;
  // A refused compaction leaves the three tables in place, so that the call with a working sink
  // can merge the same ones.
  ASSERT_FALSE(sunk.compact_to_binary(0, &refusing));
  ASSERT_EQ(sunk.levels().at(0).size(), 3u);
  auto want = plain.compact_to_binary(0);
  MarkedSink sink;
  auto got = sunk.compact_to_binary(0, &sink);
  ASSERT_TRUE(want && got);
  ASSERT_EQ(sink.bytes, vec(want->data));
  EXPECT_EQ(got->old_ids.size(), 3u);
  std::set<uint64_t> keys;
  for (const auto& [key, v] : kv) keys.insert(key);
  // The lists are compared in order, so the tree that wrote to sinks must also read exactly like
  // the other one.
  for (uint64_t key : keys) EXPECT_EQ(sunk.get(key), plain.get(key)) << key;
}

TEST(LsmTreeU64, SinkImagesMatchTheStringPath) {
  const uint64_t big = uint64_t{1} << 32;
  std::vector<std::pair<uint64_t, uint64_t>> long_list;
  // The flushes split these into lists of about 35000 values, which need the 16-bit array header.
  // The shifted values are all distinct, so the compaction joins them into 104999, which needs the
  // 32-bit one.
  for (uint64_t v = 0; v < 70000; ++v) long_list.push_back({9, v * 3});
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> kv;
  };
  const std::vector<Case> cases = {
      {"small narrow", {{1, 2}, {1, 3}, {4, 5}, {6, 7}}},
      {"every int width",
       {{0, 0}, {1, 127}, {2, 128}, {3, 255}, {4, 256}, {5, 65535},
        {6, 65536}, {7, big - 8}, {8, big}, {9, UINT64_MAX - 8}}},
      {"wide keys", {{big, 1}, {big + 1, 2}, {UINT64_MAX, 3}, {5, 4}}},
      {"array headers of every width", long_list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check_sink_images<PairLsmTree>(c.kv);
    check_sink_images<IdLsmTree>(c.kv);
  }
}

}  // namespace lsm_tree_u64_test
}  // namespace
}  // namespace tavrin::graph
