#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "metadata_index/lsm/lsm_engine.h"
#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace lsm_snapshot_test {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Row {
  std::string field, value;
  std::vector<uint64_t> adds, dels;
  uint64_t epoch;
};

std::vector<LsmKeyedEntry> entries_of(const std::vector<Row>& rows) {
  std::vector<LsmKeyedEntry> entries;
  for (const Row& r : rows) {
    LsmKeyedEntry e{r.field, r.value, PostingList(IdSpace::kU32),
                    PostingList(IdSpace::kU32), r.epoch, false};
    for (uint64_t i : r.adds) EXPECT_TRUE(e.additions.add(i).is_ok());
    for (uint64_t i : r.dels) EXPECT_TRUE(e.deletions.add(i).is_ok());
    entries.push_back(std::move(e));
  }
  return entries;
}

// A table of sorted rows, opened eagerly over its bytes.
std::shared_ptr<LsmSstableReader> table_of(const std::vector<Row>& rows) {
  auto image = write_sstable(entries_of(rows), {10, IdSpace::kU32, true});
  EXPECT_TRUE(image.is_ok());
  auto reader = LsmSstableReader::open(
      std::make_shared<const std::vector<uint8_t>>(std::move(*image)), false,
      "<buffer>");
  EXPECT_TRUE(reader.is_ok());
  return *reader;
}

std::shared_ptr<const ReaderList> tables(
    std::initializer_list<std::shared_ptr<LsmSstableReader>> readers) {
  return std::make_shared<const ReaderList>(readers);
}

std::vector<uint64_t> get(const LsmSnapshot& snap, std::string_view field,
                          std::string_view value) {
  auto list = snap.read_posting_list(field, value);
  EXPECT_TRUE(list.is_ok()) << (list ? "" : list.error().message());
  return list ? list->to_vector() : std::vector<uint64_t>{};
}

// Flushes the engine's frozen memtable and opens the table it wrote over
// its bytes.
std::shared_ptr<LsmSstableReader> flush_to_table(LsmEngine& engine) {
  auto out = engine.flush();
  EXPECT_TRUE(out.is_ok() && out->has_value());
  auto reader = LsmSstableReader::open(
      std::make_shared<const std::vector<uint8_t>>((**out).table), false,
      "<buffer>");
  EXPECT_TRUE(reader.is_ok());
  return *reader;
}

// read_union of `picked` (sorted here) equals uniting its point reads.
void expect_union_of_point_reads(const LsmSnapshot& snap,
                                 std::string_view field,
                                 std::vector<std::string> picked, int round) {
  std::sort(picked.begin(), picked.end());
  const std::vector<std::string_view> keys(picked.begin(), picked.end());
  PostingList expected(IdSpace::kU32);
  for (std::string_view v : keys) {
    auto one = snap.read_posting_list(field, v);
    ASSERT_OK(one);
    ASSERT_TRUE(expected.union_assign(*one).is_ok());
  }
  auto got = snap.read_union(field, keys);
  ASSERT_OK(got);
  ASSERT_EQ(got->to_vector(), expected.to_vector()) << "round " << round;
  EXPECT_EQ(got->len(), expected.len());
}

// An engine whose memtable holds postings written at chosen epochs (the
// counter is moved by empty-looking writes of another key).
std::shared_ptr<LsmEngine> engine_with_clock(
    std::shared_ptr<ManualClock> clock) {
  return LsmEngine::create({}, {nullptr, std::move(clock)});
}

void write_at(LsmEngine& engine, uint64_t epoch, PostingOp op,
              std::string_view field, std::string_view value, uint64_t id) {
  while (engine.next_epoch() < epoch)
    ASSERT_OK(engine.insert_one("\x1F" "pad", "p", 0));
  ASSERT_EQ(engine.next_epoch(), epoch);
  ASSERT_OK(op == PostingOp::kInsert ? engine.insert_one(field, value, id)
                                     : engine.delete_one(field, value, id));
}

