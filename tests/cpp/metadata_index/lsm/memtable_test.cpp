#include "metadata_index/lsm/memtable.h"

#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__has_include) && __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "durable/fault_file_system.h"
#include "durable/rotating_log.h"
#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace memtable_test {

using durable::LogDurability;
using durable::posix_file_system;
using testing::TempDir;

std::vector<uint64_t> ints(const PostingList& list) { return list.to_vector(); }
std::vector<uint64_t> ints(const MemtablePostings& side) {
  return side.to_vector();
}

const LsmEntry* find(const ShardMaps& maps, std::string_view field,
                     std::string_view value) {
  return maps[memtable_shard_of(field)]->find(field, value);
}

std::unique_ptr<Memtable> open_dir(const std::string& dir,
                                   IdSpace space = IdSpace::kU32,
                                   std::optional<uint64_t> generation = {}) {
  auto table = Memtable::replay(posix_file_system(), dir, space, generation);
  EXPECT_TRUE(table.is_ok()) << (table ? "" : table.error().message());
  return table ? std::move(*table) : nullptr;
}

TEST(MemtableShard, FieldHashPicksTheShard) {
  const struct {
    std::string field;
    size_t shard;
  } cases[] = {{"", 37}, {"a", 12}, {"field", 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(memtable_shard_of(c.field), c.shard) << c.field;
    EXPECT_EQ(memtable_shard_log_name(c.shard).size(), 21u);
  }
  EXPECT_EQ(memtable_shard_log_name(7), "memtable-shard-07.log");
}

TEST(MemtableApply, LaterOperationWinsAndBytesFollow) {
  Memtable table(IdSpace::kU32);
  std::atomic<uint64_t> epoch{1};
  auto apply = [&](PostingOp op, uint64_t id) {
    ASSERT_OK(table.append_single(op, "f", "v", id, epoch, 0));
  };
  apply(PostingOp::kInsert, 5);
  EXPECT_EQ(table.bytes(), 36u);
  apply(PostingOp::kDelete, 5);
  const LsmEntry* e = find(table.snapshot(), "f", "v");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ints(e->additions), std::vector<uint64_t>{});
  EXPECT_EQ(ints(e->deletions), std::vector<uint64_t>{5});
  EXPECT_EQ(e->epoch, 2u);
  apply(PostingOp::kInsert, 5);
  e = find(table.snapshot(), "f", "v");
  EXPECT_EQ(ints(e->additions), std::vector<uint64_t>{5});
  EXPECT_EQ(ints(e->deletions), std::vector<uint64_t>{});
  EXPECT_EQ(e->epoch, 3u);
  EXPECT_EQ(table.bytes(), 36u);
  EXPECT_EQ(table.entry_count(), 1u);
}

TEST(MemtableApply, ByteEstimateByIdSpace) {
  for (auto [space, expected] : {std::pair{IdSpace::kU32, 48u},
                                 std::pair{IdSpace::kU64, 64u}}) {
    Memtable table(space);
    std::atomic<uint64_t> epoch{1};
    const PostingRecord adds[] = {{"f", "v", 1}, {"f", "v", 2}, {"f", "v", 3}};
    const PostingRecord dels[] = {{"f", "v", 9}};
    ASSERT_OK(table.append_batch(PostingOp::kInsert, adds, epoch));
    ASSERT_OK(table.append_batch(PostingOp::kDelete, dels, epoch));
    EXPECT_EQ(table.bytes(), expected);
    EXPECT_EQ(memtable_entry_bytes(*find(table.snapshot(), "f", "v"), space),
              expected);
  }
}

