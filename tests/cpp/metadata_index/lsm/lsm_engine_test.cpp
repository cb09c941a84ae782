/*
 * Checks an LSM engine from its options to its stored rows: option and big-integer conversion, the
 * merge of deltas by epoch, opening and reopening a directory, single and batch writes, and the
 * bloom filter's rejection rate. The usual path is to write through the engine, then read the ids
 * back from a fresh snapshot, often after closing and reopening the directory so that they come
 * from the replayed logs. The epoch counter ties the cases together: an accepted write or
 * non-empty batch moves it by one, a refused or empty one leaves it alone. A directory has to be
 * let go by its holders before it can be opened with other settings.
 */
#include "metadata_index/lsm/lsm_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace lsm_engine_test {

using testing::TempDir;

// Takes a new snapshot on each call, so it sees the writes made before it. A key without rows
// gives an empty list, not an error; a failed read also returns empty but marks the test as
// failed, so the two can't be confused.
std::vector<uint64_t> read(const LsmEngine& engine, std::string_view field,
                           std::string_view value) {
  auto list = engine.snapshot()->read_posting_list(field, value);
  EXPECT_TRUE(list.is_ok());
  return list ? list->to_vector() : std::vector<uint64_t>{};
}

TEST(LsmEngineOptions, DefaultsAndRefusals) {
  // NaN compares false with both bounds, so a check such as "below 0 or above 1" would let it
  // through; it gets a row of its own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    LsmEngineOptions options;
    const char* error;  // empty: accepted
    // Compared only for accepted options. An explicit 0 or 0.0 has to survive here: only an absent
    // option takes the default 10 or 0.85.
    LsmEngineConfig config;
  } cases[] = {
      {{}, "", {10, IdSpace::kU32, true, 0.85}},
      {{"u64", false, 0u, 1.0}, "", {0, IdSpace::kU64, false, 1.0}},
      {{std::nullopt, std::nullopt, std::nullopt, 0.0},
       "",
       {10, IdSpace::kU32, true, 0.0}},
      {{"U64", std::nullopt, std::nullopt, std::nullopt}, "id_space must be \"u32\" or \"u64\", got \"U64\"", {}},
      {{" u32", std::nullopt, std::nullopt, std::nullopt}, "id_space must be \"u32\" or \"u64\", got \" u32\"", {}},
      {{std::nullopt, std::nullopt, std::nullopt, 1.01},
       "admission_threshold_ratio must be in [0.0, 1.0], got 1.01",
       {}},
      {{std::nullopt, std::nullopt, std::nullopt, nan},
       "admission_threshold_ratio must be in [0.0, 1.0], got NaN",
       {}},
  };
  for (const auto& c : cases) {
    auto config = lsm_engine_config_from_options(c.options);
    // An empty string means accepted, so looking at its first character is enough.
    if (*c.error) {
      ASSERT_FALSE(config.is_ok());
      // The whole text is compared, quoted input included: "U64" shows that case is not folded, "
      // u32" that blanks are not trimmed.
      EXPECT_EQ(config.error().message(), c.error);
    } else {
      ASSERT_OK(config);
      EXPECT_TRUE(*config == c.config);
    }
  }
}

TEST(LsmEngineOptions, StrictBigInts) {
  const struct {
    // The first member marks a negative number, the last says whether the 64-bit word holds the
    // full value. That is why 5 with a false last member is refused as too large though 5 itself
    // would fit.
    BigIntWord word;
    const char* error;
    uint64_t value;
  } cases[] = {{{false, 0, true}, "", 0},
               {{false, UINT64_MAX, true}, "", UINT64_MAX},
               {{true, 5, true}, "bigint must be non-negative", 0},
               {{false, 5, false}, "bigint exceeds u64::MAX", 0}};
  for (const auto& c : cases) {
    auto v = lsm_bigint_to_u64(c.word);
    if (*c.error) {
      ASSERT_FALSE(v.is_ok());
      EXPECT_EQ(v.error().message(), c.error);
    } else {
      ASSERT_OK(v);
      EXPECT_EQ(*v, c.value);
    }
  }
}