TEST(LsmSnapshotRead, MergesSourcesByEpoch) {
  const struct {
    const char* name;
    uint64_t table_epoch;  // table: add 1
    uint64_t memtable_epoch;  // memtable: delete 1
    std::vector<uint64_t> result;
  } cases[] = {{"add@5 in a table, delete@7 in the memtable", 5, 7, {}},
               {"delete@3 in the memtable, add@5 in a table", 5, 3, {1}}};
  for (const auto& c : cases) {
    auto engine = LsmEngine::create({});
    write_at(*engine, c.memtable_epoch, PostingOp::kDelete, "f", "v", 1);
    auto t = table_of({{"f", "v", {1, 2}, {}, c.table_epoch}});
    EXPECT_EQ(get(*engine->snapshot(tables({t})), "f", "v"),
              [&] {
                auto r = c.result;
                r.push_back(2);
                return r;
              }())
        << c.name;
  }
}

TEST(LsmSnapshotRead, PointReadsMatchAFoldOfEveryTableInEpochOrder) {
  // Eight tables, epochs rising with the table: keys held as small lists
  // of additions in several tables, keys a later table deletes from, keys
  // with a list past the size read as plain ints, and keys the memtable
  // also holds. Each point read must equal applying every layer in epoch
  // order to a plain set.
  std::mt19937 rng(5);
  auto key = [](int k) { return "k" + std::to_string(100 + k); };
  std::map<std::string, std::set<uint64_t>> model;
  std::vector<std::shared_ptr<LsmSstableReader>> readers;
  for (int t = 0; t < 8; ++t) {
    std::vector<Row> rows;
    for (int k = 0; k < 40; ++k) {
      if (rng() % 3 == 0) continue;
      Row r{"f", key(k), {}, {}, uint64_t(10 + t)};
      const size_t n = k % 10 == 9 ? 5000 : 1 + rng() % 4;
      for (size_t i = 0; i < n; ++i) r.adds.push_back(rng() % 100000);
      if (k % 4 == 1 && t > 0)
        for (uint64_t id : model[key(k)])
          if (rng() % 2) r.dels.push_back(id);
      std::sort(r.adds.begin(), r.adds.end());
      r.adds.erase(std::unique(r.adds.begin(), r.adds.end()), r.adds.end());
      auto& set = model[key(k)];
      set.insert(r.adds.begin(), r.adds.end());
      for (uint64_t id : r.dels) set.erase(id);
      rows.push_back(std::move(r));
    }
    readers.push_back(table_of(rows));
  }
  auto engine = LsmEngine::create({});
  uint64_t epoch = 100;  // the memtable is the latest layer
  for (int k = 0; k < 40; k += 7) {
    auto& set = model[key(k)];
    const uint64_t gone = set.empty() ? 1 : *set.begin();
    write_at(*engine, epoch++, PostingOp::kDelete, "f", key(k), gone);
    write_at(*engine, epoch++, PostingOp::kInsert, "f", key(k), 200000 + k);
    set.erase(gone);
    set.insert(200000 + k);
  }
  auto snap = engine->snapshot(
      std::make_shared<const ReaderList>(readers.begin(), readers.end()));
  for (int k = 0; k < 42; ++k) {
    const auto& want = model[key(k)];
    EXPECT_EQ(get(*snap, "f", key(k)),
              std::vector<uint64_t>(want.begin(), want.end()))
        << key(k);
  }
}