// Bytes the process's allocator has handed out and not taken back.
uint64_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST(MemtableApply, ByteCountFollowsTheHeldMemory) {
  // An index's write pattern: per entity one batch of its own reverse
  // field's ~50 values, a few words of a shared vocabulary and values of
  // small and tiny fields. The held count must follow what the memtable
  // holds: a host drains on it.
  TempDir dir;
  auto table = open_dir(dir.path());
  ASSERT_NE(table, nullptr);
  ASSERT_OK(table->set_durability(LogDurability::kDeferred));
  std::atomic<uint64_t> epoch{1};
  std::vector<std::string> texts;
  std::vector<PostingRecord> records;
  // Opens the logs the workload touches, so that their bookkeeping is not
  // taken for the memtable's.
  auto entity = [&](uint64_t n) {
    texts.clear();
    records.clear();
    texts.reserve(100);
    const std::string reverse = "\x1Frev\x1F" + std::to_string(n);
    for (int k = 0; k < 50; ++k)
      texts.push_back("field" + std::to_string(k % 12) + "\x1Fvalue" +
                      std::to_string((n * 7 + k) % 997));
    for (int k = 0; k < 25; ++k)
      texts.push_back("word" + std::to_string((n * 31 + k * 17) % 2000));
    texts.push_back("city" + std::to_string(n % 500));
    texts.push_back("s" + std::to_string(n % 5));
    for (int k = 0; k < 50; ++k) records.push_back({reverse, texts[k], n});
    for (int k = 50; k < 75; ++k) records.push_back({"bio", texts[k], n});
    records.push_back({"city", texts[75], n});
    records.push_back({"status", texts[76], n});
    ASSERT_OK(table->append_batch(PostingOp::kInsert, records, epoch));
  };
  for (uint64_t n = 0; n < 64; ++n) entity(n);
  ASSERT_OK(table->sync_dirty_logs());
  const uint64_t held_before = allocated_bytes();
  const uint64_t count_before = table->held_bytes();
  for (uint64_t n = 64; n < 6000; ++n) entity(n);
  ASSERT_OK(table->sync_dirty_logs());
  const uint64_t grown = allocated_bytes() - held_before;
  const uint64_t counted = table->held_bytes() - count_before;
  EXPECT_GE(counted, grown / 2) << "counted " << counted << ", grown " << grown;
  EXPECT_LE(counted, grown * 2) << "counted " << counted << ", grown " << grown;
  (void)table->freeze();
  EXPECT_EQ(table->held_bytes(), 0u);
}

TEST(MemtableApply, UntypedKeyFlag) {
  const struct {
    std::string field, value;
    bool raises;
  } cases[] = {{"\x1F" "rev", "x", false},
               {"plain", "\x0B" "typed", false},
               {"x", "y", true},
               {"", "", true}};
  for (const auto& c : cases) {
    Memtable table(IdSpace::kU32);
    std::atomic<uint64_t> epoch{1};
    ASSERT_OK(table.append_single(PostingOp::kInsert, c.field, c.value, 1,
                                  epoch, 0));
    EXPECT_EQ(table.has_untyped_keys(), c.raises) << c.field << "/" << c.value;
  }
}

TEST(MemtableSnapshot, CapturedMapNeverChanges) {
  Memtable table(IdSpace::kU32);
  std::atomic<uint64_t> epoch{1};
  ASSERT_OK(table.append_single(PostingOp::kInsert, "f", "v", 1, epoch, 0));
  ShardMaps before = table.snapshot();
  ASSERT_OK(table.append_single(PostingOp::kInsert, "f", "v", 2, epoch, 0));
  ASSERT_OK(table.append_single(PostingOp::kInsert, "f", "w", 3, epoch, 0));
  EXPECT_EQ(ints(find(before, "f", "v")->additions), std::vector<uint64_t>{1});
  EXPECT_EQ(find(before, "f", "w"), nullptr);
  EXPECT_EQ(ints(find(table.snapshot(), "f", "v")->additions),
            (std::vector<uint64_t>{1, 2}));

  auto [frozen, bytes] = table.freeze();
  EXPECT_EQ(bytes, 36u + 36u + 4u);
  EXPECT_EQ(table.bytes(), 0u);
  EXPECT_EQ(table.entry_count(), 0u);
  EXPECT_EQ(find(frozen, "f", "w")->epoch, 3u);
}

TEST(MemtableDrain, RowsSortedAcrossShardsWithTombstones) {
  Memtable table(IdSpace::kU32);
  std::atomic<uint64_t> epoch{1};
  const PostingRecord adds[] = {{"name", "x", 1}, {"age", "9", 2},
                                {"age", "10", 3}, {"both", "b", 1}};
  ASSERT_OK(table.append_batch(PostingOp::kInsert, adds, epoch));
  const PostingRecord dels[] = {{"gone", "g", 4}, {"both", "b", 4}};
  ASSERT_OK(table.append_batch(PostingOp::kDelete, dels, epoch));
  auto rows = drain_frozen_memtable(table.freeze().first);
  const struct {
    const char* field;
    const char* value;
    bool tombstone;
  } expected[] = {{"age", "10", false}, {"age", "9", false},
                  {"both", "b", false}, {"gone", "g", true},
                  {"name", "x", false}};
  ASSERT_EQ(rows.size(), std::size(expected));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].field, expected[i].field);
    EXPECT_EQ(rows[i].value, expected[i].value);
    EXPECT_EQ(rows[i].tombstone, expected[i].tombstone) << i;
  }
  EXPECT_TRUE(drain_frozen_memtable(table.freeze().first).empty());
}

TEST(MemtableDrain, SharedMapIsCopiedNotConsumed) {
  Memtable table(IdSpace::kU32);
  std::atomic<uint64_t> epoch{1};
  ASSERT_OK(table.append_single(PostingOp::kInsert, "f", "v", 7, epoch, 0));
  ShardMaps held = table.snapshot();
  auto rows = drain_frozen_memtable(table.freeze().first);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(ints(rows[0].additions), std::vector<uint64_t>{7});
  EXPECT_EQ(ints(find(held, "f", "v")->additions), std::vector<uint64_t>{7});
}

