// One writer per store: a mapper's directories are locked against other
// processes, a second open in this process shares the open mapper, and a
// full disk during a compaction is an error that keeps the old state.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "binary_id_mapper_test_util.h"
#include "durable/fault_file_system.h"
#include "support/crash_child.h"

namespace tavrin::id_mapping {
namespace {
namespace binary_id_mapper_one_writer_test {

using namespace mapper_testing;
using ::tavrin::testing::TempDir;
namespace stdfs = std::filesystem;

// Every file under `root` with its bytes.
std::map<std::string, std::string> files_under(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(MapperOneWriter, ASecondOpenSharesTheOpenMapperWhateverItsOptions) {
  TempDir tmp;
  const BinaryIdMapperParams p = small_params(tmp.path(), IdSpace::kU32);
  auto first = open_mapper(p, /*verify=*/false);
  ASSERT_NE(first, nullptr);
  ASSERT_OK(first->get_or_assign(uuid(1)));

  // Options shape only stores that an open creates: these are ignored, as
  // a fresh open of the existing stores would ignore them.
  BinaryIdMapperParams other = BinaryIdMapperParams::for_paths(
      p.uuid_to_int_path, p.int_to_uuid_path, IdSpace::kU64);
  other.bucket_capacity = 64;
  for (bool verify : {false, true}) {
    auto second = open_mapper(other, verify);
    ASSERT_EQ(second.get(), first.get()) << "verify " << verify;
    EXPECT_EQ(second->id_space(), IdSpace::kU32);
    EXPECT_EQ(int_of(*second, uuid(1)), 0);
    ASSERT_OK(second->get_or_assign(uuid(2)));
  }
  EXPECT_EQ(int_of(*first, uuid(2)), 1);
  EXPECT_EQ(first->next_int(), 2u);
}

TEST(MapperOneWriter, PairingADirectoryOfAnOpenMapperWithAnotherIsRefused) {
  TempDir tmp;
  const BinaryIdMapperParams p = small_params(tmp.path());
  auto open = open_mapper(p, /*verify=*/false);
  ASSERT_NE(open, nullptr);
  const std::string u2i = p.uuid_to_int_path, i2u = p.int_to_uuid_path;
  const std::string elsewhere = tmp.file("elsewhere");
  const std::string held = "is open in this process in the mapper of "
                           "uuid_to_int " + u2i + " and int_to_uuid " + i2u +
                           "; it cannot be paired with ";
  struct Case {
    std::string u2i, i2u, message;
  };
  const Case cases[] = {
      {u2i, elsewhere, "i/o: store directory " + u2i + " " + held + elsewhere},
      {elsewhere, i2u, "i/o: store directory " + i2u + " " + held + elsewhere},
      {i2u, u2i, "i/o: store directory " + i2u + " " + held + u2i},
  };
  for (const Case& c : cases) {
    BinaryIdMapperParams q = small_params(tmp.path());
    q.uuid_to_int_path = c.u2i;
    q.int_to_uuid_path = c.i2u;
    for (bool verify : {false, true}) {
      auto r = verify ? BinaryIdMapper::open_existing(fs(), q)
                      : BinaryIdMapper::open_or_create(fs(), q);
      ASSERT_FALSE(r) << c.u2i << " " << c.i2u;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_FALSE(stdfs::exists(elsewhere)) << "nothing is made for a refusal";
}

TEST(MapperOneWriter, ConcurrentOpensInOneProcessGetOneMapper) {
  TempDir tmp;
  const BinaryIdMapperParams p = small_params(tmp.path());
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<BinaryIdMapper>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      got[t] = open_mapper(p, /*verify=*/t % 2 == 0);
      if (got[t]) (void)got[t]->get_or_assign(uuid(t));
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_NE(got[t], nullptr);
    EXPECT_EQ(got[t].get(), got[0].get());
  }
  EXPECT_EQ(got[0]->next_int(), uint64_t{kThreads});
}

// The last reference going on one thread while another reopens: the reopen
// either shares the closing mapper's successor or waits for its locks to go,
// never meets a lock still held.
TEST(MapperOneWriter, AReopenRacingTheLastReleaseNeverFails) {
  TempDir tmp;
  const BinaryIdMapperParams p = small_params(tmp.path());
  for (int round = 0; round < 200; ++round) {
    auto mapper = open_mapper(p, /*verify=*/false);
    ASSERT_NE(mapper, nullptr);
    std::atomic<bool> go{false};
    std::thread dropper([&] {
      while (!go.load()) {
      }
      mapper.reset();
    });
    go = true;
    auto reopened = BinaryIdMapper::open_or_create(fs(), p);
    dropper.join();
    ASSERT_TRUE(reopened) << "round " << round << ": "
                          << reopened.error().message();
  }
}

TEST(MapperOneWriter, AnotherProcessHoldingTheStoresRefusesBothFactories) {
  TempDir tmp;
  const BinaryIdMapperParams p = small_params(tmp.path());
  testing::CrashChild child([&](testing::CrashChild::Reporter& reporter) {
    auto opened = BinaryIdMapper::open_or_create(fs(), p);
    (void)reporter.send(opened && (*opened)->get_or_assign(uuid(7)) ? 'y' : 'n');
    for (;;) ::pause();  // holds the stores until it is killed
  });
  ASSERT_TRUE(child.started());
  char c = 0;
  ASSERT_TRUE(child.receive(&c));
  ASSERT_EQ(c, 'y');

  const auto before = files_under(tmp.path());
  const std::string message =
      "shadow-page kv: shadow_page_mmap_kv I/O: store directory " +
      p.uuid_to_int_path + " is locked by another opener (one writer per "
      "store)";
  for (bool verify : {false, true}) {
    auto r = verify ? BinaryIdMapper::open_existing(fs(), p)
                    : BinaryIdMapper::open_or_create(fs(), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_EQ(files_under(tmp.path()), before) << "the refused opens wrote";

  // The mint was acknowledged at-ack, so it outlives the kill.
  EXPECT_TRUE(child.kill_and_wait().killed());
  auto mapper = open_mapper(p);
  ASSERT_NE(mapper, nullptr);
  EXPECT_EQ(int_of(*mapper, uuid(7)), 0);
}

// ---- A full disk during a compaction

constexpr uint64_t kEntries = 20000;  // the new uuid_to_int base > 1 MiB

std::shared_ptr<BinaryIdMapper> filled_mapper(durable::FileSystem& file_system,
                                              const std::string& root) {
  auto mapper = open_mapper(
      BinaryIdMapperParams::for_paths(root + "/u2i", root + "/i2u"),
      /*verify=*/false, file_system);
  if (!mapper) return nullptr;
  EXPECT_OK(mapper->set_log_durability(durable::LogDurability::kDeferred));
  for (uint64_t n = 0; n < kEntries; ++n) EXPECT_OK(mapper->get_or_assign(uuid(n)));
  EXPECT_OK(mapper->flush());
  return mapper;
}

void expect_all_mapped(const BinaryIdMapper& mapper) {
  for (uint64_t n = 0; n < kEntries; ++n) {
    ASSERT_EQ(int_of(mapper, uuid(n)), static_cast<int64_t>(n)) << n;
    ASSERT_EQ(mapper.get_uuid(n), uuid(n)) << n;
  }
}

// Fails the nth size change of the new uuid_to_int base with ENOSPC: its
// creation, the reservation of its header and directory, and a reservation
// for the buckets the build adds.
TEST(MapperDiskFull, AFailedReservationFailsThePassAndKeepsTheOldState) {
  for (int nth : {1, 2, 3}) {
    SCOPED_TRACE("nth " + std::to_string(nth));
    TempDir tmp;
    durable::FaultFileSystem faults;
    auto mapper = filled_mapper(faults, tmp.path());
    ASSERT_NE(mapper, nullptr);
    faults.fail(durable::FaultOp::kSetLength, "u2i/base-1.mkv", nth, ENOSPC);
    const auto rows = mapper->maintain_forced(std::chrono::seconds(60));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].outcome, "failed") << rows[0].detail;
    EXPECT_NE(rows[0].detail.find("(os error 28)"), std::string::npos)
        << rows[0].detail;
    EXPECT_EQ(mapper->uuid_to_int().current_generation(), 0u);
    EXPECT_FALSE(stdfs::exists(tmp.file("u2i/base-1.mkv")));
    expect_all_mapped(*mapper);

    faults.clear();
    const auto again = mapper->maintain_forced(std::chrono::seconds(60));
    EXPECT_EQ(again[0].outcome, "compacted") << again[0].detail;
    expect_all_mapped(*mapper);
    mapper.reset();
    auto reopened = open_mapper(
        BinaryIdMapperParams::for_paths(tmp.file("u2i"), tmp.file("i2u")));
    ASSERT_NE(reopened, nullptr);
    expect_all_mapped(*reopened);
  }
}

// The same on a real, small file system filled up: the pass fails with an
// error instead of a bus error. Needs the right to mount a tmpfs.
TEST(MapperDiskFull, ACompactionOnAFullTmpfsFailsCleanly) {
  TempDir tmp;
  const std::string root = tmp.file("mnt");
  stdfs::create_directory(root);
  if (::mount("tavrin-test", root.c_str(), "tmpfs", 0, "size=24m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (errno " << errno << ")";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root};

  auto mapper = filled_mapper(durable::posix_file_system(), root);
  ASSERT_NE(mapper, nullptr);
  // Fill the file system, then leave 256 KiB free: less than the new base
  // needs.
  const std::string filler = root + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string chunk(64 << 10, 'x');
    while (out.write(chunk.data(), chunk.size())) out.flush();
  }
  stdfs::resize_file(filler, stdfs::file_size(filler) - (256 << 10));

  const auto rows = mapper->maintain_forced(std::chrono::seconds(60));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].outcome, "failed") << rows[0].detail;
  EXPECT_EQ(mapper->uuid_to_int().current_generation(), 0u);
  expect_all_mapped(*mapper);

  stdfs::remove(filler);
  const auto again = mapper->maintain_forced(std::chrono::seconds(60));
  EXPECT_EQ(again[0].outcome, "compacted") << again[0].detail;
  EXPECT_EQ(again[1].outcome, "compacted") << again[1].detail;
  expect_all_mapped(*mapper);
}

}  // namespace binary_id_mapper_one_writer_test
}  // namespace
}  // namespace tavrin::id_mapping