TEST(LsmSnapshotRead, CountsInPlaceEqualTheFoldOrAreLeftToIt) {
  // Six tables, epochs rising: keys whose additions overlap from table to
  // table (sparse, dense and consecutive ints over several 16-bit keys),
  // keys a later table deletes from (some rows marked tombstones) and keys
  // the memtable also holds. A count in place must equal the fold's size
  // and greatest int, and is given exactly when the fold is a union of
  // table additions.
  std::mt19937 rng(17);
  auto key = [](int k) { return "k" + std::to_string(100 + k); };
  std::map<std::string, std::set<uint64_t>> model;
  std::set<std::string> with_deletions;
  std::vector<std::shared_ptr<LsmSstableReader>> readers;
  for (int t = 0; t < 6; ++t) {
    std::vector<LsmKeyedEntry> rows;
    for (int k = 0; k < 30; ++k) {
      if (rng() % 4 == 0) continue;
      Row r{"f", key(k), {}, {}, uint64_t(10 + t)};
      switch (k % 3) {
        case 0:
          for (int i = 0; i < 40; ++i) r.adds.push_back(rng() % 200000);
          break;
        case 1:
          for (int i = 0; i < 6000; ++i) r.adds.push_back(rng() % 70000);
          break;
        default: {
          const uint64_t from = rng() % 150000;
          for (uint64_t i = from; i < from + 3000; ++i) r.adds.push_back(i);
        }
      }
      if (k % 5 == 1 && t > 0)
        for (uint64_t id : model[key(k)])
          if (rng() % 3 == 0) r.dels.push_back(id);
      std::sort(r.adds.begin(), r.adds.end());
      r.adds.erase(std::unique(r.adds.begin(), r.adds.end()), r.adds.end());
      auto& set = model[key(k)];
      set.insert(r.adds.begin(), r.adds.end());
      for (uint64_t id : r.dels) set.erase(id);
      if (!r.dels.empty()) with_deletions.insert(key(k));
      auto entry = std::move(entries_of({r}).front());
      entry.tombstone = !r.dels.empty() && k % 2 == 0;
      rows.push_back(std::move(entry));
    }
    auto image = write_sstable(rows, {10, IdSpace::kU32, true});
    ASSERT_OK(image);
    auto reader = LsmSstableReader::open(
        std::make_shared<const std::vector<uint8_t>>(std::move(*image)), false,
        "<buffer>");
    ASSERT_OK(reader);
    readers.push_back(*reader);
  }
  auto engine = LsmEngine::create({});
  std::set<std::string> in_memtable;
  uint64_t epoch = 100;
  for (int k = 0; k < 30; k += 7) {
    write_at(*engine, epoch++, PostingOp::kInsert, "f", key(k), 300000 + k);
    model[key(k)].insert(300000 + k);
    in_memtable.insert(key(k));
  }
  auto snap = engine->snapshot(
      std::make_shared<const ReaderList>(readers.begin(), readers.end()));
  int counted = 0;
  for (int k = 0; k < 32; ++k) {
    const auto& want = model[key(k)];
    ASSERT_EQ(get(*snap, "f", key(k)),
              std::vector<uint64_t>(want.begin(), want.end()))
        << key(k);
    auto c = snap->count_posting_list("f", key(k));
    ASSERT_OK(c);
    const bool plain = !in_memtable.count(key(k)) && !with_deletions.count(key(k));
    ASSERT_EQ(c->has_value(), plain) << key(k);
    if (!plain) continue;
    ++counted;
    EXPECT_EQ((*c)->members, want.size()) << key(k);
    EXPECT_EQ((*c)->maximum, want.empty() ? std::optional<uint64_t>()
                                          : std::optional<uint64_t>(*want.rbegin()))
        << key(k);
  }
  EXPECT_GT(counted, 10);
  EXPECT_LT(counted, 30);
}