// A table written from the frozen maps in place holds the same bytes as one
// written from the drained rows: inline sides of one and two ints in one or
// two containers (and, in U64, two inner bitmaps), listed sides, deletions
// and tombstones, an empty field and value, and enough keys of one field to
// be laid out in several chunks.
TEST(MemtableDrain, TableFromFrozenKeysEqualsTheTableFromRows) {
  for (const IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    SCOPED_TRACE(id_space_name(space));
    const uint64_t far = space == IdSpace::kU64 ? (uint64_t{5} << 32) + 3 : UINT32_MAX;
    Memtable table(space);
    std::atomic<uint64_t> epoch{1};
    std::vector<std::string> texts;
    for (int i = 0; i < 40000; ++i) texts.push_back("v" + std::to_string(i * 7919 % 40000));
    std::vector<PostingRecord> adds = {
        {"", "", 1},          {"one", "a", 0},       {"two", "same", 3},
        {"two", "same", 9},   {"two", "apart", 1},   {"two", "apart", 70000},
        {"far", "x", 2},      {"far", "x", far},     {"list", "l", 1},
        {"list", "l", 2},     {"list", "l", 100000}, {"mixed", "m", 4},
        {"mixed", "m", 5}};
    for (size_t i = 0; i < texts.size(); ++i)
      adds.push_back({"words", texts[i], i % 3});
    ASSERT_OK(table.append_batch(PostingOp::kInsert, adds, epoch));
    const PostingRecord dels[] = {{"gone", "g", 4}, {"gone", "g", far},
                                  {"mixed", "m", 4}, {"words", "v7", 11}};
    ASSERT_OK(table.append_batch(PostingOp::kDelete, dels, epoch));

    const ShardMaps maps = table.freeze().first;
    const std::vector<MemtableKeyRef> keys = sorted_frozen_keys(maps);
    const std::vector<LsmKeyedEntry> rows = drain_frozen_memtable(maps);
    ASSERT_EQ(keys.size(), rows.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(keys[i].field, rows[i].field) << i;
      ASSERT_EQ(keys[i].value, rows[i].value) << i;
    }
    LsmTableSettings settings;
    settings.id_space = space;
    auto from_rows = write_sstable(rows, settings);
    ASSERT_OK(from_rows);
    {
      // A drain's image goes into memory that is not cleared first, maybe a
      // block freed before: every byte of it must be written.
      LargeBytes used(from_rows->size());
      std::fill(used.begin(), used.end(), uint8_t{0xa5});
    }
    auto from_keys = write_sstable_image(keys, settings);
    ASSERT_OK(from_keys);
    EXPECT_TRUE(std::equal(from_keys->begin(), from_keys->end(),
                           from_rows->begin(), from_rows->end()));
  }
}

// Every row of a drain as comparable text: key, both sides, epoch.
std::vector<std::string> drained(Memtable& table) {
  std::vector<std::string> out;
  for (const LsmKeyedEntry& row : drain_frozen_memtable(table.freeze().first)) {
    std::string text = row.field + "|" + row.value + "|+";
    for (uint64_t id : ints(row.additions)) text += std::to_string(id) + ",";
    text += "|-";
    for (uint64_t id : ints(row.deletions)) text += std::to_string(id) + ",";
    out.push_back(text + "|@" + std::to_string(row.epoch));
  }
  return out;
}

TEST(MemtableParallelBatch, SameEntriesBytesAndLogsAsOneBatch) {
  // Enough records over enough fields that the shards are written side by
  // side, and one field of more records than a shard folds one by one;
  // repeated keys, repeated postings, and ints an earlier delete removed,
  // which the insert must take back out of the deletions.
  std::vector<std::string> fields, values;
  for (int i = 0; i < 40; ++i) fields.push_back("f" + std::to_string(i));
  for (int i = 0; i < 25; ++i) values.push_back("v" + std::to_string(i));
  std::vector<PostingRecord> records;
  for (uint64_t id = 0; id < 3000; ++id)
    records.push_back({fields[(id * 7) % 40], values[(id * 11) % 25], id % 997});
  for (uint64_t id = 0; id < 3000; ++id)
    records.push_back({"words", values[(id * id) % 25], id % 1009});
  const PostingRecord earlier[] = {
      {"f0", "v0", 0}, {"f0", "v0", 5}, {"words", "v0", 0}, {"words", "v1", 2}};

  TempDir dir;
  Memtable one(IdSpace::kU32);
  auto side_by_side = open_dir(dir.file("memtable"));
  std::atomic<uint64_t> epoch_one{1}, epoch_side{1};
  ASSERT_OK(one.append_batch(PostingOp::kDelete, earlier, epoch_one));
  ASSERT_OK(side_by_side->append_batch(PostingOp::kDelete, earlier, epoch_side));
  auto a = one.append_batch(PostingOp::kInsert, records, epoch_one);
  auto b = side_by_side->append_batch_in_parallel(PostingOp::kInsert, records,
                                                  epoch_side);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(epoch_side.load(), 3u);
  EXPECT_EQ(side_by_side->bytes(), one.bytes());
  EXPECT_EQ(side_by_side->entry_count(), one.entry_count());
  const std::vector<std::string> expected = drained(one);
  ASSERT_GT(expected.size(), 200u);
  // The logs replay to the same entries.
  side_by_side = open_dir(dir.file("memtable"));
  EXPECT_EQ(side_by_side->replay_stats().active_records,
            records.size() + std::size(earlier));
  EXPECT_EQ(drained(*side_by_side), expected);
}

