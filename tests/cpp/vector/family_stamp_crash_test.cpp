// A stamp writer killed with SIGKILL mid-write: the stamp left behind always
// decodes and carries the last acknowledged generation or the one in flight.
#include <gtest/gtest.h>

#include <random>

#include "support/crash_child.h"
#include "test_util.h"
#include "vector/family_stamp.h"

namespace tavrin::vector {
namespace {
namespace family_stamp_crash_test {

TEST(FamilyStampCrash, KilledWriterLeavesAWholeStamp) {
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    testing::TempDir dir;
    const std::string path = dir.file("index.familygen");
    testing::CrashChild child([&](testing::CrashChild::Reporter& acks) {
      auto& fs = durable::posix_file_system();
      FamilyGenStamp s;
      s.family = "vector-base";
      s.committed_at = std::string("2025-03-07T09:05:02.041Z");
      for (;;) {
        s.generation = next_family_generation(fs, path);
        s.source_generation = s.generation * 10;
        // Members grow and shrink so that lengths differ between writes.
        s.members = EnumeratedMembers{
            "enumerated",
            std::vector<MemberFile>(s.generation % 5, {"index.bin", 4096})};
        if (!write_family_stamp(fs, path, s).is_ok()) ::_exit(2);
        if (!acks.send(s.generation)) ::_exit(3);
      }
    });
    ASSERT_TRUE(child.started());
    const auto end = child.kill_and_wait(std::chrono::microseconds(
        std::uniform_int_distribution<int>(500, 20000)(rng)));
    ASSERT_TRUE(end.signaled) << "writer failed: " << end.text();

    uint64_t acked = 0, g = 0;
    while (child.receive(&g)) acked = g;

    auto stamp = read_family_stamp(durable::posix_file_system(), path);
    ASSERT_OK(stamp);
    if (acked == 0 && !stamp->has_value()) continue;  // killed before any
    ASSERT_TRUE(stamp->has_value()) << "acknowledged " << acked;
    const FamilyGenStamp& s = **stamp;
    EXPECT_GE(s.generation, acked);
    EXPECT_LE(s.generation, acked + 1);  // the write in flight may have landed
    EXPECT_EQ(s.source_generation, s.generation * 10);
    EXPECT_EQ(std::get<EnumeratedMembers>(s.members).files.size(),
              s.generation % 5);
  }
}

}  // namespace family_stamp_crash_test
}  // namespace
}  // namespace tavrin::vector