TEST(LsmSnapshotRead, EveryTableContributesAndDuplicatesAreHarmless) {
  auto engine = LsmEngine::create({});
  auto a = table_of({{"f", "v", {1}, {}, 1}});
  auto b = table_of({{"f", "v", {2}, {}, 2}, {"g", "w", {3}, {}, 2}});
  auto snap = engine->snapshot(tables({a, b, a}));
  EXPECT_EQ(get(*snap, "f", "v"), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(get(*snap, "nope", "v"), std::vector<uint64_t>{});
  EXPECT_EQ(snap->sstable_count(), 3u);
}

TEST(LsmSnapshotRead, LaterWritesAreInvisible) {
  auto engine = LsmEngine::create({});
  ASSERT_OK(engine->insert_one("f", "v", 1));
  auto snap = engine->snapshot();
  ASSERT_OK(engine->insert_one("f", "v", 2));
  ASSERT_OK(engine->delete_one("f", "v", 1));
  EXPECT_EQ(get(*snap, "f", "v"), std::vector<uint64_t>{1});
  EXPECT_EQ(get(*engine->snapshot(), "f", "v"), std::vector<uint64_t>{2});
}

TEST(LsmSnapshotRead, KeyRangeGuardWithPrefixFields) {
  // "a" < "a.b" in table order, but the key text "a.b:..." sorts before
  // "a:..." because '.' is below ':'. Every key must still be found, both
  // through the directory's range and through a manifest's key texts.
  const std::vector<Row> rows = {{"a", "x", {1}, {}, 1},
                                 {"a.b", "y", {2}, {}, 1},
                                 {"a:", "z", {3}, {}, 1}};
  auto eager = table_of(rows);
  // The manifest record a flush of these rows writes.
  auto out = build_flush_output(entries_of(rows), {});
  ASSERT_OK(out);
  const DeferredTableFacts facts{out->manifest_entry.sha256,
                                 out->manifest_entry.byte_size,
                                 out->manifest_entry.min_key,
                                 out->manifest_entry.max_key};
  EXPECT_EQ(facts.min_key, "a:x");
  EXPECT_EQ(facts.max_key, "a::z");
  auto deferred = LsmSstableReader::open(
      std::make_shared<const std::vector<uint8_t>>(std::move(out->table)), true,
      "<buffer>", &facts);
  ASSERT_OK(deferred);

  auto engine = LsmEngine::create({});
  for (const auto& reader : {eager, *deferred}) {
    auto snap = engine->snapshot(tables({reader}));
    const struct {
      const char* field;
      const char* value;
      std::vector<uint64_t> ints;
    } reads[] = {{"a", "x", {1}},  {"a.b", "y", {2}}, {"a:", "z", {3}},
                 {"a", "", {}},    {"a.c", "y", {}},  {"b", "x", {}},
                 {"", "", {}}};
    for (const auto& r : reads)
      EXPECT_EQ(get(*snap, r.field, r.value), r.ints) << r.field << "/" << r.value;
    auto scan = snap->scan_field("a.b");
    ASSERT_OK(scan);
    ASSERT_EQ(scan->size(), 1u);
    EXPECT_EQ((*scan)[0].first, "y");
  }
}

TEST(LsmSnapshotRead, DamagedTableOutsideTheKeyRangeIsNotVerified) {
  auto good = table_of({{"m", "1", {1}, {}, 1}});
  std::vector<uint8_t> bytes(good->bytes().begin(), good->bytes().end());
  bytes.back() ^= 0xFF;  // body no longer matches its digest
  auto damaged = LsmSstableReader::open(
      std::make_shared<const std::vector<uint8_t>>(bytes), true, "<buffer>");
  ASSERT_OK(damaged);
  auto engine = LsmEngine::create({});
  auto snap = engine->snapshot(tables({*damaged}));
  EXPECT_EQ(get(*snap, "z", "1"), std::vector<uint64_t>{});
  auto hit = snap->read_posting_list("m", "1");
  ASSERT_FALSE(hit.is_ok());
  EXPECT_FALSE(hit.error().expired());
  EXPECT_EQ(hit.error().to_engine_status().message().rfind("LsmEngine.read: ", 0),
            0u);
}

TEST(LsmSnapshotScan, ValuesAscendingEmptyOnesLeftOut) {
  auto engine = LsmEngine::create({});
  auto t = table_of({{"f", "b", {1}, {}, 1},
                     {"f", "c", {2}, {}, 1},
                     {"g", "a", {9}, {}, 1}});
  const PostingRecord adds[] = {{"f", "a", 5}, {"f", "d", 6}, {"fx", "a", 7}};
  ASSERT_OK(engine->insert_batch(adds));  // epoch 1
  const PostingRecord dels[] = {{"f", "c", 2}, {"f", "d", 6}};
  ASSERT_OK(engine->delete_batch(dels));  // epoch 2
  auto snap = engine->snapshot(tables({t}));
  auto scan = snap->scan_field("f");
  ASSERT_OK(scan);
  std::vector<std::pair<std::string, std::vector<uint64_t>>> got;
  for (auto& [value, list] : *scan) got.emplace_back(value, list.to_vector());
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> expected = {
      {"a", {5}}, {"b", {1}}};
  EXPECT_EQ(got, expected);
  auto none = snap->scan_field("nothing");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST(LsmSnapshotExpiry, ThirtySecondsOnTheWallClock) {
  const struct {
    const char* name;
    nanoseconds advance;
    nanoseconds wall_shift;
    bool expired;
  } cases[] = {
      {"fresh", {}, {}, false},
      {"exactly 30 s", seconds(30), {}, false},
      {"30 s and 1 ns", seconds(30) + nanoseconds(1), {}, true},
      {"31 s", seconds(31), {}, true},
      {"clock set back an hour", seconds(31), -hours(1), false},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>(WallTime{1700000000, 999999999});
    auto engine = engine_with_clock(clock);
    ASSERT_OK(engine->insert_one("f", "v", 1));
    auto snap = engine->snapshot();
    clock->advance(c.advance);
    clock->shift_wall(c.wall_shift);
    EXPECT_EQ(snap->is_expired(), c.expired) << c.name;
    auto read = snap->read_posting_list("f", "v");
    auto scan = snap->scan_field("f");
    EXPECT_EQ(read.is_ok(), !c.expired) << c.name;
    EXPECT_EQ(scan.is_ok(), !c.expired) << c.name;
    if (c.expired) {
      EXPECT_EQ(read.error().message(),
                "LsmSnapshot: snapshot is older than 30 seconds — re-acquire");
      EXPECT_EQ(read.error().to_engine_status().message(),
                "LsmEngine.read: snapshot expired (older than 30s — re-acquire)");
    }
  }
}

TEST(LsmSnapshotRead, UntypedFlagFromMemtableOrTables) {
  auto engine = LsmEngine::create({});
  ASSERT_OK(engine->insert_one("\x1F" "r", "v", 1));
  EXPECT_FALSE(engine->snapshot()->may_hold_untyped_keys());
  // Tables of the engine's writer carry the typed-keys flag.
  EXPECT_FALSE(
      engine->snapshot(tables({table_of({{"f", "v", {1}, {}, 1}})}))
          ->may_hold_untyped_keys());
  ASSERT_OK(engine->insert_one("plain", "v", 1));
  EXPECT_TRUE(engine->snapshot()->may_hold_untyped_keys());
}

TEST(LsmEngineReads, TablesHandedInForOneCall) {
  auto engine = LsmEngine::create({});
  ASSERT_OK(engine->insert_one("f", "v", 3));
  auto t = table_of({{"f", "v", {1}, {}, 1}});
  const std::span<const uint8_t> one[] = {t->bytes()};
  const std::span<const uint8_t> twice[] = {t->bytes(), t->bytes()};
  auto none = engine->read_posting_list_buffers("f", "v", {});
  ASSERT_OK(none);
  EXPECT_EQ(none->to_vector(), std::vector<uint64_t>{3});
  auto a = engine->read_posting_list_buffers("f", "v", one);
  auto b = engine->read_posting_list_buffers("f", "v", twice);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->to_vector(), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(b->to_vector(), a->to_vector());

  LsmEngineConfig u64;
  u64.id_space = IdSpace::kU64;
  auto other = LsmEngine::create(u64)->read_posting_list_buffers("f", "v", one);
  ASSERT_FALSE(other.is_ok());
  EXPECT_EQ(other.error().message().rfind("readPostingList.openSstable: ", 0), 0u);

  const std::string missing[] = {"/nonexistent/table.sst"};
  auto paths = engine->read_posting_list_paths("f", "v", missing);
  ASSERT_FALSE(paths.is_ok());
  EXPECT_EQ(paths.error().message(),
            "readPostingListFromPaths.openSstable: mmap_path_key: "
            "stat(/nonexistent/table.sst): No such file or directory (os "
            "error 2)");
}

TEST(LsmSnapshotReadUnion, MatchesPointReadsOverEveryLayer) {
  // Keys of "f" and of fields beside it in table order ("e", "f.x", "fa"),
  // written in five layers: two tables, a frozen memtable, a table image
  // passed to the snapshot only, and the live memtable; adds and deletes
  // of the same ints across layers, so the fold by epoch decides.
  testing::TempDir dir;
  auto engine = LsmEngine::create({});
  std::mt19937 rng(23);
  const char* const fields[] = {"e", "f", "f", "f", "f.x", "fa"};
  std::vector<std::string> values;
  for (int v = 0; v < 40; ++v) values.push_back("v" + std::to_string(v));
  auto write_some = [&](int n) {
    for (int k = 0; k < n; ++k) {
      const std::string_view field = fields[rng() % 6];
      const std::string& value = values[rng() % values.size()];
      const uint64_t id = rng() % 24;
      ASSERT_OK(rng() % 3 ? engine->insert_one(field, value, id)
                          : engine->delete_one(field, value, id));
    }
  };
  write_some(300);
  auto first = flush_to_table(*engine);
  write_some(300);
  auto second = flush_to_table(*engine);
  write_some(300);
  auto loose = flush_to_table(*engine);  // readable only through the snapshot's list
  write_some(300);
  ASSERT_OK(engine->freeze_for_flush(dir.file("frozen.sst")));
  write_some(300);
  auto snap = engine->snapshot(tables({first, second, loose}));

  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> picked;
    for (const std::string& v : values)
      if (rng() % 4 == 0) picked.push_back(v);
    if (round % 10 == 0) picked.push_back("absent");
    expect_union_of_point_reads(*snap, "f", std::move(picked), round);
  }
  auto none = snap->read_union("f", {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->is_empty());
}

TEST(LsmSnapshotReadUnion, KeysOfConsecutiveIntsMatchPointReads) {
  // Keys whose ints are runs of consecutive ints (entities written in
  // order), in tables, a frozen memtable and the live memtable: a later
  // layer deletes ints from some runs, overwrites others with runs that
  // overlap or touch their neighbours, and gives some keys one or two ints;
  // keys of one table or of the live memtable alone hold runs as written.
  testing::TempDir dir;
  auto engine = LsmEngine::create({});
  std::mt19937 rng(41);
  auto key = [](int k) {
    std::string out = "m" + std::to_string(1000 + k);
    return out;
  };
  auto write_runs = [&](int shift, int length) {
    for (int k = 0; k < 40; ++k)
      for (int i = 0; i < length; ++i)
        ASSERT_OK(engine->insert_one("at", key(k), 30 * k + shift + i));
  };
  auto punch = [&](int count) {
    for (int n = 0; n < count; ++n) {
      const int k = static_cast<int>(rng() % 40);
      ASSERT_OK(engine->delete_one("at", key(k), 30 * k + rng() % 30));
    }
  };
  write_runs(0, 30);  // runs that touch: 30k .. 30k + 29
  for (int k = 50; k < 56; ++k)  // keys only the first table holds
    for (int i = 0; i < 10; ++i)
      ASSERT_OK(engine->insert_one("at", key(k), 30 * k + i));
  auto first = flush_to_table(*engine);
  punch(25);
  write_runs(20, 15);  // runs that overlap the next key's
  auto second = flush_to_table(*engine);
  punch(10);
  ASSERT_OK(engine->freeze_for_flush(dir.file("frozen.sst")));
  for (int k = 40; k < 44; ++k)  // keys with ints held inline
    for (int i = 0; i < 1 + k % 2; ++i)
      ASSERT_OK(engine->insert_one("at", key(k), 30 * k + i));
  for (int k = 44; k < 50; ++k)  // keys only one layer holds: runs of 12
    for (int i = 0; i < 12; ++i)
      ASSERT_OK(engine->insert_one("at", key(k), 30 * k + i));
  punch(5);
  auto snap = engine->snapshot(tables({first, second}));

  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> picked;
    for (int k = 0; k < 56; ++k)
      if (round == 0 || rng() % 3 == 0) picked.push_back(key(k));
    expect_union_of_point_reads(*snap, "at", std::move(picked), round);
  }
}

TEST(LsmSnapshotReadUnion, TableWalksMatchPointReads) {
  // Three tables whose keys of the field read lie among other fields' keys:
  // keys held by one table or several, later tables deleting ints an
  // earlier one added (the union must fold them, not just add them up),
  // lists above the size read as plain ints, and sought keys that no table
  // holds, before, between and after the held ones.
  std::mt19937 rng(7);
  auto key = [](int k) { return "v" + std::to_string(100 + k); };
  auto ints = [&](size_t n) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(rng() % 200000);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  std::vector<std::vector<Row>> layers(3);
  for (int t = 0; t < 3; ++t) {
    auto& rows = layers[t];
    rows.push_back({"a", key(5), ints(3), {}, 1});  // fields on either side
    rows.push_back({"g", key(5), ints(3), {}, 1});
    for (int k = 0; k < 60; ++k) {
      if ((k + t) % 3 == 0) continue;  // some keys skip a table
      const uint64_t epoch = 10 * (t + 1) + k % 5;
      if (k % 10 == 7)
        rows.push_back({"f", key(k), ints(9000), {}, epoch});  // large
      else if (t > 0 && k % 4 == 1)
        rows.push_back({"f", key(k), ints(2), ints(40000), epoch});
      else
        rows.push_back({"f", key(k), ints(1 + k % 6), {}, epoch});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
      return std::tie(x.field, x.value) < std::tie(y.field, y.value);
    });
  }
  auto snap = LsmEngine::create({})->snapshot(
      tables({table_of(layers[0]), table_of(layers[1]), table_of(layers[2])}));
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> picked = {"v0", "v1005", "v150x"};  // not held
    for (int k = 0; k < 60; ++k)
      if (round == 0 || rng() % 3 == 0) picked.push_back(key(k));
    expect_union_of_point_reads(*snap, "f", std::move(picked), round);
  }
}