TEST(MemtableParallelBatch, GroupedShardTellsKeysApartByText) {
  // One shard given more records than it folds one by one, from two fields
  // that land in it and share every value, each field written through
  // texts of its own (equal texts at other addresses, as pages hand them):
  // a key is its field and value texts, whatever views them.
  const std::string a = "words";
  std::string b;
  for (int i = 0; memtable_shard_of(b) != memtable_shard_of(a) || b == a; ++i)
    b = "g" + std::to_string(i);
  std::vector<std::string> texts;  // one text per record, never moved
  texts.reserve(2 * 5000);
  std::vector<PostingRecord> records;
  for (uint64_t id = 0; id < 5000; ++id) {
    texts.push_back(id % 3 == 0 ? b : a);
    texts.push_back("v" + std::to_string((id * 7) % 31));
  }
  for (uint64_t id = 0; id < 5000; ++id)
    records.push_back({texts[2 * id], texts[2 * id + 1], id % 1201});

  Memtable one(IdSpace::kU32), grouped(IdSpace::kU32);
  std::atomic<uint64_t> epoch_one{1}, epoch_grouped{1};
  ASSERT_OK(one.append_batch(PostingOp::kInsert, records, epoch_one));
  ASSERT_OK(grouped.append_batch_in_parallel(PostingOp::kInsert, records,
                                             epoch_grouped));
  EXPECT_EQ(grouped.bytes(), one.bytes());
  const std::vector<std::string> expected = drained(one);
  EXPECT_EQ(expected.size(), 62u);  // 31 values under each field
  EXPECT_EQ(drained(grouped), expected);
}

TEST(MemtableOwnedBatch, QueuedInOrderBesideCopiedWritesAndReleasedOnceApplied) {
  // Handed-over batches (one with a field of more records than a shard
  // folds one by one) queued back to back and between copied writes that
  // delete some of their postings: the same entries, bytes and epochs as
  // the copied writes alone, and each batch's texts let go once applied.
  Memtable owned(IdSpace::kU32), copied(IdSpace::kU32);
  std::atomic<uint64_t> epoch_owned{1}, epoch_copied{1};
  std::vector<std::weak_ptr<const void>> kept;
  for (int round = 0; round < 3; ++round) {
    // Texts on the heap, one string per record, held only by the batch.
    auto texts = std::make_shared<std::vector<std::string>>();
    std::vector<PostingRecord> records;
    const uint64_t count = round == 1 ? 5000 : 300;
    texts->reserve(2 * count + 1);
    for (uint64_t i = 0; i < count; ++i) {
      texts->push_back(round == 1 && i % 4 != 0 ? "words"
                                                : "f" + std::to_string(i % 37));
      texts->push_back("value number " + std::to_string((i * 7 + round) % 53));
    }
    for (uint64_t i = 0; i < count; ++i)
      records.push_back({(*texts)[2 * i], (*texts)[2 * i + 1], i % 911 + round});
    // Runs of one field, as an entity's reverse entries come: a table each,
    // grown once for its run.
    texts->push_back("entity " + std::to_string(round));
    for (uint64_t i = 0; i < 12; ++i)
      records.push_back({texts->back(), (*texts)[2 * i + 1], 7});
    ASSERT_OK(copied.append_batch(PostingOp::kInsert, records, epoch_copied));
    // The batch's first and last postings, in texts of their own: the
    // batch's may be gone once it is handed over.
    const std::string first_field(records.front().field),
        first_value(records.front().value), last_field(records.back().field),
        last_value(records.back().value);
    const PostingRecord deletes[] = {
        {first_field, first_value, records.front().id},
        {last_field, last_value, records.back().id}};
    kept.push_back(texts);
    auto epoch = owned.append_owned_batch(PostingOp::kInsert,
                                          {std::move(records), std::move(texts)},
                                          epoch_owned);
    ASSERT_OK(epoch);
    EXPECT_EQ(*epoch, static_cast<uint64_t>(2 * round + 1));
    ASSERT_OK(copied.append_batch(PostingOp::kDelete, deletes, epoch_copied));
    ASSERT_OK(owned.append_batch(PostingOp::kDelete, deletes, epoch_owned));
  }
  EXPECT_EQ(owned.entry_count(), copied.entry_count());  // settles
  for (const auto& texts : kept) EXPECT_TRUE(texts.expired());
  EXPECT_EQ(owned.bytes(), copied.bytes());
  const std::vector<std::string> expected = drained(copied);
  ASSERT_GT(expected.size(), 100u);
  EXPECT_EQ(drained(owned), expected);
}