// The order of the deltas in the vector must not matter unless their epochs are equal; then the
// later one in the vector wins.
TEST(LsmMerge, FoldsByEpochStably) {
  // The lambda returns a list, so it has to use EXPECT: ASSERT expands to a plain return and would
  // not compile here.
  auto list = [](std::initializer_list<uint64_t> ints) {
    PostingList l(IdSpace::kU32);
    for (uint64_t i : ints) EXPECT_TRUE(l.add(i).is_ok());
    return l;
  };
  // The deltas below hold pointers to these lists, so the lists are named locals that outlive the
  // table of cases.
  const PostingList none = list({});
  const PostingList one = list({1});
  const PostingList one_two = list({1, 2});
  const PostingList two = list({2});
  const PostingList nine = list({9});
  const struct {
    const char* name;
    // Each delta is the added ids, the deleted ids and the epoch. In the three-epoch case, 3
    // deletes 1 from nothing, 5 adds 1 and 2, and 7 deletes 2, which leaves 1.
    std::vector<EpochDelta> deltas;
    std::vector<uint64_t> result;
  } cases[] = {
      {"add@5 then del@7 is absent", {{&one, &none, 5}, {&none, &one, 7}}, {}},
      {"del@7 listed first still wins", {{&none, &one, 7}, {&one, &none, 5}}, {}},
      {"del@3 before add@5 is present", {{&one, &none, 5}, {&none, &one, 3}}, {1}},
      {"the same delta twice", {{&one_two, &none, 4}, {&one_two, &none, 4}}, {1, 2}},
      {"three epochs out of order",
       {{&one_two, &none, 5}, {&none, &one, 3}, {&none, &two, 7}},
       {1}},
      {"equal epochs keep order: del then add", {{&none, &nine, 4}, {&nine, &none, 4}}, {9}},
      {"equal epochs keep order: add then del", {{&nine, &none, 4}, {&none, &nine, 4}}, {}},
      {"no deltas", {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(merge_entries_by_epoch(c.deltas, IdSpace::kU32).to_vector(),
              c.result)
        << c.name;
}

TEST(LsmEngineOpen, InMemoryStartsAtEpochOne) {
  auto engine = LsmEngine::create({});
  EXPECT_EQ(engine->next_epoch(), 1u);
  EXPECT_FALSE(engine->persistent());
  ASSERT_OK(engine->insert_one("f", "v", 3));
  EXPECT_EQ(engine->next_epoch(), 2u);
  EXPECT_EQ(read(*engine, "f", "v"), std::vector<uint64_t>{3});
  // Without a directory there is no log to replay, so the count stays 0 even after a write.
  EXPECT_EQ(engine->replay_stats().active_records, 0u);

  // The next epoch must lie above both the manifest's own 9 and its tables' highest epoch: max(9,
  // 12) + 1 = 13.
  LsmManifest manifest{2, {}, 9};
  manifest.sstables.push_back({});
  manifest.sstables.back().max_epoch = 12;
  EXPECT_EQ(LsmEngine::create_with_manifest({}, manifest)->next_epoch(), 13u);
}

TEST(LsmEngineOpen, EmptyDirectoryCreatesTheMemtableFolderOnly) {
  TempDir dir;
  // The engine's own directory does not exist yet, so open has to create it as well as the folder
  // below it.
  const std::string path = dir.file("engine");
  auto engine = LsmEngine::open({}, path, nullptr, {});
  ASSERT_OK(engine);
  EXPECT_TRUE(std::filesystem::is_directory(path + "/memtable"));
  // Opening alone writes no log file; the folder stays empty until there is something to log.
  EXPECT_TRUE(std::filesystem::is_empty(path + "/memtable"));
  EXPECT_EQ((*engine)->next_epoch(), 1u);
  EXPECT_TRUE((*engine)->persistent());
}

TEST(LsmEngineOpen, EpochAboveLogsAndManifest) {
  TempDir dir;
  {
    auto engine = LsmEngine::open({}, dir.path(), nullptr, {});
    ASSERT_OK(engine);
    // Seven single writes take epochs 1 to 7, so the logs alone lead to 8.
    for (uint64_t i = 1; i <= 7; ++i)
      ASSERT_OK((*engine)->insert_one("f", "v" + std::to_string(i), i));
  }
  // The highest epoch sits in the first table, not the last, so taking the last table's 4 or the
  // manifest's 9 would give a wrong start. With the logs at 7 the result is 12 + 1 = 13.
  LsmManifest manifest{2, {}, 9};
  manifest.sstables.resize(2);
  manifest.sstables[0].max_epoch = 12;
  manifest.sstables[1].max_epoch = 4;
  const struct {
    const LsmManifest* manifest;
    uint64_t next;
  } cases[] = {{nullptr, 8}, {&manifest, 13}};
  // Each engine is released at the end of its pass, so the next open really replays the logs
  // instead of sharing the open engine.
  for (const auto& c : cases) {
    auto engine = LsmEngine::open({}, dir.path(), c.manifest, {});
    ASSERT_OK(engine);
    EXPECT_EQ((*engine)->next_epoch(), c.next);
    // The row of epoch 7 is replayed under the manifest too, although that says 9: these logs were
    // never committed through any epoch.
    EXPECT_EQ(read(**engine, "f", "v7"), std::vector<uint64_t>{7});
  }
}

TEST(LsmEngineOpen, OneWriterPerDirectory) {
  TempDir dir;
  auto first = LsmEngine::open({}, dir.path(), nullptr, {});
  ASSERT_OK(first);
  ASSERT_OK((*first)->insert_one("f", "v", 1));
  // The same settings share the open engine.
  auto second = LsmEngine::open({}, dir.path(), nullptr, {});
  ASSERT_OK(second);
  // Both results hold the same object, so there is still one writer on the logs.
  EXPECT_EQ(second->get(), first->get());
  // Other settings or a generation are refused while it is open.
  LsmEngineConfig u64;
  u64.id_space = IdSpace::kU64;
  EXPECT_FALSE(LsmEngine::open(u64, dir.path(), nullptr, {}).is_ok());
  EXPECT_FALSE(LsmEngine::open({}, dir.path(), nullptr, 5).is_ok());
  // Once every holder is gone the directory opens again, and a log of the
  // other id space fails the open.
  first->reset();
  // Both handles have to go; with one left the engine would stay open and the next call would be
  // refused for that reason instead of the logs' id space.
  second->reset();
  auto other = LsmEngine::open(u64, dir.path(), nullptr, {});
  ASSERT_FALSE(other.is_ok());
  // The failed open must neither keep the directory occupied nor harm the log, so the right
  // settings still find the row.
  auto again = LsmEngine::open({}, dir.path(), nullptr, {});
  ASSERT_OK(again);
  EXPECT_EQ(read(**again, "f", "v"), std::vector<uint64_t>{1});
}

TEST(LsmEngineWrites, RefusedWritesLeaveNoTrace) {
  TempDir dir;
  const std::string long_value(70000, 'v');
  {
    auto engine = LsmEngine::open({}, dir.path(), nullptr, {});
    ASSERT_OK(engine);
    LsmEngine& e = **engine;
    // The first record is valid and the second is one past the u32 maximum, 4294967295. The batch
    // has to be refused as a whole, so the valid record must not be written either.
    const PostingRecord overflow[] = {{"a", "1", 1}, {"a", "2", 1ull << 32}};
    const PostingRecord too_long[] = {{"a", long_value, 1}};
    EXPECT_FALSE(e.insert_batch(overflow).is_ok());
    EXPECT_FALSE(e.delete_batch(too_long).is_ok());
    EXPECT_FALSE(e.delete_one("a", "1", 1ull << 32).is_ok());
    // The byte C3 begins a two-byte UTF-8 sequence that is never completed, so the field is not
    // valid text.
    EXPECT_FALSE(e.insert_one("a\xc3", "1", 1).is_ok());
    EXPECT_EQ(e.memtable().entry_count(), 0u);
    EXPECT_EQ(e.next_epoch(), 1u);
    // The checks run before a log is opened, so a refused write leaves no log file open.
    EXPECT_EQ(e.memtable().open_log_count(), 0u);
    // The largest id that u32 holds is still accepted.
    ASSERT_OK(e.insert_one("a", "1", 4294967295u, 7));
  }
  // Nothing unreplayable reached a log: the directory opens again.
  auto engine = LsmEngine::open({}, dir.path(), nullptr, {});
  ASSERT_OK(engine);
  EXPECT_EQ(read(**engine, "a", "1"), std::vector<uint64_t>{4294967295u});
  // The one accepted write took epoch 1; had a refused write used up an epoch, this would be
  // higher.
  EXPECT_EQ((*engine)->next_epoch(), 2u);
}

TEST(LsmEngineWrites, ParallelBatchRefusesLikeOneBatchAndWritesAll) {
  // Refusals in several chunks of the checks: the first in record order is
  // reported, insert_batch's text, and nothing is written.
  std::vector<std::string> fields, values;
  for (int i = 0; i < 20; ++i) fields.push_back("f" + std::string(1, char('a' + i)));
  for (int i = 0; i < 5000; ++i) values.push_back(std::to_string(i));
  std::vector<PostingRecord> records;
  // Record i goes to field i % 20 under its own value, which makes 5000 distinct keys. Field "fa"
  // gets the multiples of 20, among them 3000 and 4500, which are read back below.
  for (int i = 0; i < 5000; ++i)
    records.push_back({fields[i % 20], values[i], static_cast<uint64_t>(i)});
  // Two faults far apart in the batch. Record 3000 comes first in record order, so its id must be
  // the one reported, whichever check finishes first.
  records[3000].id = 1ull << 32;
  records[4500].value = "bad\xc3";
  auto one = LsmEngine::create({});
  auto side_by_side = LsmEngine::create({});
  Status expected = one->insert_batch(records);
  ASSERT_FALSE(expected.is_ok());
  EXPECT_NE(expected.message().find("4294967296"), std::string::npos)
      << expected.message();
  Status refused = side_by_side->insert_batch_in_parallel(records);
  EXPECT_EQ(refused.message(), expected.message());
  // Handed over whole: refused alike, before anything is queued.
  auto keep = std::make_shared<int>(0);
  std::weak_ptr<const void> kept = keep;
  refused = side_by_side->insert_owned_batch({records, std::move(keep)});
  EXPECT_EQ(refused.message(), expected.message());
  EXPECT_TRUE(kept.expired());
  EXPECT_EQ(side_by_side->memtable().entry_count(), 0u);
  EXPECT_EQ(side_by_side->next_epoch(), 1u);

  records[3000].id = 3000;
  records[4500].value = values[4500];
  // As with insert_batch, an empty batch succeeds and takes no epoch.
  EXPECT_OK(side_by_side->insert_batch_in_parallel({}));
  EXPECT_EQ(side_by_side->next_epoch(), 1u);
  ASSERT_OK(side_by_side->insert_batch_in_parallel(records));
  EXPECT_EQ(side_by_side->next_epoch(), 2u);
  EXPECT_EQ(side_by_side->memtable().entry_count(), 5000u);
  EXPECT_EQ(read(*side_by_side, "fa", "3000"), std::vector<uint64_t>{3000});
  EXPECT_EQ(read(*side_by_side, "fa", "4500"), std::vector<uint64_t>{4500});
  // The same keys get new ids, so each list grows instead of new entries appearing: 4500 is joined
  // by 4500 + 5000 = 9500.
  for (PostingRecord& r : records) r.id += 5000;
  // A null owner is allowed; the records are kept alive by the test itself. The rows must be
  // readable as soon as the call returns.
  ASSERT_OK(side_by_side->insert_owned_batch({records, nullptr}));
  EXPECT_EQ(side_by_side->next_epoch(), 3u);
  EXPECT_EQ(read(*side_by_side, "fa", "4500"),
            (std::vector<uint64_t>{4500, 9500}));
}

TEST(LsmEngineWrites, BatchTakesOneEpochAndEmptyBatchNone) {
  auto engine = LsmEngine::create({});
  EXPECT_OK(engine->insert_batch({}));
  EXPECT_EQ(engine->next_epoch(), 1u);
  // The last record has an empty field and an empty value, which form a legal key.
  const PostingRecord batch[] = {{"a", "1", 1}, {"field", "1", 2}, {"", "", 3}};
  ASSERT_OK(engine->insert_batch(batch));
  EXPECT_EQ(engine->next_epoch(), 2u);
  ShardMaps maps = engine->memtable().snapshot();
  // The shard depends on the field alone, so each entry is looked up in its own field's map. All
  // three must carry epoch 1, wherever they landed.
  for (const auto& r : batch) {
    const auto& map = maps[memtable_shard_of(r.field)];
    const LsmEntry* entry = map->find(r.field, r.value);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->epoch, 1u);
  }
  ASSERT_OK(engine->delete_batch(batch));
  EXPECT_EQ(read(*engine, "field", "1"), std::vector<uint64_t>{});
  // The delete batch also took a single epoch, 2.
  EXPECT_EQ(engine->next_epoch(), 3u);
}

}  // namespace lsm_engine_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm

namespace tavrin::metadata_index::lsm {
namespace {
namespace lsm_engine_test {

TEST(LsmEngineBigWrites, StrictConversionsAndTags) {
  TempDir dir;
  {
    auto engine = LsmEngine::open({}, dir.path(), nullptr, {});
    ASSERT_OK(engine);
    LsmEngine& e = **engine;
    // The four accepted rows take epochs 1 to 4 and the four refused ones none, so the next epoch
    // is 5. Id 2 is added with tag 5 and deleted again with tag 6, which leaves 1 and 3.
    const struct {
      BigIntWord id;
      std::optional<BigIntWord> tag;
      bool insert;
      const char* error;  // prefix; empty: accepted
    } cases[] = {
        {{false, 1, true}, std::nullopt, true, ""},
        {{false, 2, true}, BigIntWord{false, 5, true}, true, ""},
        {{false, 3, true}, BigIntWord{false, 0, true}, true, ""},
        {{false, 2, true}, BigIntWord{false, 6, true}, false, ""},
        {{true, 4, true}, std::nullopt, true, "bigint must be non-negative"},
        {{false, 4, false}, std::nullopt, true, "bigint exceeds u64::MAX"},
        {{false, 4, true}, BigIntWord{true, 1, true}, true,
         "bigint must be non-negative"},
        {{false, 4294967296u, true}, std::nullopt, false,
         "LsmEngine: PostingList::U32::add: int 4294967296 exceeds u32::MAX"},
    };
    for (const auto& c : cases) {
      Status st = c.insert ? e.insert_big("f", "v", c.id, c.tag)
                           : e.delete_big("f", "v", c.id, c.tag);
      if (*c.error) {
        ASSERT_FALSE(st.is_ok());
        // Finding the text at position 0 makes this a check of the prefix only.
        EXPECT_EQ(st.message().rfind(c.error, 0), 0u) << st.message();
      } else {
        EXPECT_OK(st);
      }
    }
    EXPECT_EQ(read(e, "f", "v"), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(e.next_epoch(), 5u);
  }
  // The tags select what a reopen at a generation replays.
  const struct {
    std::optional<uint64_t> generation;
    std::vector<uint64_t> ints;
  } reopen[] = {{std::nullopt, {1, 3}}, {5, {1, 2, 3}}, {4, {1, 3}}};
  for (const auto& r : reopen) {
    auto engine = LsmEngine::open({}, dir.path(), nullptr, r.generation);
    ASSERT_OK(engine);
    EXPECT_EQ(read(**engine, "f", "v"), r.ints);
  }
}

TEST(LsmEngineBloom, RejectionRate) {
  std::vector<LsmKeyedEntry> rows;
  for (int i = 0; i < 200; ++i) {
    char value[8];
    // Zero padding makes text order equal number order, so the rows are built in key order;
    // unpadded, "10" would sort before "9".
    std::snprintf(value, sizeof value, "%04d", i);
    rows.push_back({"f", value, PostingList(IdSpace::kU32),
                    PostingList(IdSpace::kU32), 1, false});
    ASSERT_OK(rows.back().additions.add(i));
  }
  auto with_bloom = write_sstable(rows, {10, IdSpace::kU32, true});
  auto without = write_sstable(rows, {10, IdSpace::kU32, false});
  ASSERT_OK(with_bloom);
  ASSERT_OK(without);
  std::vector<std::string> present, absent;
  for (int i = 0; i < 200; ++i) {
    present.push_back(rows[i].value);
    // The stored values are digits only, so a leading "x" can't match one of them.
    absent.push_back("x" + std::to_string(i));
  }
  // A bloom filter has no false negatives, so stored values are rejected at a rate of exactly 0.
  // It may pass some absent ones, hence a range from 0.9 instead of exactly 1. Without a filter
  // nothing can be rejected.
  const struct {
    const std::vector<uint8_t>* table;
    const std::vector<std::string>* values;
    double low, high;
  } cases[] = {{&*with_bloom, &present, 0.0, 0.0},
               {&*with_bloom, &absent, 0.9, 1.0},
               {&*without, &absent, 0.0, 0.0}};
  for (const auto& c : cases) {
    auto rate = bloom_rejection_rate(*c.table, "f", *c.values);
    ASSERT_OK(rate);
    EXPECT_GE(*rate, c.low);
    EXPECT_LE(*rate, c.high);
  }
  // No values to probe gives 0.0, not the NaN that dividing zero by zero would yield.
  auto none = bloom_rejection_rate(*with_bloom, "f", {});
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0.0);
  // 64 zero bytes are not a table; the call has to return an error under its own prefix instead of
  // a rate.
  const std::vector<uint8_t> junk(64, 0);
  auto bad = bloom_rejection_rate(junk, "f", present);
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.error().message().rfind("_testBloomRejectionRate: ", 0), 0u);
}

}  // namespace lsm_engine_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