TEST(LsmSnapshotReadUnion, ManySparseTablesMatchPointReads) {
  // Twelve tables as ingest drains them: each holds a scattered few of the
  // field's keys (of time buckets, say), among keys no read seeks; reads of
  // runs of consecutive keys and of scattered keys, some of which no table
  // holds, must fold the same lists as point reads.
  std::mt19937 rng(99);
  auto key = [](int k) { return std::to_string(28000000 + k); };
  std::vector<std::shared_ptr<LsmSstableReader>> readers;
  for (int t = 0; t < 12; ++t) {
    std::vector<Row> rows;
    rows.push_back({"at", "1", {7}, {}, 1});  // before every sought key
    for (int k = 0; k < 400; ++k) {
      if (rng() % 9 != 0) continue;
      const uint64_t id = 1000 * t + k;
      if (rng() % 5 == 0)  // a later table drops an int an earlier one added
        rows.push_back({"at", key(k), {id}, {uint64_t(1000 * (t / 2) + k)}, 10u + t});
      else
        rows.push_back({"at", key(k), {id, id + 1}, {}, 10u + t});
      if (rng() % 2) rows.push_back({"at", key(k) + "5", {id}, {}, 10u + t});
    }
    rows.push_back({"au", key(3), {9}, {}, 1});  // a field after it
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
      return std::tie(x.field, x.value) < std::tie(y.field, y.value);
    });
    readers.push_back(table_of(rows));
  }
  auto snap = LsmEngine::create({})->snapshot(
      std::make_shared<const ReaderList>(readers.begin(), readers.end()));
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> picked;
    const int from = static_cast<int>(rng() % 400);
    const int length = round % 3 == 0 ? 1 + static_cast<int>(rng() % 5)
                                      : static_cast<int>(rng() % 200);
    for (int k = from; k < std::min(400, from + length); ++k)
      picked.push_back(key(k));
    if (round % 2)
      for (int k = 0; k < 400; k += 1 + static_cast<int>(rng() % 40))
        if (std::find(picked.begin(), picked.end(), key(k)) == picked.end())
          picked.push_back(key(k));
    if (round % 4 == 0) picked.push_back("0");  // before the held keys
    expect_union_of_point_reads(*snap, "at", std::move(picked), round);
  }
}