TEST(MemtableReinstate, LiveOperationsWinAndEpochIsTheLarger) {
  Memtable table(IdSpace::kU32);
  std::atomic<uint64_t> epoch{1};
  const PostingRecord first[] = {{"f", "v", 1}, {"f", "v", 2}, {"g", "w", 3}};
  ASSERT_OK(table.append_batch(PostingOp::kInsert, first, epoch));  // epoch 1
  const PostingRecord del1[] = {{"f", "v", 9}};
  ASSERT_OK(table.append_batch(PostingOp::kDelete, del1, epoch));  // epoch 2
  auto rows = drain_frozen_memtable(table.freeze().first);
  // After the freeze: 2 deleted, 9 added again, 4 new.
  const PostingRecord del2[] = {{"f", "v", 2}};
  ASSERT_OK(table.append_batch(PostingOp::kDelete, del2, epoch));  // epoch 3
  const PostingRecord add2[] = {{"f", "v", 9}, {"f", "v", 4}};
  ASSERT_OK(table.append_batch(PostingOp::kInsert, add2, epoch));  // epoch 4
  table.reinstate(std::move(rows));
  ShardMaps maps = table.snapshot();
  const LsmEntry* e = find(maps, "f", "v");
  EXPECT_EQ(ints(e->additions), (std::vector<uint64_t>{1, 4, 9}));
  EXPECT_EQ(ints(e->deletions), std::vector<uint64_t>{2});
  EXPECT_EQ(e->epoch, 4u);
  EXPECT_EQ(ints(find(maps, "g", "w")->additions), std::vector<uint64_t>{3});
  EXPECT_EQ(find(maps, "g", "w")->epoch, 1u);
  EXPECT_EQ(table.bytes(), (32u + 16u) + (32u + 4u));
}

TEST(MemtableChecks, RefusalsBeforeAnythingIsLogged) {
  const std::string long_text(65536, 'x');
  const struct {
    std::string field, value;
    uint64_t id;
    IdSpace space;
    const char* message;  // empty: accepted
  } cases[] = {
      {"f", "v", 4294967295u, IdSpace::kU32, ""},
      {"f", "v", 4294967296u, IdSpace::kU32,
       "LsmEngine: PostingList::U32::add: int 4294967296 exceeds u32::MAX"},
      {"f", "v", 4294967296u, IdSpace::kU64, ""},
      {long_text, "v", 1, IdSpace::kU32,
       "LsmEngine: field of 65536 bytes is longer than a table key part "
       "holds (65535 bytes)"},
      {"f", long_text, 1, IdSpace::kU32,
       "LsmEngine: value of 65536 bytes is longer than a table key part "
       "holds (65535 bytes)"},
      {std::string(65535, 'y'), "v", 1, IdSpace::kU32, ""},
      {"f\xff", "v", 1, IdSpace::kU32, "LsmEngine: field is not UTF-8: "},
  };
  for (const auto& c : cases) {
    Status st = check_posting(c.field, c.value, c.id, c.space);
    if (*c.message == 0) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.is_ok());
      EXPECT_EQ(st.message().rfind(c.message, 0), 0u) << st.message();
    }
  }
}

TEST(MemtableEpochs, CounterRefusesToWrap) {
  std::atomic<uint64_t> counter{UINT64_MAX - 1};
  auto last = take_epoch(counter);
  ASSERT_OK(last);
  EXPECT_EQ(*last, UINT64_MAX - 1);
  auto refused = take_epoch(counter);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(counter.load(), UINT64_MAX);
  Memtable table(IdSpace::kU64);
  EXPECT_FALSE(
      table.append_single(PostingOp::kInsert, "f", "v", 1, counter, 0).is_ok());
  EXPECT_EQ(table.entry_count(), 0u);
}

