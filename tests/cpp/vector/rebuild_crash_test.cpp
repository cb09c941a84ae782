// A rebuild in a child process killed with SIGKILL at each of its renames
// (just before and just after each) and in the middle of its writes: the
// family reopened afterwards is the old one or the new one, whole, or it is
// refused as mixed when the kill left files of both; it is never opened
// with the slot maps of one family over the index of the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>

#include "rebuild_fixture.h"
#include "support/crash_child.h"
#include "vector/disk_ann_index.h"

namespace tavrin::vector {
namespace {
namespace rebuild_crash_test {

using ::tavrin::testing::CrashChild;
using ::tavrin::testing::TempDir;
using namespace rebuild_fixture;

// Forwards to the real file system and kills the process with SIGKILL at
// the `nth` rename onto a path ending in `suffix`: before it, or once it is
// done (nth 0: never). Runs `before_open`, when set, before each open.
class KillingFileSystem final : public durable::FileSystem {
 public:
  KillingFileSystem(std::string suffix, int nth, bool after)
      : suffix_(std::move(suffix)), nth_(nth), after_(after) {}

  std::function<void(const std::string& path)> before_open;

  Result<std::unique_ptr<durable::File>> open(const std::string& path,
                                              durable::OpenMode mode) override {
    if (before_open) before_open(path);
    return base_.open(path, mode);
  }
  Result<durable::FileInfo> stat(const std::string& path) override {
    return base_.stat(path);
  }
  Result<durable::FileInfo> lstat(const std::string& path) override {
    return base_.lstat(path);
  }
  Status rename(const std::string& from, const std::string& to) override {
    const bool hit =
        to.size() >= suffix_.size() &&
        to.compare(to.size() - suffix_.size(), suffix_.size(), suffix_) == 0 &&
        ++seen_ == nth_;
    if (hit && !after_) ::raise(SIGKILL);
    Status s = base_.rename(from, to);
    if (hit) ::raise(SIGKILL);
    return s;
  }
  Status remove(const std::string& path) override { return base_.remove(path); }
  Status create_dir(const std::string& path, bool parents) override {
    return base_.create_dir(path, parents);
  }
  Status sync_dir(const std::string& path) override {
    return base_.sync_dir(path);
  }
  Result<std::vector<std::string>> list_dir(const std::string& path) override {
    return base_.list_dir(path);
  }