TEST(LsmSnapshotReadUnion, PlainIntsOfAKeyALaterLayerChangesAreFolded) {
  // Most keys are a few ints added once, which a union can take straight
  // from the tables; these keys are not: a later table deletes from them
  // (at a later epoch, or at the same epoch, where table order decides), an
  // earlier table deletes what a later one adds, or the memtable deletes.
  // Sixty-five more keys of plain ints make the read a long one.
  auto engine = LsmEngine::create({});
  auto key = [](int k) { return "d" + std::to_string(1000 + k); };
  std::vector<Row> t1 = {{"f", key(0), {1, 2}, {}, 1},
                         {"f", key(1), {3}, {}, 5},
                         {"f", key(2), {}, {4}, 6},
                         {"f", key(3), {5}, {}, 1},
                         {"f", key(4), {8}, {}, 1}};
  std::vector<Row> t2 = {{"f", key(0), {}, {1}, 2},
                         {"f", key(1), {}, {3}, 5},
                         {"f", key(2), {4}, {}, 6},
                         {"f", key(3), {6}, {}, 2}};
  std::vector<Row> t3 = {{"f", key(3), {7}, {}, 3}};
  std::vector<uint64_t> expected = {2, 4, 5, 6, 7};
  for (int k = 5; k < 70; ++k) {
    (k % 2 ? t1 : t3).push_back({"f", key(k), {100u + k}, {}, 1});
    expected.push_back(100u + k);
  }
  for (auto* rows : {&t1, &t3})
    std::sort(rows->begin(), rows->end(), [](const Row& x, const Row& y) {
      return x.value < y.value;
    });
  write_at(*engine, 100, PostingOp::kDelete, "f", key(4), 8);
  auto snap =
      engine->snapshot(tables({table_of(t1), table_of(t2), table_of(t3)}));

  const struct {
    int keys;  // keys 0 .. keys - 1 read
    std::vector<uint64_t> ints;
  } cases[] = {{70, expected}, {5, {2, 4, 5, 6, 7}}};
  for (const auto& c : cases) {
    std::vector<std::string> picked;
    for (int k = 0; k < c.keys; ++k) picked.push_back(key(k));
    std::sort(picked.begin(), picked.end());
    const std::vector<std::string_view> keys(picked.begin(), picked.end());
    auto got = snap->read_union("f", keys);
    ASSERT_OK(got);
    EXPECT_EQ(got->to_vector(), c.ints) << c.keys << " keys";
    expect_union_of_point_reads(*snap, "f", picked, c.keys);
  }
}