TEST(MemtableLogs, ReopenReplaysEveryShard) {
  TempDir dir;
  const std::string mdir = dir.file("memtable");
  {
    auto table = open_dir(mdir, IdSpace::kU64);
    std::atomic<uint64_t> epoch{1};
    const PostingRecord adds[] = {
        {"a", "1", 1}, {"field", "x", 2}, {"", "e", 3}, {"a", "1", 1ull << 40}};
    ASSERT_OK(table->append_batch(PostingOp::kInsert, adds, epoch));
    ASSERT_OK(table->append_single(PostingOp::kDelete, "a", "1", 1, epoch, 0));
    ASSERT_OK(table->append_single(PostingOp::kInsert, "x", "y", 8, epoch, 0));
    const std::set<size_t> shards = {
        memtable_shard_of("a"), memtable_shard_of("field"),
        memtable_shard_of(""), memtable_shard_of("x")};
    EXPECT_EQ(table->open_log_count(), shards.size());
    EXPECT_TRUE(std::filesystem::exists(dir.file("memtable/memtable-shard-12.log")));
  }
  auto table = open_dir(mdir, IdSpace::kU64);
  ShardMaps maps = table->snapshot();
  EXPECT_EQ(ints(find(maps, "a", "1")->additions),
            std::vector<uint64_t>{1ull << 40});
  EXPECT_EQ(ints(find(maps, "a", "1")->deletions), std::vector<uint64_t>{1});
  EXPECT_EQ(find(maps, "a", "1")->epoch, 2u);
  EXPECT_EQ(ints(find(maps, "field", "x")->additions), std::vector<uint64_t>{2});
  EXPECT_EQ(ints(find(maps, "", "e")->additions), std::vector<uint64_t>{3});
  EXPECT_EQ(find(maps, "x", "y")->epoch, 3u);
  EXPECT_EQ(table->replay_stats().active_records, 6u);
  EXPECT_TRUE(table->replay_stats().anomalous_shards.empty());
  EXPECT_EQ(table->bytes(), (32u + 16u) + (32u + 8u) * 3);
  EXPECT_TRUE(table->has_untyped_keys());
}

TEST(MemtableLogs, GenerationFiltersLaterRecords) {
  TempDir dir;
  {
    auto table = open_dir(dir.path());
    std::atomic<uint64_t> epoch{1};
    for (uint64_t g = 1; g <= 4; ++g)
      ASSERT_OK(table->append_single(PostingOp::kInsert, "f", "v", g, epoch, g));
    const PostingRecord batch[] = {{"f", "v", 10}};  // tag 0
    ASSERT_OK(table->append_batch(PostingOp::kInsert, batch, epoch));
  }
  const struct {
    std::optional<uint64_t> generation;
    std::vector<uint64_t> ints;
  } cases[] = {{std::nullopt, {1, 2, 3, 4, 10}},
               {uint64_t{2}, {1, 2, 10}},
               {uint64_t{0}, {10}}};
  for (const auto& c : cases) {
    auto table = open_dir(dir.path(), IdSpace::kU32, c.generation);
    EXPECT_EQ(ints(find(table->snapshot(), "f", "v")->additions), c.ints);
  }
}

TEST(MemtableLogs, OpenRefusesAnotherIdSpaceAndU32Overflow) {
  TempDir dir;
  {
    auto table = open_dir(dir.path(), IdSpace::kU64);
    std::atomic<uint64_t> epoch{1};
    ASSERT_OK(table->append_single(PostingOp::kInsert, "a", "1", 1, epoch, 0));
  }
  auto other = Memtable::replay(posix_file_system(), dir.path(), IdSpace::kU32, {});
  ASSERT_FALSE(other.is_ok());

  // A U32 log holding an int past 2^32 (written by hand: the memtable
  // itself refuses one before logging).
  TempDir dir2;
  {
    auto log = durable::RotatingLog::open_memtable_log(
        posix_file_system(), dir2.file(memtable_shard_log_name(12)), false, {});
    ASSERT_TRUE(log.is_ok());
    ASSERT_TRUE(log->log.append_kv_record(1, 1, "a", "1", 1ull << 32, 0).is_ok());
  }
  auto bad = Memtable::replay(posix_file_system(), dir2.path(), IdSpace::kU32, {});
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.error().message(),
            "replay: PostingList::add (deletion) failed for a/1 at int_id "
            "4294967296: " +
                PostingListError::overflow_u32(1ull << 32).message());
}

