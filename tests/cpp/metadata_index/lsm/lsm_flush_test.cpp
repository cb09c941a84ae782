/*
 * Follows rows on their way out of an LSM engine's memtable into sorted tables, both in one step
 * and through a drain that can run on another thread. The asynchronous path has a fixed order:
 * freeze the rows for a destination path, drain them to that file, register the table, then commit
 * the logs through its epoch. Frozen rows stay readable until registration replaces them, and a
 * failed drain puts them back into the live memtable. The cases also cover what a reopen replays
 * after a commit, which leftover files an open removes, and writers, a flusher and a reader
 * running together.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "durable/fault_file_system.h"
#include "metadata_index/lsm/lsm_engine.h"
#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace lsm_flush_test {

using durable::FaultFileSystem;
using durable::FaultOp;
using testing::TempDir;

// Reads through a snapshot taken at the call, so it reflects the memtable, frozen rows and
// registered tables of that moment. A key that can't be found yields an empty list, not an error.
std::vector<uint64_t> read(const LsmEngine& engine, std::string_view field,
                           std::string_view value) {
  auto list = engine.snapshot()->read_posting_list(field, value);
  EXPECT_TRUE(list.is_ok());
  return list ? list->to_vector() : std::vector<uint64_t>{};
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LsmFlush, TableAndManifestEntry) {
  auto engine = LsmEngine::create({});
  // Flushing an empty memtable succeeds but yields no output, so callers have to test for a value
  // as well as for success.
  auto none = engine->flush();
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_OK(engine->insert_one("name", "x", 1));  // epoch 1
  ASSERT_OK(engine->insert_one("age", "9", 2));   // epoch 2
  ASSERT_OK(engine->delete_one("age", "9", 3));   // epoch 3
  auto out = engine->flush();
  ASSERT_OK(out);
  ASSERT_TRUE(out->has_value());
  const FlushOutput& f = **out;
  const LsmSstableManifestEntry& m = f.manifest_entry;
  EXPECT_EQ(m.id, 0u);
  EXPECT_EQ(m.level, 0u);
  EXPECT_EQ(m.id_space, "u32");
  // Three writes but two keys: the delete of id 3 belongs to the same "age:9" entry as the insert
  // of id 2.
  EXPECT_EQ(m.entry_count, 2u);
  EXPECT_EQ(m.byte_size, f.table.size());
  // Keys are written as field, colon, value and are ordered by key, not by time of writing, so
  // "age" comes first although "name" was inserted earlier.
  EXPECT_EQ(m.min_key, "age:9");
  EXPECT_EQ(m.max_key, "name:x");
  EXPECT_EQ(m.min_epoch, 1u);
  EXPECT_EQ(m.max_epoch, 3u);
  EXPECT_EQ(m.sha256, body_sha256_hex(f.table));
  // This is the epoch to pass to commit_flush_through once the table is in place.
  EXPECT_EQ(f.max_epoch, 3u);
  EXPECT_EQ(engine->memtable_bytes(), 0u);

  // Until the table is registered its rows are not readable.
  EXPECT_EQ(read(*engine, "name", "x"), std::vector<uint64_t>{});
  auto reader = LsmSstableReader::open(
      std::make_shared<const std::vector<uint8_t>>(f.table), false, "<buffer>");
  ASSERT_OK(reader);
  // Taken before the registration to show that a snapshot keeps the table list it began with.
  auto before = engine->snapshot();
  engine->register_sstable(*reader);
  EXPECT_EQ(before->sstable_count(), 0u);  // the old list is unchanged
  EXPECT_EQ(read(*engine, "name", "x"), std::vector<uint64_t>{1});
  EXPECT_EQ(read(*engine, "age", "9"), std::vector<uint64_t>{2});
  EXPECT_EQ(engine->typed_key_counts(), (std::pair<uint64_t, uint64_t>{1, 0}));
}

TEST(LsmFlushAsync, FrozenRowsStayReadableUntilRegistered) {
  TempDir dir;
  auto engine = LsmEngine::create({});
  ASSERT_OK(engine->insert_one("f", "v", 1));
  // Neither parent folder exists; the drain has to create them.
  const std::string path = dir.file("deep/er/t1.sst");
  auto frozen = engine->freeze_for_flush(path);
  ASSERT_OK(frozen);
  ASSERT_NE(*frozen, nullptr);
  EXPECT_EQ(engine->frozen_count(), 1u);
  // One key with one u32 id counts as 32 + 4 = 36 bytes, which have moved from the live count to
  // the frozen one.
  EXPECT_EQ(engine->frozen_bytes(), 36u);
  EXPECT_EQ(engine->memtable_bytes(), 0u);
  EXPECT_EQ(read(*engine, "f", "v"), std::vector<uint64_t>{1});
  // Lands in the live memtable under the same key, so from here on a read has to merge frozen and
  // live rows.
  ASSERT_OK(engine->insert_one("f", "v", 2));

  // Starts as an error, so the test can't pass on a result that the worker never set.
  Result<FlushOutput> drained = Status::io_error("not run");
  std::thread worker([&] { drained = engine->drain_frozen_to_path(*frozen); });
  // The result is written by the worker without a lock; joining first makes it visible here.
  worker.join();
  ASSERT_OK(drained);
  EXPECT_EQ(drained->path, path);
  EXPECT_EQ(drained->manifest_entry.byte_size, std::filesystem::file_size(path));
  EXPECT_EQ(files_in(dir.file("deep/er")), std::vector<std::string>{"t1.sst"});
  // Writing the file does not release the frozen rows, since the table can't be read until it is
  // registered. Dropping them now would hide id 1 for a while.
  EXPECT_EQ(engine->frozen_count(), 1u);
  EXPECT_EQ(read(*engine, "f", "v"), (std::vector<uint64_t>{1, 2}));

  // Registered under another spelling of the same path.
  ASSERT_OK(engine->register_sstable_path(dir.file("deep//er/./t1.sst")));
  // The path is the link between the table and its frozen rows. They are released together with
  // the registration, so id 1 comes from the table now and is read once.
  EXPECT_EQ(engine->frozen_count(), 0u);
  EXPECT_EQ(engine->live_sstable_count(), 1u);
  EXPECT_EQ(read(*engine, "f", "v"), (std::vector<uint64_t>{1, 2}));
  // A table that can't be opened is not added; the live count stays at 1.
  EXPECT_FALSE(engine->register_sstable_path(dir.file("missing.sst")).is_ok());
  EXPECT_EQ(engine->live_sstable_count(), 1u);
}

TEST(LsmFlushAsync, RefusedBeforeAnythingIsFrozen) {
  TempDir dir;
  auto engine = LsmEngine::create({});
  auto empty = engine->freeze_for_flush(dir.file("t.sst"));
  // With nothing to freeze the call succeeds with a null handle, so a caller has to check the
  // handle before it drains.
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, nullptr);

  ASSERT_OK(engine->insert_one("f", "v", 1));
  // Freezes row 1 and claims t.sst as its destination; the last two cases try to claim the same
  // file again.
  ASSERT_OK(engine->freeze_for_flush(dir.file("t.sst")));
  // Gives the memtable a row again; with an empty one the calls below might return a null handle
  // instead of a refusal.
  ASSERT_OK(engine->insert_one("f", "v", 2));
  // The path is judged by what it resolves to: "sub/.." names a folder, and the doubled slash and
  // "./" both lead to the claimed t.sst. The string with the NUL is built with its length, 7, as
  // it would otherwise end after "t".
  const struct {
    std::string path;
    const char* starts;
  } cases[] = {
      {"/", "flushAsync: '/' does not name a file"},
      {dir.file("sub/.."), "flushAsync: '"},
      {"", "flushAsync: '' does not name a file"},
      {dir.file(std::string("t\0x.sst", 7)),
       "flushAsync: the destination path holds a NUL byte"},
      {dir.path() + "//t.sst", "flushAsync: LsmEngine.write: freezeForFlush: a drain to "},
      {dir.file("./t.sst"), "flushAsync: LsmEngine.write: freezeForFlush: a drain to "},
  };
  for (const auto& c : cases) {
    auto r = engine->freeze_for_flush(c.path);
    ASSERT_FALSE(r.is_ok()) << c.path;
    EXPECT_EQ(r.error().message().rfind(c.starts, 0), 0u) << r.error().message();
  }
  // A refusal must leave both sides alone: the first freeze is still pending and the later row is
  // still live.
  EXPECT_EQ(engine->frozen_count(), 1u);
  EXPECT_EQ(engine->memtable().entry_count(), 1u);  // the write of 2
}

TEST(LsmFlushAsync, FailedDrainReinstatesTheRows) {
  TempDir dir;
  // A regular file used as a parent folder makes the creation of directories fail without an
  // injected fault.
  std::ofstream(dir.file("file")) << "not a directory";
  FaultFileSystem fault;
  const struct {
    const char* name;
    std::string path;
    FaultOp op;  // kCount_: none
    const char* contains;
  } cases[] = {
      {"parent cannot be created", dir.file("file/sub/t.sst"), FaultOp::kCount_,
       "drainFrozenToPath: create_dir_all("},
      {"write fails", dir.file("w.sst"), FaultOp::kWrite,
       "drainFrozenToPath: writing " },
      {"data sync fails", dir.file("s.sst"), FaultOp::kFileSync,
       "drainFrozenToPath: writing "},
      {"rename fails", dir.file("r.sst"), FaultOp::kRename,
       "drainFrozenToPath: rename("},
  };
  for (const auto& c : cases) {
    auto engine = LsmEngine::create({}, {&fault, nullptr});
    // The frozen part holds "add 1" and "delete 5"; the later writes reverse both, so the wrong
    // merge order would show in the result.
    ASSERT_OK(engine->insert_one("f", "v", 1));  // epoch 1
    ASSERT_OK(engine->delete_one("f", "v", 5));  // epoch 2
    auto frozen = engine->freeze_for_flush(c.path);
    ASSERT_OK(frozen);
    // Writes that land meanwhile: 5 added again, 1 deleted, 7 added.
    ASSERT_OK(engine->insert_one("f", "v", 5));  // epoch 3
    ASSERT_OK(engine->delete_one("f", "v", 1));  // epoch 4
    ASSERT_OK(engine->insert_one("f", "v", 7));  // epoch 5
    // A rename is matched by its target, the other steps by the temporary.
    if (c.op != FaultOp::kCount_)
      fault.fail(c.op, c.op == FaultOp::kRename ? "r.sst" : ".tmp");
    auto drained = engine->drain_frozen_to_path(*frozen);
    // The fault must be gone before the next pass, and before the second flush below.
    fault.clear();
    ASSERT_FALSE(drained.is_ok()) << c.name;
    const std::string& msg = drained.error().message();
    EXPECT_EQ(msg.rfind("flushAsync: LsmEngine.write: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.contains), std::string::npos) << msg;
    EXPECT_NE(msg.find(". The frozen rows were reinstated into the live "
                       "memtable — no write is lost,                      and "
                       "the next flush drains them again."),
              std::string::npos)
        << msg;
    EXPECT_FALSE(std::filesystem::exists(c.path)) << c.name;
    // The rows are back in the live memtable, so nothing is left for this path to release.
    EXPECT_EQ(engine->frozen_count(), 0u);
    // The frozen rows must go back beneath the newer writes. Id 1 was added at epoch 1 but deleted
    // at 4, id 5 deleted at 2 but added at 3, and 7 came last, which gives 5 and 7. Laying the
    // frozen rows on top would give 1 and 7.
    EXPECT_EQ(read(*engine, "f", "v"), (std::vector<uint64_t>{5, 7})) << c.name;
    const ShardMapRef map =
        engine->memtable().snapshot()[memtable_shard_of("f")];
    ASSERT_NE(map->find("f", "v"), nullptr);
    // The merged entry keeps the newest epoch, not the frozen rows' 2; a lower one would misstate
    // which writes it holds.
    EXPECT_EQ(map->find("f", "v")->epoch, 5u);
    // One key and three ids: 5 and 7 as additions and 1 as a deletion, which is kept because an
    // older table might still hold it.
    EXPECT_EQ(engine->memtable_bytes(), 32u + 4u * 3);
    // The next flush drains them again.
    auto again = engine->flush();
    ASSERT_OK(again);
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ((*again)->manifest_entry.entry_count, 1u);
  }
  // No temporary file stayed behind.
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"file"});
}

TEST(LsmFlushAsync, DrainAfterReleaseReportsIt) {
  TempDir dir;
  // A file in the place of the parent folder makes the drain fail after the rows have been
  // released.
  std::ofstream(dir.file("file")) << "x";
  auto engine = LsmEngine::create({});
  ASSERT_OK(engine->insert_one("f", "v", 1));
  auto frozen = engine->freeze_for_flush(dir.file("file/t.sst"));
  ASSERT_OK(frozen);
  // Gives up the frozen rows before the drain runs. The handle can still be drained, but on
  // failure there is nothing left to reinstate, and the message has to say so instead of promising
  // that no write is lost.
  engine->release_frozen(dir.file("file/t.sst"));
  auto drained = engine->drain_frozen_to_path(*frozen);
  ASSERT_FALSE(drained.is_ok());
  EXPECT_NE(drained.error().message().find(
                "The frozen rows were ALREADY RELEASED, which should be "
                "impossible on a failed                          drain"),
            std::string::npos);
}

TEST(LsmFlush, CommittedLogsShedFlushedRows) {
  TempDir dir;
  uint64_t flushed_epoch = 0;
  {
    auto engine = LsmEngine::open({}, dir.path(), nullptr, {});
    ASSERT_OK(engine);
    LsmEngine& e = **engine;
    ASSERT_OK(e.insert_one("f", "a", 1));
    ASSERT_OK(e.insert_one("g", "b", 2));
    auto out = e.flush();
    ASSERT_OK(out);
    // Epoch 2, from the second insert; it bounds what the commit below may drop.
    flushed_epoch = (*out)->max_epoch;
    // Epoch 3, under a key that was flushed as well. The commit has to tell rows apart by epoch,
    // not by key.
    ASSERT_OK(e.insert_one("f", "a", 3));  // after the flush
    ASSERT_OK(e.commit_flush_through(flushed_epoch));
  }
  // The manifest lists no tables, so what is read below can only come from the logs. Id 3 survives
  // while the rows of epochs 1 and 2 are gone.
  LsmManifest manifest{2, {}, flushed_epoch};
  auto engine = LsmEngine::open({}, dir.path(), &manifest, {});
  ASSERT_OK(engine);
  EXPECT_EQ(read(**engine, "f", "a"), std::vector<uint64_t>{3});
  EXPECT_EQ(read(**engine, "g", "b"), std::vector<uint64_t>{});
  // The manifest alone would give 2 + 1 = 3, but the logs still hold a row of epoch 3, so the next
  // is 4.
  EXPECT_EQ((*engine)->next_epoch(), 4u);
}

// Without the manifest (lost after a commit) the logs' committed-through
// epoch is all that says which epochs are taken: a write after the reopen
// must land above it, or the next open counts it as committed and drops it.
TEST(LsmFlush, EpochsGoOnAboveACommitWhoseManifestIsLost) {
  TempDir dir;
  uint64_t committed = 0;
  {
    auto engine = LsmEngine::open({}, dir.path(), nullptr, {});
    ASSERT_OK(engine);
    for (uint64_t i = 1; i <= 5; ++i)
      ASSERT_OK((*engine)->insert_one("f", "a", i));
    auto out = (*engine)->flush();
    ASSERT_OK(out);
    committed = (*out)->max_epoch;
    // Drops the five rows from the logs; from then on no remaining row shows that epochs 1 to 5
    // were used.
    ASSERT_OK((*engine)->commit_flush_through(committed));
    EXPECT_GT((*engine)->next_epoch(), committed);
  }
  {
    auto engine = LsmEngine::open({}, dir.path(), nullptr, {});
    ASSERT_OK(engine);
    EXPECT_GT((*engine)->next_epoch(), committed);
    // Closes right after the write, so the next open has to find the row by replay.
    ASSERT_OK((*engine)->insert_one("g", "b", 9));
  }
  // If the write had reused an epoch at or below the committed one, this replay would leave it
  // out.
  auto engine = LsmEngine::open({}, dir.path(), nullptr, {});
  ASSERT_OK(engine);
  EXPECT_EQ(read(**engine, "g", "b"), std::vector<uint64_t>{9});
}

// Committing through an epoch drops the logs' copy of its rows; while a
// drain holding such rows is not registered, the logs are their only
// durable copy.
TEST(LsmFlushAsync, CommitWaitsForTheDrainsItCovers) {
  TempDir dir;
  // The logs live in a subfolder of their own, apart from the table file, so reopening reads only
  // them.
  auto opened = LsmEngine::open({}, dir.file("engine"), nullptr, {});
  ASSERT_OK(opened);
  LsmEngine& engine = **opened;
  ASSERT_OK(engine.insert_one("f", "a", 1));  // epoch 1
  ASSERT_OK(engine.insert_one("f", "a", 2));  // epoch 2
  const std::string path = dir.file("t1.sst");
  auto frozen = engine.freeze_for_flush(path);
  ASSERT_OK(frozen);
  ASSERT_OK(engine.insert_one("g", "b", 3));  // epoch 3, live
  // The table file is complete after this, but the commit is still refused below: registration
  // counts, not the file.
  ASSERT_OK(engine.drain_frozen_to_path(*frozen));
  // The drain holds epochs 1 and 2. Epoch 1 covers just part of it and 3 goes beyond it; both must
  // be refused like 2.
  for (uint64_t epoch : {1u, 2u, 3u}) {
    auto refused = engine.commit_flush_through(epoch);
    ASSERT_FALSE(refused.is_ok()) << epoch;
    EXPECT_NE(refused.error().message().find(
                  "covers rows of the flushAsync drain to " + path +
                  ", whose table is not registered yet"),
              std::string::npos)
        << refused.error().message();
  }
  ASSERT_OK(engine.register_sstable_path(path));
  // Stops at 2 because the row of epoch 3 is still live and has no copy but the log's.
  ASSERT_OK(engine.commit_flush_through(2));
  opened->reset();
  // Reopened from the logs alone: epoch 3's row is still there.
  auto again = LsmEngine::open({}, dir.file("engine"), nullptr, {});
  ASSERT_OK(again);
  EXPECT_EQ(read(**again, "g", "b"), std::vector<uint64_t>{3});
  // The reopened engine has not registered the table and the logs have dropped these rows, so the
  // key reads empty.
  EXPECT_EQ(read(**again, "f", "a"), std::vector<uint64_t>{});
}

// A drain's temporary file begins with a dot; one that a killed drain left
// goes at the engine's next open, anywhere below its directory but the log
// directory, and nothing else does.
TEST(LsmFlushAsync, DrainTemporariesLeftByAKillGoAtOpen) {
  // A match needs a name, two all-digit parts and a final ".tmp"; the leading dot is optional.
  // "42x" is not a number, "t1.sst.42.tmp" has one number instead of two, and ".keep" changes the
  // ending.
  const struct {
    const char* name;
    bool temporary;
  } names[] = {
      {".t1.sst.4242.1700000000000000000.tmp", true},
      {"t1.sst.4242.1700000000000000000.tmp", true},
      {"t1.sst", false},
      {".tmp", false},
      {"..1.2.tmp", false},
      {"t1.sst.42x.7.tmp", false},
      {"t1.sst.42.tmp", false},
      {"t1.sst.4242.17.tmp.keep", false},
  };
  for (const auto& n : names)
    EXPECT_EQ(is_drain_temporary(n.name), n.temporary) << n.name;

  TempDir dir;
  const std::string engine_dir = dir.file("engine");
  { ASSERT_OK(LsmEngine::open({}, engine_dir, nullptr, {})); }
  std::filesystem::create_directories(engine_dir + "/tables/l0");
  // The same names go into the engine's root, a nested folder and the log folder, so the place
  // alone makes the difference between them.
  for (const std::string sub : {"", "/tables/l0", "/memtable"})
    for (const auto& n : names)
      std::ofstream(engine_dir + sub + "/" + n.name) << "x";
  auto engine = LsmEngine::open({}, engine_dir, nullptr, {});
  ASSERT_OK(engine);
  // Other files must survive everywhere, and in the log folder even names that look like
  // temporaries do.
  for (const std::string sub : {"", "/tables/l0", "/memtable"})
    for (const auto& n : names)
      EXPECT_EQ(std::filesystem::exists(engine_dir + sub + "/" + n.name),
                !n.temporary || sub == "/memtable")
          << sub << "/" << n.name;
}

}  // namespace lsm_flush_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm

namespace tavrin::metadata_index::lsm {
namespace {
namespace lsm_flush_test {

// Writers, an asynchronous flusher and a reader at once: a row is never
// invisible between its freeze and its table's registration, and nothing
// written is lost.
TEST(LsmFlushAsync, ConcurrentWritesFlushesAndReads) {
  TempDir dir;
  auto engine = LsmEngine::create({});
  // A budget that makes the writers wait for the flusher now and then.
  engine->set_allowed_bytes(8 << 10);
  constexpr int kWriters = 4;
  constexpr uint64_t kIds = 3000;
  // Counts the writers still running; both other threads use it to know when to stop.
  std::atomic<int> writing{kWriters};
  // A failed ASSERT in a thread would only leave that thread's function, so the threads set this
  // flag and the main thread checks it after joining.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      const std::string field = "w" + std::to_string(w);
      for (uint64_t id = 0; id < kIds; ++id) {
        // Writer numbers are below 8, so id * 8 + w never repeats across writers: id 2 of writer 3
        // gives 19. The shared key therefore ends up with one id per write.
        const PostingRecord batch[] = {{field, "v", id}, {"all", "v", id * 8 + w}};
        if (!engine->insert_batch(batch).is_ok()) failed = true;
      }
      --writing;
    });
  threads.emplace_back([&] {
    // Goes on after the last writer until the memtable is empty, so the final rows reach a table
    // too. Each pass has its own number and so its own file, since a path with a pending drain is
    // refused.
    for (int n = 0; writing > 0 || engine->memtable_bytes() > 0; ++n) {
      const std::string path = dir.file("t-" + std::to_string(n) + ".sst");
      auto frozen = engine->freeze_for_flush(path);
      if (!frozen) failed = true;
      // A null handle only means that nothing was there to freeze; the loop tries again.
      if (!frozen || !*frozen) continue;
      if (!engine->drain_frozen_to_path(*frozen).is_ok()) failed = true;
      // Has to follow the drain, as it opens the finished file. Until it returns, readers depend
      // on the frozen rows.
      if (!engine->register_sstable_path(path).is_ok()) failed = true;
    }
  });
  threads.emplace_back([&] {
    // Rows are only ever added here, so the length read for a writer must never shrink. A drop
    // would mean rows vanished between freeze and registration.
    std::vector<uint64_t> seen(kWriters, 0);
    while (writing > 0) {
      auto snap = engine->snapshot();
      for (int w = 0; w < kWriters; ++w) {
        auto list = snap->read_posting_list("w" + std::to_string(w), "v");
        if (!list || list->len() < seen[w]) failed = true;
        if (list) seen[w] = list->len();
      }
    }
  });
  // The counts below are final only once all threads have ended.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(engine->frozen_count(), 0u);
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(read(*engine, "w" + std::to_string(w), "v").size(), kIds);
  // 3000 ids from each of 4 writers, none of them equal, make 12000; a lost or doubled batch would
  // change the number.
  EXPECT_EQ(read(*engine, "all", "v").size(), kIds * kWriters);
  // Makes sure that the run really flushed several times while it was writing, instead of once at
  // the end.
  EXPECT_GT(engine->live_sstable_count(), 2u);
}

}  // namespace lsm_flush_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