 private:
  durable::FileSystem& base_ = durable::posix_file_system();
  std::string suffix_;
  int nth_;
  bool after_;
  int seen_ = 0;
};

// Old family: vectors(8, 1) with ints 100..107; new family: vectors(8, 2)
// with the same ints reversed, so that every file keeps its size.
const std::vector<uint64_t> kOldInts = {100, 101, 102, 103, 104, 105, 106, 107};
const std::vector<uint64_t> kNewInts = {107, 106, 105, 104, 103, 102, 101, 100};

enum Family { kOld, kNew, kNeither };

Family family_of_vectors(const std::vector<float>& v) {
  return v == vectors(8, 1) ? kOld : v == vectors(8, 2) ? kNew : kNeither;
}
Family family_of_ints(const std::vector<uint64_t>& v) {
  return v == kOldInts ? kOld : v == kNewInts ? kNew : kNeither;
}

// Checks what the kill left at `p`; returns whether opening refused it.
bool check_family_after_kill(const std::string& p) {
  auto& fs = durable::posix_file_system();
  const FamilyOnDisk disk = read_family(p);
  const Family index = family_of_vectors(disk.vectors);
  const Family forward = family_of_ints(disk.slot_ints);
  Family reverse = kNeither;
  if (auto rev = SlotRev::open(fs, slot_rev_path(p))) {
    std::vector<uint64_t> by_slot(8);
    for (uint64_t v = 100; v < 108; ++v)
      if (auto s = rev->slot_of(v); s && *s < 8) by_slot[*s] = v;
    reverse = family_of_ints(by_slot);
  }
  const Family stamp = disk.stamp_generation == 1u   ? kOld
                       : disk.stamp_generation == 2u ? kNew
                                                     : kNeither;
  EXPECT_NE(index, kNeither);
  EXPECT_NE(forward, kNeither);
  EXPECT_NE(reverse, kNeither);
  EXPECT_NE(stamp, kNeither);
  auto opened = DiskAnnIndex::open_existing(fs, p, DiskAnnMode::kAuto);
  if (!opened) {
    EXPECT_TRUE(index != forward || index != reverse || index != stamp)
        << "a whole family was refused: " << opened.error().message();
    return true;
  }
  EXPECT_TRUE(index == forward && index == reverse && index == stamp)
      << "a mixed family opened: index " << index << ", slot map " << forward
      << ", reverse map " << reverse << ", stamp " << stamp;
  const std::vector<uint64_t>& ints = index == kOld ? kOldInts : kNewInts;
  std::vector<uint32_t> slots(8);
  for (uint32_t s = 0; s < 8; ++s) slots[s] = s;
  EXPECT_EQ((*opened)->slot_ids_for_slots(slots), ints);
  for (uint32_t s = 0; s < 8; ++s) {
    BigIntWord w{false, ints[s], true};
    auto got = (*opened)->slots_for_ints(std::span(&w, 1));
    EXPECT_TRUE(got.is_ok() && *got == std::vector<uint32_t>{s})
        << "int " << ints[s];
  }
  return false;
}

// The family an open instance serves: its vectors' and its slot maps'
// (kNeither, with a failure, when they differ).
Family family_served(const DiskAnnIndex& index) {
  const std::vector<uint8_t> bytes = index.read_vector_chunk(0, 8);
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  const Family vectors_of = family_of_vectors(v);
  std::vector<uint32_t> slots(8);
  for (uint32_t s = 0; s < 8; ++s) slots[s] = s;
  const Family ints_of = family_of_ints(index.slot_ids_for_slots(slots));
  bool reverse_agrees = true;
  const std::vector<uint64_t>& ints = ints_of == kOld ? kOldInts : kNewInts;
  for (uint32_t s = 0; s < 8; ++s) {
    BigIntWord w{false, ints[s], true};
    auto got = index.slots_for_ints(std::span(&w, 1));
    reverse_agrees &= got.is_ok() && *got == std::vector<uint32_t>{s};
  }
  EXPECT_TRUE(vectors_of != kNeither && vectors_of == ints_of &&
              reverse_agrees)
      << "an open serves vectors of " << vectors_of << " with ints of "
      << ints_of << (reverse_agrees ? "" : " and another reverse map");
  return vectors_of == ints_of && reverse_agrees ? vectors_of : kNeither;
}

void rebuild_in_child(const std::string& p, durable::FileSystem& fs) {
  const std::vector<float> fresh = vectors(8, 2);
  RebuildRequest r = request(p, {}, fresh, p, &kNewInts);
  r.source_generation = BigIntWord{false, 2, true};
  auto index = run(fs, r);
  ::_exit(index.is_ok() ? 0 : 3);
}

TEST(RebuildCrash, KilledAtEachRename) {
  // The swaps go to these names in this order (staged files end in
  // ".swap-tmp" or ".rebuild-tmp", so the swap is the first rename onto
  // each). Killing just before each, and just after the last, stops the
  // rebuild at every state between its renames.
  const struct {
    const char* target;
    bool after;
  } kPoints[] = {{".slotrev", false},
                 {".slotmap", false},
                 {".dkan", false},
                 {".familygen", false},
                 {".familygen", true}};
  int refused = 0;
  for (const auto& point : kPoints) {
    const std::string target = point.target;
    const bool after = point.after;
    SCOPED_TRACE(target + (after ? " after" : " before"));
    TempDir dir;
    const std::string p = dir.file("k.dkan");
    make_family(p, vectors(8, 1), kOldInts, 1);
    CrashChild child([&](CrashChild::Reporter&) {
      KillingFileSystem fs(target, 1, after);
      rebuild_in_child(p, fs);
    });
    ASSERT_TRUE(child.started());
    const auto end = child.wait();
    ASSERT_TRUE(end.killed()) << end.text();
    if (check_family_after_kill(p)) ++refused;
    // The next rebuild replaces whatever was left.
    const std::vector<float> again = vectors(8, 1);
    ASSERT_OK(
        run(durable::posix_file_system(), request(p, {}, again, p, &kOldInts)));
    EXPECT_EQ(names_in(dir.path()).size(), 5u);  // and the family's lock
  }
  // Before the first swap and after the last the family is whole; at the
  // three kill points in between it is mixed.
  EXPECT_EQ(refused, 3);
}

TEST(RebuildCrash, KilledMidWrite) {
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    TempDir dir;
    const std::string p = dir.file("m.dkan");
    make_family(p, vectors(8, 1), kOldInts, 1);
    CrashChild child([&](CrashChild::Reporter&) {
      rebuild_in_child(p, durable::posix_file_system());
    });
    ASSERT_TRUE(child.started());
    const auto end = child.kill_and_wait(std::chrono::microseconds(
        std::uniform_int_distribution<int>(0, 30000)(rng)));
    ASSERT_TRUE(end.killed() || end.exited(0)) << end.text();
    check_family_after_kill(p);
  }
}

// A rebuild that runs its renames while an open maps the members (here
// between the index and its slot map): the open maps one generation, the
// new one, instead of the old index under the new maps (same sizes all).
TEST(RebuildRace, AnOpenOvertakenByARebuildMapsOneGeneration) {
  TempDir dir;
  const std::string p = dir.file("r.dkan");
  make_family(p, vectors(8, 1), kOldInts, 1);
  KillingFileSystem fs("", 0, false);
  int rebuilds = 0;
  fs.before_open = [&](const std::string& path) {
    if (path != slot_map_path(p) || rebuilds++ > 0) return;
    const std::vector<float> fresh = vectors(8, 2);
    ASSERT_OK(run(durable::posix_file_system(),
                  request(std::nullopt, {}, fresh, p, &kNewInts)));
  };
  auto opened = DiskAnnIndex::open_existing(fs, p, DiskAnnMode::kAuto);
  ASSERT_OK(opened);
  EXPECT_EQ(rebuilds, 2);  // the hook ran again on the open's second try
  EXPECT_EQ(family_served(**opened), kNew);
}

// Another process rebuilds the family over and over (old and new in turn,
// every file keeping its size) and is killed now and then; every open
// beside it serves one whole family, and after a kill the family opens
// whole or is refused as mixed.
TEST(RebuildRace, OpensBesideRebuildsInAnotherProcess) {
  TempDir dir;
  const std::string p = dir.file("s.dkan");
  make_family(p, vectors(8, 1), kOldInts, 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CrashChild child([&](CrashChild::Reporter& acks) {
      for (uint64_t n = 0;; ++n) {
        const bool fresh = n % 2 == 0;
        const std::vector<float> v = vectors(8, fresh ? 2 : 1);
        auto index = run(durable::posix_file_system(),
                         request(std::nullopt, {}, v, p,
                                 fresh ? &kNewInts : &kOldInts));
        if (!index) ::_exit(3);
        if (!acks.send(n)) ::_exit(4);
      }
    });
    ASSERT_TRUE(child.started());
    uint64_t n = 0;
    ASSERT_TRUE(child.receive(&n)) << "the rebuilding child failed";
    int whole = 0;
    for (int open = 0; open < 150; ++open) {
      auto opened =
          DiskAnnIndex::open_existing(durable::posix_file_system(), p,
                                      DiskAnnMode::kAuto);
      // A refusal is only ever "being rebuilt", after seconds of renames.
      if (!opened) {
        EXPECT_NE(opened.error().message().find("is being rebuilt"),
                  std::string::npos)
            << opened.error().message();
        continue;
      }
      whole += family_served(**opened) != kNeither;
    }
    EXPECT_GT(whole, 0);
    const auto end = child.kill_and_wait();
    ASSERT_TRUE(end.killed()) << end.text();
    auto after = DiskAnnIndex::open_existing(durable::posix_file_system(), p,
                                             DiskAnnMode::kAuto);
    if (after) {
      family_served(**after);
    } else {
      EXPECT_NE(after.error().message().find("is mixed"), std::string::npos)
          << after.error().message();
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace rebuild_crash_test
}  // namespace
}  // namespace tavrin::vector