TEST(MemtableLogs, MissingLiveFileRecreatedFromArchives) {
  TempDir dir;
  {
    auto table = open_dir(dir.path());
    std::atomic<uint64_t> epoch{1};
    ASSERT_OK(table->append_single(PostingOp::kInsert, "a", "1", 1, epoch, 0));
    ASSERT_OK(table->append_single(PostingOp::kInsert, "a", "1", 2, epoch, 0));
    ASSERT_OK(table->commit_through(1));
  }
  std::filesystem::remove(dir.file(memtable_shard_log_name(12)));
  auto table = open_dir(dir.path());
  const ReplayStats& stats = table->replay_stats();
  EXPECT_EQ(stats.live_logs_recreated, 1u);
  ASSERT_EQ(stats.anomalous_shards.size(), 1u);
  EXPECT_EQ(stats.anomalous_shards[0].rfind(
                "memtable-shard-12.log: LIVE LOG WAS MISSING (recreated; "
                "archives recovered) — recovered ",
                0),
            0u)
      << stats.anomalous_shards[0];
  EXPECT_EQ(replay_stats_json(stats),
            "{\"activeRecords\":0,\"anomalousShards\":[\"" +
                stats.anomalous_shards[0] + "\"],\"archiveRecovered\":" +
                std::to_string(stats.archive_recovered) +
                ",\"archivesUnreadable\":0,\"liveLogsRecreated\":1,"
                "\"tornTailBytes\":0}");
  EXPECT_EQ(replay_stats_json({}),
            "{\"activeRecords\":0,\"anomalousShards\":[],"
            "\"archiveRecovered\":0,\"archivesUnreadable\":0,"
            "\"liveLogsRecreated\":0,\"tornTailBytes\":0}");
  // The archived record above the committed point comes back.
  EXPECT_TRUE(find(table->snapshot(), "a", "1")->additions.contains(2));
}

TEST(MemtableLogs, SyncCountsByMode) {
  const PostingRecord batch[] = {{"a", "1", 1}, {"a", "2", 2}, {"a", "3", 3}};
  const struct {
    const char* name;
    bool deferred_sync;
    LogDurability mode;
    uint64_t single, after_batch, dirty_syncs;
  } cases[] = {
      // at-ack: 2 per single append, 2 per batch (one shard touched).
      {"at-ack", false, LogDurability::kAtAck, 2, 4, 0},
      // deferred: nothing until sync_dirty_logs, which syncs once (2).
      {"deferred", false, LogDurability::kDeferred, 0, 0, 2},
      // deferred sync on: nothing at all.
      {"bulk", true, LogDurability::kAtAck, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto table = open_dir(dir.path());
    ASSERT_OK(table->set_deferred_sync(c.deferred_sync));
    ASSERT_OK(table->set_durability(c.mode));
    std::atomic<uint64_t> epoch{1};
    ASSERT_OK(table->append_single(PostingOp::kInsert, "a", "0", 0, epoch, 0));
    EXPECT_EQ(table->log_sync_count(), c.single) << c.name;
    ASSERT_OK(table->append_batch(PostingOp::kInsert, batch, epoch));
    EXPECT_EQ(table->log_sync_count(), c.after_batch) << c.name;
    auto dirty = table->sync_dirty_logs();
    ASSERT_OK(dirty);
    EXPECT_EQ(*dirty, c.dirty_syncs) << c.name;
  }
  // Turning deferred sync off syncs each open log's mapping once.
  TempDir dir;
  auto table = open_dir(dir.path());
  ASSERT_OK(table->set_deferred_sync(true));
  std::atomic<uint64_t> epoch{1};
  const PostingRecord two[] = {{"a", "1", 1}, {"field", "1", 1}};
  ASSERT_OK(table->append_batch(PostingOp::kInsert, two, epoch));
  EXPECT_EQ(table->log_sync_count(), 0u);
  ASSERT_OK(table->set_deferred_sync(false));
  EXPECT_EQ(table->log_sync_count(), 2u);
}

// The dirty logs sync side by side: a failing shard is reported while the
// others are still synced, and its range stays pending for the next call.
TEST(MemtableLogs, DirtyLogsSyncTogetherAndAFailureKeepsOnlyItsRange) {
  TempDir dir;
  durable::FaultFileSystem fault;
  auto opened = Memtable::replay(fault, dir.path(), IdSpace::kU32, {});
  ASSERT_OK(opened);
  auto& table = *opened;
  ASSERT_OK(table->set_durability(LogDurability::kDeferred));
  std::atomic<uint64_t> epoch{1};
  // Shards 12, 7 and 37.
  const PostingRecord batch[] = {{"a", "1", 1}, {"field", "1", 2}, {"", "", 3}};
  ASSERT_OK(table->append_batch(PostingOp::kInsert, batch, epoch));
  fault.fail(durable::FaultOp::kRegionSync, memtable_shard_log_name(7));
  auto failed = table->sync_dirty_logs();
  ASSERT_FALSE(failed.is_ok());
  fault.clear();
  auto again = table->sync_dirty_logs();
  ASSERT_OK(again);
  EXPECT_EQ(*again, 2u);  // shard 7's range and header page only
  auto clean = table->sync_dirty_logs();
  ASSERT_OK(clean);
  EXPECT_EQ(*clean, 0u);
}

// The logs commit side by side too: a shard whose rotation fails is
// reported, the others are committed all the same (a reopening replays only
// the failed shard's record), and the next commit takes the failed one.
TEST(MemtableLogs, LogsCommitTogetherAndAFailureKeepsOnlyItsRecords) {
  TempDir dir;
  const PostingRecord batch[] = {{"a", "1", 1}, {"field", "1", 2}, {"", "", 3}};
  auto active_after_reopen = [&] {
    auto reopened = open_dir(dir.path());
    return reopened->replay_stats().active_records;
  };
  {
    durable::FaultFileSystem fault;
    auto opened = Memtable::replay(fault, dir.path(), IdSpace::kU32, {});
    ASSERT_OK(opened);
    auto& table = *opened;
    std::atomic<uint64_t> epoch{1};
    ASSERT_OK(table->append_batch(PostingOp::kInsert, batch, epoch));
    // Shard 7, the lowest of 7, 12 and 37, fails its rotation.
    fault.fail(durable::FaultOp::kRename, memtable_shard_log_name(7));
    ASSERT_FALSE(table->commit_through(1).is_ok());
  }
  EXPECT_EQ(active_after_reopen(), 1u);
  {
    auto table = open_dir(dir.path());
    ASSERT_OK(table->commit_through(1));
  }
  EXPECT_EQ(active_after_reopen(), 0u);
}

}  // namespace memtable_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm

