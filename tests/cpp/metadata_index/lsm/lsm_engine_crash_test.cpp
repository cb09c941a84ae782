// A child process writes at-ack batches into a directory engine, now and then
// flushes a table and commits the logs through it, and is killed at a random
// moment; the reopened engine, with the tables that reached their names,
// must read every acknowledged write.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "metadata_index/lsm/lsm_engine.h"
#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace lsm_engine_crash_test {

using ::tavrin::testing::CrashChild;
using ::tavrin::testing::TempDir;

enum : uint64_t { kInserted = 1, kDeleted = 2 };
struct Message {
  uint64_t type;
  uint64_t id;
};

std::string field_of(uint64_t id) { return "f" + std::to_string(id % 8); }
std::string value_of(uint64_t id) { return "w" + std::to_string(id % 5); }

// What the wrapper's manifest would say: the tables' highest epoch, so that
// the reopened engine writes above every flushed delta.
// The tables written whole: a kill during a table's write leaves only its
// temporary file, which was never acknowledged.
std::vector<std::string> whole_tables(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/tables"))
    if (e.path().extension() == ".sst") paths.push_back(e.path().string());
  return paths;
}

LsmManifest manifest_of_tables(const std::string& dir) {
  LsmManifest manifest{kLsmManifestVersion, {}, 0};
  for (const std::string& path : whole_tables(dir)) {
    auto reader =
        LsmSstableReader::open_mmap(durable::posix_file_system(), path);
    if (reader)
      manifest.last_durable_epoch =
          std::max(manifest.last_durable_epoch, (*reader)->header().max_epoch);
  }
  return manifest;
}

[[noreturn]] void run_child(const std::string& dir, uint64_t first,
                            CrashChild::Reporter& reporter) {
  const LsmManifest manifest = manifest_of_tables(dir);
  auto opened = LsmEngine::open({}, dir, &manifest, {});
  if (!opened) _exit(2);
  LsmEngine& engine = **opened;
  for (uint64_t id = first; id < first + 100000; ++id) {
    const std::string f = field_of(id), w = value_of(id);
    const PostingRecord batch[] = {{f, "v", id}, {"g", w, id}};
    if (!engine.insert_batch(batch).is_ok()) _exit(3);
    if (!reporter.send(Message{kInserted, id})) _exit(4);
    if (id % 10 == 0) {
      if (!engine.delete_one(f, "v", id).is_ok()) _exit(3);
      if (!reporter.send(Message{kDeleted, id})) _exit(4);
    }
    if (id % 64 == 0) {
      // As the wrapper does: the table under its name, then the logs shed.
      auto out = engine.flush();
      if (!out || !out->has_value()) _exit(5);
      const std::string path =
          dir + "/tables/t-" + std::to_string(id) + ".sst";
      if (!write_table_file(engine.file_system(), path, (*out)->table).is_ok())
        _exit(6);
      if (!engine.commit_flush_through((*out)->max_epoch).is_ok()) _exit(7);
    }
  }
  _exit(0);
}

TEST(LsmEngineCrash, AcknowledgedAtAckWritesSurviveSigkill) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("tables"));
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // The child is killed a little after a random number of acknowledged
  // inserts, so that every round gets somewhere however slow the machine.
  std::uniform_int_distribution<int> acks_before_kill(5, 45);
  std::uniform_int_distribution<int> pause_us(0, 3000);

  std::set<uint64_t> inserted, deleted, unsure;
  uint64_t next = 1;
  for (int round = 0; round < 5; ++round) {
    {
      CrashChild child(
          [&](CrashChild::Reporter& r) { run_child(dir.path(), next, r); });
      ASSERT_TRUE(child.started());
      Message m{0, 0}, last{0, 0};
      auto take = [&] {
        (m.type == kInserted ? inserted : deleted).insert(m.id);
        next = std::max(next, m.id + 1);
        last = m;
      };
      for (int acks = acks_before_kill(rng); acks > 0 && child.receive(&m);) {
        take();
        acks -= m.type == kInserted;
      }
      const auto end =
          child.kill_and_wait(std::chrono::microseconds(pause_us(rng)));
      ASSERT_TRUE(end.signaled) << "child " << end.text();
      while (child.receive(&m)) take();
      // A delete may have been in flight after the last insert's report.
      if (last.type == kInserted && last.id % 10 == 0) unsure.insert(last.id);
    }
    // The write in flight may or may not have landed; it is not checked.
    // (The next round starts past it, so its ids are never reused.)
    next += 1;

    const LsmManifest manifest = manifest_of_tables(dir.path());
    auto opened = LsmEngine::open({}, dir.path(), &manifest, {});
    ASSERT_TRUE(opened.is_ok()) << opened.error().message();
    LsmEngine& engine = **opened;
    for (const std::string& path : whole_tables(dir.path()))
      ASSERT_OK(engine.register_sstable_path(path));
    auto snap = engine.snapshot();
    for (uint64_t id : inserted) {
      auto by_field = snap->read_posting_list(field_of(id), "v");
      auto by_value = snap->read_posting_list("g", value_of(id));
      ASSERT_TRUE(by_field.is_ok() && by_value.is_ok());
      if (!unsure.count(id)) {
        EXPECT_EQ(by_field->contains(id), !deleted.count(id))
            << "round " << round << " id " << id;
      }
      EXPECT_TRUE(by_value->contains(id)) << "round " << round << " id " << id;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(inserted.size(), 0u);
  EXPECT_GT(deleted.size(), 0u);
}

}  // namespace lsm_engine_crash_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