TEST(LsmSnapshotReadUnion, DamagedTableIsReadOnlyForAValueInItsRange) {
  auto good = table_of({{"m", "3", {1}, {}, 1}, {"m", "5", {2}, {}, 1}});
  std::vector<uint8_t> bytes(good->bytes().begin(), good->bytes().end());
  bytes.back() ^= 0xFF;
  auto damaged = LsmSstableReader::open(
      std::make_shared<const std::vector<uint8_t>>(bytes), true, "<buffer>");
  ASSERT_OK(damaged);
  auto snap = LsmEngine::create({})->snapshot(tables({*damaged}));
  // Values on both sides of the table's keys, none within them.
  const std::vector<std::string_view> around = {"1", "7"};
  auto skipped = snap->read_union("m", around);
  ASSERT_OK(skipped);
  EXPECT_TRUE(skipped->is_empty());
  const std::vector<std::string_view> within = {"1", "4"};
  auto refused = snap->read_union("m", within);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_FALSE(refused.error().expired());
}

TEST(LsmSnapshotReadUnion, FailsAsPointReadsDo) {
  auto clock = std::make_shared<ManualClock>();
  auto engine = engine_with_clock(clock);
  ASSERT_OK(engine->insert_one("f", "v", 1));
  auto snap = engine->snapshot();
  clock->advance(seconds(31));
  const std::vector<std::string_view> keys = {"v"};
  auto r = snap->read_union("f", keys);
  ASSERT_FALSE(r.is_ok());
  EXPECT_TRUE(r.error().expired());
}

}  // namespace lsm_snapshot_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