namespace tavrin::metadata_index::lsm {
namespace {
namespace memtable_test {

// In memory, writes from several threads are queued and applied by the
// worker: each thread's epochs rise, every key ends with the largest epoch
// that wrote it, a delete queued after an insert wins, and the byte count
// read right after the writes covers all of them.
TEST(MemtableQueue, WritesFromManyThreadsAreAppliedInEpochOrder) {
  Memtable table(IdSpace::kU32);
  std::atomic<uint64_t> epoch{1};
  constexpr int kThreads = 4, kWrites = 150;
  std::vector<std::vector<uint64_t>> epochs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string field = "f" + std::to_string(t);
      for (int i = 0; i < kWrites; ++i) {
        const std::string value = "v" + std::to_string(i % 7);
        const PostingRecord batch[] = {{field, value, uint64_t(i)},
                                       {"shared", value, uint64_t(t)}};
        auto at = table.append_batch(PostingOp::kInsert, batch, epoch);
        ASSERT_TRUE(at.is_ok());
        epochs[t].push_back(*at);
        if (i % 10 == 9) {
          // Removes the int this iteration added: it must stay removed.
          auto del = table.append_single(PostingOp::kDelete, field, value,
                                         uint64_t(i), epoch, 0);
          ASSERT_TRUE(del.is_ok());
          epochs[t].push_back(*del);
        }
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& e : epochs) EXPECT_TRUE(std::is_sorted(e.begin(), e.end()));

  const ShardMaps maps = table.snapshot();
  uint64_t bytes = 0;
  for (int t = 0; t < kThreads; ++t) {
    const std::string field = "f" + std::to_string(t);
    for (int v = 0; v < 7; ++v) {
      const LsmEntry* e = find(maps, field, "v" + std::to_string(v));
      ASSERT_NE(e, nullptr);
      std::vector<uint64_t> added, removed;
      for (int i = v; i < kWrites; i += 7)
        (i % 10 == 9 ? removed : added).push_back(uint64_t(i));
      EXPECT_EQ(ints(e->additions), added) << field << " v" << v;
      EXPECT_EQ(ints(e->deletions), removed) << field << " v" << v;
      bytes += 32 + 4 * (added.size() + removed.size());
    }
  }
  for (int v = 0; v < 7; ++v) {
    const LsmEntry* e = find(maps, "shared", "v" + std::to_string(v));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ints(e->additions), (std::vector<uint64_t>{0, 1, 2, 3}));
    bytes += 32 + 4 * 4;
  }
  EXPECT_EQ(table.bytes(), bytes);
  EXPECT_EQ(table.entry_count(), uint64_t(kThreads * 7 + 7));
  // The last epoch taken is on some key: the largest of all.
  uint64_t top = 0;
  for (const ShardMapRef& map : maps)
    map->for_each([&](const std::string&, std::string_view, const LsmEntry& e) {
      top = std::max(top, e.epoch);
    });
  EXPECT_EQ(top, epoch.load() - 1);

  // Writes still queued when the memtable goes are applied, then dropped
  // with it (nothing leaks, no worker outlives it).
  auto brief = std::make_unique<Memtable>(IdSpace::kU64);
  for (int i = 0; i < 300; ++i) {
    const PostingRecord one[] = {{"g", "x", uint64_t(i)}};
    ASSERT_TRUE(brief->append_batch(PostingOp::kInsert, one, epoch).is_ok());
  }
  brief.reset();
}

}  // namespace memtable_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
